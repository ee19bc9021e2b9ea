/*
 * Implements the shared record's constructor, the attempt-numbered hotkey outcome, the
 * generation-checked actor id cache and the one settings writer. Each locked update moves the
 * replaced text into a local declared outside the lambda, so that string is freed only after the
 * lock is released.
 */
#include "app/app_state.h"

#include <utility>

namespace pellora {

AppState::AppState(std::shared_ptr<HttpClient> client_in, Config config, TokenBackend& tokens_in,
                   AppPaths paths_in, Platform& platform_in, Runtime& runtime_in)
    : client(std::move(client_in)),
      current_config(std::move(config)),
      tokens(tokens_in),
      paths(std::move(paths_in)),
      platform(platform_in),
      runtime(runtime_in) {}

std::uint64_t HotkeyStatus::begin() {
  std::optional<std::string> old;
  const std::uint64_t attempt = state_.with([&](State& s) {
    old = std::exchange(s.error, std::nullopt);
    // Each call gets a larger number than any before it, so once begin() has returned 4, settle(3,
    // ...) is refused.
    return ++s.attempt;
  });
  return attempt;
}

bool HotkeyStatus::settle(std::uint64_t attempt, std::optional<std::string> error) {
  return state_.with([&](State& s) {
    if (s.attempt != attempt) return false;
    std::swap(s.error, error);  // the old text goes after the lock is released
    return true;
  });
}

void ActorIdCache::set(std::optional<std::string> id) {
  std::optional<std::string> old;
  state_.with([&](Entry& e) { old = std::exchange(e.id, std::move(id)); });
}

void ActorIdCache::forget() {
  std::optional<std::string> old;
  state_.with([&](Entry& e) {
    old = std::exchange(e.id, std::nullopt);
    // An id fetched before this point carries the old generation, so store_if_current refuses to
    // remember it.
    ++e.generation;
  });
}

bool ActorIdCache::store_if_current(std::uint64_t generation, std::string id) {
  std::optional<std::string> old;
  const bool stored = state_.with([&](Entry& e) {
    if (e.generation != generation) return false;
    old = std::exchange(e.id, std::move(id));
    return true;
  });
  return stored;
}

std::string current_server_url(AppState& app) {
  return app.current_config.with([](const Config& c) { return c.server_url; });
}

Status write_settings(AppState& app, const std::function<void(Config&)>& edit) {
  // Taken before current_config's lock and kept through write_config, so concurrent writers write
  // the file in the order of their edits.
  std::lock_guard file_lock(app.settings_file_mutex_);
  const Config copy = app.current_config.with([&](Config& c) {
    edit(c);
    return c;
  });
  return write_config(app.paths, copy);
}

}  // namespace pellora
