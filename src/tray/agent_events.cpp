/*
 * Polls the server's event list in the background and raises a desktop notification for each new
 * "ask_human" or "suggestion" event that the current actor did not write. Each pass reads one
 * config snapshot, checks that a token exists, fetches up to 20 events and sorts them by id text.
 * It then announces those whose id sorts after the stored last_event_id, and saves the newest id
 * for that server. When no id is stored yet, the pass announces nothing and only records the
 * newest id.
 */
#include "tray/agent_events.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "api/client.h"
#include "app/app_state.h"
#include "tray/refresh.h"
#include "tray/tray_menu.h"

namespace pellora {
namespace {

// Null for a non-object event, or when the id is missing or not text; the pointer refers into the
// event itself.
const std::string* text_id(const Json& event) {
  if (!event.is_object()) return nullptr;
  auto it = event.find("id");
  if (it == event.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const std::string* string_at(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Byte order, unsigned, a proper prefix first: what std::string_view's compare gives with
// char_traits<char> (which compares as unsigned char).
bool id_less(std::string_view a, std::string_view b) { return a.compare(b) < 0; }

}  // namespace

void sort_events_by_id(std::vector<const Json*>& events) {
  // Keyless elements rank below every keyed one and equal to each other, so they gather at the
  // front in input order; e.g. ids "b", none, "a" become none, "a", "b".
  std::stable_sort(events.begin(), events.end(), [](const Json* a, const Json* b) {
    const std::string* ka = text_id(*a);
    const std::string* kb = text_id(*b);
    if (kb == nullptr) return false;  // nothing sorts before a keyless element
    if (ka == nullptr) return true;
    return id_less(*ka, *kb);
  });
}

std::optional<EventNotification> event_notification(const Json& event) {
  const std::string* type = string_at(event, "type");
  if (type == nullptr) return std::nullopt;
  std::string_view suffix;
  // Only these two types notify; a missing or non-text type also yields none.
  if (*type == "ask_human") {
    suffix = " needs you";
  } else if (*type == "suggestion") {
    suffix = " suggested a change";
  } else {
    return std::nullopt;
  }
  // Used when the actor is absent or has no text name.
  std::string name = "An agent";
  if (event.is_object()) {
    auto actor = event.find("actor");
    if (actor != event.end()) {
      if (const std::string* n = string_at(*actor, "name")) name = *n;
    }
  }
  const std::string* task_title = string_at(event, "task_title");
  const std::string* body = string_at(event, "body");
  const std::string t = task_title != nullptr ? *task_title : std::string();
  const std::string b = body != nullptr ? *body : std::string();
  // The newline is added only when both parts are non-empty; a title alone gives just the title,
  // and neither part gives an empty body.
  std::string joined;
  if (!t.empty() && !b.empty()) {
    joined = t + "\n" + b;
  } else if (!t.empty()) {
    joined = t;
  } else {
    joined = b;
  }
  return EventNotification{name + std::string(suffix), truncate_chars(joined, 240)};
}

void poll_agent_events_pass(AppState& app) {
  // Read together: the stored id belongs to this server.
  const auto [notifications, stored_id, server_url] = app.current_config.with([](const Config& c) {
    return std::tuple<bool, std::optional<std::string>, std::string>{c.notifications,
                                                                      c.last_event_id, c.server_url};
  });
  // With notifications off, no request is made and the stored id is not advanced.
  if (!notifications) return;
  {
    // Only checks that a token exists; the copy is wiped at once, since api_call is given the
    // token store instead.
    std::optional<std::string> token = read_token(app.tokens);
    if (!token) return;
    wipe_secret(*token);
  }
  // Looked up before the fetch so the current actor's own events can be skipped; none means
  // nothing is skipped.
  const std::optional<std::string> actor_id = my_actor_id(app);

  ApiRequest request;
  request.method = HttpMethod::Get;
  request.base_url = server_url;
  request.path = "/api/v1/events?limit=20";
  request.client = app.client;
  const ApiResult result = api_call(request, app.tokens);
  if (!result.ok()) return;

  const Json& response = result.value();
  if (!response.is_object()) return;
  auto items_it = response.find("items");
  // An empty or malformed list leaves the stored id as it is.
  if (items_it == response.end() || !items_it->is_array() || items_it->empty()) return;

  std::vector<const Json*> events;
  events.reserve(items_it->size());
  for (const Json& e : *items_it) events.push_back(&e);
  sort_events_by_id(events);

  // Sorting puts keyless elements first, so if the last element has no text id, none of them has
  // one.
  const std::string* newest = text_id(*events.back());
  if (newest == nullptr) return;

  // Without a stored id for this server nothing is announced; the newest id is only recorded
  // below.
  if (stored_id) {
    for (const Json* e : events) {
      const std::string* id = text_id(*e);
      // Only ids strictly after the stored one in byte order; e.g. with "e10" stored, "e10" and
      // "e09" are skipped and "e11" is announced.
      if (id == nullptr || !id_less(*stored_id, *id)) continue;
      std::optional<EventNotification> note = event_notification(*e);
      if (!note) continue;
      if (actor_id) {
        const Json* actor = nullptr;
        auto a = e->find("actor");
        if (a != e->end()) actor = &*a;
        const std::string* author = actor != nullptr ? string_at(*actor, "id") : nullptr;
        // Events written by the current actor are not announced.
        if (author != nullptr && *author == *actor_id) continue;
      }
      (void)app.platform.notify(note->title, note->body);
    }
  }

  // Written only when the newest id differs, so an unchanged list causes no settings write.
  if (!stored_id || *stored_id != *newest) {
    // The whole record as it stands then, saved settings included; a write error is ignored.
    // Settings saved meanwhile for another server leave that server's id alone.
    (void)write_settings(app, [&](Config& c) {
      if (c.server_url == server_url) c.last_event_id = *newest;
    });
  }
}

// The loop keeps a raw pointer, so app must stay alive as long as the loop runs.
void poll_agent_events(AppState& app) {
  AppState* a = &app;
  app.runtime.spawn_loop(std::chrono::seconds{5}, std::chrono::seconds{60},
                         [a] { poll_agent_events_pass(*a); });
}

}  // namespace pellora
