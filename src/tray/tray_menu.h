// What the tray shows: the eight-entry menu and the tooltip of a snapshot, and the two text
// functions used for every service text shown in the tray and in notifications.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shell/platform.h"
#include "tray/tray_state.h"

namespace pellora {

class AppState;
class Clock;

// Menu item ids.
inline constexpr std::string_view kItemStatus = "status";
inline constexpr std::string_view kItemTimer = "timer";
inline constexpr std::string_view kItemCapture = "capture";
inline constexpr std::string_view kItemOpen = "open";
inline constexpr std::string_view kItemSettings = "settings";
inline constexpr std::string_view kItemQuit = "quit";

// Trims white space (Unicode) at both ends; then, when more than `limit` characters (scalar
// values) remain, keeps the first limit - 1 and adds "…".
std::string truncate_chars(std::string_view text, std::size_t limit);

// Time since `started_at` by `now`: "" without a start, "Nm" below an hour, "Hh MMm" from one
// hour on; a start in the future shows as "0m".
std::string format_elapsed(const std::optional<UtcTime>& started_at,
                           std::chrono::system_clock::time_point now);
// The same with the current time of the application's clock.
std::string format_elapsed(const std::optional<UtcTime>& started_at, Clock& clock);

// What the timer entry does for a snapshot: stop the user's timer, bring the main window up
// (another client's timer), start a timer on the next task, or nothing.
struct TimerAction {
  enum class Kind { None, Stop, OpenMain, Start };
  Kind kind = Kind::None;
  std::string task_id;  // for Stop and Start

  bool operator==(const TimerAction&) const = default;
};
TimerAction timer_action_for(const TrayState& state);
// The action as the timer entry carries it ("stop " or "start " and the task id, "open", or
// ""), and back: a choice on the entry acts on what the entry showed.
std::string timer_action_text(const TimerAction& action);
TimerAction timer_action_from_text(std::string_view text);

// The menu for a snapshot. `hotkey` is the hotkey text of the settings in force, verbatim.
MenuModel tray_menu_for(const TrayState& state, std::string_view hotkey, Clock& clock);
// The tooltip for a snapshot.
std::string tray_tooltip_for(const TrayState& state, Clock& clock);

// The menu for a snapshot, with the hotkey copied from the settings in force. Building a menu
// model cannot fail; the platform reports a failure to put it on the icon.
MenuModel build_tray_menu(AppState& app, const TrayState& state);

// Puts the snapshot on the icon "pellora" when it exists (menu, then tooltip; failures are
// ignored), then stores it in the TrayStore in every case.
void apply_tray_state(AppState& app, TrayState state);

}  // namespace pellora
