// Start-up: the flag scan, the facilities and hooks handed to the shell in order, the context
// thread's stack, and the fatal ends of a failed build.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime.h"
#include "app/startup.h"
#include "fake_app_builder.h"
#include "store/memory_token_backend.h"

namespace pellora {
namespace {

using namespace std::string_literals;
using testing::FakeAppBuilder;
using testing::LoopEntered;

// Each argument counts only if it equals the eleven bytes of "--minimized" exactly, and that
// includes the program's own path. Repeats still give true. Changed case, a space at either end, a
// value suffix, a single dash, a leading 0xff byte and a trailing NUL all fail. The "s" suffix
// builds a twelve-byte std::string; a plain literal would stop at the NUL and match.
TEST(FlagScan, OnlyTheExactElevenBytesCount) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  };
  const Case cases[] = {
      {{}, false},
      {{"/usr/bin/pellora"}, false},
      {{"/usr/bin/pellora", "--minimized"}, true},
      {{"--minimized"}, true},  // the program's own path is scanned too
      {{"pellora", "x", "--minimized", "--minimized"}, true},
      {{"pellora", "--Minimized"}, false},
      {{"pellora", "--MINIMIZED"}, false},
      {{"pellora", " --minimized"}, false},
      {{"pellora", "--minimized "}, false},
      {{"pellora", "--minimized=1"}, false},
      {{"pellora", "-minimized"}, false},
      {{"pellora", "--minimized\0"s}, false},
      {{"pellora", "\xff--minimized"}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(start_minimized_from(c.args), c.minimized) << shown;
  }
}

class StartupTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so platform exists before builder receives it in this
  // initializer list.
  StartupTest()
      : program(AppPaths{}, std::make_unique<MemoryTokenBackend>(),
                std::make_unique<Runtime>(std::make_shared<ManualClock>(),
                                          std::make_shared<ScriptedSleeper>(0), 2)),
        builder(platform) {}

  FakePlatform platform;
  Program program;
  FakeAppBuilder builder;
};

// configure_builder records one line per call on the fake. The five facilities come first, then
// the command handler, the setup hook and the window-event hook, in this order. The last two
// checks show that the second-instance callback and the shortcut handler were installed, not only
// named.
TEST_F(StartupTest, FacilitiesThenHooksInOrder) {
  configure_builder(builder, program, false);
  EXPECT_EQ(builder.lines, (std::vector<std::string>{
                               "single_instance",
                               "window_state .window-state.json 55 -capture -settings",
                               "autostart --minimized",
                               "notifications",
                               "global_shortcut",
                               "invoke_handler",
                               "setup",
                               "window_event_handler",
                           }));
  EXPECT_TRUE(builder.single.on_second);
  EXPECT_TRUE(builder.shortcut.handler);
}

// The fake throws LoopEntered where the event loop would start, and that is how control returns to
// the test. The nine lines are the eight from configure_builder plus the build, so run configured
// the builder before building.
TEST_F(StartupTest, RunBuildsTheContextOffTheMainThreadThenEntersTheLoop) {
  platform.set_tray_icon(kTrayIconId, false);
  EXPECT_THROW(run({"pellora", "--minimized"}, builder, program), LoopEntered);
  ASSERT_EQ(builder.lines.size(), 9u);
  EXPECT_EQ(builder.lines.back(), "build Pellora");
  ASSERT_TRUE(builder.built_context);
  EXPECT_EQ(builder.built_context->config.identifier, "dev.pellora.desktop");
  ASSERT_TRUE(builder.built_context->pages);
  EXPECT_EQ(builder.built_context->pages->iter().size(), 6u);
  // The setup step ran as the loop started, with the flag: the tray icon exists; there is no
  // settings file, so the settings window opened.
  EXPECT_TRUE(platform.has_tray_icon(kTrayIconId));
  EXPECT_TRUE(platform.window_exists(kSettingsLabel));
  EXPECT_TRUE(program.has_state());
}

// pthread_getattr_np reads the stack size the worker thread really got. The check uses GE because
// a requested stack size may be rounded up. 8388608 is 8 × 1024 × 1024.
TEST(ContextThread, RunsTheWorkOnAThreadWithAnEightMiBStack) {
  std::size_t stack = 0;
  std::thread::id worker;
  ASSERT_TRUE(run_with_stack(kContextStackBytes, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
    worker = std::this_thread::get_id();
  }));
  EXPECT_EQ(kContextStackBytes, 8388608u);
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_NE(worker, std::this_thread::get_id());
}

// A one-byte stack cannot be granted, so thread creation fails. run_with_stack reports false and
// does not run the work on the calling thread.
TEST(ContextThread, AThreadThatCannotBeCreatedRunsNothing) {
  bool ran = false;
  EXPECT_FALSE(run_with_stack(1, [&] { ran = true; }));  // below the smallest stack
  EXPECT_FALSE(ran);
}

using StartupDeathTest = StartupTest;

// The threadsafe style re-runs the test binary for the death statement instead of forking a
// process that already has run-time threads. The anchored pattern needs stderr to be exactly this
// one line, with exit code 1.
TEST_F(StartupDeathTest, AFailedBuildIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  builder.build_error = "cannot open display";
  EXPECT_EXIT(run({"pellora"}, builder, program), ::testing::ExitedWithCode(1),
              "^error while building Pellora: cannot open display\n$");
}

// The tray icon build fails inside the setup hook, and two prefixes from the shell wrap the
// platform's message.
TEST_F(StartupDeathTest, AFailedSetupIsFatalWithTheShellsWording) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  platform.set_tray_icon(kTrayIconId, false);
  platform.fail("build_tray_icon", "no tray host");
  EXPECT_EXIT(run({"pellora"}, builder, program), ::testing::ExitedWithCode(1),
              "^Failed to setup app: error encountered during setup hook: no tray host\n$");
}

// configure_builder alone registers no AppState. Firing the window-event hook directly must
// therefore end the process with code 1 and this line, rather than handle the close.
TEST_F(StartupDeathTest, AHookBeforeTheStateIsRegisteredIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  configure_builder(builder, program, false);
  EXPECT_EXIT(builder.window_event("main", WindowEvent::CloseRequested),
              ::testing::ExitedWithCode(1), "^state not registered: AppState\n$");
}

}  // namespace
}  // namespace pellora
