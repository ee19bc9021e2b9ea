/*
 * A scriptable, in-memory Platform for tests, with every member guarded by the single mutex mu_.
 * Each Platform call first appends one readable line to calls_ through record(), which also looks
 * up a scripted failure for the operation. Only when no failure is scripted does the call change
 * the fake state that the test reads back: windows, tray icons, shortcuts, autostart, saved flags
 * and exit code. Work handed to run_on_main, and work answered by a bound shortcut, can be held
 * back, so a test controls when it runs.
 */
#include "shell/fake_platform.h"

#include <utility>

namespace pellora {

// The main tray icon counts as present from construction, so building it again fails with "exists
// already" unless a test first removes it with set_tray_icon.
FakePlatform::FakePlatform() { tray_icons_.insert(std::string(kTrayIconId)); }

void FakePlatform::add_window(std::string_view label, bool visible) {
  std::lock_guard lock(mu_);
  // Assigning through operator[] replaces any window already held under this label, so calling it
  // twice keeps only the latest visibility.
  windows_[std::string(label)] = Window{visible};
}

void FakePlatform::remove_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) windows_.erase(it);
}

void FakePlatform::fail(std::string_view operation, std::string text) {
  std::lock_guard lock(mu_);
  // A later fail() for the same key replaces the text. The key is either a bare operation name or
  // "operation label", as record() looks them up.
  failures_[std::string(operation)] = std::move(text);
}

void FakePlatform::clear_failure(std::string_view operation) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(operation);
  if (it != failures_.end()) failures_.erase(it);
}

void FakePlatform::set_tray_icon(std::string_view id, bool present) {
  std::lock_guard lock(mu_);
  if (present) {
    tray_icons_.insert(std::string(id));
  } else {
    auto it = tray_icons_.find(id);
    if (it != tray_icons_.end()) tray_icons_.erase(it);
  }
}

void FakePlatform::set_autostart(bool enabled) {
  std::lock_guard lock(mu_);
  autostart_ = enabled;
}

void FakePlatform::set_queue_main(bool queued) {
  std::lock_guard lock(mu_);
  queue_main_ = queued;
}

// Returns how many items ran, counting work queued by other queued work. For example, if A queues
// B while running, the result is 2.
std::size_t FakePlatform::drain_main() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      if (main_queue_.empty()) return ran;
      work = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    work();
    ++ran;
  }
}

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakePlatform::actions() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    // Lines starting with '?' are queries and are dropped here. An empty line is kept as an
    // action.
    if (c.empty() || c[0] != '?') out.push_back(c);
  }
  return out;
}

void FakePlatform::clear_calls() {
  std::lock_guard lock(mu_);
  // Only the record of what happened is cleared. Windows, failures, tray icons, shortcuts and the
  // other state stay as they are.
  calls_.clear();
  notifications_.clear();
}

std::vector<FakePlatform::Notification> FakePlatform::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::optional<MenuModel> FakePlatform::tray_menu() const {
  std::lock_guard lock(mu_);
  return tray_menu_;
}

std::optional<std::string> FakePlatform::tray_tooltip() const {
  std::lock_guard lock(mu_);
  return tray_tooltip_;
}

std::size_t FakePlatform::tray_menu_count() const {
  std::lock_guard lock(mu_);
  return tray_menu_count_;
}

std::vector<WindowSettings> FakePlatform::built_windows() const {
  std::lock_guard lock(mu_);
  return built_;
}

std::vector<TrayIconSettings> FakePlatform::built_tray_icons() const {
  std::lock_guard lock(mu_);
  return built_icons_;
}

std::vector<Shortcut> FakePlatform::registered_shortcuts() const {
  std::lock_guard lock(mu_);
  return shortcuts_;
}

bool FakePlatform::window_exists(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

bool FakePlatform::window_visible(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

bool FakePlatform::autostart() const {
  std::lock_guard lock(mu_);
  return autostart_;
}

std::optional<int> FakePlatform::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

std::optional<std::uint32_t> FakePlatform::saved_state_flags() const {
  std::lock_guard lock(mu_);
  return saved_flags_;
}

// Caller holds mu_.
std::optional<std::string> FakePlatform::record(std::string line, std::string_view op,
                                                std::string_view op_key) {
  // The line is pushed before the failure lookup, so a call that fails as scripted still shows in
  // calls(). The per-label key is checked before the bare operation. For example, with
  // fail("build_window main", "x"), build_window for "main" returns "x" while "other" falls
  // through to any "build_window" failure.
  calls_.push_back(std::move(line));
  if (!op_key.empty()) {
    auto it = failures_.find(op_key);
    if (it != failures_.end()) return it->second;
  }
  auto it = failures_.find(op);
  if (it != failures_.end()) return it->second;
  return std::nullopt;
}

Status FakePlatform::outcome(std::string line, std::string_view op, std::string_view label) {
  std::lock_guard lock(mu_);
  // With an empty label, the key is empty and record() consults only the bare operation. emit_all
  // passes no label, so "emit" is the only key that fails it.
  std::string key = label.empty() ? std::string() : std::string(op) + " " + std::string(label);
  if (auto err = record(std::move(line), op, key)) return make_err(*err);
  return ok_status();
}

Status FakePlatform::window_op(std::string verb, std::string_view label,
                               const std::function<void(Window&)>& change) {
  std::lock_guard lock(mu_);
  std::string key = verb + " " + std::string(label);
  // The scripted failure is checked before the window lookup, so it wins over "window not found".
  // The key doubles as the recorded line, such as "show main".
  if (auto err = record(key, verb, key)) return make_err(*err);
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_err("window not found: " + std::string(label));
  // focus, unminimize and center pass an empty function. They only check that the window exists
  // and change nothing.
  if (change) change(it->second);
  return ok_status();
}

bool FakePlatform::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  // Queries cannot be made to fail; they are only recorded and answered from the current window
  // map.
  calls_.push_back("?has_window " + std::string(label));
  return windows_.find(label) != windows_.end();
}

Status FakePlatform::build_window(const WindowSettings& window) {
  std::lock_guard lock(mu_);
  std::string line = "build_window " + window.label;
  if (auto err = record(line, "build_window", line)) return make_err(*err);
  // A label already present, whether built or added with add_window, is refused. The failed
  // attempt is still recorded but is not appended to built_.
  if (windows_.find(window.label) != windows_.end()) {
    return make_err("a window with the label `" + window.label + "` already exists");
  }
  windows_[window.label] = Window{window.visible};
  built_.push_back(window);
  return ok_status();
}

Status FakePlatform::show_window(std::string_view label) {
  return window_op("show", label, [](Window& w) { w.visible = true; });
}

Status FakePlatform::hide_window(std::string_view label) {
  return window_op("hide", label, [](Window& w) { w.visible = false; });
}

Status FakePlatform::focus_window(std::string_view label) { return window_op("focus", label, {}); }

Status FakePlatform::unminimize_window(std::string_view label) {
  return window_op("unminimize", label, {});
}

Status FakePlatform::center_window(std::string_view label) {
  return window_op("center", label, {});
}

Status FakePlatform::set_always_on_top(std::string_view label, bool on_top) {
  std::lock_guard lock(mu_);
  // The recorded line carries 1 or 0, but the failure key leaves out the value, and nothing stores
  // the on-top state.
  std::string line = "on_top " + std::string(label) + (on_top ? " 1" : " 0");
  if (auto err = record(line, "on_top", "on_top " + std::string(label))) return make_err(*err);
  if (windows_.find(label) == windows_.end()) {
    return make_err("window not found: " + std::string(label));
  }
  return ok_status();
}

Result<bool> FakePlatform::is_window_visible(std::string_view label) {
  std::lock_guard lock(mu_);
  std::string line = "?is_visible " + std::string(label);
  // The line starts with '?' so actions() skips it, yet it can still be failed through
  // "is_visible" or "is_visible <label>".
  if (auto err = record(line, "is_visible", "is_visible " + std::string(label))) {
    return make_err(*err);
  }
  auto it = windows_.find(label);
  if (it == windows_.end()) return make_err("window not found: " + std::string(label));
  return it->second.visible;
}

Status FakePlatform::load_url(std::string_view label, std::string_view url) {
  std::lock_guard lock(mu_);
  std::string line = "load_url " + std::string(label) + " " + std::string(url);
  if (auto err = record(line, "load_url", "load_url " + std::string(label))) {
    return make_err(*err);
  }
  if (windows_.find(label) == windows_.end()) {
    return make_err("window not found: " + std::string(label));
  }
  return ok_status();
}

void FakePlatform::apply_dark_title_bar(std::string_view label) {
  std::lock_guard lock(mu_);
  // This and prevent_close return nothing, so they are recorded but never take a scripted failure.
  calls_.push_back("dark_title_bar " + std::string(label));
}

void FakePlatform::prevent_close(std::string_view label) {
  std::lock_guard lock(mu_);
  calls_.push_back("prevent_close " + std::string(label));
}

Status FakePlatform::emit_all(std::string_view event, const Json& payload) {
  // The payload appears in the line as compact JSON, such as "emit capture:open null" for a null
  // payload.
  return outcome("emit " + std::string(event) + " " + to_compact(payload), "emit");
}

Status FakePlatform::build_tray_icon(const TrayIconSettings& icon) {
  std::lock_guard lock(mu_);
  // No per-id key is passed, so only the bare "build_tray_icon" operation can be scripted to fail.
  if (auto err = record("build_tray_icon " + icon.id, "build_tray_icon")) return make_err(*err);
  // set::insert reports false when the id is already present, which is how a duplicate is
  // detected.
  if (!tray_icons_.insert(icon.id).second) return make_err("tray icon exists already: " + icon.id);
  built_icons_.push_back(icon);
  // Only the main icon feeds tray_menu(), tray_tooltip() and tray_menu_count(). Other icons are
  // only kept in built_icons_.
  if (icon.id == kTrayIconId) {
    tray_menu_ = icon.menu;
    tray_tooltip_ = icon.tooltip;
    ++tray_menu_count_;
  }
  return ok_status();
}

bool FakePlatform::has_tray_icon(std::string_view id) {
  std::lock_guard lock(mu_);
  calls_.push_back("?has_tray_icon " + std::string(id));
  return tray_icons_.find(id) != tray_icons_.end();
}

Status FakePlatform::set_tray_menu(std::string_view id, const MenuModel& menu) {
  std::lock_guard lock(mu_);
  if (auto err = record("tray_menu " + std::string(id), "tray_menu")) return make_err(*err);
  if (tray_icons_.find(id) == tray_icons_.end()) {
    return make_err("tray icon not found: " + std::string(id));
  }
  // Setting a menu on another existing icon succeeds but leaves the tracked menu and the count
  // unchanged.
  if (id == kTrayIconId) {
    tray_menu_ = menu;
    ++tray_menu_count_;
  }
  return ok_status();
}

Status FakePlatform::set_tray_tooltip(std::string_view id, std::string_view text) {
  std::lock_guard lock(mu_);
  std::string line = "tray_tooltip " + std::string(id) + " " + std::string(text);
  if (auto err = record(line, "tray_tooltip")) return make_err(*err);
  if (tray_icons_.find(id) == tray_icons_.end()) {
    return make_err("tray icon not found: " + std::string(id));
  }
  if (id == kTrayIconId) tray_tooltip_ = std::string(text);
  return ok_status();
}

Status FakePlatform::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  // Title and body are joined with '|', for example "notify Pellora timer|body".
  std::string line = "notify " + std::string(title) + "|" + std::string(body);
  if (auto err = record(line, "notify")) return make_err(*err);
  notifications_.push_back({std::string(title), std::string(body)});
  return ok_status();
}

Status FakePlatform::unregister_all_shortcuts() {
  std::lock_guard lock(mu_);
  if (auto err = record("unregister_all_shortcuts", "unregister_all_shortcuts")) {
    return make_err(*err);
  }
  shortcuts_.clear();
  return ok_status();
}

Status FakePlatform::register_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(mu_);
  std::string desc = describe_shortcut(shortcut);
  std::string line = "register_shortcut " + desc;
  if (auto err = record(line, "register_shortcut", line)) return make_err(*err);
  for (const auto& s : shortcuts_) {
    // Equality uses Shortcut's operator==. A duplicate is refused after its line has already been
    // recorded.
    if (s == shortcut) return make_err(already_registered_error(shortcut));
  }
  shortcuts_.push_back(shortcut);
  return ok_status();
}

Result<Platform::Binding> FakePlatform::bind_shortcut(const Shortcut& shortcut,
                                                      ShortcutOutcome later) {
  {
    std::lock_guard lock(mu_);
    // In pending mode the shortcut is held at once and its later callback is kept in outcomes_ for
    // the test to call, bypassing the base class.
    if (shortcuts_pending_) {
      std::string line = "register_shortcut " + describe_shortcut(shortcut);
      if (auto err = record(line, "register_shortcut", line)) return make_err(*err);
      shortcuts_.push_back(shortcut);
      outcomes_.push_back(std::move(later));
      return Binding::Pending;
    }
  }
  // The lock scope has already ended, so mu_ is not held while the base implementation runs.
  return Platform::bind_shortcut(shortcut, std::move(later));
}

void FakePlatform::set_shortcuts_pending(bool pending) {
  std::lock_guard lock(mu_);
  shortcuts_pending_ = pending;
}

std::vector<Platform::ShortcutOutcome> FakePlatform::pending_outcomes() const {
  std::lock_guard lock(mu_);
  return outcomes_;
}

Status FakePlatform::enable_autostart() {
  std::lock_guard lock(mu_);
  if (auto err = record("autostart_enable", "autostart_enable")) return make_err(*err);
  autostart_ = true;
  return ok_status();
}

Status FakePlatform::disable_autostart() {
  std::lock_guard lock(mu_);
  if (auto err = record("autostart_disable", "autostart_disable")) return make_err(*err);
  autostart_ = false;
  return ok_status();
}

Result<bool> FakePlatform::autostart_enabled() {
  std::lock_guard lock(mu_);
  // The '?' line keeps this out of actions(), while the failure key stays "autostart_enabled".
  if (auto err = record("?autostart_enabled", "autostart_enabled")) return make_err(*err);
  return autostart_;
}

Status FakePlatform::save_window_state(std::uint32_t flags) {
  std::lock_guard lock(mu_);
  if (auto err = record("save_window_state " + std::to_string(flags), "save_window_state")) {
    return make_err(*err);
  }
  saved_flags_ = flags;
  return ok_status();
}

void FakePlatform::exit(int code) {
  std::lock_guard lock(mu_);
  calls_.push_back("exit " + std::to_string(code));
  // The process keeps running; the code is only stored for exit_code(), and a later call
  // overwrites it.
  exit_code_ = code;
}

void FakePlatform::run_on_main(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back("run_on_main");
    if (queue_main_) {
      main_queue_.push_back(std::move(work));
      return;
    }
  }
  // Run inline outside the lock, so the work can call back into this object.
  work();
}

}  // namespace pellora
