// The service client against real servers on loopback: the request form, the response and
// error rules, redirects, proxies from the environment, TLS, time-outs and connection reuse.

#include "api/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/url.h"
#include "servers.h"
#include "store/memory_token_backend.h"

namespace pellora {

void PrintTo(const ApiError& e, std::ostream* os) {
  *os << "{code \"" << e.code << "\", message \"" << e.message << "\", status " << e.status << "}";
}

namespace {

using namespace std::chrono_literals;
using test::HttplibServer;
using test::RawConnection;
using test::RawRequest;
using test::RawServer;
using test::ScopedEnv;

// Ordinary tests get short limits so that a fault fails fast instead of waiting 15 s.
HttpClientOptions quick_options() {
  HttpClientOptions options;
  options.connect_timeout = 5s;
  options.total_timeout = 10s;
  return options;
}

std::shared_ptr<HttpClient> quick_client() { return make_http_client(quick_options()); }

ApiRequest get(std::shared_ptr<HttpClient> client, std::string base, std::string path) {
  ApiRequest request;
  request.method = HttpMethod::Get;
  request.base_url = std::move(base);
  request.path = std::move(path);
  request.client = std::move(client);
  return request;
}

std::string json_reply(const RawRequest&) { return RawServer::response(200, R"({"ok":true})"); }

ApiError network(std::string message) { return ApiError{"network", std::move(message), 0}; }

TEST(ClientSettings, ProductionValues) {
  const HttpClientOptions options;
  EXPECT_EQ(options.connect_timeout, 8s);
  EXPECT_EQ(options.total_timeout, 15s);
  EXPECT_EQ(options.max_redirects, 10);
  EXPECT_EQ(options.idle_keep, 90s);
  EXPECT_EQ(options.tcp_keepalive, 15s);
  EXPECT_TRUE(options.ca_file.empty());
  EXPECT_EQ(kUserAgent, "Pellora-Desktop/0.1.0");
  EXPECT_NE(make_http_client(), nullptr);
}

TEST(RequestForm, GetSendsExactlyOurHeadersInOrder) {
  RawServer server(json_reply);
  auto request = get(quick_client(), server.url() + "///", "/api/v1/now?limit=20");
  request.idempotency_key = "6f1c2d7e-0000-4000-8000-000000000001";

  auto result = send_request(request, "dev-secret-token");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, Json::parse(R"({"ok":true})"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_line(), "GET /api/v1/now?limit=20 HTTP/1.1");
  // Every name in lower case; no Accept-Encoding, no "Accept: */*".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"accept", "application/json"},
      {"authorization", "Bearer dev-secret-token"},
      {"idempotency-key", "6f1c2d7e-0000-4000-8000-000000000001"},
      {"user-agent", "Pellora-Desktop/0.1.0"},
      {"host", "127.0.0.1:" + std::to_string(server.port())},
  };
  EXPECT_EQ(requests[0].headers(), expected);
  EXPECT_EQ(requests[0].body, "");
}

TEST(RequestForm, PostBodies) {
  struct Case {
    std::optional<Json> body;
    std::optional<std::string> wire;  // none: no body and no body headers
  };
  const std::vector<Case> cases = {
      {Json::object(), "{}"},
      {text_body("  two  words \t"), R"({"text":"  two  words \t"})"},
      {Json::parse(R"({"b": [1, 2], "a": {"c": null}})"), R"({"a":{"c":null},"b":[1,2]})"},
      {std::nullopt, std::nullopt},
  };
  RawServer server(json_reply);
  auto client = quick_client();
  for (const auto& c : cases) {
    auto request = get(client, server.url(), "/api/v1/parse");
    request.method = HttpMethod::Post;
    request.body = c.body;
    ASSERT_TRUE(send_request(request, std::nullopt).ok());
    const RawRequest got = server.requests().back();
    SCOPED_TRACE(got.head);
    EXPECT_EQ(got.request_line(), "POST /api/v1/parse HTTP/1.1");
    EXPECT_EQ(got.header("expect"), std::nullopt);
    if (c.wire) {
      EXPECT_EQ(got.body, *c.wire);
      const std::vector<std::pair<std::string, std::string>> expected = {
          {"accept", "application/json"},
          {"content-type", "application/json"},
          {"user-agent", "Pellora-Desktop/0.1.0"},
          {"host", "127.0.0.1:" + std::to_string(server.port())},
          {"content-length", std::to_string(c.wire->size())},
      };
      EXPECT_EQ(got.headers(), expected);
    } else {
      EXPECT_EQ(got.body, "");
      EXPECT_EQ(got.header("content-type"), std::nullopt);
      EXPECT_EQ(got.header("content-length"), std::nullopt);
    }
  }
  EXPECT_EQ(server.connections(), 1);
}

// Only our own headers, whatever the URL holds and whichever way the request goes: user info
// in the URL is no credential, and a plain HTTP proxy (here a raw server that answers in the
// proxy's place) gets no header of the client's own either.
TEST(RequestForm, OnlyOurHeadersWithUserInfoOrThroughAProxy) {
  RawServer server(json_reply);
  RawServer proxy(json_reply);
  const std::string port = std::to_string(server.port());
  const std::string with_user = "http://ann:s3cret@127.0.0.1:" + port;
  struct Case {
    std::string name;
    std::string base;
    std::optional<std::string> token;
    bool post;
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"user info, no token", with_user, std::nullopt, false, false},
      {"user name only, no token", "http://ann@127.0.0.1:" + port, std::nullopt, false, false},
      {"user info and a token", with_user, "dev-tok", true, false},
      {"proxy, GET", "http://service.invalid:" + port, std::nullopt, false, true},
      {"proxy, POST with a token", "http://service.invalid:" + port, "dev-tok", true, true},
      {"proxy and user info", "http://ann:s3cret@service.invalid:" + port, std::nullopt, false,
       true},
  };
  auto client = quick_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string proxy_url = proxy.url();
    ScopedEnv env({{"HTTP_PROXY", c.via_proxy ? proxy_url.c_str() : nullptr}});
    RawServer& reached = c.via_proxy ? proxy : server;
    const std::size_t before = reached.requests().size();
    auto request = get(client, c.base, "/api/v1/parse");
    if (c.post) {
      request.method = HttpMethod::Post;
      request.body = Json::object();
    }
    const std::optional<std::string_view> token =
        c.token ? std::optional<std::string_view>(*c.token) : std::nullopt;
    auto result = send_request(request, token);
    ASSERT_TRUE(result.ok()) << result.error().message;
    const auto requests = reached.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const RawRequest& got = requests.back();
    const std::string host = (c.via_proxy ? "service.invalid:" : "127.0.0.1:") + port;
    EXPECT_EQ(got.request_line(),
              std::string(c.post ? "POST " : "GET ") +
                  (c.via_proxy ? "http://" + host + "/api/v1/parse" : "/api/v1/parse") +
                  " HTTP/1.1");
    std::vector<std::pair<std::string, std::string>> expected = {{"accept", "application/json"}};
    if (c.token) expected.emplace_back("authorization", "Bearer " + *c.token);
    if (c.post) expected.emplace_back("content-type", "application/json");
    expected.emplace_back("user-agent", "Pellora-Desktop/0.1.0");
    expected.emplace_back("host", host);
    if (c.post) expected.emplace_back("content-length", "2");
    EXPECT_EQ(got.headers(), expected) << got.head;
  }
}

TEST(RequestForm, TextBodyKeepsTheTextAsItIs) {
  EXPECT_EQ(text_body("  buy milk  "), Json::parse(R"({"text":"  buy milk  "})"));
  EXPECT_EQ(text_body(""), Json::parse(R"({"text":""})"));
}

// Requests the client refuses before any traffic; the server must see no connection.
TEST(ClientErrors, RefusedBeforeAnyTraffic) {
  RawServer server(json_reply);
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string base;
    std::optional<std::string> token;
    std::optional<std::string> key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt, "Server request failed: builder error"},
      {"http://[::1", std::nullopt, std::nullopt, "Server request failed: builder error"},
      {"http://host:99999", std::nullopt, std::nullopt, "Server request failed: builder error"},
      {"http://exa mple.com", std::nullopt, std::nullopt, "Server request failed: builder error"},
      {server.url(), "dev-abc\ndef", std::nullopt, "Server request failed: builder error"},
      {server.url(), "dev-\x7f", std::nullopt, "Server request failed: builder error"},
      {server.url(), "dev-abc", "key\r\nx-injected: 1", "Server request failed: builder error"},
      {"mailto:someone@example.com", std::nullopt, std::nullopt,
       "Server request failed: builder error for url (mailto:someone@example.com/api/config)"},
      {ftp, std::nullopt, std::nullopt,
       "Server request failed: builder error for url (" + ftp + "/api/config)"},
      {"file:///tmp", std::nullopt, std::nullopt,
       "Server request failed: builder error for url (file:///tmp/api/config)"},
  };
  auto client = quick_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto request = get(client, c.base, "/api/config");
    request.idempotency_key = c.key;
    const std::optional<std::string_view> token =
        c.token ? std::optional<std::string_view>(*c.token) : std::nullopt;
    auto result = send_request(request, token);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), network(c.message));
    EXPECT_EQ(api_error_text(result.error()), c.message);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(ApiCall, NoStoredTokenFailsWithoutTraffic) {
  RawServer server(json_reply);
  for (const char* stored : {static_cast<const char*>(nullptr), "", " \t\n"}) {
    MemoryTokenBackend tokens;
    if (stored != nullptr) tokens.preload(stored);
    auto result = api_call(get(quick_client(), server.url(), "/api/v1/now"), tokens);
    ASSERT_FALSE(result.ok());
    const ApiError expected{"no_token", "No device token yet. Add one in Settings.", 0};
    EXPECT_EQ(result.error(), expected);
    EXPECT_EQ(api_error_text(result.error()), "No device token yet. Add one in Settings.");
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(ApiCall, SendsTheStoredTokenAsBearer) {
  RawServer server(json_reply);
  MemoryTokenBackend tokens;
  tokens.preload("dev-0123456789");
  auto result = api_call(get(quick_client(), server.url(), "/api/v1/now"), tokens);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, Json::parse(R"({"ok":true})"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer dev-0123456789");
}

// Success and error responses, from a cpp-httplib server.
TEST(Responses, StatusAndBodyRules) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::optional<Json> value;    // success
    std::optional<ApiError> error;  // failure
    std::string text;               // api_error_text of the failure
  };
  const auto err = [](std::string code, std::string message, std::uint16_t status) {
    return std::optional<ApiError>(ApiError{std::move(code), std::move(message), status});
  };
  const std::vector<Case> cases = {
      {"/no-content", 204, "", Json(nullptr), {}, ""},
      {"/html", 200, "<!doctype html><p>hello</p>", Json(nullptr), {}, ""},
      {"/trailing", 200, R"({"a":1} and more)", Json(nullptr), {}, ""},
      {"/spaced", 200, " \n[1, {\"b\": 2}]\r\n ", Json::parse(R"([1,{"b":2}])"), {}, ""},
      {"/duplicate", 201, R"({"a":1,"a":2})", Json::parse(R"({"a":2})"), {}, ""},
      {"/bad-utf8", 200, "\"a\xff\"", Json("a\xEF\xBF\xBD"), {}, ""},
      {"/deep-ok", 200, std::string(127, '[') + std::string(127, ']'),
       Json::parse(std::string(127, '[') + std::string(127, ']')), {}, ""},
      {"/deep-too-far", 200, std::string(128, '[') + std::string(128, ']'), Json(nullptr), {}, ""},
      {"/401", 401, "", {}, err("http_error", "Token rejected (401)", 401),
       "Token rejected (401) (http_error)"},
      {"/401-code", 401, R"({"error":{"code":"token_revoked"}})", {},
       err("token_revoked", "Token rejected (401)", 401), "Token rejected (401) (token_revoked)"},
      {"/404-body", 404, R"({"error":{"code":"not_found","message":"No such task"}})", {},
       err("not_found", "No such task", 404), "No such task (not_found)"},
      {"/500-empty-members", 500, R"({"error":{"code":"","message":""}})", {},
       err("", "", 500), " ()"},
      {"/500-string", 500, R"({"error":"boom"})", {},
       err("http_error", "HTTP 500 Internal Server Error", 500),
       "HTTP 500 Internal Server Error (http_error)"},
      {"/503-message", 503, R"({"error":{"message":"Down for maintenance"}})", {},
       err("http_error", "Down for maintenance", 503), "Down for maintenance (http_error)"},
      {"/400-not-strings", 400, R"({"error":{"code":7,"message":["x"]}})", {},
       err("http_error", "HTTP 400 Bad Request", 400), "HTTP 400 Bad Request (http_error)"},
      {"/404", 404, "", {}, err("http_error", "HTTP 404 Not Found", 404),
       "HTTP 404 Not Found (http_error)"},
      {"/413", 413, "", {}, err("http_error", "HTTP 413 Payload Too Large", 413),
       "HTTP 413 Payload Too Large (http_error)"},
      {"/422", 422, "", {}, err("http_error", "HTTP 422 Unprocessable Entity", 422),
       "HTTP 422 Unprocessable Entity (http_error)"},
      {"/429", 429, "", {}, err("http_error", "HTTP 429 Too Many Requests", 429),
       "HTTP 429 Too Many Requests (http_error)"},
      {"/599", 599, "", {}, err("http_error", "HTTP 599 <unknown status code>", 599),
       "HTTP 599 <unknown status code> (http_error)"},
      {"/302-nowhere", 302, "", {}, err("http_error", "HTTP 302 Found", 302),
       "HTTP 302 Found (http_error)"},
  };

  HttplibServer server;
  server.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& c : cases) {
      if (c.path == req.path) {
        res.status = c.status;
        if (!c.body.empty()) res.set_content(c.body, "application/json");
        return;
      }
    }
    res.status = 500;
  });
  server.start();

  auto client = quick_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = send_request(get(client, server.url(), c.path), std::nullopt);
    if (c.value) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(api_error_text(result.error()), c.text);
    }
  }
}

std::string path_of(const RawRequest& request) {
  const std::string line = request.request_line();
  const auto start = line.find(' ') + 1;
  return line.substr(start, line.find(' ', start) - start);
}

TEST(Responses, BodyThatFailsOrStallsCountsAsEmpty) {
  RawServer server(
      [](RawConnection& conn) {
        auto request = conn.read_request();
        if (!request) return;
        const std::string path = path_of(*request);
        if (path == "/stall") {
          conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,");
          conn.hang();
        } else if (path == "/stall-404") {
          conn.write("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n");
          conn.hang();
        } else if (path == "/cut") {
          conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1]");
        } else if (path == "/cut-chunked") {
          conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n");
        }
      },
      0);
  auto options = quick_options();
  options.total_timeout = 300ms;
  auto short_limit = make_http_client(options);
  auto ordinary = quick_client();

  for (const char* path : {"/stall", "/cut", "/cut-chunked"}) {
    SCOPED_TRACE(path);
    const bool stalls = std::string_view(path) == "/stall";
    const auto started = std::chrono::steady_clock::now();
    auto result = send_request(get(stalls ? short_limit : ordinary, server.url(), path),
                               std::nullopt);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(*result, Json(nullptr));  // not the part that arrived
    EXPECT_LT(took, 2s);
  }
  auto result = send_request(get(short_limit, server.url(), "/stall-404"), std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (ApiError{"http_error", "HTTP 404 Not Found", 404}));
}

// 1xx heads: 101 is a final status and so an HTTP error (answered at once, whatever the
// connection does next); the others are interim and the head after them decides.
TEST(Responses, InformationalHeads) {
  RawServer server(
      [](RawConnection& conn) {
        auto request = conn.read_request();
        if (!request) return;
        const std::string path = path_of(*request);
        if (path == "/101-hangs") {
          conn.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n");
          conn.hang();
        } else if (path == "/101-closes") {
          conn.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n");
        } else if (path == "/101-then-bytes") {
          conn.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n\x81\x05hello");
          conn.hang();
        } else if (path == "/100-then-200") {
          conn.write("HTTP/1.1 100 Continue\r\n\r\n" + RawServer::response(200, "[7]"));
        } else if (path == "/103-then-404") {
          conn.write("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" +
                     RawServer::response(404, ""));
        } else if (path == "/100-then-nothing") {
          conn.write("HTTP/1.1 100 Continue\r\n\r\n");
        }
      },
      0);
  struct Case {
    std::string path;
    std::optional<Json> value;
    std::optional<ApiError> error;
  };
  const ApiError switching{"http_error", "HTTP 101 Switching Protocols", 101};
  const std::vector<Case> cases = {
      {"/101-hangs", {}, switching},
      {"/101-closes", {}, switching},
      {"/101-then-bytes", {}, switching},
      {"/100-then-200", Json::parse("[7]"), {}},
      {"/103-then-404", {}, ApiError{"http_error", "HTTP 404 Not Found", 404}},
      {"/100-then-nothing", {},
       network("Server request failed: error sending request for url (" + server.url() +
               "/100-then-nothing)")},
  };
  // The ordinary limit is 10 s: a 101 that waited for the connection to end would show.
  auto client = quick_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    auto result = send_request(get(client, server.url(), c.path), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (c.value) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

TEST(Transport, FailureClasses) {
  const std::uint16_t closed = test::closed_port();
  RawServer silent(
      [](RawConnection& conn) {
        if (conn.read_request()) conn.hang();
      },
      0);
  RawServer hangs_up(
      [](RawConnection& conn) { (void)conn.read_request(); },
      0);
  RawServer garbage(
      [](RawConnection& conn) {
        if (conn.read_request()) conn.write("SSH-2.0-OpenSSH_9.2\r\n\r\n");
      },
      0);

  auto options = quick_options();
  options.total_timeout = 300ms;
  auto short_limit = make_http_client(options);
  auto ordinary = quick_client();

  const std::string refused = "http://127.0.0.1:" + std::to_string(closed);
  // A label longer than 63 characters fails in the resolver itself, without asking a name
  // server, so the outcome does not depend on the machine's network.
  const std::string unresolvable = "http://" + std::string(70, 'a') + ".invalid";
  struct Case {
    std::string base;
    std::string message;
  };
  const std::vector<Case> cases = {
      {refused,
       "Server could not connect: error sending request for url (" + refused + "/api/config)"},
      // A password in the server URL never reaches a text users see; the user name does.
      {"http://ann:s3cret@127.0.0.1:" + std::to_string(closed),
       "Server could not connect: error sending request for url (http://ann@127.0.0.1:" +
           std::to_string(closed) + "/api/config)"},
      {unresolvable,
       "Server could not connect: error sending request for url (" + unresolvable +
           "/api/config)"},
      {silent.url(),
       "Server timed out: error sending request for url (" + silent.url() + "/api/config)"},
      {hangs_up.url(),
       "Server request failed: error sending request for url (" + hangs_up.url() + "/api/config)"},
      {garbage.url(),
       "Server request failed: error sending request for url (" + garbage.url() + "/api/config)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const bool stalls = c.base == silent.url();
    const auto started = std::chrono::steady_clock::now();
    auto result = send_request(get(stalls ? short_limit : ordinary, c.base, "/api/config"),
                               "dev-token");
    if (stalls) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), network(c.message));
    EXPECT_EQ(api_error_text(result.error()), c.message);
  }
}

// A server that answers the first request on each connection and drops the connection, without
// answering, when a second request arrives on it: a kept-alive connection that dies under a
// request. A POST that met it was sent once and must not be sent again on a new connection.
TEST(Transport, PostOnADyingKeptAliveConnectionIsSentOnce) {
  RawServer server(
      [](RawConnection& conn) {
        bool first = true;
        while (auto request = conn.read_request()) {
          const bool answer = first;
          first = false;
          conn.server().record(std::move(*request));
          if (!answer) return;
          conn.write(RawServer::response(200, R"({"ok":true})"));
        }
      },
      0);
  struct Case {
    std::string path;
    std::optional<Json> body;
  };
  const std::vector<Case> cases = {
      {"/api/v1/timer/start", std::nullopt},
      {"/api/v1/tasks/quick", text_body("buy milk")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = quick_client();
    ASSERT_TRUE(send_request(get(client, server.url(), "/api/v1/now"), "tok").ok());
    const std::size_t before = server.requests().size();

    auto request = get(client, server.url(), c.path);
    request.method = HttpMethod::Post;
    request.body = c.body;
    request.idempotency_key = "key-1";
    auto result = send_request(request, "tok");
    EXPECT_FALSE(result.ok()) << "answered after a second send";
    if (!result.ok()) {
      EXPECT_EQ(result.error(), network("Server request failed: error sending request for url (" +
                                        server.url() + c.path + ")"));
    }

    const auto requests = server.requests();
    ASSERT_GE(requests.size(), before);
    int posts = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].request_line().starts_with("POST ")) ++posts;
    }
    EXPECT_EQ(posts, 1);
  }
}

// Host names the URL standard accepts although no name server would resolve them: they fail
// as names that do not resolve, whether they are the base URL's or a redirect's.
TEST(Transport, HostsOnlyTheUrlStandardAcceptsCannotConnect) {
  HttplibServer server;
  server.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://exa!mple.invalid/api/config", 302);
  });
  server.start();
  auto client = quick_client();  // after the server: its kept-alive connection closes first
  for (std::string base : {"http://exa!mple.invalid", "https://exa!mple.invalid",
                           "http://a$b.invalid:8080", "http://a(b)c.invalid", "http://a'b.invalid",
                           "http://a*b.invalid", "http://a+b,c.invalid", "http://a;b=c.invalid",
                           "http://a&b.invalid", "http://a\"b.invalid", "http://a{b}.invalid",
                           "http://a`b.invalid", "http://ann:pw@exa!mple.invalid"}) {
    SCOPED_TRACE(base);
    ASSERT_TRUE(parse_url(base)) << "the URL standard refuses it";
    auto result = send_request(get(client, base, "/api/config"), "tok");
    ASSERT_FALSE(result.ok());
    const std::string shown = base == "http://ann:pw@exa!mple.invalid" ? "http://ann@exa!mple.invalid" : base;
    EXPECT_EQ(result.error(), network("Server could not connect: error sending request for url (" +
                                      shown + "/api/config)"));
  }

  auto result = send_request(get(client, server.url(), "/moved"), "tok");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), network("Server could not connect: error sending request for url "
                                    "(http://exa!mple.invalid/api/config)"));
}

TEST(Transport, SelfSignedCertificateCannotConnect) {
  test::TempDir dir;
  auto cert = test::make_self_signed(dir);
  ASSERT_TRUE(cert) << "openssl could not make a certificate";
  HttplibServer server(
      std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str()));
  server.server().Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"tls":true})", "application/json");
  });
  server.start();

  const std::string base = server.url("https");
  auto result = send_request(get(quick_client(), base, "/api/config"), std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), network("Server could not connect: error sending request for url (" +
                                    base + "/api/config)"));

  // The same server is fine once its certificate is trusted: the refusal was about trust.
  auto options = quick_options();
  options.ca_file = cert->cert_file;
  auto trusted = send_request(get(make_http_client(options), base, "/api/config"), std::nullopt);
  ASSERT_TRUE(trusted.ok()) << trusted.error().message;
  EXPECT_EQ(*trusted, Json::parse(R"({"tls":true})"));
}

// Echoes what a request carried, so a test can see what reached the end of a redirect chain.
void echo(const httplib::Request& req, httplib::Response& res) {
  Json out = Json::object();
  out["method"] = req.method;
  out["host"] = req.get_header_value("Host");
  out["body"] = req.body;
  out["authorization"] =
      req.has_header("Authorization") ? Json(req.get_header_value("Authorization")) : Json();
  out["key"] = req.has_header("Idempotency-Key") ? Json(req.get_header_value("Idempotency-Key"))
                                                 : Json();
  out["content_type"] =
      req.has_header("Content-Type") ? Json(req.get_header_value("Content-Type")) : Json();
  res.set_content(out.dump(), "application/json");
}

TEST(Redirects, TokenStaysOnlyWithTheFirstOrigin) {
  HttplibServer other;
  other.server().Get("/echo", echo);
  other.server().Get("/back", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  other.start();
  HttplibServer first;
  first.server().Get("/echo", echo);
  first.server().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("where"), 302);
  });
  first.start();

  const std::string first_echo = first.url() + "/echo";
  const std::string first_host = "127.0.0.1:" + std::to_string(first.port());
  const std::string localhost = "localhost:" + std::to_string(first.port());
  const std::string other_host = "127.0.0.1:" + std::to_string(other.port());
  struct Case {
    std::string where;
    bool token_kept;
    std::string host;  // the host header that reached the end of the chain
  };
  const std::vector<Case> cases = {
      {"/echo", true, first_host},                             // same origin
      {first_echo, true, first_host},                          // same, absolute
      {"http://" + localhost + "/echo", false, localhost},     // other host
      {other.url() + "/echo", false, other_host},              // other port
      {other.url() + "/back?to=" + httplib::detail::encode_query_param(first_echo), false,
       first_host},                                            // and back
  };
  auto client = quick_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto request = get(client, first.url(), "/to?where=" + httplib::detail::encode_query_param(c.where));
    request.idempotency_key = "key-1";
    auto result = send_request(request, "dev-secret");
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ((*result)["authorization"], c.token_kept ? Json("Bearer dev-secret") : Json());
    EXPECT_EQ((*result)["key"], "key-1");
    EXPECT_EQ((*result)["host"], c.host);
  }
}

TEST(Redirects, MethodAndBodyAfterEachStatus) {
  HttplibServer server;
  server.server().Get("/echo", echo);
  server.server().Post("/echo", echo);
  server.server().Post(R"(/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/echo", std::stoi(req.matches[1]));
  });
  server.start();

  struct Case {
    int status;
    std::string method;
    std::string body;
  };
  const std::vector<Case> cases = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""},
      {307, "POST", R"({"text":"x"})"}, {308, "POST", R"({"text":"x"})"},
  };
  auto client = quick_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Built in two steps: GCC 12 warns falsely (-Wrestrict) on "/" + a temporary at -O2.
    std::string path = "/";
    path += std::to_string(c.status);
    auto request = get(client, server.url(), path);
    request.method = HttpMethod::Post;
    request.body = text_body("x");
    auto result = send_request(request, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ((*result)["method"], c.method);
    EXPECT_EQ((*result)["body"], c.body);
    EXPECT_EQ((*result)["content_type"],
              c.body.empty() ? Json() : Json("application/json"));
  }
}

TEST(Redirects, TenAreFollowedAndALoopEnds) {
  std::atomic<int> hits{0};
  HttplibServer server;
  server.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++hits;
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content(R"({"arrived":true})", "application/json");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), 307);
    }
  });
  server.server().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_redirect("/loop", 302);
  });
  server.start();
  auto client = quick_client();

  auto ten = send_request(get(client, server.url(), "/hop/10"), std::nullopt);
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(*ten, Json::parse(R"({"arrived":true})"));

  auto eleven = send_request(get(client, server.url(), "/hop/11"), std::nullopt);
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(), network("Server request failed: error following redirect for url (" +
                                    server.url() + "/hop/1)"));

  hits = 0;
  auto loop = send_request(get(client, server.url(), "/loop"), "dev-token");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error(), network("Server request failed: error following redirect for url (" +
                                  server.url() + "/loop)"));
  EXPECT_EQ(hits.load(), 11);  // the request and ten redirects followed
}

// A proxy is taken from the environment only, and bypassed as NO_PROXY says.
TEST(Proxy, EnvironmentRules) {
  test::TempDir dir;
  test::TinyProxy proxy(dir);
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start: " << proxy.log();
  RawServer server(json_reply);
  const std::string p = proxy.url();
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::closed_port());

  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    bool via_proxy;
    std::string error;  // expected failure message, empty for success
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, true, ""},
      {"http_proxy", {{"http_proxy", p}}, true, ""},
      {"ALL_PROXY", {{"ALL_PROXY", p}}, true, ""},
      {"all_proxy", {{"all_proxy", p}}, true, ""},
      {"upper case wins", {{"HTTP_PROXY", p}, {"http_proxy", dead}}, true, ""},
      {"empty upper case", {{"HTTP_PROXY", ""}, {"http_proxy", p}}, true, ""},
      {"NO_PROXY", {{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, false, ""},
      {"no_proxy list", {{"http_proxy", p}, {"no_proxy", "example.com, 127.0.0.1"}}, false, ""},
      {"NO_PROXY star", {{"ALL_PROXY", p}, {"NO_PROXY", "*"}}, false, ""},
      {"NO_PROXY other", {{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}}, true, ""},
      {"CGI HTTP_PROXY", {{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}}, false, ""},
      {"CGI http_proxy", {{"http_proxy", p}, {"REQUEST_METHOD", "POST"}}, false, ""},
      {"CGI ALL_PROXY", {{"ALL_PROXY", p}, {"REQUEST_METHOD", "GET"}}, true, ""},
      {"HTTPS_PROXY only", {{"HTTPS_PROXY", p}}, false, ""},
      {"no variables", {}, false, ""},
      {"dead proxy",
       {{"HTTP_PROXY", dead}},
       false,
       "Server could not connect: error sending request for url (" + server.url() + "/api/config)"},
  };
  auto client = quick_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : test::kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    const std::size_t before = server.requests().size();
    auto result = send_request(get(client, server.url(), "/api/config"), std::nullopt);
    for (const char* name : test::kProxyVariables) unsetenv(name);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), network(c.error));
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().message;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto via = requests.back().header("via");
    EXPECT_EQ(via.has_value() && via->find("tinyproxy") != std::string::npos, c.via_proxy)
        << requests.back().head;
  }
}

TEST(Proxy, HttpsGoesThroughATunnel) {
  test::TempDir dir;
  test::TinyProxy proxy(dir);
  ASSERT_TRUE(proxy.running()) << "tinyproxy did not start: " << proxy.log();
  auto cert = test::make_self_signed(dir);
  ASSERT_TRUE(cert);
  HttplibServer server(
      std::make_unique<httplib::SSLServer>(cert->cert_file.c_str(), cert->key_file.c_str()));
  server.server().Get("/api/config", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"tunnel":true})", "application/json");
  });
  server.start();

  auto options = quick_options();
  options.ca_file = cert->cert_file;
  ScopedEnv env({{"HTTPS_PROXY", proxy.url().c_str()}, {"HTTP_PROXY", "http://127.0.0.1:1"}});
  auto result =
      send_request(get(make_http_client(options), server.url("https"), "/api/config"), "tok");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(*result, Json::parse(R"({"tunnel":true})"));
  EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
}

TEST(ConnectionReuse, SequentialRequestsShareOneConnection) {
  RawServer server(json_reply);
  auto client = quick_client();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(send_request(get(client, server.url(), "/api/v1/now"), "tok").ok());
  }
  EXPECT_EQ(server.connections(), 1);

  // With no idle time allowed, every request opens a new connection.
  RawServer strict(json_reply);
  auto options = quick_options();
  options.idle_keep = 0s;
  auto no_keep = make_http_client(options);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send_request(get(no_keep, strict.url(), "/api/v1/now"), "tok").ok());
  }
  EXPECT_EQ(strict.connections(), 3);
}

TEST(Concurrency, FiftyRequestsFromFiveThreads) {
  RawServer server([](const RawRequest& request) {
    Json out = Json::object();
    out["path"] = path_of(request);
    out["token"] = request.header("authorization").value_or("");
    return RawServer::response(200, out.dump());
  });
  auto client = quick_client();
  constexpr int kThreads = 5;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/api/v1/tasks/" + std::to_string(t) + "-" + std::to_string(i);
        const std::string token = "tok-" + std::to_string(t);
        auto result = send_request(get(client, server.url(), path), token);
        if (result.ok() && (*result)["path"] == path && (*result)["token"] == "Bearer " + token) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads * kEach));
  // Idle connections are reused: never more connections than requests in flight.
  EXPECT_LE(server.connections(), kThreads);
}

}  // namespace
}  // namespace pellora

int main(int argc, char** argv) {
  // The machine's own proxy settings must not reach the loopback servers.
  for (const char* name : pellora::test::kProxyVariables) unsetenv(name);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
