// A Platform for tests: records every call as one readable line and lets the test script the
// answers (a window missing or failing to build, a shortcut refused with a text, the state of
// start at sign-in, a notification that cannot be shown, ...). Safe to call from any thread.
//
// Recorded lines (queries start with "?", so actions() can leave them out):
//   "?has_window main"          "build_window main"        "show main"     "hide capture"
//   "focus main"                "unminimize main"          "center capture"
//   "on_top capture 1"          "?is_visible capture"      "load_url main https://x.test/"
//   "dark_title_bar main"       "prevent_close main"       "emit capture:open null"
//   "build_tray_icon pellora"   "?has_tray_icon pellora"    "tray_menu pellora"        "tray_tooltip pellora Pellora"
//   "notify Pellora timer|body" "unregister_all_shortcuts" "register_shortcut Ctrl+Alt+Space"
//   "autostart_enable"          "autostart_disable"        "?autostart_enabled"
//   "save_window_state 63"      "exit 0"                   "run_on_main"
// A scripted failure is still recorded; the call then returns the scripted error text.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/platform.h"

namespace pellora {

class FakePlatform final : public Platform {
 public:
  struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
  };

  FakePlatform();

  // ---- Scripting --------------------------------------------------------------------------
  // A window that exists (as if built earlier), visible or not.
  void add_window(std::string_view label, bool visible = false);
  void remove_window(std::string_view label);
  // Makes the named operation fail with `text`. Operation names are the first word of the
  // recorded line ("show", "hide", "build_window", "is_visible", "load_url", "emit",
  // "tray_menu", "tray_tooltip", "notify", "unregister_all_shortcuts", "register_shortcut",
  // "autostart_enable", "autostart_disable", "autostart_enabled", "save_window_state", ...).
  // "build_window" fails for every label; "build_window main" for one label only.
  void fail(std::string_view operation, std::string text);
  void clear_failure(std::string_view operation);
  // The tray icon "pellora" exists from the start; remove it to test a missing icon.
  void set_tray_icon(std::string_view id, bool present);
  void set_autostart(bool enabled);
  // Queue mode: run_on_main queues its work until drain_main(); otherwise it runs inline.
  void set_queue_main(bool queued);
  // Runs queued main-thread work (and the work that it queues) until none is left.
  std::size_t drain_main();
  // Pending mode: bind_shortcut records and holds the shortcut as register_shortcut does, but
  // answers Pending and keeps its `later`, which a test then calls with the desktop's answer.
  void set_shortcuts_pending(bool pending);
  std::vector<ShortcutOutcome> pending_outcomes() const;  // oldest first

  // ---- What happened ----------------------------------------------------------------------
  std::vector<std::string> calls() const;    // every recorded line, in order
  std::vector<std::string> actions() const;  // the lines that are not queries
  void clear_calls();  // also forgets the notifications
  std::vector<Notification> notifications() const;
  std::optional<MenuModel> tray_menu() const;       // the latest menu set on "pellora"
  std::optional<std::string> tray_tooltip() const;  // the latest tooltip set on "pellora"
  std::size_t tray_menu_count() const;              // how many menus were set
  std::vector<WindowSettings> built_windows() const;
  std::vector<TrayIconSettings> built_tray_icons() const;  // every build_tray_icon that succeeded
  std::vector<Shortcut> registered_shortcuts() const;  // currently held
  bool window_exists(std::string_view label) const;
  bool window_visible(std::string_view label) const;
  bool autostart() const;
  std::optional<int> exit_code() const;
  std::optional<std::uint32_t> saved_state_flags() const;  // flags of the latest save

  // ---- Platform ---------------------------------------------------------------------------
  bool has_window(std::string_view label) override;
  Status build_window(const WindowSettings& window) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status center_window(std::string_view label) override;
  Status set_always_on_top(std::string_view label, bool on_top) override;
  Result<bool> is_window_visible(std::string_view label) override;
  Status load_url(std::string_view label, std::string_view url) override;
  void apply_dark_title_bar(std::string_view label) override;
  void prevent_close(std::string_view label) override;
  Status emit_all(std::string_view event, const Json& payload) override;
  Status build_tray_icon(const TrayIconSettings& icon) override;
  bool has_tray_icon(std::string_view id) override;
  Status set_tray_menu(std::string_view id, const MenuModel& menu) override;
  Status set_tray_tooltip(std::string_view id, std::string_view text) override;
  Status notify(std::string_view title, std::string_view body) override;
  Status unregister_all_shortcuts() override;
  Status register_shortcut(const Shortcut& shortcut) override;
  Result<Binding> bind_shortcut(const Shortcut& shortcut, ShortcutOutcome later) override;
  Status enable_autostart() override;
  Status disable_autostart() override;
  Result<bool> autostart_enabled() override;
  Status save_window_state(std::uint32_t flags) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> work) override;

 private:
  struct Window {
    bool visible = false;
  };
  // Records the line; returns the scripted failure of `op` (or of `op_key`), if any.
  std::optional<std::string> record(std::string line, std::string_view op,
                                    std::string_view op_key = {});
  Status outcome(std::string line, std::string_view op, std::string_view label = {});
  Status window_op(std::string verb, std::string_view label,
                   const std::function<void(Window&)>& change);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string, std::less<>> failures_;
  std::map<std::string, Window, std::less<>> windows_;
  std::set<std::string, std::less<>> tray_icons_;
  std::vector<Notification> notifications_;
  std::optional<MenuModel> tray_menu_;
  std::optional<std::string> tray_tooltip_;
  std::size_t tray_menu_count_ = 0;
  std::vector<WindowSettings> built_;
  std::vector<TrayIconSettings> built_icons_;
  std::vector<Shortcut> shortcuts_;
  bool shortcuts_pending_ = false;
  std::vector<ShortcutOutcome> outcomes_;
  bool autostart_ = false;
  std::optional<int> exit_code_;
  std::optional<std::uint32_t> saved_flags_;
  bool queue_main_ = false;
  std::deque<std::function<void()>> main_queue_;
};

}  // namespace pellora
