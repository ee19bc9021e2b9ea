/*
 * Routes page command calls by name. Reading settings and the window commands are answered on the
 * calling thread. Saving settings, testing the connection, parsing text and quick add run as
 * spawned tasks that answer through the call's respond callback. For the two commands that carry a
 * secret, the payload text and the parsed tree are wiped as soon as the needed values are taken,
 * and handle_invoke returns false for any name it does not match.
 */
#include "app/commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "app/app_state.h"
#include "app/service_commands.h"
#include "app/settings_in.h"
#include "app/settings_save.h"
#include "app/windows.h"
#include "core/text.h"
#include "store/config.h"
#include "store/token_store.h"

namespace pellora {
namespace {

enum class Command {
  GetSettings,
  SaveSettings,
  TestConnection,
  ParseText,
  QuickAdd,
  HideCapture,
  OpenMain,
  OpenSettings,
};

// Exact match: by length first, then byte for byte among the names of that length.
std::optional<Command> match_command(std::string_view name) {
  // Switching on length first leaves at most two string comparisons per name; a new command's name
  // must go under its own length, e.g. 13 for save_settings.
  switch (name.size()) {
    case 9:
      if (name == "quick_add") return Command::QuickAdd;
      if (name == "open_main") return Command::OpenMain;
      break;
    case 10:
      if (name == "parse_text") return Command::ParseText;
      break;
    case 12:
      if (name == "hide_capture") return Command::HideCapture;
      if (name == "get_settings") return Command::GetSettings;
      break;
    case 13:
      if (name == "open_settings") return Command::OpenSettings;
      if (name == "save_settings") return Command::SaveSettings;
      break;
    case 15:
      if (name == "test_connection") return Command::TestConnection;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// An error result rejects with its text, and a success resolves with its JSON value.
CommandAnswer to_answer(Result<Json> result) {
  if (!result) return CommandAnswer::reject(std::move(result).error());
  return CommandAnswer::resolve(std::move(result).value());
}

// The payload of the commands that carry a secret is wiped once it has been read.
void wipe_payload(InvokePayload& payload) { wipe_secret(payload.data); }

CommandAnswer run_save_settings(AppState& app, CommandCall& call) {
  std::optional<SettingsIn> settings;
  std::optional<std::string> error;
  {
    ArgReader args(call.name, call.args);
    // Safe to wipe at once, because ArgReader has already parsed the text into its own tree.
    wipe_payload(call.args);
    auto value = args.required_value("settings");
    if (!value) {
      error = value.error();
    } else if (auto read = read_settings_in(**value); !read) {
      error = invalid_args_text("settings", call.name, read.error());
    } else {
      settings = std::move(read).value();
    }
    // Zeroes the reader's tree before the save runs; settings already holds its own moved copy.
    args.wipe();
  }
  // Exactly one of error and settings has been set by the block above.
  if (error) return CommandAnswer::reject(std::move(*error));
  return to_answer(save_settings(app, std::move(*settings)));
}

CommandAnswer run_test_connection(AppState& app, CommandCall& call) {
  ArgReader args(call.name, call.args);
  wipe_payload(call.args);
  auto server_url = args.required_string("serverUrl");
  auto token = args.optional_string("token");
  // Both lookups run before any rejection, so the tree is wiped on every path.
  args.wipe();
  if (!server_url) return CommandAnswer::reject(server_url.error());
  if (!token) return CommandAnswer::reject(token.error());
  std::optional<std::string> chosen = std::move(token).value();
  CommandAnswer answer = to_answer(test_connection(app, *server_url, chosen));
  // The token copy passed to the request is zeroed once the answer has been built.
  if (chosen) wipe_secret(*chosen);
  return answer;
}

CommandAnswer run_parse_text(AppState& app, const CommandCall& call) {
  // No wipe here, since the text commands carry no secret.
  const ArgReader args(call.name, call.args);
  auto text = args.required_string("text");
  if (!text) return CommandAnswer::reject(text.error());
  return to_answer(parse_text(app, *text));
}

CommandAnswer run_quick_add(AppState& app, const CommandCall& call) {
  const ArgReader args(call.name, call.args);
  auto text = args.required_string("text");
  if (!text) return CommandAnswer::reject(text.error());
  auto key = args.optional_string("key");
  if (!key) return CommandAnswer::reject(key.error());
  return to_answer(quick_add(app, *text, *key));
}

void run_task(AppState& app, Command command, CommandCall& call) {
  CommandAnswer answer;
  switch (command) {
    case Command::SaveSettings:
      answer = run_save_settings(app, call);
      break;
    case Command::TestConnection:
      answer = run_test_connection(app, call);
      break;
    case Command::ParseText:
      answer = run_parse_text(app, call);
      break;
    case Command::QuickAdd:
      answer = run_quick_add(app, call);
      break;
    // Commands answered inline are never spawned, so this path only returns without responding.
    default:
      return;
  }
  // With an empty respond callback the answer is dropped.
  if (call.respond) call.respond(std::move(answer));
}

}  // namespace

Json get_settings(AppState& app) {
  const Config config = app.current_config.get();
  auto autostart = app.platform.autostart_enabled();
  // The token is read only to report has_token, and the copy is zeroed straight after.
  std::optional<std::string> token = read_token(app.tokens);
  const bool has_token = token.has_value();
  if (token) wipe_secret(*token);
  const std::optional<std::string> hotkey_error = app.hotkey_error.get();
  const auto path = config_file_path(app.paths);

  Json out = Json::object();
  // A failed autostart query reads as false instead of failing the whole answer.
  out["autostart"] = autostart.ok() && *autostart;
  // A path that is not valid UTF-8 is converted lossily, and no path gives null.
  out["config_path"] = path ? Json(utf8_lossy(path->native())) : Json(nullptr);
  out["default_server_url"] = std::string(kDefaultServerUrl);
  out["has_token"] = has_token;
  out["hotkey"] = config.hotkey;
  out["hotkey_error"] = hotkey_error ? Json(*hotkey_error) : Json(nullptr);
  out["notifications"] = config.notifications;
  out["server_url"] = config.server_url;
  out["version"] = std::string(kAppVersion);
  return out;
}

bool handle_invoke(AppState& app, CommandCall call) {
  const std::optional<Command> command = match_command(call.name);
  if (!command) return false;

  // Answers on the calling thread; with no respond callback the answer is dropped.
  const auto answer_now = [&](Json value) {
    if (call.respond) call.respond(CommandAnswer::resolve(std::move(value)));
  };
  switch (*command) {
    case Command::GetSettings:
      answer_now(get_settings(app));
      return true;
    case Command::HideCapture:
      hide_capture_window(app);
      answer_now(nullptr);
      return true;
    case Command::OpenMain:
      show_main_window(app);
      answer_now(nullptr);
      return true;
    case Command::OpenSettings:
      // The capture window is hidden before the settings window opens.
      hide_capture_window(app);
      open_settings_window(app);
      answer_now(nullptr);
      return true;
    default:
      break;
  }

  // A task command: the whole call moves into the task; nothing waits for it.
  auto moved = std::make_shared<CommandCall>(std::move(call));
  const Command task = *command;
  // app is captured by reference and must outlive the task; the shared_ptr keeps the moved call
  // alive, and the task's wipes act on that copy.
  app.runtime.spawn([&app, task, moved] { run_task(app, task, *moved); });
  return true;
}

}  // namespace pellora
