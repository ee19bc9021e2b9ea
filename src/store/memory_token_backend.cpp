/*
 * Keeps secrets in a map keyed by owned copies of service and user, with one mutex taken by every
 * public method. Each of set, get and remove first records its call, then asks take_failure, so an
 * injected failure is logged but changes no entry. preload and put_raw write straight into the map
 * with no record and no failure check. A secret's old bytes are wiped before being overwritten or
 * erased, and all are wiped at destruction.
 */
#include "store/memory_token_backend.h"

#include <algorithm>

#include "core/text.h"

namespace pellora {

namespace {

std::pair<std::string, std::string> key_of(std::string_view service, std::string_view user) {
  return {std::string(service), std::string(user)};
}

}  // namespace

MemoryTokenBackend::~MemoryTokenBackend() {
  for (auto& [key, secret] : entries_) wipe_secret(secret);
}

// Caller must hold mutex_. Queued failures are scanned in order and the first that names no
// operation or names `op` is used up, ahead of any standing failure; with queue [Get:e1, any:e2],
// a Set takes e2 and leaves e1 for the next Get.
std::optional<TokenError> MemoryTokenBackend::take_failure(Op op) {
  auto queued = std::find_if(queued_.begin(), queued_.end(),
                             [op](const auto& q) { return !q.first || *q.first == op; });
  if (queued != queued_.end()) {
    TokenError error = std::move(queued->second);
    queued_.erase(queued);
    return error;
  }
  if (auto always = always_.find(op); always != always_.end()) return always->second;
  return std::nullopt;
}

Result<Unit, TokenError> MemoryTokenBackend::set(std::string_view service, std::string_view user,
                                                 std::string_view secret) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Op::Set, std::string(service), std::string(user)});
  if (auto error = take_failure(Op::Set)) return make_err(std::move(*error));
  // operator[] makes an empty slot for a new key, so the wipe below is then a no-op.
  std::string& slot = entries_[key_of(service, user)];
  wipe_secret(slot);
  slot.assign(secret);
  return Unit{};
}

Result<std::string, TokenError> MemoryTokenBackend::get(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Op::Get, std::string(service), std::string(user)});
  if (auto error = take_failure(Op::Get)) return make_err(std::move(*error));
  auto found = entries_.find(key_of(service, user));
  if (found == entries_.end()) return make_err(no_entry_error());
  // Bytes stored by put_raw or preload that are not UTF-8 give bad_encoding_error and stay stored.
  if (!is_valid_utf8(found->second)) return make_err(bad_encoding_error());
  return found->second;
}

Result<Unit, TokenError> MemoryTokenBackend::remove(std::string_view service, std::string_view user) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Op::Remove, std::string(service), std::string(user)});
  if (auto error = take_failure(Op::Remove)) return make_err(std::move(*error));
  auto found = entries_.find(key_of(service, user));
  // Removing an absent entry is an error, not a silent success.
  if (found == entries_.end()) return make_err(no_entry_error());
  wipe_secret(found->second);
  entries_.erase(found);
  return Unit{};
}

void MemoryTokenBackend::preload(std::string_view secret) { put_raw(kTokenService, kTokenUser, secret); }

void MemoryTokenBackend::put_raw(std::string_view service, std::string_view user, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  std::string& slot = entries_[key_of(service, user)];
  wipe_secret(slot);
  slot.assign(bytes);
}

std::optional<std::string> MemoryTokenBackend::stored() const { return stored(kTokenService, kTokenUser); }

// Returns a copy of the raw bytes, not UTF-8 checked, and adds no entry to calls().
std::optional<std::string> MemoryTokenBackend::stored(std::string_view service, std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key_of(service, user));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void MemoryTokenBackend::fail_next(TokenError error) {
  std::lock_guard lock(mutex_);
  queued_.emplace_back(std::nullopt, std::move(error));
}

void MemoryTokenBackend::fail_next(Op op, TokenError error) {
  std::lock_guard lock(mutex_);
  queued_.emplace_back(op, std::move(error));
}

void MemoryTokenBackend::fail_always(Op op, TokenError error) {
  std::lock_guard lock(mutex_);
  always_.insert_or_assign(op, std::move(error));
}

void MemoryTokenBackend::clear_failures() {
  std::lock_guard lock(mutex_);
  queued_.clear();
  always_.clear();
}

std::vector<MemoryTokenBackend::Call> MemoryTokenBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t MemoryTokenBackend::call_count(Op op) const {
  std::lock_guard lock(mutex_);
  // Counts failed calls too, since calls_ is appended before the failure check.
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
}

}  // namespace pellora
