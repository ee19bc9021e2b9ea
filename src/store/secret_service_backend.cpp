#include "store/token_store.h"

namespace pellora {

namespace {

// Placeholder until the libsecret calls land: every call reports that the storage is unreachable.
class SecretServiceBackend : public TokenBackend {
 public:
  Result<Unit, TokenError> set(std::string_view, std::string_view, std::string_view) override {
    return make_err(no_storage_access_error("Secret Service backend not built yet"));
  }
  Result<std::string, TokenError> get(std::string_view, std::string_view) override {
    return make_err(no_storage_access_error("Secret Service backend not built yet"));
  }
  Result<Unit, TokenError> remove(std::string_view, std::string_view) override {
    return make_err(no_storage_access_error("Secret Service backend not built yet"));
  }
};

}  // namespace

std::unique_ptr<TokenBackend> make_secret_service_backend(int) {
  return std::make_unique<SecretServiceBackend>();
}

}  // namespace pellora
