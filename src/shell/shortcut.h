// A parsed global shortcut as the platform's global-shortcut registrar takes it: a set of
// modifiers and one main key. The text grammar that produces it is in app/hotkey.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pellora {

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

// For a platform backend that has no native code for the key:
// "Unable to register hotkey: no key code for {key name}"
std::string unmapped_key_error(Key key);
// For a platform backend whose combination another program holds:
// "HotKey already registered: {describe_shortcut}"
std::string already_registered_error(const Shortcut& shortcut);

}  // namespace pellora
