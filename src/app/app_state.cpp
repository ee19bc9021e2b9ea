#include "app/app_state.h"

namespace pellora {

AppState::AppState(std::shared_ptr<HttpClient> client_in, Config config, TokenBackend& tokens_in,
                   AppPaths paths_in, Platform& platform_in, Runtime& runtime_in)
    : client(std::move(client_in)),
      current_config(std::move(config)),
      tokens(tokens_in),
      paths(std::move(paths_in)),
      platform(platform_in),
      runtime(runtime_in) {}

std::string current_server_url(AppState& app) {
  return app.current_config.with([](const Config& c) { return c.server_url; });
}

Status write_settings(AppState& app, const std::function<void(Config&)>& edit) {
  std::lock_guard file_lock(app.settings_file_mutex_);
  const Config copy = app.current_config.with([&](Config& c) {
    edit(c);
    return c;
  });
  return write_config(app.paths, copy);
}

}  // namespace pellora
