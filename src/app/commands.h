// The page commands: the one dispatcher that the page bridge hands every command call to, and
// the commands that answer at once on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/command_args.h"
#include "core/json.h"

namespace pellora {

class AppState;

inline constexpr std::string_view kAppVersion = "0.1.0";

// The one answer to a command call: resolve with a JSON value, or reject with one (the
// program's own rejections are always a JSON string holding one line of text).
struct CommandAnswer {
  bool resolved = true;
  Json value;

  static CommandAnswer resolve(Json value) { return {true, std::move(value)}; }
  static CommandAnswer reject(std::string text) { return {false, Json(std::move(text))}; }
  bool operator==(const CommandAnswer&) const = default;
};

// Accepts exactly one answer. Called on the UI thread for the immediate commands and on a
// worker thread for the task commands; the bridge carries the answer to the page.
using Responder = std::function<void(CommandAnswer)>;

// One command call as the page bridge delivers it.
struct CommandCall {
  std::string name;
  InvokePayload args;        // the argument object as JSON text ("{}" when none), or bytes
  std::string window_label;  // the calling window
  Responder respond;
};

// Matches the name exactly. The four immediate commands (get_settings, hide_capture,
// open_main, open_settings) run and answer before it returns; the four task commands
// (save_settings, test_connection, parse_text, quick_add) move into a task on the run time's
// worker pool, read their arguments there and answer when they finish. Returns false, without
// answering, for any other name: the bridge then rejects with "Command {name} not found".
bool handle_invoke(AppState& app, CommandCall call);

// The settings object of get_settings: autostart, config_path, default_server_url, has_token,
// hotkey, hotkey_error, notifications, server_url, version (keys in byte order).
Json get_settings(AppState& app);

}  // namespace pellora
