// Global shortcuts: the shortcut text grammar ("Ctrl+Alt+Space"), which produces the Shortcut
// value that the platform's global-shortcut registrar takes (shell/shortcut.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/shortcut.h"

namespace pellora {

class AppState;

// Parses a shortcut text. The text is split at "+"; every part is trimmed of white space and
// compared without regard to letter case; modifier words come first and the first other part is
// the one main key. The error is one of the texts below (or the unknown-key text).
Result<Shortcut> parse_shortcut(std::string_view text);

// "Found empty token while parsing hotkey: {text}"
std::string empty_token_error(std::string_view text);
// "Invalid hotkey format: \"{text}\", an hotkey should have the modifiers first and only one main
// key, for example: \"Shift + Alt + K\""
std::string invalid_format_error(std::string_view text);
// The text for a part that is neither a modifier nor a known key; it quotes the part.
std::string unknown_key_error(std::string_view part);
// "Could not register hotkey {text}: {error}" — the failure text that apply_hotkey reports.
std::string hotkey_failure_text(std::string_view text, std::string_view error);

// Makes `text` the program's only global shortcut: drops every shortcut the program holds,
// parses the text and registers it (on the UI thread; a caller elsewhere waits). Returns none
// on success, else hotkey_failure_text(text, reason); either way the outcome is also stored in
// app.hotkey_error. The text is used as given (no trimming, no default).
// Where the desktop answers later (the desktop portal), the call returns none at once, with
// hotkey_error none; the answer, when it comes, is stored in hotkey_error and a failure is
// written to standard error as one line, as is a later loss of the shortcut. An answer to a
// call that a newer call replaced is dropped.
std::optional<std::string> apply_hotkey(AppState& app, std::string_view text);

}  // namespace pellora
