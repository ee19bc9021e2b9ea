// The windows as the program uses them: a WindowShell whose dispatcher is the program's own
// (handle_invoke, recorded on the way) and whose window events go to the program's handler,
// reached through a Platform that forwards the window operations to the shell. The run time
// has a manual clock, so the capture window's 400 ms rule is tested without waiting.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "app/windows.h"
#include "context/app_context.h"
#include "harness.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/windows/window_shell.h"
#include "shell/platform.h"
#include "store/config.h"
#include "store/memory_token_backend.h"

namespace pellora::test {

// The one context of the test process.
const AppContext& test_context();

// $XDG_DATA_HOME/dev.pellora.desktop and $XDG_CACHE_HOME/dev.pellora.desktop.
std::filesystem::path site_data_dir();
std::filesystem::path site_cache_dir();

// The window operations of Platform on a WindowShell; the rest does nothing.
class ShellPlatform final : public Platform {
 public:
  // Not owned. Every window override dereferences it, so make_shell must set it before the
  // platform is used, and TearDown clears it after the shell is reset.
  gtk::WindowShell* shell = nullptr;
  // Counts save_window_state calls. Closing the main window is expected to raise it to 1.
  int state_saves = 0;

  // Each window operation passes the label unchanged to the shell method of the same meaning, for
  // example show_window to show and hide_window to hide.
  bool has_window(std::string_view l) override { return shell->has_window(l); }
  Status build_window(const WindowSettings& w) override { return shell->build_window(w); }
  Status show_window(std::string_view l) override { return shell->show(l); }
  Status hide_window(std::string_view l) override { return shell->hide(l); }
  Status focus_window(std::string_view l) override { return shell->focus(l); }
  Status unminimize_window(std::string_view l) override { return shell->unminimize(l); }
  Status center_window(std::string_view l) override { return shell->center(l); }
  Status set_always_on_top(std::string_view l, bool on) override {
    return shell->set_always_on_top(l, on);
  }
  Result<bool> is_window_visible(std::string_view l) override { return shell->is_visible(l); }
  Status load_url(std::string_view l, std::string_view u) override { return shell->load_url(l, u); }
  void apply_dark_title_bar(std::string_view l) override { shell->apply_dark_title_bar(l); }
  void prevent_close(std::string_view l) override { shell->prevent_close(l); }
  Status emit_all(std::string_view e, const Json& p) override { return shell->emit_all(e, p); }
  // Tray, notification, shortcut and autostart operations report success without doing anything.
  // has_tray_icon and autostart_enabled always answer false.
  Status build_tray_icon(const TrayIconSettings&) override { return ok_status(); }
  bool has_tray_icon(std::string_view) override { return false; }
  Status set_tray_menu(std::string_view, const MenuModel&) override { return ok_status(); }
  Status set_tray_tooltip(std::string_view, std::string_view) override { return ok_status(); }
  Status notify(std::string_view, std::string_view) override { return ok_status(); }
  Status unregister_all_shortcuts() override { return ok_status(); }
  Status register_shortcut(const Shortcut&) override { return ok_status(); }
  Status enable_autostart() override { return ok_status(); }
  Status disable_autostart() override { return ok_status(); }
  Result<bool> autostart_enabled() override { return false; }
  Status save_window_state(std::uint32_t) override {
    ++state_saves;
    return ok_status();
  }
  // A request to exit is ignored, so the program's exit paths leave the test process running.
  void exit(int) override {}
  void run_on_main(std::function<void()> work) override {
    // Work is run inline on the GTK main thread. From any other thread it is posted, and runs only
    // when the main loop is iterated, for example by wait_until.
    if (gtk::on_main_thread()) {
      work();
    } else {
      gtk::post_to_main(std::move(work));
    }
  }
};

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime and its sleeper read the manual clock, so time moves only when a test calls
    // clock->advance.
    runtime = std::make_unique<Runtime>(clock, std::make_shared<ScriptedSleeper>(0, clock.get()), 8);
    // The runtime and platform are handed to AppState. make_shell comes last because the shell's
    // callbacks reach *app.
    app = std::make_unique<AppState>(make_http_client(), default_config(), tokens,
                                     app_paths_from_env(), platform, *runtime);
    make_shell();
  }

  void TearDown() override {
    // The shell goes first so no more window events or page calls reach app. The runtime is then
    // drained for up to 20 s and shut down before app is destroyed.
    shell.reset();
    platform.shell = nullptr;
    if (runtime) {
      EXPECT_TRUE(runtime->wait_idle(std::chrono::seconds(20)));
      runtime->shutdown();
    }
    app.reset();
    runtime.reset();
  }

  // Replaces any current shell and repoints the platform at the new one. A store passed here must
  // outlive the shell.
  void make_shell(gtk::WindowStateStore* store = nullptr) {
    shell = std::make_unique<gtk::WindowShell>(
        test_context(), site_data_dir(), site_cache_dir(),
        [this](gtk::PageCall call) {
          {
            // dispatched is guarded by mutex and is read only through dispatched_calls.
            std::lock_guard lock(mutex);
            // The call is recorded before it is handled, as "<label> <cmd>".
            dispatched.push_back(call.window_label + " " + call.cmd);
          }
          // The reply is captured by value, so the command's answer can reach the page after
          // handle_invoke has returned.
          auto reply = call.reply;
          CommandCall command{call.cmd, InvokePayload::json_text(call.args_json),
                              call.window_label,
                              [reply](CommandAnswer a) { reply(a.resolved, a.value); }};
          // Whatever handle_invoke returns goes back to the shell as the dispatcher's result.
          return handle_invoke(*app, std::move(command));
        },
        [this](std::string_view label, WindowEvent event) {
          // Recorded without the lock, before the program's own handler runs. Tests clear events
          // to look only at later ones.
          events.emplace_back(std::string(label), event);
          on_window_event(*app, label, event);
        },
        store);
    platform.shell = shell.get();
  }

  bool saw_event(std::string_view label, WindowEvent event) const {
    // A linear scan, so an event recorded any number of times counts once.
    for (const auto& [l, e] : events) {
      if (l == label && e == event) return true;
    }
    return false;
  }

  std::vector<std::string> dispatched_calls() {
    std::lock_guard lock(mutex);
    // Returns a copy taken under the lock.
    return dispatched;
  }

  GtkWindow* window(std::string_view label) { return shell->window(label); }
  WebKitWebView* view(std::string_view label) { return shell->web_view(label); }
  // Gives 0 when the window does not exist or is not realised.
  unsigned long window_id(std::string_view label) { return xid(window(label)); }

  // Only moves when a test advances it. The runtime is built from it in SetUp.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Runtime> runtime;
  MemoryTokenBackend tokens;
  ShellPlatform platform;
  std::unique_ptr<AppState> app;
  std::unique_ptr<gtk::WindowShell> shell;
  std::mutex mutex;
  std::vector<std::string> dispatched;  // "<window label> <command>"
  std::vector<std::pair<std::string, WindowEvent>> events;
};

}  // namespace pellora::test
