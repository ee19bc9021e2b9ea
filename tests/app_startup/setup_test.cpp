// The setup step against the recording platform: what it builds, in which order, and what it
// writes to standard error, for the starts a user meets (first run, --minimized, token or not,
// a server URL that does not parse, a hotkey or window the desktop refuses, a tray that fails).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/hotkey.h"
#include "app/startup.h"
#include "core/url.h"
#include "fake_service.h"
#include "shell/fake_platform.h"
#include "store/memory_token_backend.h"
#include "tray/tray_menu.h"

namespace pellora {
namespace {

// One start scenario: it sets the inputs (settings file, server URL, token, --minimized, scripted
// failures) and the exact actions and standard error text that must follow. The defaults describe
// a start with a settings file and a token, not minimized.
struct SetupCase {
  const char* name = "";
  bool settings_file = true;
  // Read only when settings_file is true: an empty value writes the fake service's base URL into
  // the config, and anything else is written as it stands.
  std::string server_url = {};  // empty: the fake service
  bool token = true;
  bool minimized = false;
  // Scripted platform failures: operation key and text.
  std::vector<std::pair<std::string, std::string>> failures = {};
  // What must follow build_tray_icon, in order (tray updates of the refresh left out).
  std::vector<std::string> actions = {};
  // Expected standard error, compared whole; empty means setup must write nothing there.
  std::string stderr_text = {};
};

// Lets gtest print a failing case by its name rather than as raw bytes of the struct.
void PrintTo(const SetupCase& c, std::ostream* out) { *out << c.name; }

// Records every sleep a loop asks for and refuses it, so each loop ends after its first wait.
class RefusingSleeper final : public Sleeper {
 public:
  // Returning false refuses the sleep, so every loop stops after its first wait. The lock is
  // needed because the loops call this from runtime threads while the test reads the record.
  bool sleep_for(std::chrono::nanoseconds duration) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(duration);
    return false;
  }
  void stop() override {}
  // Returns a copy taken under the lock, so the test can sort it without racing a loop still
  // recording.
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

class SetupTest : public ::testing::TestWithParam<SetupCase> {
 protected:
  // The directory combines the process id with a counter, so concurrent test processes and
  // successive tests never share settings files. remove_all clears anything left by an earlier run
  // with the same name.
  void SetUp() override {
    ASSERT_TRUE(service.start());
    static int counter = 0;
    dir = std::filesystem::temp_directory_path() /
          ("pellora-setup-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(dir);
    platform.set_tray_icon(kTrayIconId, false);
  }
  // The program goes first so its loops stop while the service can still answer them. The
  // error_code form of remove_all keeps a cleanup failure from throwing out of TearDown.
  void TearDown() override {
    program.reset();  // ends the loops before the service goes
    service.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Config and data sit under the per-test directory. write_config and the unparsable-file test
  // rely on this same config_dir.
  AppPaths paths() const { return AppPaths{dir / "config" / "dev.pellora.desktop", dir / "data"}; }

  // With token set, the memory backend starts holding a token. The 2 s connect and 3 s total
  // timeouts bound each request to the local fake service. The runtime shares the fixture's manual
  // clock and refusing sleeper.
  void make_program(bool token) {
    auto tokens = std::make_unique<MemoryTokenBackend>();
    if (token) tokens->preload("pel_setup_token");
    HttpClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    options.total_timeout = std::chrono::milliseconds(3000);
    program = std::make_unique<Program>(
        paths(), std::move(tokens),
        std::make_unique<Runtime>(clock, sleeper, 4), options);
  }

  pellora::testing::FakeService service;
  FakePlatform platform;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RefusingSleeper> sleeper = std::make_shared<RefusingSleeper>();
  std::unique_ptr<Program> program;
  std::filesystem::path dir;
};

std::string bad_url_line(const std::string& url) {
  return "bad server URL " + url + ": " + parse_url(url).error() + "\n";
}

// The space inside the host keeps this from parsing.
const char kBadUrl[] = "http://exa mple.test";
const char kTaken[] = "HotKey already registered: Ctrl+Alt+Space";

// Without a settings file, setup opens the settings window instead of the main one.
// first_run_minimized expects the same list, so --minimized does not hide it.
const std::vector<std::string> kFirstRun = {
    "unregister_all_shortcuts", "register_shortcut Ctrl+Alt+Space", "build_window capture",
    "build_window settings", "dark_title_bar settings", "focus settings"};
const std::vector<std::string> kMainShown = {
    "unregister_all_shortcuts", "register_shortcut Ctrl+Alt+Space", "build_window capture",
    "build_window main", "dark_title_bar main", "show main", "focus main"};
// Differs from kMainShown only in leaving out show and focus of the main window.
const std::vector<std::string> kMainHidden = {
    "unregister_all_shortcuts", "register_shortcut Ctrl+Alt+Space", "build_window capture",
    "build_window main", "dark_title_bar main"};

// Every case expects setup to succeed: a refused hotkey or window only changes the action list and
// standard error. main_refused falls back to the settings window, and show_refused expects show
// and focus failures to leave the list and standard error unchanged.
const SetupCase kCases[] = {
    {.name = "first_run", .settings_file = false, .token = false, .actions = kFirstRun},
    {.name = "first_run_minimized", .settings_file = false, .token = false, .minimized = true,
     .actions = kFirstRun},
    {.name = "file_and_token", .actions = kMainShown},
    {.name = "file_no_token", .token = false, .actions = kMainShown},
    {.name = "minimized_with_file", .minimized = true, .actions = kMainHidden},
    {.name = "bad_server_url", .server_url = kBadUrl,
     .actions = {"unregister_all_shortcuts", "register_shortcut Ctrl+Alt+Space",
                 "build_window capture", "build_window settings", "dark_title_bar settings",
                 "focus settings"},
     .stderr_text = bad_url_line(kBadUrl)},
    {.name = "hotkey_taken", .failures = {{"register_shortcut", kTaken}},
     .actions = {"unregister_all_shortcuts", "register_shortcut Ctrl+Alt+Space",
                 "build_window capture", "build_window main", "dark_title_bar main", "show main",
                 "focus main"},
     .stderr_text = hotkey_failure_text("Ctrl+Alt+Space", kTaken) + "\n"},
    {.name = "capture_refused", .failures = {{"build_window capture", "no web process"}},
     .actions = {"unregister_all_shortcuts", "register_shortcut Ctrl+Alt+Space",
                 "build_window capture", "build_window main", "dark_title_bar main", "show main",
                 "focus main"},
     .stderr_text = "capture window: no web process\n"},
    {.name = "main_refused", .failures = {{"build_window main", "no web process"}},
     .actions = {"unregister_all_shortcuts", "register_shortcut Ctrl+Alt+Space",
                 "build_window capture", "build_window main", "build_window settings",
                 "dark_title_bar settings", "focus settings"},
     .stderr_text = "no web process\n"},
    {.name = "show_refused", .minimized = false,
     .failures = {{"show", "gone"}, {"focus", "gone"}}, .actions = kMainShown},
};

TEST_P(SetupTest, BuildsTheCompanionInOrder) {
  const SetupCase& c = GetParam();
  // With no file written, setup sees a first run.
  if (c.settings_file) {
    Config config = default_config();
    config.server_url = c.server_url.empty() ? service.base_url() : c.server_url;
    ASSERT_TRUE(write_config(paths(), config));
  }
  make_program(c.token);
  // Failures are scripted after the program exists and before setup runs, so they hit only setup's
  // own calls.
  for (const auto& [op, text] : c.failures) platform.fail(op, text);

  ::testing::internal::CaptureStderr();
  const Status done = setup_app(*program, platform, c.minimized);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(err, c.stderr_text);

  // The tray icon first, with the first snapshot's menu; then the steps in order. The refresh
  // loop may already be updating the tray: those lines are left out.
  std::vector<std::string> actions = platform.actions();
  // The refresh loop runs concurrently and may update the tray at any point, so the number and
  // position of those lines vary between runs.
  std::erase_if(actions, [](const std::string& line) {
    return line.starts_with("tray_menu ") || line.starts_with("tray_tooltip ");
  });
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.front(), "build_tray_icon pellora");
  actions.erase(actions.begin());
  EXPECT_EQ(actions, c.actions);

  const auto icons = platform.built_tray_icons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].id, "pellora");
  EXPECT_EQ(icons[0].tooltip, "Pellora");
  EXPECT_FALSE(icons[0].menu_on_left_click);
  // The expected menu comes from tray_menu_for with a default state, where only token_missing
  // follows the case. The test therefore checks that the first menu matches the first snapshot,
  // not a hard-coded list.
  TrayState first;
  first.token_missing = !c.token;
  EXPECT_EQ(icons[0].menu, tray_menu_for(first, kDefaultHotkey, *clock));

  // The capture window is built hidden; the shared state carries the hotkey outcome.
  AppState& app = program->state();
  const auto built = platform.built_windows();
  // In capture_refused no window named capture gets built. In every other case capture is the
  // first window built, and it starts hidden.
  const bool capture_refused = c.name == std::string("capture_refused");
  ASSERT_EQ(!built.empty() && built[0].label == "capture", !capture_refused);
  if (!capture_refused) {
    EXPECT_FALSE(built[0].visible);
  }
  const auto hotkey_error = app.hotkey_error.get();
  if (c.name == std::string("hotkey_taken")) {
    EXPECT_EQ(hotkey_error, hotkey_failure_text("Ctrl+Alt+Space", kTaken));
  } else {
    EXPECT_EQ(hotkey_error, std::nullopt);
  }

  // Both loops started: the refresh ran at once and asked for its 30 s sleep; the poll asked
  // for its first 5 s sleep (the scripted sleeper refuses both, which ends them).
  ASSERT_TRUE(program->runtime().wait_loops_ended(std::chrono::seconds(10)));
  // The two loops run on different threads and record in either order, so the durations are sorted
  // before comparing.
  auto sleeps = sleeper->sleeps();
  std::sort(sleeps.begin(), sleeps.end());
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5),
                                                           std::chrono::seconds(30)}));
  // Only with a token and the fake service's URL is the refresh expected to have reached
  // /api/v1/now.
  if (c.token && c.server_url.empty()) {
    EXPECT_FALSE(service.requests_to("/api/v1/now").empty());
  }
}

// Each case's name becomes its test name suffix, so the names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Starts, SetupTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A separate name for the single-scenario tests, reusing SetupTest's service, directory and
// program helpers.
class SetupFailureTest : public SetupTest {};

// A tray failure returns the platform's text as setup's error and writes nothing to standard
// error. No other platform call follows, yet the program state exists, the runtime goes idle and
// no loop asks for a sleep.
TEST_F(SetupFailureTest, ATrayIconThatCannotBeBuiltEndsTheStepBeforeAnythingElse) {
  make_program(true);
  platform.fail("build_tray_icon", "no StatusNotifierItem host");
  ::testing::internal::CaptureStderr();
  const Status done = setup_app(*program, platform, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no StatusNotifierItem host");
  EXPECT_EQ(platform.actions(), std::vector<std::string>{"build_tray_icon pellora"});
  EXPECT_TRUE(program->has_state());
  EXPECT_TRUE(program->runtime().wait_idle(std::chrono::seconds(1)));
  EXPECT_TRUE(sleeper->sleeps().empty());  // no loop started
}

// Setup runs with neither token nor settings file. A left-button release on the icon shows the
// main window, and the quit menu item saves every window state flag and exits with code 0.
TEST_F(SetupFailureTest, TheIconsClicksAndMenuReachTheTrayHandlers) {
  make_program(false);
  ASSERT_TRUE(setup_app(*program, platform, false));  // first run: settings window only
  const auto icons = platform.built_tray_icons();
  ASSERT_EQ(icons.size(), 1u);
  ASSERT_TRUE(icons[0].on_icon_event && icons[0].on_menu_event);
  platform.clear_calls();
  icons[0].on_icon_event(TrayIconEvent{TrayIconEvent::Kind::Click, MouseButton::Left,
                                       ButtonState::Up});
  EXPECT_TRUE(platform.window_visible(kMainLabel));
  icons[0].on_menu_event(MenuEntry::item(std::string(kItemQuit), "Quit Pellora", true));
  EXPECT_EQ(platform.saved_state_flags(), kStateAll);
  EXPECT_EQ(platform.exit_code(), 0);
}

TEST_F(SetupFailureTest, AnUnparsableSettingsFileGivesDefaultsButIsNoFirstRun) {
  std::filesystem::create_directories(paths().config_dir.value());
  {
    // The file exists but holds invalid JSON, so setup must use defaults and still treat the start
    // as not the first run.
    std::FILE* f = std::fopen((*paths().config_dir / "config.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{ not json", f);
    std::fclose(f);
  }
  make_program(false);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(setup_app(*program, platform, false));
  (void)::testing::internal::GetCapturedStderr();
  // The default server URL is used for the main window; no settings window.
  EXPECT_TRUE(platform.window_exists(kMainLabel));
  EXPECT_FALSE(platform.window_exists(kSettingsLabel));
  EXPECT_EQ(current_server_url(program->state()), kDefaultServerUrl);
}

}  // namespace
}  // namespace pellora
