// Feeds arbitrary bytes to the page commands' argument readers (as a JSON argument payload and
// as a bytes payload), to the SettingsIn reader (directly, and under the key "settings" of an
// argument object), and as text to the shortcut parser.
//
// Every rejection must be one line of valid UTF-8 with the dispatcher's framing; a SettingsIn
// that reads must read back unchanged from an object and from an array of its fields; a
// shortcut that parses must parse back from its description.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/command_args.h"
#include "app/hotkey.h"
#include "app/settings_in.h"
#include "core/json.h"
#include "core/text.h"

namespace {

using pellora::ArgReader;
using pellora::InvokePayload;
using pellora::Json;
using pellora::SettingsIn;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  __builtin_trap();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A page sees every rejection as one line of text inside a JSON string.
void check_line(std::string_view text) {
  if (!pellora::is_valid_utf8(text)) fail("rejection is not UTF-8", text);
  if (text.find('\n') != std::string_view::npos) fail("rejection is not one line", text);
}

void check_arg_error(const std::string& error, std::string_view key, std::string_view command) {
  check_line(error);
  const std::string framing =
      "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
  if (!starts_with(error, framing)) fail("argument error without the framing", error);
}

// The reader's answer for a record it accepted must come back unchanged.
void check_round_trip(const SettingsIn& in) {
  const Json token = in.token ? Json(*in.token) : Json(nullptr);
  const Json object = {{"server_url", in.server_url}, {"hotkey", in.hotkey},
                       {"notifications", in.notifications}, {"autostart", in.autostart},
                       {"token", token}, {"clear_token", in.clear_token}};
  const Json array = Json::array(
      {in.server_url, in.hotkey, in.notifications, in.autostart, token, in.clear_token});
  for (const Json& form : {object, array}) {
    const std::string text = pellora::to_compact(form);
    auto value = pellora::parse_arg_value(text);
    if (!value) fail("written record does not parse", text);
    auto again = pellora::read_settings_in(*value);
    if (!again) fail("written record does not read", again.error());
    if (!(*again == in)) fail("record changed on the way back", text);
  }
}

void read_settings(const pellora::ArgValue& value) {
  auto settings = pellora::read_settings_in(value);
  if (settings) {
    check_round_trip(*settings);
  } else {
    check_line(settings.error());
  }
}

void read_command_args(const InvokePayload& payload) {
  ArgReader save("save_settings", payload);
  if (auto value = save.required_value("settings")) {
    read_settings(**value);
  } else {
    check_arg_error(value.error(), "settings", "save_settings");
  }
  save.wipe();

  const ArgReader add("quick_add", payload);
  if (auto text = add.required_string("text"); !text) {
    check_arg_error(text.error(), "text", "quick_add");
  }
  if (auto key = add.optional_string("key"); !key) check_arg_error(key.error(), "key", "quick_add");

  const ArgReader test("test_connection", payload);
  if (auto url = test.required_string("serverUrl"); !url) {
    check_arg_error(url.error(), "serverUrl", "test_connection");
  }
  if (auto token = test.optional_string("token"); !token) {
    check_arg_error(token.error(), "token", "test_connection");
  }
}

void parse_shortcut_text(std::string_view text) {
  auto shortcut = pellora::parse_shortcut(text);
  if (shortcut) {
    const std::string described = pellora::describe_shortcut(*shortcut);
    auto again = pellora::parse_shortcut(described);
    if (!again || !(*again == *shortcut)) fail("described shortcut does not parse back", described);
    return;
  }
  const std::string& error = shortcut.error();
  if (!starts_with(error, "Found empty token while parsing hotkey: ") &&
      !starts_with(error, "Invalid hotkey format: \"") && !starts_with(error, "Unknown key \"")) {
    fail("unexpected shortcut error", error);
  }
  // Trimming and quoting must not cut a character of valid text in half.
  if (pellora::is_valid_utf8(text) && !pellora::is_valid_utf8(error)) {
    fail("shortcut error is not UTF-8", error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  read_command_args(InvokePayload::json_text(bytes));
  read_command_args(InvokePayload::bytes(bytes));
  // The same bytes as the value of "settings", so that the record reader sees them whole.
  read_command_args(InvokePayload::json_text("{\"settings\":" + bytes + "}"));

  if (auto value = pellora::parse_arg_value(bytes)) {
    read_settings(*value);
  } else {
    check_line(value.error());
  }

  parse_shortcut_text(bytes);
  return 0;
}
