/*
 * Turns Key values and shortcuts into the texts shown to the user and put in registration errors.
 * key_name reads a table indexed by the enum's value, and describe_shortcut joins the held
 * modifiers and that name with plus signs.
 */
#include "shell/shortcut.h"

#include <array>

namespace pellora {
namespace {

// The display name of every key, in the order of Key.
constexpr std::array<std::string_view, static_cast<std::size_t>(Key::NumpadEnter) + 1> kDisplay = {
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R",
    "S", "T", "U", "V", "W", "X", "Y", "Z",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "Backquote", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon",
    "Quote", "Comma", "Period", "Slash",
    "Space", "Enter", "Tab", "Escape", "Backspace", "Home", "End", "PageUp", "PageDown",
    "Insert", "Delete", "CapsLock", "NumLock", "ScrollLock", "PrintScreen", "Pause",
    "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7",
    "Numpad8", "Numpad9", "NumpadAdd", "NumpadSubtract", "NumpadMultiply", "NumpadDivide",
    "NumpadDecimal", "NumpadEnter",
};

}  // namespace

std::string_view key_name(Key key) {
  const auto index = static_cast<std::size_t>(key);
  // A value past the table's end yields "?" rather than reading out of bounds.
  return index < kDisplay.size() ? kDisplay[index] : std::string_view("?");
}

std::string describe_shortcut(const Shortcut& shortcut) {
  std::string out;
  const auto add = [&](std::string_view word) {
    out += word;
    out += '+';
  };
  // Modifiers always come in this order whatever the bits; Control and Shift with K give
  // "Ctrl+Shift+K", and no modifiers give just "K".
  if (shortcut.modifiers & kModSuper) add("Super");
  if (shortcut.modifiers & kModControl) add("Ctrl");
  if (shortcut.modifiers & kModAlt) add("Alt");
  if (shortcut.modifiers & kModShift) add("Shift");
  out += key_name(shortcut.key);
  return out;
}

std::string unmapped_key_error(Key key) {
  return "Unable to register hotkey: no key code for " + std::string(key_name(key));
}

std::string already_registered_error(const Shortcut& shortcut) {
  return "HotKey already registered: " + describe_shortcut(shortcut);
}

}  // namespace pellora
