// A value behind its own plain lock, held only to copy the value in or out.
#pragma once

#include <mutex>
#include <utility>

namespace pellora {

// A value behind its own plain mutual-exclusion lock.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // A copy of the value.
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Replaces the value; the old one is destroyed after the lock is released.
  void set(T value) {
    T old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(value_, std::move(value));
    }
  }
  // Runs `f(value&)` under the lock and returns what it returns. `f` must only copy or set
  // values: no request, write, window operation or other lock inside.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace pellora
