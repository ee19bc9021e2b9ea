#include "app/hotkey.h"

#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "core/text.h"
#include "shell/fatal.h"

namespace pellora {
namespace {

struct KeyName {
  std::string_view upper;  // the spelling matched (upper case)
  Key key;
};

// Every accepted spelling of a main key. The first spelling listed for a key is its display
// name (key_name, shell/shortcut.cpp).
constexpr std::array kKeyNames = {
    KeyName{"A", Key::A}, KeyName{"B", Key::B}, KeyName{"C", Key::C}, KeyName{"D", Key::D},
    KeyName{"E", Key::E}, KeyName{"F", Key::F}, KeyName{"G", Key::G}, KeyName{"H", Key::H},
    KeyName{"I", Key::I}, KeyName{"J", Key::J}, KeyName{"K", Key::K}, KeyName{"L", Key::L},
    KeyName{"M", Key::M}, KeyName{"N", Key::N}, KeyName{"O", Key::O}, KeyName{"P", Key::P},
    KeyName{"Q", Key::Q}, KeyName{"R", Key::R}, KeyName{"S", Key::S}, KeyName{"T", Key::T},
    KeyName{"U", Key::U}, KeyName{"V", Key::V}, KeyName{"W", Key::W}, KeyName{"X", Key::X},
    KeyName{"Y", Key::Y}, KeyName{"Z", Key::Z},
    KeyName{"0", Key::Digit0}, KeyName{"1", Key::Digit1}, KeyName{"2", Key::Digit2},
    KeyName{"3", Key::Digit3}, KeyName{"4", Key::Digit4}, KeyName{"5", Key::Digit5},
    KeyName{"6", Key::Digit6}, KeyName{"7", Key::Digit7}, KeyName{"8", Key::Digit8},
    KeyName{"9", Key::Digit9},
    KeyName{"F1", Key::F1}, KeyName{"F2", Key::F2}, KeyName{"F3", Key::F3},
    KeyName{"F4", Key::F4}, KeyName{"F5", Key::F5}, KeyName{"F6", Key::F6},
    KeyName{"F7", Key::F7}, KeyName{"F8", Key::F8}, KeyName{"F9", Key::F9},
    KeyName{"F10", Key::F10}, KeyName{"F11", Key::F11}, KeyName{"F12", Key::F12},
    KeyName{"F13", Key::F13}, KeyName{"F14", Key::F14}, KeyName{"F15", Key::F15},
    KeyName{"F16", Key::F16}, KeyName{"F17", Key::F17}, KeyName{"F18", Key::F18},
    KeyName{"F19", Key::F19}, KeyName{"F20", Key::F20}, KeyName{"F21", Key::F21},
    KeyName{"F22", Key::F22}, KeyName{"F23", Key::F23}, KeyName{"F24", Key::F24},
    KeyName{"BACKQUOTE", Key::Backquote}, KeyName{"`", Key::Backquote},
    KeyName{"MINUS", Key::Minus}, KeyName{"-", Key::Minus},
    KeyName{"EQUAL", Key::Equal}, KeyName{"=", Key::Equal},
    KeyName{"BRACKETLEFT", Key::BracketLeft}, KeyName{"[", Key::BracketLeft},
    KeyName{"BRACKETRIGHT", Key::BracketRight}, KeyName{"]", Key::BracketRight},
    KeyName{"BACKSLASH", Key::Backslash}, KeyName{"\\", Key::Backslash},
    KeyName{"SEMICOLON", Key::Semicolon}, KeyName{";", Key::Semicolon},
    KeyName{"QUOTE", Key::Quote}, KeyName{"'", Key::Quote},
    KeyName{"COMMA", Key::Comma}, KeyName{",", Key::Comma},
    KeyName{"PERIOD", Key::Period}, KeyName{".", Key::Period},
    KeyName{"SLASH", Key::Slash}, KeyName{"/", Key::Slash},
    KeyName{"SPACE", Key::Space},
    KeyName{"ENTER", Key::Enter}, KeyName{"RETURN", Key::Enter},
    KeyName{"TAB", Key::Tab},
    KeyName{"ESCAPE", Key::Escape}, KeyName{"ESC", Key::Escape},
    KeyName{"BACKSPACE", Key::Backspace},
    KeyName{"HOME", Key::Home}, KeyName{"END", Key::End},
    KeyName{"PAGEUP", Key::PageUp}, KeyName{"PAGEDOWN", Key::PageDown},
    KeyName{"INSERT", Key::Insert}, KeyName{"DELETE", Key::Delete},
    KeyName{"CAPSLOCK", Key::CapsLock}, KeyName{"NUMLOCK", Key::NumLock},
    KeyName{"SCROLLLOCK", Key::ScrollLock}, KeyName{"PRINTSCREEN", Key::PrintScreen},
    KeyName{"PAUSE", Key::Pause},
    KeyName{"ARROWUP", Key::ArrowUp}, KeyName{"UP", Key::ArrowUp},
    KeyName{"ARROWDOWN", Key::ArrowDown}, KeyName{"DOWN", Key::ArrowDown},
    KeyName{"ARROWLEFT", Key::ArrowLeft}, KeyName{"LEFT", Key::ArrowLeft},
    KeyName{"ARROWRIGHT", Key::ArrowRight}, KeyName{"RIGHT", Key::ArrowRight},
    KeyName{"NUMPAD0", Key::Numpad0}, KeyName{"NUM0", Key::Numpad0},
    KeyName{"NUMPAD1", Key::Numpad1}, KeyName{"NUM1", Key::Numpad1},
    KeyName{"NUMPAD2", Key::Numpad2}, KeyName{"NUM2", Key::Numpad2},
    KeyName{"NUMPAD3", Key::Numpad3}, KeyName{"NUM3", Key::Numpad3},
    KeyName{"NUMPAD4", Key::Numpad4}, KeyName{"NUM4", Key::Numpad4},
    KeyName{"NUMPAD5", Key::Numpad5}, KeyName{"NUM5", Key::Numpad5},
    KeyName{"NUMPAD6", Key::Numpad6}, KeyName{"NUM6", Key::Numpad6},
    KeyName{"NUMPAD7", Key::Numpad7}, KeyName{"NUM7", Key::Numpad7},
    KeyName{"NUMPAD8", Key::Numpad8}, KeyName{"NUM8", Key::Numpad8},
    KeyName{"NUMPAD9", Key::Numpad9}, KeyName{"NUM9", Key::Numpad9},
    KeyName{"NUMPADADD", Key::NumpadAdd}, KeyName{"NUMADD", Key::NumpadAdd},
    KeyName{"NUMPADSUBTRACT", Key::NumpadSubtract}, KeyName{"NUMSUBTRACT", Key::NumpadSubtract},
    KeyName{"NUMPADMULTIPLY", Key::NumpadMultiply}, KeyName{"NUMMULTIPLY", Key::NumpadMultiply},
    KeyName{"NUMPADDIVIDE", Key::NumpadDivide}, KeyName{"NUMDIVIDE", Key::NumpadDivide},
    KeyName{"NUMPADDECIMAL", Key::NumpadDecimal}, KeyName{"NUMDECIMAL", Key::NumpadDecimal},
    KeyName{"NUMPADENTER", Key::NumpadEnter}, KeyName{"NUMENTER", Key::NumpadEnter},
};

// The part as it is compared with the grammar's words (upper-case ASCII), without regard to
// letter case: Unicode's default case folding (so the long s U+017F reads as "s" and the
// Kelvin sign U+212A as "k"), then its ASCII letters in upper case. Bytes that are not UTF-8
// become U+FFFD, which matches no word.
std::string caseless(std::string_view text) {
  std::string folded;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .foldCase(U_FOLD_CASE_DEFAULT)
      .toUTF8String(folded);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

// The modifier bit of a modifier word, or 0 when the part is not one.
std::uint8_t modifier_of(std::string_view upper) {
  if (upper == "ALT" || upper == "OPTION") return kModAlt;
  if (upper == "CTRL" || upper == "CONTROL") return kModControl;
  if (upper == "SHIFT") return kModShift;
  if (upper == "SUPER" || upper == "CMD" || upper == "COMMAND") return kModSuper;
  // "Command on macOS, Control elsewhere": Control here.
  if (upper == "CMDORCTRL" || upper == "CMDORCONTROL" || upper == "COMMANDORCTRL" ||
      upper == "COMMANDORCONTROL") {
    return kModControl;
  }
  return 0;
}

Result<Key> parse_key(std::string_view part) {
  const std::string upper = caseless(part);
  for (const KeyName& name : kKeyNames) {
    if (name.upper == upper) return name.key;
  }
  return make_err(unknown_key_error(part));
}

std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  std::optional<Key> key;
  const std::vector<std::string_view> parts = split_plus(text);
  if (parts.size() == 1) {
    // A single part is a main key without modifiers.
    const std::string_view part = trim(parts[0]);
    if (part.empty()) return make_err(empty_token_error(text));
    auto parsed = parse_key(part);
    if (!parsed) return make_err(parsed.error());
    shortcut.key = *parsed;
    return shortcut;
  }
  for (std::string_view raw : parts) {
    const std::string_view part = trim(raw);
    if (part.empty()) return make_err(empty_token_error(text));
    // Anything after the main key: a second main key or a modifier out of order.
    if (key) return make_err(invalid_format_error(text));
    const std::string upper = caseless(part);
    if (const std::uint8_t bit = modifier_of(upper)) {
      shortcut.modifiers |= bit;
      continue;
    }
    auto parsed = parse_key(part);
    if (!parsed) return make_err(parsed.error());
    key = *parsed;
  }
  if (!key) return make_err(invalid_format_error(text));
  shortcut.key = *key;
  return shortcut;
}

std::string empty_token_error(std::string_view text) {
  return "Found empty token while parsing hotkey: " + std::string(text);
}

std::string invalid_format_error(std::string_view text) {
  return "Invalid hotkey format: \"" + std::string(text) +
         "\", an hotkey should have the modifiers first and only one main key, for example: "
         "\"Shift + Alt + K\"";
}

std::string unknown_key_error(std::string_view part) {
  return "Unknown key \"" + std::string(part) +
         "\" in hotkey: expected a letter, a digit, F1 to F24, punctuation or a named key such "
         "as Space, Enter, Tab, Escape, Home, End, PageUp, PageDown, Insert, Delete or an arrow";
}

std::string hotkey_failure_text(std::string_view text, std::string_view error) {
  return "Could not register hotkey " + std::string(text) + ": " + std::string(error);
}

std::optional<std::string> apply_hotkey(AppState& app, std::string_view text) {
  // Calls run one at a time, so that the order of the attempts is the order in which the
  // platform saw the registrations. Where the desktop answers later, a call returns at once.
  static std::mutex serial;
  std::lock_guard lock(serial);
  // Whatever happens next, the program holds no other shortcut afterwards.
  (void)app.platform.unregister_all_shortcuts();
  const std::uint64_t attempt = app.hotkey_error.begin();
  std::optional<std::string> result;
  auto shortcut = parse_shortcut(text);
  if (!shortcut) {
    result = hotkey_failure_text(text, shortcut.error());
  } else {
    // A later answer (and a later loss of the shortcut) lands in hotkey_error and, when it is
    // a failure, on standard error, unless a newer call has replaced this one.
    AppState* handle = &app;
    auto later = [handle, attempt, text = std::string(text)](const std::optional<std::string>& error) {
      std::optional<std::string> outcome;
      if (error) outcome = hotkey_failure_text(text, *error);
      if (handle->hotkey_error.settle(attempt, outcome) && outcome) diagnostic(*outcome);
    };
    auto bound = app.platform.bind_shortcut(*shortcut, std::move(later));
    if (!bound) {
      result = hotkey_failure_text(text, bound.error());
    } else if (*bound == Platform::Binding::Pending) {
      // Nothing is known yet: hotkey_error stays none until the answer.
      return std::nullopt;
    }
  }
  (void)app.hotkey_error.settle(attempt, result);
  return result;
}

}  // namespace pellora
