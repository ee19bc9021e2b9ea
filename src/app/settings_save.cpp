#include "app/settings_save.h"

#include <mutex>
#include <optional>
#include <utility>

#include "app/app_state.h"
#include "app/hotkey.h"
#include "app/windows.h"
#include "core/server_url.h"
#include "core/text.h"
#include "core/url.h"
#include "store/config.h"
#include "store/token_store.h"
#include "tray/refresh.h"

namespace pellora {
namespace {

// Saves run one at a time, so that the token, config.json, the hotkey and start at sign-in
// always end up from the same save. Only worker threads take it; the main thread never waits
// on it, so the waits for the main thread inside a save cannot deadlock. Lock order: this lock,
// then the settings-file lock of write_settings.
std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

// Wipes the secret copies a save holds, however the save ends.
struct SecretGuard {
  std::optional<std::string>& token;
  std::string& trimmed;
  ~SecretGuard() {
    if (token) wipe_secret(*token);
    wipe_secret(trimmed);
  }
};

// Steps 3 and 4: deletes the stored token when asked, stores a new one and reads it back.
Status store_token(AppState& app, const SettingsIn& in, std::string& trimmed) {
  if (in.clear_token) {
    // Nothing stored, a store refusal: the save goes on either way.
    if (auto entry = token_entry(app.tokens)) (void)entry->remove();
  }
  if (!in.token || is_blank(*in.token)) return ok_status();
  trimmed = std::string(trim(*in.token));
  if (trimmed.size() < kDeviceTokenPrefix.size() ||
      std::string_view(trimmed).substr(0, kDeviceTokenPrefix.size()) != kDeviceTokenPrefix) {
    return make_err(token_prefix_error());
  }
  auto entry = token_entry(app.tokens);
  if (!entry) return make_err(entry.error());
  if (auto set = entry->set(trimmed); !set) return make_err("keyring: " + set.error().text);
  auto back = entry->get();
  if (!back) return make_err("keyring read-back failed: " + back.error().text);
  const bool same = *back == trimmed;
  wipe_secret(*back);
  if (!same) return make_err("keyring: stored token did not read back");
  return ok_status();
}

}  // namespace

std::string token_prefix_error() {
  return "Device tokens start with " + std::string(kDeviceTokenPrefix) +
         " (create one in the web app under Settings \u2192 Tokens)";
}

Result<Json> save_settings(AppState& app, SettingsIn in) {
  std::string trimmed_token;
  const SecretGuard guard{in.token, trimmed_token};
  std::lock_guard serial(save_mutex());

  // 1. The server URL.
  auto url = normalize_server_url(in.server_url);
  if (!url) return make_err(url.error());
  const std::string server_url = std::move(url).value();

  // 2. The hotkey text.
  std::string hotkey(trim(in.hotkey));
  if (hotkey.empty()) hotkey = std::string(kDefaultHotkey);

  // 3, 4. The device token.
  if (auto st = store_token(app, in, trimmed_token); !st) return make_err(st.error());

  // 5, 6. The settings in force, then config.json from a copy taken in the same hold of the
  // settings-file lock, so that an event pass cannot write an older copy after this one.
  bool url_changed = false;
  const Status written = write_settings(app, [&](Config& c) {
    url_changed = c.server_url != server_url;
    c.server_url = server_url;
    c.hotkey = hotkey;
    c.notifications = in.notifications;
    if (url_changed) c.last_event_id.reset();
  });
  if (!written) return make_err(written.error());

  // 7. Forget the token owner: the token or the server may have changed. A look-up still in
  // flight with the old token is not remembered when it answers (a new generation starts).
  app.cached_actor_id.forget();

  // 8. Start at sign-in; the outcome is ignored.
  (void)(in.autostart ? app.platform.enable_autostart() : app.platform.disable_autostart());

  // 9. The hotkey.
  const std::optional<std::string> hotkey_error = apply_hotkey(app, hotkey);

  // 10. Point an existing main window at a changed server, then bring the main window up.
  if (url_changed && app.platform.has_window(kMainLabel)) {
    if (auto parsed = parse_url(server_url)) {
      (void)app.platform.load_url(kMainLabel, parsed->serialize());
    }
  }
  show_main_window(app);

  // 11. One tray refresh, not awaited.
  refresh_tray_task(app);

  // 12.
  Json result = Json::object();
  result["hotkey_error"] = hotkey_error ? Json(*hotkey_error) : Json(nullptr);
  result["ok"] = true;
  return result;
}

}  // namespace pellora
