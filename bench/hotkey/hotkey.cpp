// From a key press sent through XTEST to the shortcut handler running: once through the
// program's grabber (a GDK root filter in the GTK main loop) and once through a bare Xlib
// client that grabs the same key and blocks in XNextEvent. Ctrl and Alt stay down for the
// whole run; each iteration presses and releases Space.
//
// The program grabs keys and sends them, so it always runs on a private display: started
// outside the desktop test harness, it starts itself again inside it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../private_desktop.h"
#include "shell/gtk/hotkey/hotkey_grabber.h"
#include "shell/gtk/main_thread.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;

// The "keyboard": a connection of its own that sends the key events.
Display* g_keyboard = nullptr;
KeyCode g_space = 0;

double g_grabber_us = 0;
double g_bare_us = 0;

void send_space(bool down) {
  XTestFakeKeyEvent(g_keyboard, g_space, down ? True : False, CurrentTime);
  XFlush(g_keyboard);
}

void BM_GrabberPressToHandler(benchmark::State& state) {
  Clock::time_point handled{};
  bool pressed = false, released = false;
  pellora::gtk::HotkeyGrabber grabber([&](const pellora::Shortcut&, pellora::ShortcutState s) {
    if (s == pellora::ShortcutState::Pressed) {
      handled = Clock::now();
      pressed = true;
    } else {
      released = true;
    }
  });
  const auto status =
      grabber.register_shortcut({pellora::kModControl | pellora::kModAlt, pellora::Key::Space});
  if (!status.ok()) {
    state.SkipWithError(status.error().c_str());
    return;
  }
  double total_us = 0;
  for (auto _ : state) {
    pressed = released = false;
    const auto sent = Clock::now();
    send_space(true);
    while (!pressed) g_main_context_iteration(nullptr, TRUE);
    const double us = std::chrono::duration<double, std::micro>(handled - sent).count();
    state.SetIterationTime(us / 1e6);
    total_us += us;
    send_space(false);
    while (!released) g_main_context_iteration(nullptr, TRUE);
  }
  g_grabber_us = total_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GrabberPressToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BareXlibPressToHandler(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  const Window root = DefaultRootWindow(display);
  XGrabKey(display, g_space, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  double total_us = 0;
  XEvent event;
  for (auto _ : state) {
    const auto sent = Clock::now();
    send_space(true);
    do {
      XNextEvent(display, &event);
    } while (event.type != KeyPress);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    state.SetIterationTime(us / 1e6);
    total_us += us;
    send_space(false);
    do {
      XNextEvent(display, &event);
    } while (event.type != KeyRelease);
  }
  g_bare_us = total_us / static_cast<double>(state.iterations());
  XUngrabKey(display, g_space, ControlMask | Mod1Mask, root);
  XCloseDisplay(display);
}
BENCHMARK(BM_BareXlibPressToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  pellora::bench::ensure_private_desktop(argc, argv, WITH_DESKTOP, "PELLORA_TEST_TMP");

  benchmark::Initialize(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_hotkey: no X display\n");
    return 1;
  }
  pellora::gtk::init_main_thread();
  g_keyboard = XOpenDisplay(nullptr);
  int event_base, error_base, major, minor;
  if (g_keyboard == nullptr ||
      !XTestQueryExtension(g_keyboard, &event_base, &error_base, &major, &minor)) {
    std::fprintf(stderr, "bench_hotkey: the X server has no XTEST\n");
    return 1;
  }
  g_space = XKeysymToKeycode(g_keyboard, XK_space);
  const KeyCode ctrl = XKeysymToKeycode(g_keyboard, XK_Control_L);
  const KeyCode alt = XKeysymToKeycode(g_keyboard, XK_Alt_L);
  XTestFakeKeyEvent(g_keyboard, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(g_keyboard, alt, True, CurrentTime);
  XSync(g_keyboard, False);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  XTestFakeKeyEvent(g_keyboard, alt, False, CurrentTime);
  XTestFakeKeyEvent(g_keyboard, ctrl, False, CurrentTime);
  XSync(g_keyboard, False);
  XCloseDisplay(g_keyboard);
  if (g_grabber_us > 0 && g_bare_us > 0) {
    std::printf("key press to handler: grabber %.1f us, bare Xlib %.1f us, ratio %.2fx\n",
                g_grabber_us, g_bare_us, g_grabber_us / g_bare_us);
  }
  return 0;
}
