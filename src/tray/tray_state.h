// One tray snapshot (the state of the user's work as the last tray refresh saw it) and the
// shared record that holds the latest one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "core/guarded.h"

namespace pellora {

// A UTC date-time to the nanosecond. Whole seconds and the fraction are kept apart so that
// every four-digit year fits.
struct UtcTime {
  std::chrono::sys_seconds seconds{};
  std::chrono::nanoseconds subsec{0};  // 0 <= subsec < 1 s

  bool operator==(const UtcTime&) const = default;
};

struct RunningTimer {
  std::string id;                    // empty when the item had no text id
  std::string title;                 // "(untitled)" when the item had no text title
  std::optional<UtcTime> started_at;  // none when the service gave no valid start time
  bool mine = false;                 // the timer belongs to the device token's owner

  bool operator==(const RunningTimer&) const = default;
};

struct NextTask {
  std::string id;
  std::string title;
  std::string reason;  // empty: no reason

  bool operator==(const NextTask&) const = default;
};

struct TrayState {
  std::optional<std::string> offline;  // the failed request's message
  std::optional<RunningTimer> running;
  std::optional<NextTask> next;
  bool token_missing = false;

  bool operator==(const TrayState&) const = default;
};

// The latest snapshot behind one plain lock, held only to copy it out or replace it.
class TrayStore {
 public:
  TrayStore() = default;
  explicit TrayStore(TrayState initial) : snapshot_(std::move(initial)) {}

  TrayState snapshot() const { return snapshot_.get(); }
  void replace(TrayState next) { snapshot_.set(std::move(next)); }

 private:
  Guarded<TrayState> snapshot_;
};

}  // namespace pellora
