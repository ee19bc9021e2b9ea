// The service client: one shared HTTP client, authorised JSON requests, and the error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "store/token_store.h"

namespace pellora {

inline constexpr std::string_view kUserAgent = "Pellora-Desktop/0.1.0";

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds total_timeout{15000};
  long max_redirects = 10;
  std::chrono::seconds idle_keep{90};
  std::chrono::seconds tcp_keepalive{15};
  // Certificate authorities to trust instead of the system's public set (tests only).
  std::string ca_file;
};

// The one HTTP client of the process, safe to use from many threads at once; it keeps idle
// keep-alive connections for reuse. Shared by reference count. Null when it cannot be built.
class HttpClient;
std::shared_ptr<HttpClient> make_http_client(const HttpClientOptions& options = {});

enum class HttpMethod { Get, Post };

struct ApiRequest {
  HttpMethod method = HttpMethod::Get;
  std::string base_url;
  std::string path;  // starts with "/", may carry a query; appended verbatim
  std::optional<Json> body;
  std::optional<std::string> idempotency_key;
  std::shared_ptr<HttpClient> client;
};

struct ApiError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;

  bool operator==(const ApiError&) const = default;
};

using ApiResult = Result<Json, ApiError>;

// Sends one request (blocking; callers run it on a worker thread). The token, when given,
// is sent as a bearer token.
ApiResult send_request(const ApiRequest& request, std::optional<std::string_view> token);

// Reads the stored device token first; none fails at once with code "no_token".
ApiResult api_call(const ApiRequest& request, TokenBackend& tokens);

// "message (code)" when status is non-zero, the message alone otherwise.
std::string api_error_text(const ApiError& error);

// {"text": text}
Json text_body(std::string_view text);

}  // namespace pellora
