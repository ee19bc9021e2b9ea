// A token backend that keeps its entries in memory, for tests.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/token_store.h"

namespace pellora {

// Entries live in a map keyed by service and user. Tests can preload a token, store bytes that
// are not UTF-8 (as another program might), and make coming calls fail with a chosen error.
// Safe to use from several threads. Every stored secret is wiped when replaced, removed or
// when the backend is destroyed.
class MemoryTokenBackend : public TokenBackend {
 public:
  enum class Op { Set, Get, Remove };
  struct Call {
    Op op;
    std::string service;
    std::string user;
  };

  MemoryTokenBackend() = default;
  MemoryTokenBackend(const MemoryTokenBackend&) = delete;
  MemoryTokenBackend& operator=(const MemoryTokenBackend&) = delete;
  ~MemoryTokenBackend() override;

  Result<Unit, TokenError> set(std::string_view service, std::string_view user,
                               std::string_view secret) override;
  Result<std::string, TokenError> get(std::string_view service, std::string_view user) override;
  Result<Unit, TokenError> remove(std::string_view service, std::string_view user) override;

  // Stores the device token's secret as it stands (any bytes), bypassing every check.
  void preload(std::string_view secret);
  // Stores any bytes under any identity, bypassing every check.
  void put_raw(std::string_view service, std::string_view user, std::string_view bytes);
  // The raw secret of the device token / of an identity, if any.
  std::optional<std::string> stored() const;
  std::optional<std::string> stored(std::string_view service, std::string_view user) const;

  // The next call of any operation fails with `error` (once); nothing is changed by it.
  void fail_next(TokenError error);
  // The next call of `op` fails with `error` (once); queued failures are used in order.
  void fail_next(Op op, TokenError error);
  // Every call of `op` fails with `error` until clear_failures().
  void fail_always(Op op, TokenError error);
  void clear_failures();

  // Every call made so far, in order (failed ones included).
  std::vector<Call> calls() const;
  std::size_t call_count(Op op) const;

 private:
  std::optional<TokenError> take_failure(Op op);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::vector<std::pair<std::optional<Op>, TokenError>> queued_;
  std::map<Op, TokenError> always_;
  std::vector<Call> calls_;
};

}  // namespace pellora
