// Tray clicks, menu items and the timer action, against the fake platform and the fake service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fixture.h"
#include "tray/tray_events.h"
#include "tray/tray_menu.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

// Every test has a stored token and a cached actor id, "actor-me". set_running and set_next
// replace the whole tray snapshot.
class TrayEventsTest : public TrayFixture {
 protected:
  void SetUp() override {
    TrayFixture::SetUp();
    store_token();
    app->cached_actor_id.set("actor-me");
  }
  // A running timer is stored together with a next task "n1", so these tests also show that a
  // running timer takes the action over the next task.
  void set_running(std::string id, bool mine) {
    TrayState s;
    s.running = RunningTimer{std::move(id), "Deep work", std::nullopt, mine};
    s.next = NextTask{"n1", "Next", ""};
    app->tray_store.replace(s);
  }
  void set_next(std::string id) {
    TrayState s;
    s.next = NextTask{std::move(id), "Next", ""};
    app->tray_store.replace(s);
  }
  // The timer entry chosen as the menu of the stored snapshot shows it.
  void toggle() { toggle_timer_task(*app, timer_action_for(app->tray_store.snapshot())); }
  bool has_action(std::string_view line) {
    const auto a = platform.actions();
    return std::find(a.begin(), a.end(), line) != a.end();
  }
};

// The stop sends "{}" with the bearer token and no Idempotency-Key. It is followed by a refresh
// through /now and then /tasks?status=doing. The fake's default answers leave nothing running, so
// the snapshot becomes empty and the menu's first entry reads "Nothing on deck".
TEST_F(TrayEventsTest, StopsTheUsersTimerThenRefreshes) {
  set_running("42", true);
  toggle();
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"POST /api/v1/tasks/42/timer/stop", "GET /api/v1/now",
                                      "GET /api/v1/tasks?status=doing"}));
  const auto stop = service.requests().at(0);
  EXPECT_EQ(stop.body, "{}");
  EXPECT_EQ(stop.header("Authorization"), "Bearer " + std::string(kTestToken));
  EXPECT_FALSE(stop.header("Idempotency-Key"));
  EXPECT_TRUE(platform.notifications().empty());
  // The refresh applied what the service now says: nothing runs, nothing is next.
  EXPECT_EQ(app->tray_store.snapshot(), TrayState{});
  EXPECT_EQ(platform.tray_menu()->entries[0].text, "Nothing on deck");
}

// Three requests are the start plus the two requests of the refresh.
TEST_F(TrayEventsTest, StartsATimerOnTheNextTask) {
  set_next("n1");
  toggle();
  ASSERT_GE(service.request_count(), 1u);
  EXPECT_EQ(request_lines().at(0), "POST /api/v1/tasks/n1/timer/start");
  EXPECT_EQ(service.requests().at(0).body, "{}");
  EXPECT_EQ(service.request_count(), 3u);
}

// A timer that is not mine belongs to another client. The action raises the main window, sends
// nothing, and skips the refresh, so no menu is built.
TEST_F(TrayEventsTest, AnotherClientsTimerBringsTheMainWindowUpAndSendsNothing) {
  set_running("42", false);
  toggle();
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(platform.window_visible(kMainLabel));
  EXPECT_TRUE(platform.notifications().empty());
  EXPECT_EQ(platform.tray_menu_count(), 0u);  // no refresh
}

// An empty snapshot gives no running timer and no next task, so the action does nothing at all.
TEST_F(TrayEventsTest, NothingToDoDoesNothing) {
  toggle();
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(platform.actions().empty());
}

// An error body becomes "message (code)" under the title "Pellora timer", and the refresh still
// follows.
TEST_F(TrayEventsTest, FailedRequestBecomesANotificationThenRefreshes) {
  set_next("n1");
  service.set_response("POST", "/api/v1/tasks/*/timer/start", 409,
                       R"({"error":{"code":"timer_running","message":"A timer already runs"}})");
  toggle();
  EXPECT_EQ(platform.notifications(),
            (std::vector<FakePlatform::Notification>{
                {"Pellora timer", "A timer already runs (timer_running)"}}));
  EXPECT_EQ(service.request_count(), 3u);  // the request, then the refresh

  // Without an error body: the status line and "http_error".
  platform.clear_calls();
  service.set_response("POST", "/api/v1/tasks/*/timer/start", 404, "");
  set_next("n1");
  toggle();
  EXPECT_EQ(platform.notifications().at(0).body, "HTTP 404 Not Found (http_error)");
}

// With the service down, the body starts with the connect message and has no "(network)" suffix,
// unlike HTTP errors. The snapshot is marked offline.
TEST_F(TrayEventsTest, ServiceDownNotifiesTheMessageAloneAndShowsOffline) {
  set_running("42", true);
  service.stop();
  toggle();
  ASSERT_EQ(platform.notifications().size(), 1u);
  const auto note = platform.notifications()[0];
  EXPECT_EQ(note.title, "Pellora timer");
  EXPECT_EQ(note.body.rfind("Server could not connect: ", 0), 0u) << note.body;
  EXPECT_EQ(note.body.find("(network)"), std::string::npos);
  EXPECT_TRUE(app->tray_store.snapshot().offline);
}

// The token is removed after the snapshot is set. The action sends nothing, notifies the no-token
// text and sets token_missing.
TEST_F(TrayEventsTest, TokenRemovedMeanwhileNotifiesTheNoTokenText) {
  set_next("n1");
  (void)tokens.remove(kTokenService, kTokenUser);
  toggle();
  EXPECT_EQ(service.request_count(), 0u);
  ASSERT_EQ(platform.notifications().size(), 1u);
  EXPECT_EQ(platform.notifications()[0].body, "No device token yet. Add one in Settings.");
  EXPECT_TRUE(app->tray_store.snapshot().token_missing);
}

// The id is encoded as one path segment. '/', '?', '#', '\\', space and the UTF-8 bytes of é are
// escaped, and '%' becomes "%25", so "%2e%2e" cannot turn into "..". An empty id leaves an empty
// segment.
TEST_F(TrayEventsTest, TaskIdIsOnePathSegment) {
  struct Case {
    std::string id;
    std::string target;
  } cases[] = {
      {"42", "/api/v1/tasks/42/timer/start"},
      {"3f2a9c1e-7b7d-4c1a-9a57-0d5c2b1e8f00", "/api/v1/tasks/3f2a9c1e-7b7d-4c1a-9a57-0d5c2b1e8f00/timer/start"},
      {"", "/api/v1/tasks//timer/start"},
      {"a/b", "/api/v1/tasks/a%2Fb/timer/start"},
      {"x?y#z", "/api/v1/tasks/x%3Fy%23z/timer/start"},
      {"../../auth/me", "/api/v1/tasks/..%2F..%2Fauth%2Fme/timer/start"},
      {"%2e%2e", "/api/v1/tasks/%252e%252e/timer/start"},
      {"a\\b c", "/api/v1/tasks/a%5Cb%20c/timer/start"},
      {"caf\u00E9", "/api/v1/tasks/caf%C3%A9/timer/start"},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    set_next(c.id);
    toggle();
    ASSERT_GE(service.request_count(), 1u) << c.id;
    EXPECT_EQ(service.requests().at(0).target, c.target) << c.id;
  }
  EXPECT_TRUE(platform.notifications().empty());
}

// "." and ".." would act as dot segments. They are refused with no POST, and the notification
// quotes the id; only the POST is ruled out.
TEST_F(TrayEventsTest, DotSegmentIdsAreRefused) {
  for (const char* id : {".", ".."}) {
    service.clear_requests();
    platform.clear_calls();
    set_next(id);
    toggle();
    for (const auto& r : service.requests()) EXPECT_NE(r.method, "POST") << id << " " << r.target;
    EXPECT_EQ(platform.notifications(),
              (std::vector<FakePlatform::Notification>{
                  {"Pellora timer", "Invalid task id \"" + std::string(id) + "\""}}));
  }
}

// ---- Menu and icon events -----------------------------------------------------------------

TEST_F(TrayEventsTest, MenuItems) {
  // "status" and "settings" both open the settings window. Removing it in between shows that the
  // second item opens it again.
  on_menu_event(*app, "status");
  EXPECT_TRUE(platform.window_visible(kSettingsLabel));
  platform.remove_window(kSettingsLabel);
  on_menu_event(*app, "settings");
  EXPECT_TRUE(platform.window_visible(kSettingsLabel));

  on_menu_event(*app, "capture");
  EXPECT_TRUE(platform.window_visible(kCaptureLabel));
  EXPECT_TRUE(has_action("emit capture:open null"));

  on_menu_event(*app, "open");
  EXPECT_TRUE(platform.window_visible(kMainLabel));
  EXPECT_FALSE(platform.exit_code());

  platform.clear_calls();
  // Ids match only exactly: other case, a trailing space, empty or lookalike ids do nothing.
  // wait_idle shows that no background task sent a request either.
  for (const char* id : {"Quit", "quit ", "", "timer2", "open_main"}) on_menu_event(*app, id);
  EXPECT_TRUE(platform.actions().empty());
  ASSERT_TRUE(runtime->wait_idle(10s));
  EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(TrayEventsTest, TimerItemActsOnWhatTheChosenEntryShowed) {
  // The menu shows "Start timer: …" for n1; a refresh then finds the user's own timer running
  // on another task before the choice arrives. The choice starts n1: it never stops the other.
  set_next("n1");
  const MenuModel shown = build_tray_menu(*app, app->tray_store.snapshot());
  const MenuEntry& timer = shown.entries.at(1);
  ASSERT_EQ(timer.text, "Start timer: Next");
  set_running("tsk_run", true);
  // The entry's own action text is passed in, so the choice acts on what the menu showed, not on
  // the snapshot that replaced it.
  on_menu_event(*app, timer.id, timer.action);
  ASSERT_TRUE(runtime->wait_idle(10s));
  EXPECT_EQ(request_lines().at(0), "POST /api/v1/tasks/n1/timer/start");
  for (const auto& line : request_lines()) EXPECT_EQ(line.find("stop"), std::string::npos);

  // Each action the entry can carry comes back from its text as it was, whatever the id holds.
  using K = TimerAction::Kind;
  // The round trip must survive ids with inner and trailing spaces, an empty id, and an id whose
  // text starts like another kind.
  const TimerAction actions[] = {{K::None, ""},          {K::OpenMain, ""},
                                 {K::Stop, "42"},        {K::Start, ""},
                                 {K::Start, "a b  c "},  {K::Stop, "start x"}};
  for (const TimerAction& a : actions) {
    EXPECT_EQ(timer_action_from_text(timer_action_text(a)), a) << timer_action_text(a);
  }
  // An entry that carries no action (a disabled "Start timer" chosen all the same): nothing.
  service.clear_requests();
  // An empty action text, as a disabled entry carries, starts nothing.
  on_menu_event(*app, "timer", "");
  ASSERT_TRUE(runtime->wait_idle(10s));
  EXPECT_EQ(service.request_count(), 0u);
}

// Quit saves window state for every window and then exits 0. When the save fails, the exit still
// happens.
TEST_F(TrayEventsTest, QuitSavesAllWindowStateThenExits) {
  on_menu_event(*app, "quit");
  EXPECT_EQ(platform.actions(), (std::vector<std::string>{"save_window_state 63", "exit 0"}));
  platform.clear_calls();
  platform.fail("save_window_state", "disk full");
  on_menu_event(*app, "quit");
  EXPECT_EQ(platform.exit_code(), 0);
  EXPECT_EQ(platform.actions().back(), "exit 0");
}

// Only a left-button click on release counts. Presses, other buttons, double clicks and hover
// events cause no platform action.
TEST_F(TrayEventsTest, OnlyAReleasedLeftClickBringsTheMainWindowUp) {
  using K = TrayIconEvent::Kind;
  const TrayIconEvent ignored[] = {
      {K::Click, MouseButton::Right, ButtonState::Up},
      {K::Click, MouseButton::Left, ButtonState::Down},
      {K::Click, MouseButton::Middle, ButtonState::Up},
      {K::DoubleClick, MouseButton::Left, ButtonState::Up},
      {K::Enter, MouseButton::Left, ButtonState::Up},
      {K::Move, MouseButton::Left, ButtonState::Up},
      {K::Leave, MouseButton::Left, ButtonState::Up},
  };
  for (const auto& e : ignored) on_tray_icon_event(*app, e);
  EXPECT_TRUE(platform.actions().empty());
  // A released left click shows the main window and focuses it.
  on_tray_icon_event(*app, {K::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_TRUE(platform.window_visible(kMainLabel));
  EXPECT_TRUE(has_action("focus main"));
}

}  // namespace
}  // namespace pellora
