// The settings record and its file, config.json, in the per-user configuration folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pellora {

inline constexpr std::string_view kAppIdentifier = "dev.pellora.desktop";
inline constexpr std::string_view kDefaultServerUrl = "https://my.pellora-workspace.app";
inline constexpr std::string_view kDefaultHotkey = "Ctrl+Alt+Space";

struct Config {
  std::string server_url;
  std::string hotkey;
  bool notifications = true;
  std::optional<std::string> last_event_id;

  bool operator==(const Config&) const = default;
};

Config default_config();

// Where the program keeps its files: what the shell's path resolver gives.
struct AppPaths {
  // $XDG_CONFIG_HOME (default ~/.config) + "dev.pellora.desktop"; none when unresolvable.
  std::optional<std::filesystem::path> config_dir;
  // $XDG_DATA_HOME (default ~/.local/share) + "dev.pellora.desktop"; none when unresolvable.
  std::optional<std::filesystem::path> data_dir;
};

// Resolves the folders from the environment.
AppPaths app_paths_from_env();

std::optional<std::filesystem::path> config_file_path(const AppPaths& paths);

struct LoadedConfig {
  Config config;
  bool config_loaded = false;
};

// Reads config.json once; never fails (see the rules in config.cpp).
LoadedConfig load_config(const AppPaths& paths);

// Parses the text of config.json by the reader's strict rules; the error is for tests and
// the fuzzer only (load_config discards it).
Result<Config> parse_config(std::string_view text);

// The exact file layout: "{", four indented lines, "}" with no final line feed.
std::string serialize_config(const Config& config);

// Rewrites config.json whole. Succeeds and fails where a plain write (open, truncate, write)
// would, with the same error: "no config dir" or the OS error text ("<message> (os error
// <code>)"). Wherever a temporary file can be made beside the file, the new text replaces the
// old one only once it is complete, so a failed write keeps the previous file whole. A link is
// written at its target, a dangling one included.
Status write_config(const AppPaths& paths, const Config& config);

}  // namespace pellora
