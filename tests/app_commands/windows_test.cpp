// The window logic behind the commands, and the hotkey registration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/commands.h"
#include "app/hotkey.h"
#include "app/windows.h"
#include "fixture.h"

namespace pellora {
namespace {

using Windows = AppFixture;
using ::testing::ElementsAre;

TEST_F(Windows, MainWindowIsBuiltOnceAtTheServerUrl) {
  app->current_config.with([](Config& c) { c.server_url = "https://Example.TEST:443/app"; });
  auto first = get_or_create_main_window(*app);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(platform.built_windows().size(), 1u);
  EXPECT_EQ(platform.built_windows()[0].url, "https://example.test/app");
  EXPECT_EQ(platform.built_windows()[0].visible, false);
  // An existing window comes back untouched: not built, shown, navigated or re-themed.
  platform.clear_calls();
  ASSERT_TRUE(get_or_create_main_window(*app).ok());
  EXPECT_THAT(platform.calls(), ElementsAre("?has_window main"));
}

TEST_F(Windows, BadServerUrlFallsBackToSettings) {
  app->current_config.with([](Config& c) { c.server_url = "http://exa mple.test"; });
  auto main = get_or_create_main_window(*app);
  ASSERT_FALSE(main.ok());
  EXPECT_EQ(main.error().rfind("bad server URL http://exa mple.test: ", 0), 0u) << main.error();
  EXPECT_TRUE(platform.built_windows().empty());

  ::testing::internal::CaptureStderr();
  show_main_window(*app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "main window: " + main.error() + "\n");
  EXPECT_THAT(platform.actions(), ElementsAre("build_window settings", "dark_title_bar settings",
                                              "focus settings"));
  EXPECT_EQ(platform.built_windows()[0], settings_window_settings());
}

TEST_F(Windows, ShowingTheCaptureWindow) {
  show_capture_window(*app);
  EXPECT_THAT(platform.actions(),
              ElementsAre("build_window capture", "center capture", "show capture",
                          "on_top capture 1", "focus capture", "emit capture:open null"));
  EXPECT_EQ(platform.built_windows()[0], capture_window_settings());
  EXPECT_EQ(app->capture_shown_at.get(), clock->steady_now());

  // Shown again later: not built again, the time stamp renewed.
  clock->advance(std::chrono::seconds(3));
  platform.clear_calls();
  show_capture_window(*app);
  EXPECT_EQ(platform.actions().front(), "center capture");
  EXPECT_EQ(app->capture_shown_at.get(), clock->steady_now());
}

TEST_F(Windows, CaptureWindowThatCannotBeBuiltIsNotShown) {
  platform.fail("build_window capture", "out of windows");
  ::testing::internal::CaptureStderr();
  show_capture_window(*app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "capture window: out of windows\n");
  EXPECT_THAT(platform.actions(), ElementsAre("build_window capture"));
  EXPECT_EQ(app->capture_shown_at.get(), std::nullopt);
}

TEST_F(Windows, ToggleHidesAVisibleCaptureWindowElseShowsIt) {
  platform.add_window("capture", true);
  toggle_capture_window(*app);
  EXPECT_THAT(platform.actions(), ElementsAre("hide capture"));

  platform.clear_calls();
  toggle_capture_window(*app);
  EXPECT_TRUE(platform.window_visible("capture"));
  EXPECT_EQ(platform.actions().back(), "emit capture:open null");

  // A visibility query that fails shows the window again instead of hiding it.
  platform.fail("is_visible", "no answer");
  platform.clear_calls();
  toggle_capture_window(*app);
  EXPECT_EQ(platform.actions().back(), "emit capture:open null");
}

TEST_F(Windows, ApplyHotkeyRecordsEachOutcome) {
  EXPECT_EQ(apply_hotkey(*app, "Ctrl+Alt+Space"), std::nullopt);
  EXPECT_THAT(platform.actions(),
              ElementsAre("unregister_all_shortcuts", "register_shortcut Ctrl+Alt+Space"));
  EXPECT_EQ(app->hotkey_error.get(), std::nullopt);

  // The same text again: still registered once.
  EXPECT_EQ(apply_hotkey(*app, "Ctrl+Alt+Space"), std::nullopt);
  EXPECT_EQ(platform.registered_shortcuts().size(), 1u);

  // A failure drops the old shortcut and leaves none.
  const std::string invalid = hotkey_failure_text("K+Ctrl", invalid_format_error("K+Ctrl"));
  EXPECT_EQ(apply_hotkey(*app, "K+Ctrl"), invalid);
  EXPECT_EQ(app->hotkey_error.get(), invalid);
  EXPECT_TRUE(platform.registered_shortcuts().empty());

  EXPECT_EQ(apply_hotkey(*app, "Ctrl+"),
            "Could not register hotkey Ctrl+: Found empty token while parsing hotkey: Ctrl+");

  // Held by another program: the platform's text, passed through.
  platform.fail("register_shortcut", "HotKey already registered: Ctrl+Shift+K");
  EXPECT_EQ(apply_hotkey(*app, "ctrl + shift + k"),
            "Could not register hotkey ctrl + shift + k: HotKey already registered: Ctrl+Shift+K");
  platform.clear_failure("register_shortcut");

  // A success after failures clears the error.
  EXPECT_EQ(apply_hotkey(*app, "Alt+F1"), std::nullopt);
  EXPECT_EQ(app->hotkey_error.get(), std::nullopt);
  ASSERT_EQ(platform.registered_shortcuts().size(), 1u);
  EXPECT_EQ(platform.registered_shortcuts()[0], (Shortcut{kModAlt, Key::F1}));
}

// Where the desktop answers later, calls return at once and the answers land as they come;
// calls from several threads overlap many times with answers to old and new calls coming in
// any order, the old ones late. At the end the latest call's answer is what hotkey_error holds,
// and only answers that counted were written to standard error.
TEST_F(Windows, LateAnswersOfOverlappingCallsEndWithTheLatest) {
  platform.set_shortcuts_pending(true);
  EXPECT_EQ(apply_hotkey(*app, "Ctrl+Alt+Space"), std::nullopt);
  EXPECT_EQ(app->hotkey_error.get(), std::nullopt);
  ASSERT_EQ(platform.pending_outcomes().size(), 1u);
  ::testing::internal::CaptureStderr();
  platform.pending_outcomes()[0](std::string("The desktop cancelled the global shortcut"));
  const std::string refused =
      "Could not register hotkey Ctrl+Alt+Space: The desktop cancelled the global shortcut";
  EXPECT_EQ(app->hotkey_error.get(), refused);
  EXPECT_EQ(get_settings(*app)["hotkey_error"], refused);
  // The desktop drops it later: the same way, once more; a bind anew clears it.
  platform.pending_outcomes()[0](std::string("gone"));
  platform.pending_outcomes()[0](std::nullopt);
  EXPECT_EQ(app->hotkey_error.get(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            refused + "\nCould not register hotkey Ctrl+Alt+Space: gone\n");

  for (int round = 0; round < 50; ++round) {
    const std::size_t before = platform.pending_outcomes().size();
    const char* texts[] = {"Ctrl+Shift+K", "Alt+F1", "Super+Z", "Ctrl+Alt+Space"};
    std::vector<std::thread> callers;
    for (const char* text : texts) {
      callers.emplace_back([&, text] { (void)apply_hotkey(*app, text); });
    }
    // Answers to the calls of this round as they appear, racing the calls themselves.
    std::thread answers([&] {
      for (std::size_t seen = before; seen < before + 4;) {
        const auto outcomes = platform.pending_outcomes();
        for (; seen < outcomes.size(); ++seen) {
          outcomes[seen]((seen + round) % 2 ? std::optional<std::string>("late no")
                                            : std::nullopt);
        }
        std::this_thread::yield();
      }
    });
    for (auto& t : callers) t.join();
    answers.join();
    // Old answers, late.
    const auto outcomes = platform.pending_outcomes();
    ASSERT_EQ(outcomes.size(), before + 4);
    for (std::size_t i = 0; i + 1 < outcomes.size(); ++i) outcomes[i](std::string("stale"));
    // The latest call's answer.
    const bool fails = round % 3 == 0;
    outcomes.back()(fails ? std::optional<std::string>("no") : std::nullopt);
    const auto error = app->hotkey_error.get();
    if (fails) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->rfind("Could not register hotkey ", 0), 0u);
      EXPECT_EQ(error->substr(error->size() - 4), ": no");
    } else {
      EXPECT_EQ(error, std::nullopt) << round;
    }
    EXPECT_EQ(platform.registered_shortcuts().size(), 1u);
  }
}

TEST_F(Windows, ApplyHotkeyIgnoresAFailedUnregister) {
  platform.fail("unregister_all_shortcuts", "cannot");
  EXPECT_EQ(apply_hotkey(*app, "Ctrl+Shift+K"), std::nullopt);
  EXPECT_EQ(platform.registered_shortcuts().back(), (Shortcut{kModControl | kModShift, Key::K}));
}

TEST_F(Windows, HotkeyPressTogglesReleaseDoesNothing) {
  const Shortcut hotkey{kModControl | kModAlt, Key::Space};
  on_shortcut(*app, hotkey, ShortcutState::Released);
  EXPECT_TRUE(platform.actions().empty());
  on_shortcut(*app, hotkey, ShortcutState::Pressed);
  EXPECT_TRUE(platform.window_visible("capture"));
  on_shortcut(*app, hotkey, ShortcutState::Released);
  EXPECT_TRUE(platform.window_visible("capture"));
  on_shortcut(*app, hotkey, ShortcutState::Pressed);
  EXPECT_FALSE(platform.window_visible("capture"));
}

TEST_F(Windows, CaptureFocusLossWithinTheFirst400msKeepsTheWindow) {
  // Never shown: any focus loss hides (the window is hidden already).
  platform.add_window("capture", false);
  on_window_event(*app, "capture", WindowEvent::FocusLost);
  EXPECT_THAT(platform.actions(), ElementsAre("hide capture"));

  struct Case {
    std::chrono::nanoseconds after;
    bool hides;
  };
  const Case cases[] = {{std::chrono::milliseconds(100), false},
                        {std::chrono::nanoseconds(399'999'999), false},
                        {std::chrono::milliseconds(400), true},
                        {std::chrono::seconds(5), true}};
  for (const auto& c : cases) {
    show_capture_window(*app);
    clock->advance(c.after);
    platform.clear_calls();
    on_window_event(*app, "capture", WindowEvent::FocusLost);
    EXPECT_EQ(!platform.actions().empty(), c.hides) << c.after.count();
    EXPECT_EQ(platform.window_visible("capture"), !c.hides) << c.after.count();
  }
  // A clock that reads earlier than the stamp counts as no time elapsed.
  show_capture_window(*app);
  app->capture_shown_at.set(clock->steady_now() + std::chrono::seconds(10));
  platform.clear_calls();
  on_window_event(*app, "capture", WindowEvent::FocusLost);
  EXPECT_TRUE(platform.window_visible("capture"));
}

TEST_F(Windows, CloseRequests) {
  platform.add_window("main", true);
  platform.add_window("capture", true);
  platform.add_window("settings", true);
  platform.fail("save_window_state", "disk full");  // does not keep the window from hiding
  on_window_event(*app, "main", WindowEvent::CloseRequested);
  on_window_event(*app, "capture", WindowEvent::CloseRequested);
  on_window_event(*app, "settings", WindowEvent::CloseRequested);
  on_window_event(*app, "main", WindowEvent::FocusLost);
  on_window_event(*app, "settings", WindowEvent::Resized);
  EXPECT_THAT(platform.actions(),
              ElementsAre("save_window_state 63", "prevent_close main", "hide main",
                          "prevent_close capture", "hide capture"));
}

TEST_F(Windows, SecondLaunchBringsUpTheMainWindow) {
  platform.add_window("main", false);
  on_second_instance(*app, {"pellora", "--minimized"}, "/tmp");
  EXPECT_THAT(platform.actions(), ElementsAre("unminimize main", "show main", "focus main"));
}

}  // namespace
}  // namespace pellora
