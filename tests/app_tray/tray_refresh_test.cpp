// The tray refresh against the fake service: request counts and order, the snapshot it applies
// for each answer, the remembered actor id, and the periodic loop's rhythm.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixture.h"
#include "tray/refresh.h"
#include "tray/tray_menu.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

// Reads the first two entries of the menu last handed to the fake platform. Entry 0 is the status
// line and entry 1 is the timer action, as FullMenuLayout lays them out. Before any menu exists,
// the helpers return a marker text, so a comparison fails with a readable value rather than on an
// empty pointer.
class TrayRefreshTest : public TrayFixture {
 protected:
  std::string status_text() {
    auto m = platform.tray_menu();
    return m ? m->entries.at(0).text : std::string("<no menu>");
  }
  std::string timer_text() {
    auto m = platform.tray_menu();
    return m ? m->entries.at(1).text : std::string("<no menu>");
  }
};

// Without a stored token, the refresh sends no request and still applies a snapshot, whose
// token_missing flag chooses the status text.
TEST_F(TrayRefreshTest, NoTokenMeansNoTraffic) {
  refresh_tray(*app);
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(app->tray_store.snapshot().token_missing);
  EXPECT_EQ(status_text(), "Add a device token in Settings\u2026");
}

// The owner look-up is sent only while no actor id is cached. Its answer is remembered, so the
// second refresh asks for the two lists alone. Every request carries the stored token as a Bearer
// header.
TEST_F(TrayRefreshTest, ThreeRequestsWithoutARememberedActorTwoWithOne) {
  store_token();
  refresh_tray(*app);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /api/auth/me", "GET /api/v1/now",
                                                       "GET /api/v1/tasks?status=doing"}));
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kTestToken)) << r.target;
  }
  EXPECT_EQ(app->cached_actor_id.get(), "actor-me");

  service.clear_requests();
  refresh_tray(*app);
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"GET /api/v1/now", "GET /api/v1/tasks?status=doing"}));

  // Forgetting the id (as a save of settings does) asks again.
  app->cached_actor_id.set(std::nullopt);
  service.clear_requests();
  refresh_tray(*app);
  // With the id cleared, there are three requests again. No items are configured, so the menu
  // shows the empty state with a disabled-looking plain timer text.
  EXPECT_EQ(service.request_count(), 3u);
  EXPECT_EQ(status_text(), "Nothing on deck");
  EXPECT_EQ(timer_text(), "Start timer");
}

// m1 is chosen as running because its actor id equals the remembered one, even though the
// in-progress list holds another client's timer. n1 comes first in the current work, so it becomes
// the next task.
TEST_F(TrayRefreshTest, SnapshotFromTheTwoLists) {
  store_token();
  // The clock reads 2024-05-01T12:00:00Z.
  service.set_response("GET", "/api/v1/now", 200, R"({"items":[
      {"id":"n1","title":"Write report","reason":"Due today"},
      {"id":"m1","title":"Deep work","running_timer":{"actor_id":"actor-me",
       "started_at":"2024-05-01T12:55:00+02:00"}}]})");
  service.set_response("GET", "/api/v1/tasks?status=doing", 200, R"({"items":[
      {"id":"o1","title":"Pairing","running_timer":{"actor_id":"someone-else"}}]})");
  refresh_tray(*app);
  const TrayState s = app->tray_store.snapshot();
  ASSERT_TRUE(s.running);
  EXPECT_EQ(s.running->id, "m1");
  EXPECT_TRUE(s.running->mine);
  ASSERT_TRUE(s.next);
  EXPECT_EQ(s.next->id, "n1");
  // 12:55+02:00 is 10:55Z, which is 65 minutes before the clock's 12:00Z, so it shows as 1h 05m.
  // The tooltip uses single spaces around the dot, while the status line uses two.
  EXPECT_EQ(status_text(), "\u25CF Deep work  \u00B7  1h 05m");
  EXPECT_EQ(timer_text(), "Stop timer");
  EXPECT_EQ(platform.tray_tooltip(), "Pellora \u2014 Deep work \u00B7 1h 05m");
}

// One item that carries a timer and also heads the current work fills both slots. Without
// started_at the elapsed part is empty, leaving nothing after the separator.
TEST_F(TrayRefreshTest, RunningAndNextMayNameTheSameTask) {
  store_token();
  service.set_response("GET", "/api/v1/now", 200, R"({"items":[
      {"id":"7","title":"Deep work","running_timer":{"actor_id":"actor-me"}}]})");
  refresh_tray(*app);
  const TrayState s = app->tray_store.snapshot();
  ASSERT_TRUE(s.running);
  ASSERT_TRUE(s.next);
  EXPECT_EQ(s.running->id, "7");
  EXPECT_EQ(s.next->id, "7");
  EXPECT_EQ(status_text(), "\u25CF Deep work  \u00B7  ");
  EXPECT_EQ(timer_text(), "Stop timer");
}

// A failed current-work answer makes the whole snapshot offline, using the message from the error
// body. The in-progress request is still sent, but its running item is dropped, and token_missing
// stays false.
TEST_F(TrayRefreshTest, CurrentWorkFailureShowsOfflineAfterBothRequests) {
  store_token();
  service.set_response("GET", "/api/v1/now", 503,
                       R"({"error":{"code":"maintenance","message":"Back in five minutes"}})");
  service.set_response("GET", "/api/v1/tasks?status=doing", 200,
                       R"({"items":[{"id":"x","running_timer":{}}]})");
  refresh_tray(*app);
  EXPECT_EQ(service.requests_to("/api/v1/tasks").size(), 1u);
  const TrayState s = app->tray_store.snapshot();
  EXPECT_EQ(s.offline, "Back in five minutes");
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.next);
  EXPECT_FALSE(s.token_missing);
  EXPECT_EQ(status_text(), "Offline: Back in five minutes");
}

// With the service stopped, the client's own connection message becomes the offline text, and the
// menu cuts it to 48 characters. The failed owner look-up leaves no id cached.
TEST_F(TrayRefreshTest, ServiceDownShowsTheClientMessageCut) {
  store_token();
  service.stop();
  refresh_tray(*app);
  const TrayState s = app->tray_store.snapshot();
  ASSERT_TRUE(s.offline);
  EXPECT_EQ(s.offline->rfind("Server could not connect: ", 0), 0u) << *s.offline;
  EXPECT_EQ(status_text(), "Offline: " + truncate_chars(*s.offline, 48));
  EXPECT_FALSE(app->cached_actor_id.get());
}

// Only the current-work list is required: a failing in-progress request counts as an empty list
// and the snapshot stays online. Item a runs under actor zz rather than the remembered id, so the
// timer entry points to another client.
TEST_F(TrayRefreshTest, TasksInProgressFailureCountsAsEmpty) {
  store_token();
  service.fail("/api/v1/tasks");
  service.set_response("GET", "/api/v1/now", 200,
                       R"({"items":[{"id":"a","title":"A","running_timer":{"actor_id":"zz"}}]})");
  refresh_tray(*app);
  const TrayState s = app->tray_store.snapshot();
  EXPECT_FALSE(s.offline);
  ASSERT_TRUE(s.running);
  EXPECT_EQ(s.running->id, "a");
  EXPECT_EQ(timer_text(), "Timer running in another client \u2014 open Pellora");
}

// The handler deletes the stored token while it answers the owner look-up. The refresh then finds
// no token before the list requests, stops after that single request and applies the no-token
// snapshot.
TEST_F(TrayRefreshTest, TokenVanishingMidwayShowsTheNoTokenState) {
  store_token();
  // The token is removed while the owner look-up is in flight.
  service.set_handler("GET", "/api/auth/me", [this](const pellora::testing::RecordedRequest&) {
    (void)tokens.remove(kTokenService, kTokenUser);
    pellora::testing::FakeResponse r;
    r.body = R"({"actor":{"id":"actor-me"}})";
    return r;
  });
  refresh_tray(*app);
  EXPECT_TRUE(app->tray_store.snapshot().token_missing);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"GET /api/auth/me"}));
}

// A numeric id is not taken as an actor id. Nothing is cached, the timer whose actor_id is the
// text "17" is not the user's, and a later my_actor_id call sends the look-up again.
TEST_F(TrayRefreshTest, ActorIdThatIsNoTextIsNotRemembered) {
  store_token();
  service.set_response("GET", "/api/auth/me", 200, R"({"actor":{"id":17}})");
  service.set_response("GET", "/api/v1/now", 200,
                       R"({"items":[{"id":"a","running_timer":{"actor_id":"17"}}]})");
  refresh_tray(*app);
  EXPECT_FALSE(app->cached_actor_id.get());
  EXPECT_FALSE(app->tray_store.snapshot().running->mine);
  service.clear_requests();
  EXPECT_FALSE(my_actor_id(*app));
  EXPECT_EQ(service.requests_to("/api/auth/me").size(), 1u);  // asked again
}

// A 401 from the look-up yields no id and caches nothing. Once an id is cached, my_actor_id
// returns it without sending any request.
TEST_F(TrayRefreshTest, MyActorIdFailureStoresNothing) {
  store_token();
  service.set_response("GET", "/api/auth/me", 401, "");
  EXPECT_FALSE(my_actor_id(*app));
  EXPECT_FALSE(app->cached_actor_id.get());
  app->cached_actor_id.set("remembered");
  service.clear_requests();
  EXPECT_EQ(my_actor_id(*app), "remembered");
  EXPECT_EQ(service.request_count(), 0u);
}

// The task form runs one refresh on the runtime; after waiting for idle, exactly one menu update
// shows that it ran once.
TEST_F(TrayRefreshTest, OneShotTaskRunsOneRefresh) {
  refresh_tray_task(*app);
  ASSERT_TRUE(runtime->wait_idle(10s));
  EXPECT_EQ(platform.tray_menu_count(), 1u);
}

// Each sleep request is logged with the refresh count at that moment, and the third request is
// logged and then refused, which ends the loop. So the log shows a refresh before every 30 s
// sleep, starting with one before the first sleep.
TEST_F(TrayRefreshTest, LoopRefreshesAtOnceThenThirtySecondsAfterEachEnd) {
  auto logger = std::make_shared<LoggingSleeper>(
      2, [this] { return std::to_string(platform.tray_menu_count()) + " refreshes"; });
  Runtime rt(clock, logger);
  // A second AppState shares the fixture's client, config, tokens and platform but is bound to rt,
  // so the loop sleeps through the logging sleeper.
  AppState state(app->client, app->current_config.get(), tokens, paths(), platform, rt);
  tray_refresh_loop(state);
  ASSERT_TRUE(rt.wait_loops_ended(10s));  // the loop ends when the sleeper refuses its third sleep
  EXPECT_EQ(logger->log(), (std::vector<std::string>{"30s after 1 refreshes", "30s after 2 refreshes",
                                                     "30s after 3 refreshes"}));
}

}  // namespace
}  // namespace pellora
