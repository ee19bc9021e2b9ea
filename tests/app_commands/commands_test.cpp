// The dispatcher, get_settings and the three window commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "app/hotkey.h"
#include "fixture.h"

namespace pellora {
namespace {

using Commands = AppFixture;
using ::testing::ElementsAre;

// Names must match exactly, so case, extra spaces, a newline, a missing or extra character and a
// hyphen all fail. handle_invoke returns false and never calls the callback, so the page gets no
// reply. settle then confirms that nothing reached the platform or the service.
TEST_F(Commands, UnmatchedNamesAreDroppedWithoutAnAnswer) {
  for (const char* name : {"Get_settings", "get_settings ", " get_settings", "get_setting",
                           "xget_settings", "get_settingss", "", "quick_add\n", "QUICK_ADD",
                           "open", "test_connection_", "save-settings"}) {
    bool answered = false;
    // The third field is the calling window, and the last is the callback that receives the
    // answer.
    CommandCall call{name, InvokePayload::json_text("{}"), "settings",
                     [&answered](CommandAnswer) { answered = true; }};
    EXPECT_FALSE(handle_invoke(*app, std::move(call))) << '"' << name << '"';
    EXPECT_FALSE(answered) << name;
  }
  settle();
  EXPECT_TRUE(platform.actions().empty());
  EXPECT_EQ(service.request_count(), 0u);
}

// compact shows the keys sorted by byte order. The token is reported only through has_token, and
// hotkey_error echoes what was set on app->hotkey_error.
TEST_F(Commands, GetSettingsWritesItsKeysInByteOrder) {
  platform.set_autostart(true);
  tokens.preload("plr_abc");
  app->hotkey_error.set(std::string("Could not register hotkey X: nope"));
  // Whatever the page passes is ignored.
  const CommandAnswer answer = invoke("get_settings", R"({"server_url":"x","version":1})");
  ASSERT_TRUE(answer.resolved);
  // config_path is config.json inside the config_dir of the fixture's paths.
  const std::string path = (paths().config_dir.value() / "config.json").string();
  EXPECT_EQ(compact(answer.value),
            R"({"autostart":true,"config_path":")" + path +
                R"(","default_server_url":"https://my.pellora-workspace.app","has_token":true,)"
                R"("hotkey":"Ctrl+Alt+Space","hotkey_error":"Could not register hotkey X: nope",)"
                R"("notifications":true,"server_url":")" +
                service.base_url() + R"(","version":"0.1.0"})");
  EXPECT_EQ(answer.value["default_server_url"].get<std::string>().size(), 32u);
  // Nothing of the token travels.
  EXPECT_EQ(compact(answer.value).find("plr_abc"), std::string::npos);
}

// Each source falls back on its own. A failing autostart query reads as false, a token of only
// whitespace counts as no token, and a failing token-store get also gives has_token false. No
// error reaches the answer.
TEST_F(Commands, GetSettingsFallsBackWhenASourceFails) {
  platform.fail("autostart_enabled", "registry unavailable");
  tokens.preload(" \n\t ");
  Json settings = get_settings(*app);
  EXPECT_EQ(settings["autostart"], false);
  EXPECT_EQ(settings["has_token"], false);
  EXPECT_TRUE(settings["hotkey_error"].is_null());

  tokens.fail_always(MemoryTokenBackend::Op::Get, platform_failure_error("locked"));
  EXPECT_EQ(get_settings(*app)["has_token"], false);
}

TEST_F(Commands, GetSettingsConfigPath) {
  // AppPaths{} has no config folder, so config_path is null.
  AppState no_dir(app->client, app->current_config.get(), tokens, AppPaths{}, platform, *runtime);
  EXPECT_TRUE(get_settings(no_dir)["config_path"].is_null());

  // A folder name that is not UTF-8 is shown with U+FFFD in its place.
  AppState odd(app->client, app->current_config.get(), tokens,
               AppPaths{std::filesystem::path("/tmp/a\xff" "b"), std::nullopt}, platform, *runtime);
  // "\xEF\xBF\xBD" is the UTF-8 form of U+FFFD, and it replaces the single byte 0xFF.
  EXPECT_EQ(get_settings(odd)["config_path"], "/tmp/a\xEF\xBF\xBD" "b/config.json");
}

// When the platform refuses, apply_hotkey returns the error and keeps it, so get_settings shows
// "Could not register hotkey <hotkey>: <message>". A later successful registration returns nullopt
// and clears it.
TEST_F(Commands, GetSettingsFollowsTheLatestHotkeyRegistration) {
  platform.fail("register_shortcut", "HotKey already registered: Ctrl+Alt+Space");
  ASSERT_TRUE(apply_hotkey(*app, "Ctrl+Alt+Space").has_value());
  EXPECT_EQ(invoke("get_settings").value["hotkey_error"],
            "Could not register hotkey Ctrl+Alt+Space: HotKey already registered: Ctrl+Alt+Space");
  platform.clear_failure("register_shortcut");
  EXPECT_EQ(apply_hotkey(*app, "Ctrl+Alt+Space"), std::nullopt);
  EXPECT_TRUE(invoke("get_settings").value["hotkey_error"].is_null());
}

// With no capture window, hide_capture still resolves to null and does nothing. With one, it
// records a single hide and ignores its arguments.
TEST_F(Commands, HideCaptureHidesAnExistingCaptureWindow) {
  EXPECT_EQ(invoke("hide_capture"), CommandAnswer::resolve(nullptr));
  EXPECT_TRUE(platform.actions().empty());

  platform.add_window("capture", true);
  EXPECT_EQ(invoke("hide_capture", R"({"ignored":true})"), CommandAnswer::resolve(nullptr));
  EXPECT_THAT(platform.actions(), ElementsAre("hide capture"));
  EXPECT_FALSE(platform.window_visible("capture"));
}

// A settings window that does not exist yet is built, given a dark title bar and focused, after
// the capture window is hidden.
TEST_F(Commands, OpenSettingsHidesCaptureFirst) {
  platform.add_window("capture", true);
  EXPECT_EQ(invoke("open_settings"), CommandAnswer::resolve(nullptr));
  EXPECT_THAT(platform.actions(), ElementsAre("hide capture", "build_window settings",
                                              "dark_title_bar settings", "focus settings"));

  // No capture window: only the settings window, which now exists and is brought up.
  platform.remove_window("capture");
  platform.clear_calls();
  EXPECT_EQ(invoke("open_settings"), CommandAnswer::resolve(nullptr));
  EXPECT_THAT(platform.actions(),
              ElementsAre("show settings", "unminimize settings", "focus settings"));
}

// The main window is built from main_window_settings with the server URL plus a trailing slash. It
// is then unminimized, shown and focused, in that order.
TEST_F(Commands, OpenMainCreatesAndBringsUpTheMainWindow) {
  EXPECT_EQ(invoke("open_main"), CommandAnswer::resolve(nullptr));
  EXPECT_THAT(platform.actions(), ElementsAre("build_window main", "dark_title_bar main",
                                              "unminimize main", "show main", "focus main"));
  ASSERT_EQ(platform.built_windows().size(), 1u);
  EXPECT_EQ(platform.built_windows()[0], main_window_settings(service.base_url() + "/"));
}

// Each failure is written to stderr as "<window> window: <message>", and every command still
// resolves to null. The hide failure "gone" appears in none of the lines.
TEST_F(Commands, WindowCommandsResolveEvenWhenTheWindowOperationFails) {
  platform.fail("build_window", "no display");
  platform.add_window("capture", true);
  platform.fail("hide", "gone");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(invoke("open_main"), CommandAnswer::resolve(nullptr));
  EXPECT_EQ(invoke("open_settings"), CommandAnswer::resolve(nullptr));
  EXPECT_EQ(invoke("hide_capture"), CommandAnswer::resolve(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "main window: no display\nsettings window: no display\n"
            "settings window: no display\n");
}

// These four commands read no arguments, so they resolve whatever payload they get, bytes
// included.
TEST_F(Commands, ImmediateCommandsReadNoArguments) {
  for (const char* name : {"get_settings", "hide_capture", "open_main", "open_settings"}) {
    for (const InvokePayload& payload :
         {InvokePayload::bytes("\x01\x02"), InvokePayload::json_text("[1]"),
          InvokePayload::json_text(R"({"text":5})")}) {
      EXPECT_TRUE(invoke_payload(name, payload).resolved) << name << " " << payload.data;
    }
  }
}

// Arguments are checked before anything runs. A missing key and a bytes payload give the standard
// texts. Errors inside settings carry the settings key as their prefix. Afterwards there has been
// no request and no platform action, and no config.json has been written.
TEST_F(Commands, ArgumentErrorsRejectBeforeTheCommandStarts) {
  tokens.preload("plr_abc");
  const std::pair<std::string, std::string> missing[] = {
      {"quick_add", "text"}, {"parse_text", "text"}, {"test_connection", "serverUrl"},
      {"save_settings", "settings"}};
  for (const auto& [command, key] : missing) {
    EXPECT_EQ(invoke(command, R"({"unrelated":1})"),
              CommandAnswer::reject("invalid args `" + key + "` for command `" + command +
                                    "`: command " + command + " missing required key " + key));
    EXPECT_EQ(invoke_payload(command, InvokePayload::bytes("\x01\x02")),
              CommandAnswer::reject("invalid args `" + key + "` for command `" + command +
                                    "`: command " + command + " expected a value for key " + key +
                                    " but the IPC call used a bytes payload"));
  }
  EXPECT_EQ(invoke("quick_add", R"({"text":"a","key":5})"),
            CommandAnswer::reject("invalid args `key` for command `quick_add`: invalid type: "
                                  "integer `5`, expected a string"));
  EXPECT_EQ(invoke("save_settings", R"({"settings":{"server_url":"x","hotkey":"h",)"
                                    R"("notifications":true,"autostart":true,"token":5}})"),
            CommandAnswer::reject("invalid args `settings` for command `save_settings`: invalid "
                                  "type: integer `5`, expected a string"));
  EXPECT_EQ(invoke("save_settings", R"({"settings":"x"})"),
            CommandAnswer::reject("invalid args `settings` for command `save_settings`: invalid "
                                  "type: string \"x\", expected struct SettingsIn"));
  EXPECT_EQ(invoke("save_settings", R"({"settings":{"server_url":"x"}})"),
            CommandAnswer::reject("invalid args `settings` for command `save_settings`: missing "
                                  "field `hotkey`"));
  settle();
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_TRUE(platform.actions().empty());
  EXPECT_FALSE(std::filesystem::exists(paths().config_dir.value() / "config.json"));
}

TEST_F(Commands, OptionalArgumentsMayBeNullOrMissing) {
  tokens.preload("plr_abc");
  // Canned responses let each command finish, so a null and an absent optional argument are both
  // shown to be accepted.
  service.set_response("POST", "/api/v1/tasks/quick", 201, R"({"task":{"title":"t"}})");
  service.set_response("GET", "/api/config", 200, R"({"name":"Pellora"})");
  EXPECT_TRUE(invoke("quick_add", R"({"text":"a","key":null})").resolved);
  EXPECT_TRUE(invoke("quick_add", R"({"text":"a"})").resolved);
  EXPECT_TRUE(invoke("test_connection", R"({"serverUrl":")" + service.base_url() + R"("})").resolved);
  EXPECT_TRUE(invoke("test_connection", R"({"serverUrl":")" + service.base_url() +
                                            R"(","token":null})")
                  .resolved);
}

// Each request is stalled for 300 ms, yet handle_invoke returns true at once and no answer exists
// when the loop ends. If the three ran one after another they would take at least 900 ms, so
// finishing under 850 ms shows that they overlap.
TEST_F(Commands, TaskCommandsAnswerFromAWorkerAndMayOverlap) {
  tokens.preload("plr_abc");
  service.set_response("POST", "/api/v1/parse", 200, R"({"parsed":{"title":"x"}})");
  service.stall("/api/v1/parse", std::chrono::milliseconds(300));
  std::mutex mu;
  std::vector<CommandAnswer> answers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    // Answers arrive from worker threads, so the callback appends under mu.
    CommandCall call{"parse_text", InvokePayload::json_text(R"({"text":"x"})"), "capture",
                     [&](CommandAnswer a) {
                       std::lock_guard lock(mu);
                       answers.push_back(std::move(a));
                     }};
    // The dispatcher returns before the service has answered.
    EXPECT_TRUE(handle_invoke(*app, std::move(call)));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(answers.empty());
  }
  settle();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(850));
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) EXPECT_EQ(compact(a.value), R"({"parsed":{"title":"x"}})");
}

}  // namespace
}  // namespace pellora
