#include "tray/tray_menu.h"

#include <cstdint>
#include <utility>

#include "app/app_state.h"
#include "app/runtime.h"
#include "core/text.h"

namespace pellora {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Whole seconds of (now - start), truncated toward zero, without overflow for any year.
std::int64_t elapsed_seconds(const UtcTime& start, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto now_s = floor<seconds>(now);
  const auto now_sub = duration_cast<nanoseconds>(now - now_s);
  std::int64_t ds = (now_s.time_since_epoch() - start.seconds.time_since_epoch()).count();
  const std::int64_t dn = (now_sub - start.subsec).count();  // in (-1 s, 1 s)
  if (ds > 0 && dn < 0) return ds - 1;
  if (ds < 0 && dn > 0) return ds + 1;
  return ds;
}

std::string status_text(const TrayState& s, Clock& clock) {
  if (s.token_missing) return "Add a device token in Settings\u2026";
  if (s.offline) return "Offline: " + truncate_chars(*s.offline, 48);
  if (s.running) {
    return "\u25CF " + truncate_chars(s.running->title, 40) + "  \u00B7  " +
           format_elapsed(s.running->started_at, clock);
  }
  if (!s.next) return "Nothing on deck";
  if (!s.next->reason.empty()) {
    return "Next: " + truncate_chars(s.next->title, 40) + "  (" +
           truncate_chars(s.next->reason, 20) + ")";
  }
  return "Next: " + truncate_chars(s.next->title, 44);
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = trim(text);
  if (char_count(trimmed) <= limit) return std::string(trimmed);
  if (limit == 0) return std::string();
  std::string out(take_chars(trimmed, limit - 1));
  out += kEllipsis;
  return out;
}

std::string format_elapsed(const std::optional<UtcTime>& started_at,
                           std::chrono::system_clock::time_point now) {
  if (!started_at) return std::string();
  const std::int64_t s = elapsed_seconds(*started_at, now);
  std::int64_t m = s / 60;  // truncates toward zero
  if (m < 0) m = 0;
  if (s < 3600) return std::to_string(m) + "m";
  const std::int64_t mm = m % 60;
  return std::to_string(m / 60) + "h " + (mm < 10 ? "0" : "") + std::to_string(mm) + "m";
}

std::string format_elapsed(const std::optional<UtcTime>& started_at, Clock& clock) {
  if (!started_at) return std::string();
  return format_elapsed(started_at, clock.system_now());
}

TimerAction timer_action_for(const TrayState& s) {
  using K = TimerAction::Kind;
  if (s.running) {
    if (s.running->mine) return {K::Stop, s.running->id};
    return {K::OpenMain, {}};
  }
  if (s.next) return {K::Start, s.next->id};
  return {};
}

std::string timer_action_text(const TimerAction& a) {
  switch (a.kind) {
    case TimerAction::Kind::Stop: return "stop " + a.task_id;
    case TimerAction::Kind::Start: return "start " + a.task_id;
    case TimerAction::Kind::OpenMain: return "open";
    case TimerAction::Kind::None: break;
  }
  return std::string();
}

TimerAction timer_action_from_text(std::string_view text) {
  using K = TimerAction::Kind;
  if (text == "open") return {K::OpenMain, {}};
  // The id is whatever follows the first blank, blanks of its own included.
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {};
  const std::string_view verb = text.substr(0, blank);
  const std::string id(text.substr(blank + 1));
  if (verb == "stop") return {K::Stop, id};
  if (verb == "start") return {K::Start, id};
  return {};
}

MenuModel tray_menu_for(const TrayState& s, std::string_view hotkey, Clock& clock) {
  MenuModel menu;
  auto& e = menu.entries;
  e.push_back(MenuEntry::item(std::string(kItemStatus), status_text(s, clock), s.token_missing));

  const TimerAction action = timer_action_for(s);
  std::string timer_text;
  bool timer_enabled = !s.token_missing;
  switch (action.kind) {
    case TimerAction::Kind::Stop: timer_text = "Stop timer"; break;
    case TimerAction::Kind::OpenMain:
      timer_text = "Timer running in another client \u2014 open Pellora";
      break;
    case TimerAction::Kind::Start:
      timer_text = "Start timer: " + truncate_chars(s.next->title, 36);
      break;
    case TimerAction::Kind::None:
      timer_text = "Start timer";
      timer_enabled = false;
      break;
  }
  e.push_back(MenuEntry::item(std::string(kItemTimer), std::move(timer_text), timer_enabled,
                              timer_action_text(action)));

  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::item(std::string(kItemCapture),
                              "Quick capture\t" + std::string(hotkey), true));
  e.push_back(MenuEntry::item(std::string(kItemOpen), "Open Pellora", true));
  e.push_back(MenuEntry::item(std::string(kItemSettings), "Settings\u2026", true));
  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::item(std::string(kItemQuit), "Quit Pellora", true));
  return menu;
}

std::string tray_tooltip_for(const TrayState& s, Clock& clock) {
  if (s.running) {
    return "Pellora \u2014 " + truncate_chars(s.running->title, 40) + " \u00B7 " +
           format_elapsed(s.running->started_at, clock);
  }
  return "Pellora";
}

MenuModel build_tray_menu(AppState& app, const TrayState& state) {
  const std::string hotkey = app.current_config.with([](const Config& c) { return c.hotkey; });
  return tray_menu_for(state, hotkey, app.runtime.clock());
}

void apply_tray_state(AppState& app, TrayState state) {
  if (app.platform.has_tray_icon(kTrayIconId)) {
    const MenuModel menu = build_tray_menu(app, state);
    (void)app.platform.set_tray_menu(kTrayIconId, menu);
    (void)app.platform.set_tray_tooltip(kTrayIconId, tray_tooltip_for(state, app.runtime.clock()));
  }
  app.tray_store.replace(std::move(state));
}

}  // namespace pellora
