// The save_settings command: checks the settings page's input, stores a new device token and
// proves that it reads back, updates the settings in force and config.json, then applies the
// rest (actor id forgotten, start at sign-in, hotkey, main window, one tray refresh).
#pragma once

#include <string>
#include <string_view>

#include "app/settings_in.h"
#include "core/json.h"
#include "core/result.h"

namespace pellora {

class AppState;

// The four bytes with which the service's device tokens begin.
inline constexpr std::string_view kDeviceTokenPrefix = "plr_";

// "Device tokens start with plr_ (create one in the web app under Settings → Tokens)"
std::string token_prefix_error();

// Runs the save on the calling (worker) thread. Resolves with {"hotkey_error": text or null,
// "ok": true}; rejects with one line of text. Whole saves are serialised against each other.
Result<Json> save_settings(AppState& app, SettingsIn settings);

}  // namespace pellora
