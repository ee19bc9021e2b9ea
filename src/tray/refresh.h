// The tray refresh: asks the service what the user is working on and puts it on the tray.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "tray/tray_state.h"

namespace pellora {

class AppState;

// Reads a strict RFC 3339 date-time: a four-digit year, "T", "t" or a blank between date and
// time, seconds required, an optional fraction, "Z", "z" or a numeric offset, nothing after.
// Gives the instant in UTC, or none.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Chooses the running timer from the tasks in progress and the current work (each a response
// value; its "items" array is scanned), the tasks in progress first. A timer of the owner
// (`actor_id`) wins over list order.
std::optional<RunningTimer> choose_running_timer(const Json& doing, const Json& now,
                                                 const std::optional<std::string>& actor_id);

// The next task: the first element of the current work's "items", or none.
std::optional<NextTask> choose_next_task(const Json& now);

// The device token owner's actor id: remembered in the AppState, else asked of the service
// (GET /api/auth/me) and remembered when it is a text. None on any failure, and none when a
// save of settings happened while the service was asked (the answer may be the old token's).
std::optional<std::string> my_actor_id(AppState& app);

// One refresh; always ends with exactly one apply_tray_state. Blocks its (worker) thread.
void refresh_tray(AppState& app);

// Starts the periodic background task on a loop thread of the app's run time: a refresh at
// once, then one 30 s after each refresh ends, for the life of the process. Returns at once.
void tray_refresh_loop(AppState& app);

// Starts one refresh as a detached task on the run time (after a save or a quick add).
void refresh_tray_task(AppState& app);

}  // namespace pellora
