/*
 * Builds the tray's view of the running timer and the next task from the server's "now" and
 * "doing" task lists, using the caller's actor id cached across calls. refresh_tray checks that a
 * token exists, resolves the actor id, fetches both lists and hands a TrayState to
 * apply_tray_state. A missing token shows the token-missing state, and a failed "now" request
 * shows its error message. parse_rfc3339 turns a timer's start text into a UTC time.
 * tray_refresh_loop runs refresh_tray at once and then every 30 s, and refresh_tray_task runs it
 * once.
 */
#include "tray/refresh.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include "api/client.h"
#include "app/app_state.h"
#include "tray/tray_menu.h"

namespace pellora {
namespace {

// A member of an object value, or null when the value is no object or lacks it.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Copies the text; none when the member is missing or not a string, so a caller's value_or
// supplies the default.
std::optional<std::string> string_member(const Json& value, const char* key) {
  const Json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

const Json* items_of(const Json& value) {
  const Json* items = member(value, "items");
  return (items != nullptr && items->is_array()) ? items : nullptr;
}

// Every request here is a GET with the app's shared client.
ApiRequest get_request(AppState& app, std::string base_url, std::string path) {
  ApiRequest r;
  r.method = HttpMethod::Get;
  r.base_url = std::move(base_url);
  r.path = std::move(path);
  r.client = app.client;
  return r;
}

// ---- RFC 3339 --------------------------------------------------------------------------

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Reads exactly n ASCII digits at pos; fails past the end or on any non-digit, leaving out
  // unchanged. At most four digits are read here, so v cannot overflow.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DD
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fields sit at fixed positions: date at 0–9, separator at 10, time at 11–18. Each index is
  // checked against the length first, so a short text fails instead of reading past the end.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-') return std::nullopt;
  if (!digits(s, 5, 2, month) || s.size() < 8 || s[7] != '-') return std::nullopt;
  if (!digits(s, 8, 2, day)) return std::nullopt;
  // "T", "t" or a space may separate date and time.
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) return std::nullopt;
  // hh:mm:ss
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':') return std::nullopt;
  if (!digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':') return std::nullopt;
  if (!digits(s, 17, 2, second)) return std::nullopt;
  std::size_t pos = 19;
  // Optional fraction: "." and at least one digit; digits past the ninth are read and dropped.
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 0;
    // E.g. ".5" gives scale 1 and nanos 5, padded below to 500000000; ".1234567891" keeps
    // 123456789.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    // A dot with no digits is rejected.
    if (pos == start) return std::nullopt;
    for (; scale < 9; ++scale) nanos *= 10;
  }
  // Offset.
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    int oh = 0, om = 0;
    // The offset must be exactly sign, hh, ":", mm; e.g. "-05:30" gives -330 minutes.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (negative ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // Field ranges are checked only after the whole text has matched the format.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // Rejects impossible dates such as day 31 of a 30-day month, or February 29 outside leap years.
  if (!ymd.ok()) return std::nullopt;
  // A leap second (":60") counts as the first instant of the next second.
  const sys_seconds local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  UtcTime t;
  // Subtracting the offset gives UTC; e.g. 10:00 at +02:00 becomes 08:00.
  t.seconds = local - minutes{offset_minutes};
  t.subsec = nanoseconds{nanos};
  return t;
}

// Items of the doing list are scanned before those of now. The first timer owned by actor_id is
// returned at once; otherwise the first timer found is returned. With no actor id, no timer is
// mine, so the first one wins.
std::optional<RunningTimer> choose_running_timer(const Json& doing, const Json& now,
                                                 const std::optional<std::string>& actor_id) {
  std::optional<RunningTimer> candidate;
  for (const Json* list : {items_of(doing), items_of(now)}) {
    if (list == nullptr) continue;
    for (const Json& item : *list) {
      const Json* timer = member(item, "running_timer");
      if (timer == nullptr || !timer->is_object()) continue;
      RunningTimer rt;
      rt.id = string_member(item, "id").value_or("");
      rt.title = string_member(item, "title").value_or("(untitled)");
      // A missing or unparsable start leaves started_at empty instead of dropping the timer.
      if (auto started = string_member(*timer, "started_at")) rt.started_at = parse_rfc3339(*started);
      const auto owner = string_member(*timer, "actor_id");
      rt.mine = actor_id.has_value() && owner.has_value() && *owner == *actor_id;
      if (rt.mine) return rt;
      if (!candidate) candidate = std::move(rt);
    }
  }
  return candidate;
}

// The first item of the now list, in the server's order.
std::optional<NextTask> choose_next_task(const Json& now) {
  const Json* items = items_of(now);
  if (items == nullptr || items->empty()) return std::nullopt;
  const Json& first = items->front();
  NextTask next;
  next.id = string_member(first, "id").value_or("");
  next.title = string_member(first, "title").value_or("(untitled)");
  next.reason = string_member(first, "reason").value_or("");
  return next;
}

std::optional<std::string> my_actor_id(AppState& app) {
  // A cached id is returned without any request.
  const ActorIdCache::Entry cached = app.cached_actor_id.read();
  if (cached.id) return cached.id;
  // The token and the server URL are read after the generation: an answer is only kept while
  // no save has happened since, so it cannot belong to a token that was replaced meanwhile.
  std::optional<std::string> token = read_token(app.tokens);
  if (!token) return std::nullopt;
  const ApiRequest request = get_request(app, current_server_url(app), "/api/auth/me");
  ApiResult result = send_request(request, std::string_view(*token));
  // The token is wiped right after the call, whatever its outcome.
  wipe_secret(*token);
  if (!result.ok()) return std::nullopt;
  const Json* actor = member(result.value(), "actor");
  if (actor == nullptr) return std::nullopt;
  std::optional<std::string> id = string_member(*actor, "id");
  if (!id) return std::nullopt;
  // Asked before the latest save: the owner of a token or server no longer in force.
  if (!app.cached_actor_id.store_if_current(cached.generation, *id)) return std::nullopt;
  return id;
}

void refresh_tray(AppState& app) {
  {
    std::optional<std::string> token = read_token(app.tokens);
    if (!token) {
      // With no token, the tray shows the token-missing state and no request is sent.
      apply_tray_state(app, TrayState{std::nullopt, std::nullopt, std::nullopt, true});
      return;
    }
    wipe_secret(*token);
  }
  const std::optional<std::string> actor_id = my_actor_id(app);
  const std::string base_url = current_server_url(app);
  // Both lists are fetched before either result is checked.
  ApiResult now = api_call(get_request(app, base_url, "/api/v1/now"), app.tokens);
  ApiResult doing = api_call(get_request(app, base_url, "/api/v1/tasks?status=doing"), app.tokens);

  if (!now.ok()) {
    const ApiError& err = now.error();
    // A "no_token" error from the client also shows the token-missing state rather than an error
    // message.
    if (err.code == "no_token") {
      apply_tray_state(app, TrayState{std::nullopt, std::nullopt, std::nullopt, true});
    } else {
      apply_tray_state(app, TrayState{err.message, std::nullopt, std::nullopt, false});
    }
    return;
  }
  // A failed doing request is not shown as an error: it becomes null, which items_of treats as
  // having no list, so only now's items are scanned.
  const Json doing_value = doing.ok() ? std::move(doing).value() : Json(nullptr);
  TrayState state;
  state.running = choose_running_timer(doing_value, now.value(), actor_id);
  state.next = choose_next_task(now.value());
  state.token_missing = false;
  apply_tray_state(app, std::move(state));
}

void tray_refresh_loop(AppState& app) {
  // The loop keeps a raw pointer, so app must stay alive as long as the loop runs.
  AppState* a = &app;
  app.runtime.spawn_loop(std::chrono::seconds{0}, std::chrono::seconds{30},
                         [a] { refresh_tray(*a); });
}

void refresh_tray_task(AppState& app) {
  // The task keeps a raw pointer, so app must outlive it.
  AppState* a = &app;
  app.runtime.spawn([a] { refresh_tray(*a); });
}

}  // namespace pellora
