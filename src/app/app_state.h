// The shell's shared state: one record for the whole process, built once at start-up and
// handed to every handler, command and task as the application handle.
//
// Each mutable field sits behind its own plain lock, held only to copy a value in or out (or,
// for current_config, to set a few fields together). No lock is held across a request, a file
// write, a credential-store call, a window operation or the taking of another lock.
//
// The one exception is the settings-file lock (see write_settings): it serialises the writers
// of config.json and is held across the file write. Lock order: the settings-file lock, then
// current_config's lock, briefly, inside it; never the other way round, and no other lock of
// this record is taken while it is held. Only worker threads take it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/client.h"
#include "app/runtime.h"
#include "shell/platform.h"
#include "store/config.h"
#include "store/token_store.h"
#include "core/guarded.h"
#include "tray/tray_state.h"

namespace pellora {

// The device token owner's actor id as the service reported it, and the token generation it
// belongs to: every successful save of settings starts a new generation (the token or the
// server may have changed), and an answer asked for under an older one is not remembered.
class ActorIdCache {
 public:
  struct Entry {
    std::optional<std::string> id;
    std::uint64_t generation = 0;
  };

  // The remembered id, or none.
  std::optional<std::string> get() const { return state_.get().id; }
  // The remembered id and the generation in force, in one hold.
  Entry read() const { return state_.get(); }
  // Replaces the remembered id (same generation).
  void set(std::optional<std::string> id);
  // Forgets the id and starts a new generation.
  void forget();
  // Remembers `id` when no forget() happened since `generation` was read; false otherwise.
  bool store_if_current(std::uint64_t generation, std::string id);

 private:
  Guarded<Entry> state_;
};

// The outcome of the latest hotkey registration, behind one lock. A registration that the
// desktop answers later is an attempt of its own: its answer counts only while no later
// attempt has begun, so that overlapping registrations end with the latest one's outcome.
class HotkeyStatus {
 public:
  // The failure text, or none (after a success, and while the latest attempt is unanswered).
  std::optional<std::string> get() const { return state_.get().error; }
  // A new attempt settled at once.
  void set(std::optional<std::string> error) { settle(begin(), std::move(error)); }
  // A new attempt: its number. The error is none until it is settled.
  std::uint64_t begin();
  // Stores the outcome of `attempt` when it is still the latest; false when it is not.
  bool settle(std::uint64_t attempt, std::optional<std::string> error);

 private:
  struct State {
    std::uint64_t attempt = 0;
    std::optional<std::string> error;
  };
  Guarded<State> state_;
};

class AppState {
 public:
  AppState(std::shared_ptr<HttpClient> client, Config config, TokenBackend& tokens,
           AppPaths paths, Platform& platform, Runtime& runtime);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The shared HTTP client; never changes.
  const std::shared_ptr<HttpClient> client;
  // The settings in force.
  Guarded<Config> current_config;
  // The device token owner's actor id, as the service reported it.
  ActorIdCache cached_actor_id;
  // When the capture window was last shown (monotonic clock).
  Guarded<std::optional<std::chrono::steady_clock::time_point>> capture_shown_at;
  // The outcome of the latest hotkey registration: its failure text, none after a success.
  HotkeyStatus hotkey_error;

  // What the shell reaches through the application handle.
  TokenBackend& tokens;
  const AppPaths paths;
  Platform& platform;
  Runtime& runtime;

  // The tray's shared record (registered next to this one).
  TrayStore tray_store;

 private:
  friend Status write_settings(AppState& app, const std::function<void(Config&)>& edit);
  // Held by a writer of config.json from its change of the settings in force to the end of its
  // file write (lock order above).
  std::mutex settings_file_mutex_;
};

// A copy of the configured server URL, taken under the settings lock, unchanged.
std::string current_server_url(AppState& app);

// The one way to change the settings in force and rewrite config.json: under the settings-file
// lock, applies `edit` to the settings in force and copies them (under the settings lock), then
// writes that copy. Since every writer changes, copies and writes inside the same lock, the
// writes happen in the order of the changes, and the file always ends with the settings in
// force. `edit` must only set fields. The change stays in force when the write fails; the
// write's error is returned.
Status write_settings(AppState& app, const std::function<void(Config&)>& edit);

}  // namespace pellora
