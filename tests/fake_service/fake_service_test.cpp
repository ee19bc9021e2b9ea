// The fake service itself, driven by an independent HTTP client (cpp-httplib).
#include "fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace pellora::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets its own FakeService, started on a free port before the test body runs; the
// ASSERT_TRUE in SetUp ends the test at once when the service cannot listen.
class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()); }
  // A new client per call means a new connection per call. The five-second read time-out keeps a
  // test from hanging when the service stalls or drops a request.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", svc.port());
    c.set_read_timeout(5, 0);
    return c;
  }
  FakeService svc;
};

// Five requests go against the default answers. Every one is recorded in arrival order, the 404
// for the unknown path included, so reqs[0] to reqs[4] line up with the calls below.
TEST_F(FakeServiceTest, DefaultAnswersAndRecording) {
  auto c = client();
  auto me = c.Get("/api/auth/me", {{"Authorization", "Bearer pel_x"}});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(nlohmann::json::parse(me->body)["actor"]["id"], "actor-me");

  auto doing = c.Get("/api/v1/tasks?status=doing");
  ASSERT_TRUE(doing);
  EXPECT_EQ(doing->body, R"({"items":[]})");

  auto quick = c.Post("/api/v1/tasks/quick", {{"Idempotency-Key", "k1"}}, R"({"text":"Buy milk"})",
                      "application/json");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 201);
  EXPECT_EQ(nlohmann::json::parse(quick->body)["task"]["title"], "Buy milk");

  auto start = c.Post("/api/v1/tasks/42/timer/start", "{}", "application/json");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200);
  auto unknown = c.Get("/api/v2/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "GET");
  // header() compares names without regard to letter case, so the lower-case name finds the
  // "Authorization" header the client sent.
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer pel_x");
  EXPECT_EQ(reqs[1].target, "/api/v1/tasks?status=doing");
  EXPECT_EQ(reqs[1].path, "/api/v1/tasks");
  EXPECT_EQ(reqs[1].query, "status=doing");
  EXPECT_EQ(reqs[2].body, R"({"text":"Buy milk"})");
  EXPECT_EQ(reqs[2].header("Idempotency-Key"), "k1");
  EXPECT_EQ(svc.requests_to("/api/v1/tasks/42/timer/start").size(), 1u);
}

TEST_F(FakeServiceTest, ScriptedStatusFailureAndStall) {
  svc.set_response("GET", "/api/v1/now", 500, R"({"error":{"code":"boom","message":"Down"}})");
  // A rule whose path carries a query matches only that exact target. The status=done request
  // below therefore falls through to the default answer.
  svc.set_response("GET", "/api/v1/tasks?status=doing", 200, R"({"items":[1]})");
  svc.fail("/api/auth/me");
  svc.stall("/api/v1/events", 300ms);
  auto c = client();

  auto now = c.Get("/api/v1/now");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, 500);
  EXPECT_EQ(now->body, R"({"error":{"code":"boom","message":"Down"}})");
  EXPECT_EQ(c.Get("/api/v1/tasks?status=doing")->body, R"({"items":[1]})");
  EXPECT_EQ(c.Get("/api/v1/tasks?status=done")->body, R"({"items":[]})");

  auto me = c.Get("/api/auth/me");
  // With the connection closed and no answer sent, httplib returns an empty Result, which converts
  // to false.
  EXPECT_FALSE(me);  // closed without an answer

  // The stall set for "/api/v1/events" also covers "?limit=20", because a rule also matches the
  // path without its query. The elapsed time must be at least the 300 ms delay.
  const auto t0 = std::chrono::steady_clock::now();
  auto events = c.Get("/api/v1/events?limit=20");
  ASSERT_TRUE(events);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  // The five requests are now, tasks?status=doing, tasks?status=done, auth/me and events.
  EXPECT_EQ(svc.request_count(), 5u);  // the failed one is recorded too

  // reset() drops the 500 rule, so /api/v1/now is answered by its default again.
  svc.reset();
  EXPECT_EQ(c.Get("/api/v1/now")->status, 200);
}

// The request is sent from another thread, and wait_for_requests confirms it was recorded and is
// sitting in the 60 s stall. stop() must then close the connection, so the client gets no answer
// and the join comes back well under 5 s.
TEST_F(FakeServiceTest, StopEndsAStalledAnswer) {
  svc.stall("/api/v1/parse", 60s);
  std::thread t([&] {
    auto c = client();
    auto r = c.Post("/api/v1/parse", R"({"text":"x"})", "application/json");
    EXPECT_FALSE(r);
  });
  ASSERT_TRUE(svc.wait_for_requests(1, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  svc.stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// "body" takes a JSON value and serves it as compact text; "body_text" serves its raw text as
// given.
TEST_F(FakeServiceTest, AnswerFileRules) {
  std::string error;
  EXPECT_TRUE(svc.load_rules_json(R"({"responses":[
      {"method":"GET","path":"/api/v1/now","status":200,"body":{"items":[{"id":"7"}]}},
      {"method":"POST","path":"/api/v1/tasks/*/timer/stop","status":404,"body_text":""}],
      "fail":["/api/config"],"stall":{"/api/v1/parse":1}})", &error)) << error;
  auto c = client();
  EXPECT_EQ(c.Get("/api/v1/now")->body, R"({"items":[{"id":"7"}]})");
  EXPECT_EQ(c.Post("/api/v1/tasks/a%2Fb/timer/stop", "{}", "application/json")->status, 404);
  EXPECT_FALSE(c.Get("/api/config"));
  // A top-level array is refused, and the one-line reason is written to `error`.
  EXPECT_FALSE(svc.load_rules_json("[]", &error));
  EXPECT_EQ(error, "the answer file is not a JSON object");
}

// The process's virtual size in KiB, from /proc/self/status.
long virtual_kib() {
  // A status line reads like "VmSize:   123456 kB". The text after the 7-character key has leading
  // blanks, which stol skips, and it stops at " kB". The function returns -1 when no such line is
  // found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// A thread that served a connection is let go once the connection ends: a thousand
// connections, eight at a time, leave the process about as large as it was (each thread kept
// until stop() would keep its stack, 8 MiB of address space).
TEST_F(FakeServiceTest, FinishedConnectionsLeaveNoThreadBehind) {
  // 8 client threads × 125 requests = 1000 connections.
  constexpr int kClients = 8;
  constexpr int kEach = 125;
  // Warm up first, so that the allocator's and the client's own first-use growth is not counted.
  ASSERT_TRUE(client().Get("/api/config"));
  const long before = virtual_kib();
  ASSERT_GT(before, 0);

  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        // The client is destroyed at the end of each iteration, which closes its connection and
        // lets the serving thread end.
        auto c = client();  // a new connection for every request, closed after its answer
        if (auto res = c.Get("/api/config"); res && res->status == 200) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_EQ(svc.request_count(), static_cast<std::size_t>(kClients * kEach + 1));

  // The KiB difference divided by 1024 gives MiB. If all 1000 threads were kept at 8 MiB each,
  // growth would be about 8000 MiB. The 256 MiB limit leaves room for the 8 concurrent connections
  // (about 64 MiB) and allocator noise.
  const long grown_mib = (virtual_kib() - before) / 1024;
  EXPECT_LT(grown_mib, 256) << "virtual size grew by " << grown_mib << " MiB";
  svc.stop();
  EXPECT_FALSE(svc.running());
}

// "/a//b" shows that "*" may match an empty run. "/a/4/2/b" fails because "*" spans no "/", and
// "/a/42/bc" fails because the whole text must match.
TEST(PathPattern, StarIsOneSegment) {
  EXPECT_TRUE(path_pattern_matches("/a/*/b", "/a/42/b"));
  EXPECT_TRUE(path_pattern_matches("/a/*/b", "/a//b"));
  EXPECT_FALSE(path_pattern_matches("/a/*/b", "/a/4/2/b"));
  EXPECT_FALSE(path_pattern_matches("/a/*/b", "/a/42/bc"));
}

}  // namespace
}  // namespace pellora::testing
