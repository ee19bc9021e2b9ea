// parse_text, quick_add and test_connection through the dispatcher, against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app/service_commands.h"
#include "fixture.h"

namespace pellora {
namespace {

using ServiceCommands = AppFixture;
// The exact rejection that parse_text and quick_add both give when no usable token is stored.
constexpr const char* kNoToken = "No device token yet. Add one in Settings.";

// Builds the {"text": ...} argument as compact JSON text, the form invoke takes.
std::string text_args(const std::string& text) { return compact(Json{{"text", text}}); }

// A response with any status and a verbatim body, for bodies that are empty or not JSON.
pellora::testing::FakeResponse raw(int status, std::string body) {
  pellora::testing::FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// parse_text must send the text byte for byte, including blanks at the ends and non-ASCII. It
// resolves with the service's JSON unchanged, authenticates with the stored token and sends no
// idempotency key.
TEST_F(ServiceCommands, ParseTextSendsTheTextUntrimmed) {
  tokens.preload("plr_abc");
  service.set_response("POST", "/api/v1/parse", 200, R"({"parsed":{"title":"Call Bo","due":"mon"}})");
  const CommandAnswer answer = invoke("parse_text", text_args("  call Bo monday \u00e9 "));
  EXPECT_EQ(answer, CommandAnswer::resolve(Json::parse(R"({"parsed":{"title":"Call Bo","due":"mon"}})")));
  const auto sent = service.requests_to("/api/v1/parse");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(Json::parse(sent[0].body), (Json{{"text", "  call Bo monday \u00e9 "}}));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer plr_abc");
  EXPECT_EQ(sent[0].header("idempotency-key"), std::nullopt);
}

// Both commands reject before making any request when nothing is stored at all.
TEST_F(ServiceCommands, NoStoredTokenRejectsWithoutARequest) {
  for (const char* command : {"parse_text", "quick_add"}) {
    EXPECT_EQ(invoke(command, text_args("x")), CommandAnswer::reject(kNoToken)) << command;
  }
  tokens.preload("   ");  // blank counts as none
  EXPECT_EQ(invoke("quick_add", text_args("x")), CommandAnswer::reject(kNoToken));
  // settle() lets background work finish, so a request or tray refresh started asynchronously
  // would still be counted.
  settle();
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(platform.tray_menu_count(), 0u);
}

// An empty body, or one that is not JSON such as "<html>", resolves with null instead of
// rejecting. For test_connection, only the config part becomes null while the me part is kept.
TEST_F(ServiceCommands, EmptyBodiesResolveWithNull) {
  tokens.preload("plr_abc");
  service.set_response("POST", "/api/v1/parse", raw(200, ""));
  service.set_response("POST", "/api/v1/tasks/quick", raw(204, ""));
  service.set_response("GET", "/api/config", raw(200, "<html>"));
  service.set_response("GET", "/api/auth/me", 200, R"({"actor":{"id":"a"}})");
  EXPECT_EQ(invoke("parse_text", text_args("x")), CommandAnswer::resolve(nullptr));
  EXPECT_EQ(invoke("quick_add", text_args("x")), CommandAnswer::resolve(nullptr));
  EXPECT_EQ(compact(invoke("test_connection", compact(Json{{"serverUrl", service.base_url()}})).value),
            R"({"config":null,"me":{"actor":{"id":"a"}}})");
}

// A JSON error body becomes "message (code)": status 422 with code empty_text and message "Nothing
// to parse" gives "Nothing to parse (empty_text)". The empty text itself is sent to the service
// rather than refused locally.
TEST_F(ServiceCommands, ServiceErrorsRejectWithTheirText) {
  tokens.preload("plr_abc");
  service.set_response("POST", "/api/v1/parse", 422,
                       R"({"error":{"code":"empty_text","message":"Nothing to parse"}})");
  EXPECT_EQ(invoke("parse_text", text_args("")),
            CommandAnswer::reject("Nothing to parse (empty_text)"));
  // The fake is made to fail requests to this path; the rejection text then starts with "Server ".
  service.fail("/api/v1/tasks/quick");
  const CommandAnswer lost = invoke("quick_add", text_args("x"));
  ASSERT_FALSE(lost.resolved);
  EXPECT_EQ(lost.value.get<std::string>().rfind("Server ", 0), 0u) << lost.value;
  settle();
  // A failed add starts no tray refresh.
  EXPECT_EQ(platform.tray_menu_count(), 0u);
}

// compact writes object keys in sorted order, so the service's title-then-status answer comes back
// as status-then-title.
TEST_F(ServiceCommands, QuickAddMakesAFreshUuidWhenNoKeyIsGiven) {
  tokens.preload("plr_abc");
  service.set_response("POST", "/api/v1/tasks/quick", 201,
                       R"({"task":{"title":"Call Bo","status":"todo"}})");
  EXPECT_EQ(compact(invoke("quick_add", text_args("call Bo")).value),
            R"({"task":{"status":"todo","title":"Call Bo"}})");
  // An explicit null key behaves like a missing one: each add gets a fresh key.
  EXPECT_TRUE(invoke("quick_add", R"({"text":"call Bo","key":null})").resolved);
  const auto sent = service.requests_to("/api/v1/tasks/quick");
  ASSERT_EQ(sent.size(), 2u);
  // A lower-case version 4 UUID: the version digit is 4 and the variant digit is one of 8, 9, a or
  // b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> keys;
  for (const auto& r : sent) {
    const auto key = r.header("Idempotency-Key");
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(std::regex_match(*key, uuid)) << *key;
    keys.insert(*key);
    EXPECT_EQ(Json::parse(r.body), (Json{{"text", "call Bo"}}));
  }
  // Two adds must have used two different keys.
  EXPECT_EQ(keys.size(), 2u);
}

// An empty string is still a given key: it is sent as an empty header and is not replaced by a
// generated UUID.
TEST_F(ServiceCommands, QuickAddSendsAGivenKeyVerbatim) {
  tokens.preload("plr_abc");
  service.set_response("POST", "/api/v1/tasks/quick", 201, R"({"task":{}})");
  // Not trimmed or changed (blanks at the ends of a header value are not part of it in HTTP).
  EXPECT_TRUE(invoke("quick_add", R"({"text":"a","key":"Key 1\u00e9"})").resolved);
  EXPECT_TRUE(invoke("quick_add", R"({"text":"a","key":""})").resolved);
  const auto sent = service.requests_to("/api/v1/tasks/quick");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("idempotency-key"), "Key 1\u00e9");
  EXPECT_EQ(sent[1].header("idempotency-key"), "");
}

// Only after settle() has the add's single asynchronous refresh both built the tray menu and asked
// /api/v1/now once.
TEST_F(ServiceCommands, ASuccessfulAddStartsExactlyOneTrayRefresh) {
  tokens.preload("plr_abc");
  service.set_response("POST", "/api/v1/tasks/quick", 201, R"({"task":{"title":"t"}})");
  service.set_response("GET", "/api/auth/me", 200, R"({"actor":{"id":"a1"}})");
  service.set_response("GET", "/api/v1/now", 200, R"({"items":[]})");
  service.set_response("GET", "/api/v1/tasks", 200, R"({"items":[]})");
  EXPECT_TRUE(invoke("quick_add", text_args("t")).resolved);
  settle();
  EXPECT_EQ(platform.tray_menu_count(), 1u);
  EXPECT_EQ(service.requests_to("/api/v1/now").size(), 1u);
}

// format_uuid_v4 forces the version and variant bits. All 0xFF bytes give "4fff" where the version
// nibble is set to 4, and "bfff" because 0xFF with its top two bits forced to 10 is 0xBF.
TEST_F(ServiceCommands, UuidFormat) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
  // Generation returns a Result, since gathering random bytes can fail. Index 14 holds the version
  // digit and index 19 the variant digit.
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 36u);
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  EXPECT_NE(*a, *b);
}

// The URL is normalised before use: outer blanks are trimmed, an upper-case scheme is accepted and
// extra trailing slashes are dropped. The typed token is trimmed, tab included. /api/config is
// asked without credentials, and /api/auth/me is asked with the bearer token.
TEST_F(ServiceCommands, TestConnectionAsksConfigThenMe) {
  service.set_response("GET", "/api/config", 200, R"({"name":"Pellora","version":"2"})");
  service.set_response("GET", "/api/auth/me", 200, R"({"actor":{"id":"a1"}})");
  const std::string url = "  HTTP://127.0.0.1:" + std::to_string(service.port()) + "/// ";
  const CommandAnswer answer =
      invoke("test_connection", compact(Json{{"serverUrl", url}, {"token", "  plr_typed \t"}}));
  EXPECT_EQ(compact(answer.value),
            R"({"config":{"name":"Pellora","version":"2"},"me":{"actor":{"id":"a1"}}})");
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/api/config");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_EQ(sent[1].target, "/api/auth/me");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer plr_typed");
}

// A typed token that is blank, empty, null or missing falls back to the stored one.
TEST_F(ServiceCommands, TestConnectionFallsBackToTheStoredToken) {
  tokens.preload("plr_stored");
  service.set_response("GET", "/api/config", 200, "{}");
  service.set_response("GET", "/api/auth/me", 200, "{}");
  for (const char* token : {R"(,"token":"   ")", R"(,"token":"")", R"(,"token":null)", ""}) {
    service.clear_requests();
    // The JSON is assembled by hand so that the token member can be left out entirely or written
    // as a raw null.
    const std::string args = R"({"serverUrl":")" + service.base_url() + "\"" + token + "}";
    EXPECT_TRUE(invoke("test_connection", args).resolved) << args;
    const auto me = service.requests_to("/api/auth/me");
    ASSERT_EQ(me.size(), 1u) << args;
    EXPECT_EQ(me[0].header("authorization"), "Bearer plr_stored");
  }
}

// With neither a typed nor a stored token, only /api/config is asked and me resolves as null.
TEST_F(ServiceCommands, TestConnectionWithoutAnyTokenMakesOneRequest) {
  service.set_response("GET", "/api/config", 200, R"({"name":"Pellora"})");
  EXPECT_EQ(compact(invoke("test_connection", compact(Json{{"serverUrl", service.base_url()}})).value),
            R"({"config":{"name":"Pellora"},"me":null})");
  EXPECT_EQ(service.request_count(), 1u);
}

// Both URL checks run before any request, each with a fixed rejection text.
TEST_F(ServiceCommands, TestConnectionRejections) {
  tokens.preload("plr_stored");
  EXPECT_EQ(invoke("test_connection", R"({"serverUrl":"ftp://example.test"})"),
            CommandAnswer::reject("Server URL must be http(s)"));
  EXPECT_EQ(invoke("test_connection", R"({"serverUrl":" "})"),
            CommandAnswer::reject("Invalid server URL: empty host"));
  EXPECT_EQ(service.request_count(), 0u);

  // /api/auth/me refuses the token: the whole test fails although /api/config answered.
  service.set_response("GET", "/api/config", 200, "{}");
  service.set_response("GET", "/api/auth/me", 401, "");
  // A 401 from /api/auth/me rejects the whole call even though /api/config succeeded.
  EXPECT_EQ(invoke("test_connection", compact(Json{{"serverUrl", service.base_url()}})),
            CommandAnswer::reject("Token rejected (401) (http_error)"));
  EXPECT_EQ(service.request_count(), 2u);

  // /api/config fails: no second request.
  service.clear_requests();
  service.set_response("GET", "/api/config", 404, "");
  // An HTTP failure without a JSON error body is reported with its status line and the http_error
  // code.
  EXPECT_EQ(invoke("test_connection", compact(Json{{"serverUrl", service.base_url()}})),
            CommandAnswer::reject("HTTP 404 Not Found (http_error)"));
  EXPECT_EQ(service.request_count(), 1u);
}

// Testing another server and token must leave settings, the stored token and the cached actor id
// unchanged, and must trigger no tray or platform action.
TEST_F(ServiceCommands, TestConnectionStoresNothing) {
  tokens.preload("plr_stored");
  // A cached owner id is preset so that a write of the me answer ("other") would be visible.
  app->cached_actor_id.set(std::string("a0"));
  const Json before = get_settings(*app);
  service.set_response("GET", "/api/config", 200, "{}");
  service.set_response("GET", "/api/auth/me", 200, R"({"actor":{"id":"other"}})");
  EXPECT_TRUE(invoke("test_connection",
                     compact(Json{{"serverUrl", "http://localhost:" + std::to_string(service.port())},
                                  {"token", "plr_other"}}))
                  .resolved);
  EXPECT_EQ(get_settings(*app), before);
  EXPECT_EQ(tokens.stored(), "plr_stored");
  EXPECT_EQ(app->cached_actor_id.get(), "a0");
  EXPECT_EQ(platform.tray_menu_count(), 0u);
  EXPECT_TRUE(platform.actions().empty());
}

}  // namespace
}  // namespace pellora
