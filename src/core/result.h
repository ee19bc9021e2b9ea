// Failures are values: an operation returns either its value or an error.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pellora {

// The error side of a Result, kept apart so that Result<std::string> can tell the two apart.
template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> make_err(const char* e) { return Err<std::string>{e}; }

// The value of an operation that yields nothing but success or failure.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G>>>
  Result(Err<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

using Status = Result<Unit>;

inline Status ok_status() { return Unit{}; }

}  // namespace pellora
