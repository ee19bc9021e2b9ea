// What happens when the user works the tray: icon clicks, menu items, and the timer action.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/platform.h"
#include "tray/tray_menu.h"

namespace pellora {

class AppState;

inline constexpr std::string_view kTimerNotificationTitle = "Pellora timer";

// A menu item was clicked (main thread); `action` is the entry's action as the menu showed it.
void on_menu_event(AppState& app, std::string_view item_id, std::string_view action = {});

// An event of the tray icon (main thread): a released left click brings the main window up.
void on_tray_icon_event(AppState& app, const TrayIconEvent& event);

// The timer item's work (worker thread), for the action the chosen entry showed: stop the
// user's timer, or start one on the next task, then refresh the tray (a failed request becomes
// a "Pellora timer" notification); or bring the main window up for another client's timer.
void toggle_timer_task(AppState& app, const TimerAction& action);

// Percent-encodes a task id as one path segment: every byte but the unreserved ones, the
// sub-delimiters, ":" and "@" becomes %XX (so "/", "?", "#", "%", "\\" and blanks are encoded).
// None for "." and "..", which no encoding keeps a segment of their own.
std::optional<std::string> encode_path_segment(std::string_view id);

// "/api/v1/tasks/{id}/timer/start" or ".../stop", with the id encoded as one segment; an
// empty id leaves two slashes in a row. None when the id cannot be a segment.
std::optional<std::string> timer_path(std::string_view id, bool start);

// The notification body when the task id cannot be put in a path: "Invalid task id \"{id}\"".
std::string invalid_task_id_text(std::string_view id);

}  // namespace pellora
