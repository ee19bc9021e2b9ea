/*
 * Runs the service-bound page commands on the calling thread and turns every failure into one line
 * of text. Each builds its ApiRequest through make_request, which copies the app's client.
 * parse_text and quick_add use the configured server URL and hand the token store to api_call.
 * test_connection normalises the given URL and calls send_request with an explicit token or none.
 * quick_add draws its default idempotency key from getrandom through new_uuid_v4.
 */
#include "app/service_commands.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "api/client.h"
#include "app/app_state.h"
#include "core/server_url.h"
#include "core/text.h"
#include "store/token_store.h"
#include "tray/refresh.h"

namespace pellora {
namespace {

ApiRequest make_request(AppState& app, HttpMethod method, std::string base_url,
                        std::string path) {
  ApiRequest request;
  request.method = method;
  request.base_url = std::move(base_url);
  request.path = std::move(path);
  request.client = app.client;
  return request;
}

// Fills `out` from getrandom(2), retrying on interruption and short reads.
Status fill_random(std::uint8_t* out, std::size_t size) {
  // done counts the bytes already written, so after a short read the next getrandom call fills the
  // rest instead of overwriting.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(std::string("random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

}  // namespace

std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes) {
  // Byte 6 keeps its low nibble under the version 4 and byte 8 keeps its low six bits under
  // variant bits 10: 0xFF becomes 0x4F and 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A hyphen goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 digit groups, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

Result<std::string> new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto st = fill_random(bytes.data(), bytes.size()); !st) return make_err(st.error());
  return format_uuid_v4(bytes);
}

Result<Json> parse_text(AppState& app, std::string_view text) {
  ApiRequest request = make_request(app, HttpMethod::Post, current_server_url(app), "/api/v1/parse");
  request.body = text_body(text);
  ApiResult result = api_call(request, app.tokens);
  if (!result) return make_err(api_error_text(result.error()));
  return std::move(result).value();
}

Result<Json> quick_add(AppState& app, std::string_view text,
                       const std::optional<std::string>& key) {
  ApiRequest request =
      make_request(app, HttpMethod::Post, current_server_url(app), "/api/v1/tasks/quick");
  request.body = text_body(text);
  if (key) {
    request.idempotency_key = *key;
  } else {
    // No error path is foreseen here; a failing random source refuses the add rather than
    // sending it without a usable key.
    auto uuid = new_uuid_v4();
    if (!uuid) return make_err(uuid.error());
    request.idempotency_key = std::move(uuid).value();
  }
  ApiResult result = api_call(request, app.tokens);
  if (!result) return make_err(api_error_text(result.error()));
  // The tray refresh starts only after the service accepted the add; a rejected add leaves the
  // tray as it was.
  refresh_tray_task(app);
  return std::move(result).value();
}

Result<Json> test_connection(AppState& app, std::string_view server_url,
                             const std::optional<std::string>& token) {
  auto base = normalize_server_url(server_url);
  if (!base) return make_err(base.error());

  // The config request carries no token, so a bad URL is reported before any token is sent.
  ApiResult config = send_request(make_request(app, HttpMethod::Get, *base, "/api/config"),
                                  std::nullopt);
  if (!config) return make_err(api_error_text(config.error()));

  std::optional<std::string> chosen;
  // A non-blank token from the page wins, trimmed; a blank or absent one falls back to the stored
  // token, so an unsaved token can be tested.
  if (token && !is_blank(*token)) {
    chosen = std::string(trim(*token));
  } else {
    chosen = read_token(app.tokens);
  }

  // With no token at all, me stays null and the test still resolves.
  Json me = nullptr;
  if (chosen) {
    ApiResult answer =
        send_request(make_request(app, HttpMethod::Get, *base, "/api/auth/me"), *chosen);
    // The copy is wiped before the error check, so it is cleared whether or not the request
    // succeeded.
    wipe_secret(*chosen);
    if (!answer) return make_err(api_error_text(answer.error()));
    me = std::move(answer).value();
  }

  Json out = Json::object();
  out["config"] = std::move(config).value();
  out["me"] = std::move(me);
  return out;
}

}  // namespace pellora
