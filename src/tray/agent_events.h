// Agent-event notifications: the background task that announces new "ask_human" and
// "suggestion" events of other actors as desktop notifications.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace pellora {

class AppState;

// Orders event elements by their "id" text (bytes, unsigned; a prefix first); elements
// without a text id first; stable.
void sort_events_by_id(std::vector<const Json*>& events);

// The notification of one event element: "{name} needs you" / "{name} suggested a change",
// and the joined task title and body cut to 240 characters. None for any other type.
struct EventNotification {
  std::string title;
  std::string body;
  bool operator==(const EventNotification&) const = default;
};
std::optional<EventNotification> event_notification(const Json& event);

// One pass of the poll (worker thread).
void poll_agent_events_pass(AppState& app);

// Starts the background task on a loop thread of the app's run time: first pass after 5 s,
// then one 60 s after each pass ends, for the life of the process. Returns at once.
void poll_agent_events(AppState& app);

}  // namespace pellora
