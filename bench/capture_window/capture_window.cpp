// The quick-capture window, twice measured against a bare GtkWindow holding a WebKitWebView that
// shows the same page in the same way (same size, frame, stacking and focus handling, the page
// served from the same table by a plain scheme handler), in the same run:
//
//   build: from building the window (hidden, as the program builds it) and showing it, to the
//          first frame drawn after its page has finished loading;
//   show:  from showing the hidden window to the window mapped and holding the keyboard focus.
//
// Ratios (shell / bare) are printed at the end. Started outside the desktop test harness, the
// program starts itself again inside it (a private display, no window manager).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "../private_desktop.h"
#include "context/app_context.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/windows/window_shell.h"

namespace {

using Clock = std::chrono::steady_clock;

const pellora::AppContext& context() {
  static const pellora::AppContext c = pellora::build_context(pellora::PageTable::embedded());
  return c;
}

std::filesystem::path temp_path(const char* name) {
  const char* base = std::getenv("PELLORA_TEST_TMP");
  return std::filesystem::path(base ? base : "/tmp") / name;
}

// Runs the main loop until `done` holds.
template <class F>
void run_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// The time at which the first frame after the page's load was drawn.
struct FirstFrame {
  bool loaded = false;
  Clock::time_point drawn{};
  gulong load_handler = 0;
  gulong paint_handler = 0;
  GdkFrameClock* clock = nullptr;
  WebKitWebView* view = nullptr;

  void watch(GtkWidget* window, WebKitWebView* web_view) {
    view = web_view;
    load_handler = g_signal_connect(
        view, "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, FirstFrame* self) {
          if (e == WEBKIT_LOAD_FINISHED) self->loaded = true;
        }),
        this);
    gtk_widget_realize(window);
    clock = gtk_widget_get_frame_clock(window);
    paint_handler = g_signal_connect(clock, "after-paint",
                                     G_CALLBACK(+[](GdkFrameClock*, FirstFrame* self) {
                                       if (self->loaded && self->drawn == Clock::time_point{}) {
                                         self->drawn = Clock::now();
                                       }
                                     }),
                                     this);
  }
  void wait() {
    // The frame clock runs while the window is shown; one more frame after the load is asked for.
    run_until([&] {
      if (loaded && drawn == Clock::time_point{}) gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
      return drawn != Clock::time_point{};
    });
    g_signal_handler_disconnect(view, load_handler);
    g_signal_handler_disconnect(clock, paint_handler);
  }
};

// Mapped and holding the keyboard focus.
struct MappedFocused {
  bool mapped = false, focused = false;
  Clock::time_point at{};
  gulong map_handler = 0, focus_handler = 0;
  GtkWidget* window = nullptr;

  void watch(GtkWidget* w) {
    window = w;
    map_handler = g_signal_connect(w, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, MappedFocused* s) -> gboolean {
      s->mapped = true;
      if (s->focused && s->at == Clock::time_point{}) s->at = Clock::now();
      return FALSE;
    }), this);
    focus_handler = g_signal_connect(w, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, MappedFocused* s) -> gboolean {
      s->focused = true;
      if (s->mapped && s->at == Clock::time_point{}) s->at = Clock::now();
      return FALSE;
    }), this);
  }
  void wait() {
    run_until([&] { return at != Clock::time_point{}; });
    g_signal_handler_disconnect(window, map_handler);
    g_signal_handler_disconnect(window, focus_handler);
  }
};

void hide_and_settle(GtkWidget* window) {
  gtk_widget_hide(window);
  // Let the unmap and the focus change go through before the next showing.
  run_until([&] { return !gtk_widget_get_mapped(window); });
  bool waited = false;
  g_timeout_add(20, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &waited);
  run_until([&] { return waited; });
}

// ---- The bare program ------------------------------------------------------------------------

WebKitWebContext* bare_context() {
  static WebKitWebContext* c = [] {
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(
        ctx, "bare",
        [](WebKitURISchemeRequest* request, gpointer) {
          auto page = pellora::resolve_page_request(*context().pages,
                                                    webkit_uri_scheme_request_get_path(request));
          auto* body = new std::vector<std::uint8_t>(page ? std::move(page->body) : std::vector<std::uint8_t>{});
          GBytes* bytes = g_bytes_new_with_free_func(
              body->data(), body->size(),
              [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
          GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
          webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                           page ? page->content_type.c_str() : "text/plain");
          g_object_unref(stream);
          g_bytes_unref(bytes);
        },
        nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    return ctx;
  }();
  return c;
}

struct BareWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool focus_on_map = false;

  BareWindow() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(bare_context()));
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, "bare");
    gtk_window_set_default_size(w, 640, 176);
    gtk_window_set_resizable(w, FALSE);
    gtk_widget_set_size_request(GTK_WIDGET(view), 640, 176);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    // Centred once, as the shell does.
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    gtk_window_move(w, area.x + (area.width - 640) / 2, area.y + (area.height - 176) / 2);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    // No window manager: the focus is set when the window is mapped.
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, BareWindow* self) -> gboolean {
      if (self->focus_on_map) gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
      self->focus_on_map = false;
      return FALSE;
    }), this);
    webkit_web_view_load_uri(view, "bare://localhost/capture.html");
  }
  void show() {
    focus_on_map = true;
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }
  ~BareWindow() { gtk_widget_destroy(window); }
};

// ---- The measurements ----------------------------------------------------------------------

double g_build_shell = 0, g_build_bare = 0, g_show_shell = 0, g_show_bare = 0;

std::unique_ptr<pellora::gtk::WindowShell> make_shell() {
  return std::make_unique<pellora::gtk::WindowShell>(
      context(), temp_path("data"), temp_path("cache"),
      [](pellora::gtk::PageCall) { return false; }, nullptr, nullptr);
}

double seconds(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// Each iteration measures both, in alternating order; the reported time is the shell's.
// Measures the shell and the bare window in turn, each going first every other iteration;
// the iteration's time is the shell's. Leaves the mean of each.
template <class Shell, class Bare>
void alternate(benchmark::State& state, Shell measure_shell, Bare measure_bare, double& shell_mean,
               double& bare_mean) {
  double shell_total = 0, bare_total = 0;
  bool bare_first = true;
  for (auto _ : state) {
    double s, b;
    if (bare_first) {
      b = measure_bare();
      s = measure_shell();
    } else {
      s = measure_shell();
      b = measure_bare();
    }
    bare_first = !bare_first;
    shell_total += s;
    bare_total += b;
    state.SetIterationTime(s);
  }
  shell_mean = shell_total / static_cast<double>(state.iterations());
  bare_mean = bare_total / static_cast<double>(state.iterations());
}

void BM_BuildToFirstFrame(benchmark::State& state) {
  auto shell = make_shell();
  auto measure_shell = [&] {
    const auto start = Clock::now();
    (void)shell->build_window(pellora::capture_window_settings());
    GtkWidget* window = GTK_WIDGET(shell->window(pellora::kCaptureLabel));
    FirstFrame frame;
    frame.watch(window, shell->web_view(pellora::kCaptureLabel));
    (void)shell->show(pellora::kCaptureLabel);
    frame.wait();
    gtk_widget_destroy(window);
    return seconds(start, frame.drawn);
  };
  auto measure_bare = [&] {
    const auto start = Clock::now();
    BareWindow bare;
    FirstFrame frame;
    frame.watch(bare.window, bare.view);
    bare.show();
    frame.wait();
    return seconds(start, frame.drawn);
  };
  alternate(state, measure_shell, measure_bare, g_build_shell, g_build_bare);
}

void BM_ShowToMappedFocused(benchmark::State& state) {
  auto shell = make_shell();
  (void)shell->build_window(pellora::capture_window_settings());
  GtkWidget* shell_window = GTK_WIDGET(shell->window(pellora::kCaptureLabel));
  WebKitWebView* view = shell->web_view(pellora::kCaptureLabel);
  BareWindow bare;
  run_until([&] {
    return !webkit_web_view_is_loading(view) && !webkit_web_view_is_loading(bare.view);
  });
  auto measure = [](GtkWidget* window, auto show) {
    MappedFocused ready;
    ready.watch(window);
    const auto start = Clock::now();
    show();
    ready.wait();
    hide_and_settle(window);
    return seconds(start, ready.at);
  };
  auto measure_shell = [&] {
    return measure(shell_window, [&] { (void)shell->show(pellora::kCaptureLabel); });
  };
  auto measure_bare = [&] { return measure(bare.window, [&] { bare.show(); }); };
  alternate(state, measure_shell, measure_bare, g_show_shell, g_show_bare);
}

BENCHMARK(BM_BuildToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ShowToMappedFocused)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

int main(int argc, char** argv) {
  pellora::bench::ensure_private_desktop(argc, argv, WITH_DESKTOP, "PELLORA_TEST_TMP");

  benchmark::Initialize(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_capture_window: no X display\n");
    return 1;
  }
  pellora::gtk::init_main_thread();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_build_shell > 0 && g_build_bare > 0) {
    std::printf("capture build to first loaded frame: shell %.1f ms, bare %.1f ms, ratio %.2fx\n",
                g_build_shell * 1e3, g_build_bare * 1e3, g_build_shell / g_build_bare);
  }
  if (g_show_shell > 0 && g_show_bare > 0) {
    std::printf("capture show to mapped and focused: shell %.2f ms, bare %.2f ms, ratio %.2fx\n",
                g_show_shell * 1e3, g_show_bare * 1e3, g_show_shell / g_show_bare);
  }
  return 0;
}
