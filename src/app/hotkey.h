// Global shortcuts: the shortcut text grammar ("Ctrl+Alt+Space") and the shortcut value that the
// platform's global-shortcut registrar takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pellora {

class AppState;

// Modifier bits of a shortcut.
enum ModifierBits : std::uint8_t {
  kModAlt = 1,
  kModControl = 2,
  kModShift = 4,
  kModSuper = 8,  // the "Windows" / logo key
};

// The main key of a shortcut.
enum class Key : std::uint8_t {
  // Letters.
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  // Digits of the main keyboard.
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  // Function keys.
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  // Punctuation.
  Backquote, Minus, Equal, BracketLeft, BracketRight, Backslash, Semicolon, Quote, Comma,
  Period, Slash,
  // Named keys.
  Space, Enter, Tab, Escape, Backspace, Home, End, PageUp, PageDown, Insert, Delete,
  CapsLock, NumLock, ScrollLock, PrintScreen, Pause,
  // Arrows.
  ArrowUp, ArrowDown, ArrowLeft, ArrowRight,
  // Numeric keypad.
  Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
  NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal, NumpadEnter,
};

// One global shortcut: a set of modifiers (ModifierBits) and one main key.
struct Shortcut {
  std::uint8_t modifiers = 0;
  Key key = Key::Space;

  bool operator==(const Shortcut&) const = default;
};

// The key's name as the grammar writes it ("K", "7", "F12", "Space", "ArrowUp", "Minus").
std::string_view key_name(Key key);

// A readable form of the shortcut, modifiers in a fixed order: "Ctrl+Alt+Space",
// "Super+Shift+F1".
std::string describe_shortcut(const Shortcut& shortcut);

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
// For a platform backend that has no native code for the key:
// "Unable to register hotkey: no key code for {key name}"
std::string unmapped_key_error(Key key);
// For a platform backend whose combination another program holds:
// "HotKey already registered: {describe_shortcut}"
std::string already_registered_error(const Shortcut& shortcut);

// "Could not register hotkey {text}: {error}" — the failure text that apply_hotkey reports.
std::string hotkey_failure_text(std::string_view text, std::string_view error);

// Makes `text` the program's only global shortcut: drops every shortcut the program holds,
// parses the text and registers it (on the UI thread; a caller elsewhere waits). Returns none
// on success, else hotkey_failure_text(text, reason); either way the outcome is also stored in
// app.hotkey_error. The text is used as given (no trimming, no default).
std::optional<std::string> apply_hotkey(AppState& app, std::string_view text);

}  // namespace pellora
