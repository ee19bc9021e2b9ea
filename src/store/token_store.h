// The device token in the platform's secure storage.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pellora {

inline constexpr std::string_view kTokenService = "dev.pellora.desktop";
inline constexpr std::string_view kTokenUser = "device-token";

// The store errors, each with the text users see.
struct TokenError {
  enum class Kind { NoEntry, BadEncoding, TooLong, Invalid, NoStorageAccess, PlatformFailure };
  Kind kind;
  std::string text;  // e.g. "No matching entry found in secure storage"
};

// The store's error values, with their texts; backends build their errors only through these.
TokenError no_entry_error();                                      // "No matching entry found in secure storage"
TokenError bad_encoding_error();                                  // "Data is not UTF-8 encoded"
TokenError too_long_error(std::string_view attribute, std::size_t limit);
TokenError invalid_error(std::string_view attribute, std::string_view reason);
TokenError no_storage_access_error(std::string_view message);     // "Couldn't access platform secure storage: ..."
TokenError platform_failure_error(std::string_view message);      // "Platform secure storage failure: ..."

// Overwrites the bytes with zeros in a way the compiler keeps, then empties the string.
void wipe_secret(std::string& secret);
void wipe_secret(void* data, std::size_t size);

// A backend of the store: the Secret Service in the program, memory in tests.
class TokenBackend {
 public:
  virtual ~TokenBackend() = default;
  virtual Result<Unit, TokenError> set(std::string_view service, std::string_view user,
                                       std::string_view secret) = 0;
  virtual Result<std::string, TokenError> get(std::string_view service, std::string_view user) = 0;
  virtual Result<Unit, TokenError> remove(std::string_view service, std::string_view user) = 0;
};

// The credential entry of the device token.
class TokenEntry {
 public:
  TokenEntry(TokenBackend& backend, std::string service, std::string user);
  // Refuses a token whose UTF-16 form is over 2,560 bytes; nothing is written then.
  Result<Unit, TokenError> set(std::string_view token) const;
  Result<std::string, TokenError> get() const;
  Result<Unit, TokenError> remove() const;

 private:
  TokenBackend* backend_;
  std::string service_;
  std::string user_;
};

// The entry for service "dev.pellora.desktop", user "device-token"; error "keyring: {}".
Result<TokenEntry> token_entry(TokenBackend& backend);

// The stored token, or none when nothing non-blank is stored (every error is none).
std::optional<std::string> read_token(TokenBackend& backend);

// The Secret Service backend (libsecret), every call bounded by `timeout_ms`.
std::unique_ptr<TokenBackend> make_secret_service_backend(int timeout_ms = 5000);

}  // namespace pellora
