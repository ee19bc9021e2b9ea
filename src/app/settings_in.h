// The record that the settings page sends to save_settings, and its strict reader.
#pragma once

#include <optional>
#include <string>

#include "app/command_args.h"
#include "core/result.h"

namespace pellora {

struct SettingsIn {
  std::string server_url;
  std::string hotkey;
  bool notifications = true;
  bool autostart = false;
  std::optional<std::string> token;  // absent and null are both none
  bool clear_token = false;

  bool operator==(const SettingsIn&) const = default;
};

// Reads a SettingsIn from an object (keys by exact bytes, unknown keys skipped, a repeated key
// refused) or from an array of five or six elements in field order. The error is one line:
// "missing field `hotkey`", "duplicate field `token`", "invalid type: integer `5`, expected a
// string", "invalid length 3, expected struct SettingsIn with 6 elements", ...
Result<SettingsIn> read_settings_in(const ArgValue& value);

}  // namespace pellora
