// The XDG base folders of the user (configuration, data, cache).
#pragma once

#include <filesystem>
#include <optional>

namespace pellora {

// The folder named by the environment variable `xdg_var` (e.g. "XDG_CONFIG_HOME") when it holds
// an absolute path, else $HOME/`home_suffix` (e.g. ".config"); none when neither is usable.
// Relative values are invalid under the XDG base-directory rules and are ignored.
std::optional<std::filesystem::path> xdg_base_dir(const char* xdg_var, const char* home_suffix);

}  // namespace pellora
