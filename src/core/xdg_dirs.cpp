/*
 * Picks a user base folder from an absolute environment variable, falling back to $HOME plus a
 * suffix.
 */
#include "core/xdg_dirs.h"

#include <cstdlib>

namespace pellora {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  // Relative values count as unset, so they fall through to the next source.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> xdg_base_dir(const char* xdg_var, const char* home_suffix) {
  if (auto base = absolute_env(xdg_var)) return *base;
  // With HOME=/home/u and suffix ".config", this yields /home/u/.config.
  if (auto home = absolute_env("HOME")) return *home / home_suffix;
  return std::nullopt;
}

}  // namespace pellora
