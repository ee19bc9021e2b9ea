#include "store/token_store.h"

#include <string.h>  // explicit_bzero

#include <utility>

#include "core/text.h"

namespace pellora {

namespace {

// Limits of the credential store, counted in bytes.
constexpr std::size_t kMaxUserBytes = 513;
constexpr std::size_t kMaxTargetBytes = 32767;
constexpr std::size_t kMaxSecretBytes = 2560;  // the secret is kept as UTF-16, two bytes a unit

// The entry's own attributes: both parts present, within the store's limits.
std::optional<TokenError> check_identity(std::string_view service, std::string_view user) {
  if (service.empty()) return invalid_error("service", "cannot be empty");
  if (user.empty()) return invalid_error("user", "cannot be empty");
  if (user.size() > kMaxUserBytes) return too_long_error("user", kMaxUserBytes);
  // The target name is the user name, ".", then the service.
  if (user.size() + 1 + service.size() > kMaxTargetBytes) return too_long_error("target", kMaxTargetBytes);
  return std::nullopt;
}

}  // namespace

TokenError no_entry_error() {
  return {TokenError::Kind::NoEntry, "No matching entry found in secure storage"};
}

TokenError bad_encoding_error() { return {TokenError::Kind::BadEncoding, "Data is not UTF-8 encoded"}; }

TokenError too_long_error(std::string_view attribute, std::size_t limit) {
  return {TokenError::Kind::TooLong, "Attribute '" + std::string(attribute) +
                                         "' is longer than platform limit of " + std::to_string(limit) +
                                         " chars"};
}

TokenError invalid_error(std::string_view attribute, std::string_view reason) {
  return {TokenError::Kind::Invalid,
          "Attribute " + std::string(attribute) + " is invalid: " + std::string(reason)};
}

TokenError no_storage_access_error(std::string_view message) {
  return {TokenError::Kind::NoStorageAccess,
          "Couldn't access platform secure storage: " + std::string(message)};
}

TokenError platform_failure_error(std::string_view message) {
  return {TokenError::Kind::PlatformFailure, "Platform secure storage failure: " + std::string(message)};
}

void wipe_secret(void* data, std::size_t size) {
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void wipe_secret(std::string& secret) {
  // Bytes past size() may still hold an older, longer value: wipe the whole capacity.
  secret.resize(secret.capacity());
  wipe_secret(secret.data(), secret.size());
  secret.clear();
}

TokenEntry::TokenEntry(TokenBackend& backend, std::string service, std::string user)
    : backend_(&backend), service_(std::move(service)), user_(std::move(user)) {}

Result<Unit, TokenError> TokenEntry::set(std::string_view token) const {
  if (utf16_length(token) * 2 > kMaxSecretBytes) {
    return make_err(too_long_error("password encoded as UTF-16", kMaxSecretBytes));
  }
  return backend_->set(service_, user_, token);
}

Result<std::string, TokenError> TokenEntry::get() const { return backend_->get(service_, user_); }

Result<Unit, TokenError> TokenEntry::remove() const { return backend_->remove(service_, user_); }

Result<TokenEntry> token_entry(TokenBackend& backend) {
  if (auto error = check_identity(kTokenService, kTokenUser)) return make_err("keyring: " + error->text);
  return TokenEntry(backend, std::string(kTokenService), std::string(kTokenUser));
}

std::optional<std::string> read_token(TokenBackend& backend) {
  auto entry = token_entry(backend);
  if (!entry) return std::nullopt;
  auto text = entry->get();
  if (!text) return std::nullopt;
  if (is_blank(*text)) {
    wipe_secret(*text);
    return std::nullopt;
  }
  std::optional<std::string> token(std::move(*text));
  wipe_secret(*text);  // a short text is copied by the move, not handed over
  return token;
}

}  // namespace pellora
