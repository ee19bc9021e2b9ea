// The fake service itself, driven by an independent HTTP client (cpp-httplib).
#include "fake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace pellora::testing {
namespace {

using namespace std::chrono_literals;

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(svc.start()); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", svc.port());
    c.set_read_timeout(5, 0);
    return c;
  }
  FakeService svc;
};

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
  EXPECT_FALSE(me);  // closed without an answer

  const auto t0 = std::chrono::steady_clock::now();
  auto events = c.Get("/api/v1/events?limit=20");
  ASSERT_TRUE(events);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(svc.request_count(), 5u);  // the failed one is recorded too

  svc.reset();
  EXPECT_EQ(c.Get("/api/v1/now")->status, 200);
}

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
  EXPECT_FALSE(svc.load_rules_json("[]", &error));
  EXPECT_EQ(error, "the answer file is not a JSON object");
}

TEST(PathPattern, StarIsOneSegment) {
  EXPECT_TRUE(path_pattern_matches("/a/*/b", "/a/42/b"));
  EXPECT_TRUE(path_pattern_matches("/a/*/b", "/a//b"));
  EXPECT_FALSE(path_pattern_matches("/a/*/b", "/a/4/2/b"));
  EXPECT_FALSE(path_pattern_matches("/a/*/b", "/a/42/bc"));
}

}  // namespace
}  // namespace pellora::testing
