// The async run time: a small pool of worker threads for the task commands and one-shot tasks,
// the sleeping loops of the background tasks, and the clock and sleeper that tests replace.
//
// Idle means idle: a worker without work waits on a condition variable with no deadline, and a
// loop between two passes waits on one with the deadline of its next pass; nothing polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pellora {

// ---- Clock --------------------------------------------------------------------------------

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock (UTC).
  virtual std::chrono::system_clock::time_point system_now() = 0;
  // The monotonic clock.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
};

// A clock that moves only when told; both readings move together.
class ManualClock final : public Clock {
 public:
  ManualClock();  // starts at 2024-05-01T12:00:00Z
  explicit ManualClock(std::chrono::system_clock::time_point start);
  std::chrono::system_clock::time_point system_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  void set(std::chrono::system_clock::time_point now);
  void advance(std::chrono::nanoseconds by);

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point system_;
  std::chrono::steady_clock::time_point steady_;
};

// ---- Sleeper ------------------------------------------------------------------------------

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps for `duration`. Returns false (at once, or as soon as it happens) when the sleeper
  // has been stopped; the caller's loop then ends.
  virtual bool sleep_for(std::chrono::nanoseconds duration) = 0;
  // Wakes every sleeper and makes every later sleep return false at once.
  virtual void stop() = 0;
};

// Sleeps on a condition variable with a deadline; stop() wakes it.
class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::nanoseconds duration) override;
  void stop() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// A sleeper for tests: returns at once, records each duration asked for, and moves a
// ManualClock (when given) by it. After `budget` sleeps it behaves as stopped, so a loop ends
// after a known number of passes.
class ScriptedSleeper final : public Sleeper {
 public:
  explicit ScriptedSleeper(std::size_t budget, ManualClock* clock = nullptr);
  bool sleep_for(std::chrono::nanoseconds duration) override;
  void stop() override;
  std::vector<std::chrono::nanoseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::size_t budget_;
  ManualClock* clock_;
  bool stopped_ = false;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// ---- Runtime ------------------------------------------------------------------------------

class Runtime {
 public:
  // Every task blocks its thread for as long as its request takes (up to the client's 15 s),
  // and any number may be in flight: the capture page alone sends a parse after each pause in
  // typing, whether or not the service has answered the last one. So no task ever waits for
  // another to finish: each one starts at once, on a parked worker or on a new thread. Once
  // the work is done, at most this many workers stay parked (sleeping without waking) for the
  // next tasks (`parked_workers`, by default kParkedWorkers); the others end.
  static constexpr std::size_t kParkedWorkers = 4;

  // The system clock and a RealSleeper.
  Runtime();
  Runtime(std::shared_ptr<Clock> clock, std::shared_ptr<Sleeper> sleeper,
          std::size_t parked_workers = kParkedWorkers);
  ~Runtime();  // shutdown()

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Clock& clock() { return *clock_; }
  Sleeper& sleeper() { return *sleeper_; }

  // Starts a detached one-shot task at once: on a parked worker when one is free, else on a new
  // worker thread. After shutdown() the task is dropped.
  void spawn(std::function<void()> task);

  // Starts a sleeping loop on a thread of its own: sleep `first_delay` (no sleep when zero),
  // run `pass`, sleep `period` counted from the end of the pass, run `pass` again, and so on
  // until the sleeper is stopped.
  void spawn_loop(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds period,
                  std::function<void()> pass);

  // For tests: waits until no spawned task is queued or running; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

  // For tests: waits until every loop has ended by itself (its sleeper refused a sleep);
  // false on time-out.
  bool wait_loops_ended(std::chrono::milliseconds timeout);

  // For tests (the program never cancels its tasks): stops the sleeper so the loops end after
  // their current pass, lets the queued and running tasks finish, and joins every thread.
  void shutdown();

 private:
  using WorkerList = std::list<std::thread>;
  void worker_main(WorkerList::iterator self);

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Sleeper> sleeper_;
  std::size_t parked_workers_;

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  // Tasks handed over and not yet taken: for each, a parked worker has been woken or a new
  // worker started.
  std::deque<std::function<void()>> queue_;
  WorkerList workers_;
  // Workers that ended while others went on; joined by the next spawn() or by shutdown().
  WorkerList finished_;
  std::vector<std::thread> loops_;
  std::size_t idle_workers_ = 0;
  std::size_t running_ = 0;
  std::size_t live_loops_ = 0;
  std::condition_variable loops_cv_;
  bool stopping_ = false;
};

}  // namespace pellora
