// Process entry. The desktop shell (windows, tray, hotkey, notifications) is not wired in yet;
// until it is, the program builds its application context and reads its settings, and says so.
#include <cstdio>
#include <string>

#include "context/app_context.h"
#include "store/config.h"
#include "store/token_store.h"

int main() {
  using namespace pellora;

  const AppContext context = build_context(PageTable::embedded());
  const AppPaths paths = app_paths_from_env();
  const LoadedConfig loaded = load_config(paths);
  const auto file = config_file_path(paths);

  std::printf("%s %s (%s)\n", context.config.product_name.c_str(), context.config.version.c_str(),
              context.config.identifier.c_str());
  std::printf("settings: %s (%s)\n", file ? file->c_str() : "no configuration folder",
              loaded.config_loaded ? "read" : "first run, defaults");
  std::printf("server: %s\nhotkey: %s\nnotifications: %s\n", loaded.config.server_url.c_str(),
              loaded.config.hotkey.c_str(), loaded.config.notifications ? "on" : "off");
  // The Secret Service answers within its time-out or counts as no token; the token is never shown.
  const bool has_token = read_token(*make_secret_service_backend()).has_value();
  std::printf("device token: %s\n", has_token ? "stored" : "none");
  std::printf("embedded pages: %zu\n", context.pages ? context.pages->iter().size() : std::size_t{0});
  std::printf("The desktop shell (windows, tray, hotkey) is not part of this build yet.\n");
  return 0;
}
