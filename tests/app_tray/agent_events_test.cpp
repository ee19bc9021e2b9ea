// Agent-event notifications: the ordering of ids as text, the first-pass rule, who and what is
// announced, the recorded id in memory and in config.json, and the poll's rhythm.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "tray/agent_events.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;
using Note = FakePlatform::Notification;

// ---- sort_events_by_id --------------------------------------------------------------------

std::vector<std::string> sorted_labels(const Json& events) {
  // Sorting pointers leaves the Json array as it was, and the labels identify each element
  // afterwards. "?" marks an element that has no label.
  std::vector<const Json*> refs;
  for (const auto& e : events) refs.push_back(&e);
  sort_events_by_id(refs);
  std::vector<std::string> out;
  for (const Json* e : refs) out.push_back(e->value("label", std::string("?")));
  return out;
}

// Entries with no id ("none1") or a non-string id (5) come first, in input order. String ids then
// compare as text, so "10" < "8" < "9" because '1' < '8'. The two "a" ids keep their input order,
// a1 then a2. "é" in UTF-8 begins with a byte above every ASCII letter, so it sorts after "z".
TEST(SortEventsById, TextOrderKeylessFirstStable) {
  const Json events = Json::parse(R"([
      {"id":"9","label":"9"}, {"id":"10","label":"10"}, {"id":"b","label":"b"},
      {"label":"none1"}, {"id":"ab","label":"ab"}, {"id":5,"label":"num"},
      {"id":"a","label":"a1"}, {"id":"\u00e9","label":"e-acute"}, {"id":"a","label":"a2"},
      {"id":"z","label":"z"}, {"id":"8","label":"8"}])");
  EXPECT_EQ(sorted_labels(events),
            (std::vector<std::string>{"none1", "num", "10", "8", "9", "a1", "a2", "ab", "b", "z",
                                      "e-acute"}));
}

// ---- Notification texts -------------------------------------------------------------------

TEST(EventNotification, Texts) {
  // Only the exact types "ask_human" and "suggestion" give a notification. The title uses
  // actor.name when it is a string, even an empty one, and "An agent" otherwise. The body joins
  // the trimmed title and the trimmed body with a newline and drops empty parts; for example "  \n
  // B \n " with an empty title gives "B".
  struct Case {
    const char* event;
    std::optional<EventNotification> expected;
  } cases[] = {
      {R"({"type":"ask_human","actor":{"name":"Ada"},"task_title":"Fix bug","body":"Can you check?"})",
       EventNotification{"Ada needs you", "Fix bug\nCan you check?"}},
      {R"({"type":"suggestion","actor":{"name":"Ada"},"task_title":"Fix bug","body":"Split it"})",
       EventNotification{"Ada suggested a change", "Fix bug\nSplit it"}},
      {R"({"type":"ask_human","actor":{"id":"x"},"task_title":"T"})",
       EventNotification{"An agent needs you", "T"}},
      {R"({"type":"ask_human","actor":{"name":""},"body":"B"})", EventNotification{" needs you", "B"}},
      {R"({"type":"ask_human","actor":{"name":7}})", EventNotification{"An agent needs you", ""}},
      {R"({"type":"ask_human","task_title":"","body":"  \n B \n "})",
       EventNotification{"An agent needs you", "B"}},
      {R"({"type":"ask_human","task_title":"  T","body":"B\n\n"})",
       EventNotification{"An agent needs you", "T\nB"}},
      {R"({"type":"comment","task_title":"T"})", std::nullopt},
      {R"({"type":"Ask_human"})", std::nullopt},
      {R"({"type":["ask_human"]})", std::nullopt},
      {R"({"task_title":"T"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(event_notification(Json::parse(c.event)), c.expected) << c.event;

  // The result keeps 150 't', the newline and 88 'b', which is 239 characters, then adds one
  // ellipsis character. The remaining 61 'b' are dropped.
  Json long_one = {{"type", "ask_human"}, {"task_title", std::string(150, 't')},
                   {"body", std::string(149, 'b')}};  // 150 + 1 + 149 = 300 characters
  const std::string body = event_notification(long_one)->body;
  EXPECT_EQ(body, std::string(150, 't') + "\n" + std::string(88, 'b') + "\u2026");
}

// ---- One pass -----------------------------------------------------------------------------

class AgentEventsTest : public TrayFixture {
 protected:
  // Every test starts with a stored token; only NotificationsOffOrNoTokenMakeNoRequest removes it.
  void SetUp() override {
    TrayFixture::SetUp();
    store_token();
  }
  // The response is set for the path. The pass requests it with "?limit=20", as
  // FirstPassOnlyRecordsTheNewestId shows.
  void events(const std::string& items) {
    service.set_response("GET", "/api/v1/events", 200, R"({"items":[)" + items + "]}");
  }
  // set_stored changes only the in-memory config. on_disk reads config.json back through
  // load_config, so the two can differ.
  void set_stored(std::optional<std::string> id) {
    app->current_config.with([&](Config& c) { c.last_event_id = std::move(id); });
  }
  std::optional<std::string> stored() { return app->current_config.get().last_event_id; }
  std::optional<std::string> on_disk() { return load_config(paths()).config.last_event_id; }
  // Each test has a fresh folder, so a pass that saves nothing leaves no config.json at all.
  bool config_written() { return std::filesystem::exists(dir / "config" / "config.json"); }

  // The title "Task <id>" and the body "Body" follow from the id alone, so an expected
  // notification can be written from the id. The arguments are pasted in raw and must not contain
  // quotes.
  static std::string ev(const std::string& id, const std::string& type,
                        const std::string& actor_id = "agent-1", const std::string& name = "Ada") {
    return R"({"id":")" + id + R"(","type":")" + type + R"(","actor":{"id":")" + actor_id +
           R"(","name":")" + name + R"("},"task_title":"Task )" + id + R"(","body":"Body"})";
  }
};

// With no stored id, the pass announces nothing. It records the largest id, "5", even though that
// id is second in the list, and saves it to disk. The owner lookup at /api/auth/me precedes the
// events request.
TEST_F(AgentEventsTest, FirstPassOnlyRecordsTheNewestId) {
  events(ev("1", "ask_human") + "," + ev("5", "suggestion") + "," + ev("3", "ask_human") + "," +
         ev("2", "comment") + "," + ev("4", "ask_human"));
  poll_agent_events_pass(*app);
  EXPECT_TRUE(platform.notifications().empty());
  EXPECT_EQ(stored(), "5");
  EXPECT_EQ(on_disk(), "5");
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"GET /api/auth/me", "GET /api/v1/events?limit=20"}));
  EXPECT_EQ(service.requests().back().header("Authorization"), "Bearer " + std::string(kTestToken));
}

// With "3" stored, ids 2 and 3 are skipped. 4 and 5 are announced in id order, although 5 arrived
// first. 6 is a comment and 7 was made by actor-me.
TEST_F(AgentEventsTest, AnnouncesNewQualifyingEventsInIdOrder) {
  set_stored("3");
  events(ev("5", "suggestion", "agent-2", "Bo") + "," + ev("2", "ask_human") + "," +
         ev("4", "ask_human") + "," + ev("3", "ask_human") + "," +
         ev("6", "comment") + "," + ev("7", "ask_human", "actor-me", "Me"));
  poll_agent_events_pass(*app);
  EXPECT_EQ(platform.notifications(),
            (std::vector<Note>{{"Ada needs you", "Task 4\nBody"},
                               {"Bo suggested a change", "Task 5\nBody"}}));
  // Other types and the user's own events are not announced, but their ids count.
  EXPECT_EQ(stored(), "7");
  EXPECT_EQ(on_disk(), "7");
}

// As text, "10" sorts before "9", so with "9" stored no id is newer. Nothing is announced and the
// stored id stays.
TEST_F(AgentEventsTest, IdsOrderAsTextNotNumbers) {
  set_stored("9");
  events(ev("8", "ask_human") + "," + ev("9", "ask_human") + "," + ev("10", "ask_human"));
  poll_agent_events_pass(*app);
  EXPECT_TRUE(platform.notifications().empty());
  EXPECT_EQ(stored(), "9");
  EXPECT_FALSE(config_written());  // newest equals the stored id: nothing written
}

// The recorded id is the newest in the list, even though "b" sorts before the stored "m". No event
// comes after "m", so none is announced.
TEST_F(AgentEventsTest, NewestIdIsRecordedEvenWhenItSortsBefore) {
  set_stored("m");
  events(ev("a", "ask_human") + "," + ev("b", "ask_human"));
  poll_agent_events_pass(*app);
  EXPECT_TRUE(platform.notifications().empty());
  EXPECT_EQ(stored(), "b");
}

// When /api/auth/me fails, the owner is unknown, so actor-me's own event is announced instead of
// filtered out.
TEST_F(AgentEventsTest, UnknownOwnerAnnouncesEveryQualifyingEvent) {
  set_stored("1");
  service.fail("/api/auth/me");
  events(ev("2", "ask_human", "actor-me", "Me"));
  poll_agent_events_pass(*app);
  EXPECT_EQ(platform.notifications(), (std::vector<Note>{{"Me needs you", "Task 2\nBody"}}));
}

// No body gives string ids in an "items" array: numeric ids, an empty array, an object, another
// key, a top-level array and an empty body. None of them sets an id or writes the file.
TEST_F(AgentEventsTest, NothingRecordedWithoutUsableItems) {
  set_stored(std::nullopt);
  const char* bodies[] = {
      R"({"items":[{"id":1,"type":"ask_human"},{"id":2,"type":"ask_human"}]})",  // numeric ids
      R"({"items":[]})",
      R"({"items":{}})",
      R"({"events":[{"id":"1"}]})",
      R"([{"id":"1"}])",
      "",
  };
  for (const char* body : bodies) {
    service.set_response("GET", "/api/v1/events", 200, body);
    poll_agent_events_pass(*app);
    EXPECT_FALSE(stored()) << body;
  }
  EXPECT_TRUE(platform.notifications().empty());
  EXPECT_FALSE(config_written());
}

// Two error statuses and a refused connection each leave the stored id and send no notification.
TEST_F(AgentEventsTest, FailedRequestChangesNothing) {
  set_stored("1");
  for (int status : {401, 500}) {
    service.set_response("GET", "/api/v1/events", status, "");
    poll_agent_events_pass(*app);
  }
  service.fail("/api/v1/events");
  poll_agent_events_pass(*app);
  EXPECT_TRUE(platform.notifications().empty());
  EXPECT_EQ(stored(), "1");
  // (A connection closed without an answer may be tried twice by the HTTP client.)
  EXPECT_GE(service.requests_to("/api/v1/events").size(), 3u);
}

// Both gates are checked before any request. Notifications off, and then a missing token, each
// give zero requests, and no id is recorded.
TEST_F(AgentEventsTest, NotificationsOffOrNoTokenMakeNoRequest) {
  events(ev("2", "ask_human"));
  app->current_config.with([](Config& c) { c.notifications = false; });
  poll_agent_events_pass(*app);
  EXPECT_EQ(service.request_count(), 0u);

  app->current_config.with([](Config& c) { c.notifications = true; });
  (void)tokens.remove(kTokenService, kTokenUser);
  poll_agent_events_pass(*app);
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_FALSE(stored());
}

// notify fails each time, and the two platform calls show that the second notification was still
// tried after the first failed. The id still advances to "3".
TEST_F(AgentEventsTest, RefusedNotificationDoesNotStopTheRest) {
  set_stored("1");
  platform.fail("notify", "no notification daemon");
  events(ev("2", "ask_human") + "," + ev("3", "ask_human"));
  poll_agent_events_pass(*app);
  EXPECT_EQ(platform.calls().size(), 2u);  // both tried
  EXPECT_EQ(stored(), "3");
}

// The handler runs while the pass waits for its answer. The pass must not write "4" over the
// cleared id: memory and disk both stay empty, and the new server_url survives.
TEST_F(AgentEventsTest, SettingsSavedForAnotherServerDuringThePassKeepNoIdOfTheOldOne) {
  set_stored("3");
  // The answer arrives after a save moved the settings to another server (which clears the
  // id, as saving does).
  service.set_handler("GET", "/api/v1/events", [&](const pellora::testing::RecordedRequest&) {
    (void)write_settings(*app, [](Config& c) {
      c.server_url = "http://127.0.0.1:9";
      c.last_event_id.reset();
    });
    pellora::testing::FakeResponse answer;
    answer.body = R"({"items":[)" + ev("4", "ask_human") + "]}";
    return answer;
  });
  poll_agent_events_pass(*app);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(on_disk(), std::nullopt);
  EXPECT_EQ(app->current_config.get().server_url, "http://127.0.0.1:9");
}

// A file named "config" stands where the config folder belongs, so saving fails. The pass still
// keeps "2" in memory.
TEST_F(AgentEventsTest, UnwritableSettingsKeepTheIdInMemory) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config") << "a file where the folder should be";
  events(ev("2", "ask_human"));
  poll_agent_events_pass(*app);
  EXPECT_EQ(stored(), "2");
}

// ---- The poll's rhythm --------------------------------------------------------------------

TEST_F(AgentEventsTest, FirstPassAfterFiveSecondsThenSixtyAfterEachPass) {
  // The sleeper logs each sleep with the number of events requests made so far, and refuses the
  // fourth sleep, which ends the loop. The trace is 5s before any request, then 60s after each of
  // the three passes.
  auto sleeper_log = std::make_shared<LoggingSleeper>(
      3, [this] { return std::to_string(service.requests_to("/api/v1/events").size()); });
  Runtime rt(clock, sleeper_log);
  AppState state(app->client, app->current_config.get(), tokens, paths(), platform, rt);
  poll_agent_events(state);
  ASSERT_TRUE(rt.wait_loops_ended(10s));
  EXPECT_EQ(sleeper_log->log(),
            (std::vector<std::string>{"5s after 0", "60s after 1", "60s after 2", "60s after 3"}));
}

}  // namespace
}  // namespace pellora
