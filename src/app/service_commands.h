// The page commands that reach the service: parse a line of text, add it as a task, and test a
// server URL and device token before they are saved. Each blocks its (worker) thread and gives
// the page's answer: the JSON to resolve with, or the one line of text to reject with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace pellora {

class AppState;

// POST /api/v1/parse {"text": text} to the configured server with the stored token; resolves
// with the response unchanged (null for an empty or non-JSON body).
Result<Json> parse_text(AppState& app, std::string_view text);

// POST /api/v1/tasks/quick {"text": text} with the header Idempotency-Key: the key verbatim, or
// a fresh version-4 UUID when none. On success starts one tray refresh, then resolves with the
// response unchanged.
Result<Json> quick_add(AppState& app, std::string_view text,
                       const std::optional<std::string>& key);

// GET /api/config (no token) and, with a token, GET /api/auth/me on the normalised server URL;
// resolves with {"config": ..., "me": ... or null}. Stores nothing.
Result<Json> test_connection(AppState& app, std::string_view server_url,
                             const std::optional<std::string>& token);

// Writes 16 bytes as a version-4 UUID: the version and variant bits are set, then the bytes
// are written as lower-case hex in groups of 8-4-4-4-12.
std::string format_uuid_v4(std::array<std::uint8_t, 16> bytes);

// A fresh version-4 UUID from the kernel's random source (getrandom); the error names the
// failure.
Result<std::string> new_uuid_v4();

}  // namespace pellora
