#include "app/runtime.h"

#include <system_error>
#include <utility>

namespace pellora {

// ---- Clocks -------------------------------------------------------------------------------

std::chrono::system_clock::time_point SystemClock::system_now() {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::steady_now() {
  return std::chrono::steady_clock::now();
}

ManualClock::ManualClock()
    : ManualClock(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{12}) {}

ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : system_(start), steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours{1}) {}

std::chrono::system_clock::time_point ManualClock::system_now() {
  std::lock_guard lock(mu_);
  return system_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::set(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  system_ = now;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
}

// ---- Sleepers -----------------------------------------------------------------------------

bool RealSleeper::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  // Spurious wake-ups go back to sleep until the deadline; no periodic wake-up.
  cv_.wait_until(lock, deadline, [this] { return stopped_; });
  return !stopped_;
}

void RealSleeper::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

ScriptedSleeper::ScriptedSleeper(std::size_t budget, ManualClock* clock)
    : budget_(budget), clock_(clock) {}

bool ScriptedSleeper::sleep_for(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  sleeps_.push_back(duration);
  if (sleeps_.size() > budget_) {
    stopped_ = true;
    return false;
  }
  if (clock_ != nullptr) clock_->advance(duration);
  return true;
}

void ScriptedSleeper::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

std::vector<std::chrono::nanoseconds> ScriptedSleeper::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

// ---- Runtime ------------------------------------------------------------------------------

Runtime::Runtime() : Runtime(std::make_shared<SystemClock>(), std::make_shared<RealSleeper>()) {}

Runtime::Runtime(std::shared_ptr<Clock> clock, std::shared_ptr<Sleeper> sleeper,
                 std::size_t parked_workers)
    : clock_(std::move(clock)), sleeper_(std::move(sleeper)), parked_workers_(parked_workers) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  WorkerList ended;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    ended.swap(finished_);
    if (idle_workers_ >= queue_.size()) {
      // A parked worker is free for every task handed over so far.
      lock.unlock();
      work_cv_.notify_one();
    } else {
      const auto self = workers_.emplace(workers_.end());
      try {
        // The new worker waits for mu_ (held here) before it looks at its handle.
        *self = std::thread([this, self] { worker_main(self); });
      } catch (const std::system_error&) {
        // No thread to be had: the task runs on the next worker that comes free.
        workers_.erase(self);
      }
    }
  }
  // Workers that ended have left worker_main; joining them takes no time.
  for (auto& t : ended) t.join();
}

void Runtime::worker_main(WorkerList::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_ && idle_workers_ >= parked_workers_) break;
    ++idle_workers_;
    work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_workers_;
    if (queue_.empty()) return;  // stopping and nothing left to do; shutdown() joins it
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured before reporting idle
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
  // Enough workers are parked: this one ends, and leaves its handle to be joined.
  finished_.splice(finished_.end(), workers_, self);
}

void Runtime::spawn_loop(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds period,
                         std::function<void()> pass) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  Sleeper* sleeper = sleeper_.get();
  ++live_loops_;
  loops_.emplace_back([this, sleeper, first_delay, period, pass = std::move(pass)] {
    if (first_delay <= std::chrono::nanoseconds::zero() || sleeper->sleep_for(first_delay)) {
      for (;;) {
        pass();
        if (!sleeper->sleep_for(period)) break;
      }
    }
    std::lock_guard lock(mu_);
    --live_loops_;
    loops_cv_.notify_all();
  });
}

bool Runtime::wait_loops_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return loops_cv_.wait_for(lock, timeout, [this] { return live_loops_ == 0; });
}

bool Runtime::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [this] { return running_ == 0 && queue_.empty(); });
}

void Runtime::shutdown() {
  sleeper_->stop();
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    loops.swap(loops_);
  }
  // Loops first: a pass may still spawn tasks until it sees the stop.
  for (auto& t : loops) t.join();
  work_cv_.notify_all();
  WorkerList workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
    workers.splice(workers.end(), finished_);
  }
  for (auto& t : workers) t.join();
}

}  // namespace pellora
