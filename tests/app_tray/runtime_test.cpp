// The run time (worker pool, sleeping loops, sleepers) and the shared state's accessors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/runtime.h"
#include "fixture.h"

namespace pellora {
namespace {

using namespace std::chrono_literals;

// Threads of this process, as the kernel lists them.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// No task waits for another to finish: two hundred tasks that each block until all of them have
// started all start (requests stalled at the service, and then a save or a quick add). Once they
// end, the threads beyond the few kept parked go away.
TEST(Runtime, EveryTaskStartsAtOnceHoweverManyAreBlocked) {
  Runtime rt;
  const std::size_t before = thread_count();
  constexpr int kTasks = 200;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return release; });
    });
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return started == kTasks; })) << started;
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rt.wait_idle(30s));
  std::size_t now = thread_count();
  for (int i = 0; i < 1000 && now > before + Runtime::kParkedWorkers; ++i) {
    std::this_thread::sleep_for(10ms);
    now = thread_count();
  }
  EXPECT_LE(now, before + Runtime::kParkedWorkers);
  rt.shutdown();
  std::atomic<int> dropped{0};
  rt.spawn([&] { ++dropped; });  // dropped after shutdown
  EXPECT_EQ(dropped.load(), 0);
}

TEST(Runtime, ManyStalledTasksDoNotHoldUpANewOne) {
  // Twenty requests stalled at the service (parses while typing) must not delay a save.
  Runtime rt;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  for (int i = 0; i < 20; ++i) {
    rt.spawn([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
  }
  std::atomic<bool> ran{false};
  rt.spawn([&] { ran = true; });
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ran.load());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rt.wait_idle(10s));
}

TEST(Runtime, TasksMaySpawnTasks) {
  Runtime rt;
  std::atomic<int> done{0};
  rt.spawn([&] {
    rt.spawn([&] { ++done; });
    ++done;
  });
  ASSERT_TRUE(rt.wait_idle(10s));
  EXPECT_EQ(done.load(), 2);
}

TEST(Runtime, LoopSleepsFirstDelayThenPeriodAfterEachPass) {
  auto clock = std::make_shared<ManualClock>();
  auto sleeper = std::make_shared<ScriptedSleeper>(3, clock.get());
  Runtime rt(clock, sleeper);
  const auto start = clock->steady_now();
  std::vector<std::chrono::steady_clock::duration> pass_times;
  rt.spawn_loop(5s, 60s, [&] { pass_times.push_back(clock->steady_now() - start); });
  ASSERT_TRUE(rt.wait_loops_ended(10s));
  EXPECT_EQ(sleeper->sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 60s, 60s, 60s}));
  EXPECT_EQ(pass_times, (std::vector<std::chrono::steady_clock::duration>{5s, 65s, 125s}));
}

TEST(Runtime, LoopWithoutFirstDelayRunsAtOnce) {
  auto sleeper = std::make_shared<ScriptedSleeper>(1);
  Runtime rt(std::make_shared<ManualClock>(), sleeper);
  std::atomic<int> passes{0};
  rt.spawn_loop(0s, 30s, [&] { ++passes; });
  ASSERT_TRUE(rt.wait_loops_ended(10s));
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(sleeper->sleeps(), (std::vector<std::chrono::nanoseconds>{30s, 30s}));
}

TEST(RealSleeper, SleepsAndWakesOnStop) {
  RealSleeper sleeper;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleeper.sleep_for(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);

  // An idle loop does not run between periods, and stopping ends its sleep at once.
  Runtime rt(std::make_shared<SystemClock>(), std::make_shared<RealSleeper>());
  std::atomic<int> passes{0};
  rt.spawn_loop(0s, 1h, [&] { ++passes; });
  std::this_thread::sleep_for(100ms);
  const auto t1 = std::chrono::steady_clock::now();
  rt.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
  EXPECT_EQ(passes.load(), 1);
  EXPECT_FALSE(rt.sleeper().sleep_for(1h));  // stopped: returns at once
}

// Voluntary context switches of the whole process, every thread counted.
long voluntary_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Idle means idle: parked workers and loops between two passes do not wake up. A thread that
// polls (a timed wait in a loop) blocks again after every wake-up, and each block counts.
TEST(Runtime, IdleThreadsDoNotWakeUp) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own background thread wakes up periodically";
#endif
  Runtime rt(std::make_shared<SystemClock>(), std::make_shared<RealSleeper>());
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    rt.spawn([&] {
      ++started;
      std::this_thread::sleep_for(20ms);  // keeps the four workers apart
    });
  }
  ASSERT_TRUE(rt.wait_idle(10s));
  std::atomic<int> passes{0};
  rt.spawn_loop(0s, 1h, [&] { ++passes; });  // sleeping its period
  rt.spawn_loop(1h, 1h, [&] { ++passes; });  // sleeping its first delay
  for (int i = 0; i < 1000 && passes.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(passes.load(), 1);
  std::this_thread::sleep_for(50ms);

  const long before = voluntary_switches();
  std::this_thread::sleep_for(400ms);  // one switch: this thread's own sleep
  const long woke = voluntary_switches() - before;
  EXPECT_LE(woke, 3) << "threads of an idle run time woke up";
  EXPECT_EQ(started.load(), 4);
}

TEST(ManualClock, BothReadingsMoveTogether) {
  ManualClock clock;
  const auto s0 = clock.system_now();
  const auto m0 = clock.steady_now();
  clock.advance(90s);
  EXPECT_EQ(clock.system_now() - s0, 90s);
  EXPECT_EQ(clock.steady_now() - m0, 90s);
}

class AppStateTest : public TrayFixture {};

TEST_F(AppStateTest, ServerUrlIsACopyOfTheStoredText) {
  app->current_config.with([](Config& c) { c.server_url = " https://a.test/x/ "; });
  EXPECT_EQ(current_server_url(*app), " https://a.test/x/ ");
  app->current_config.with([](Config& c) { c.server_url = "https://b.test"; });
  EXPECT_EQ(current_server_url(*app), "https://b.test");
  EXPECT_FALSE(app->capture_shown_at.get());
  EXPECT_FALSE(app->hotkey_error.get());
  EXPECT_FALSE(app->cached_actor_id.get());
  EXPECT_EQ(app->tray_store.snapshot(), TrayState{});
}

}  // namespace
}  // namespace pellora
