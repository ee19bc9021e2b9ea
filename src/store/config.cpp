#include "store/config.h"

#include <cstdint>
#include <system_error>

#include "core/safe_file.h"
#include "core/text.h"
#include "core/xdg_dirs.h"

namespace pellora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFileName = "config.json";

// ---------------------------------------------------------------------------------------------
// Error texts: the system's message, then " (os error <code>)".

std::string error_code_text(const std::error_code& ec) { return system_error_text(ec.value()); }

// ---------------------------------------------------------------------------------------------
// Folders.

std::optional<fs::path> app_dir(const char* xdg_var, const char* home_suffix) {
  if (auto base = xdg_base_dir(xdg_var, home_suffix)) return *base / kAppIdentifier;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The strict reader. The JSON grammar is followed here by hand rather than by the JSON library:
// an unknown key's value must be skipped whatever it is, provided it is well-formed JSON, and
// the library refuses some well-formed values (a number beyond a double's range such as 1e400,
// the escape of a lone surrogate such as "\ud800"). Open containers of a skipped value are
// tracked in a stack of their own, so nesting of any depth costs no call stack.

enum Field : int { kServerUrl = 0, kHotkey = 1, kNotifications = 2, kLastEventId = 3, kUnknown = -1 };

constexpr std::string_view kFieldNames[] = {"server_url", "hotkey", "notifications",
                                            "last_event_id"};

class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}

  Result<Config> read() {
    skip_space();
    bool ok = false;
    if (at_end()) {
      ok = fail("no value");
    } else if (peek() == '{') {
      ok = object();
    } else if (peek() == '[') {
      ok = array();
    } else {
      ok = fail("expected an object or array");
    }
    if (ok) {
      skip_space();
      if (!at_end()) ok = fail("trailing characters");
    }
    if (!ok) return make_err(error_);
    return std::move(config_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  bool fail(std::string_view what) {
    error_ = std::string(what) + " at byte " + std::to_string(pos_);
    return false;
  }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  bool expect(char c) {
    if (at_end() || peek() != c) return fail(std::string("expected '") + c + "'");
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected a value");
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    return pos_ != start || fail("expected a digit");
  }

  // Checks a number's form only: no known field takes a number, so its value never matters.
  bool number() {
    if (peek() == '-') ++pos_;
    if (!at_end() && peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  // Four hexadecimal digits at `at`, read without moving.
  bool hex_at(std::size_t at, unsigned& out) const {
    if (at > text_.size() || text_.size() - at < 4) return false;
    out = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char c = text_[i];
      unsigned v;
      if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      out = out * 16 + v;
    }
    return true;
  }

  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string; the reader stands on its opening quotation mark. With `out`, its text is decoded
  // there as UTF-8; `lone` is set when it escapes a surrogate that is not part of a pair (which
  // is well-formed JSON, but no text).
  bool string(std::string* out, bool& lone) {
    ++pos_;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      ++pos_;
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        continue;
      }
      if (at_end()) return fail("unterminated string");
      const char e = text_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex_at(pos_, cp)) return fail("expected four hexadecimal digits");
          pos_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate pairs with an escaped low one right after it; anything else
            // leaves it alone (and what follows is read on its own).
            unsigned low = 0;
            if (text_.substr(pos_, 2) == "\\u" && hex_at(pos_ + 2, low) && low >= 0xDC00 &&
                low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              lone = true;
              continue;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            lone = true;
            continue;
          }
          if (out) append_utf8(*out, cp);
          continue;
        }
        default: return fail("invalid escape");
      }
      if (out) *out += plain;
    }
  }

  // After "{" or ",": a key, a colon.
  bool member_key() {
    skip_space();
    if (at_end() || peek() != '"') return fail("expected a key");
    bool lone = false;
    if (!string(nullptr, lone)) return false;
    skip_space();
    return expect(':');
  }

  // Any well-formed value, checked and dropped.
  bool skip_value() {
    std::string open;  // "{" or "[" for each container entered
    for (;;) {
      // A value starts here.
      skip_space();
      if (at_end()) return fail("expected a value");
      const char c = peek();
      if (c == '{' || c == '[') {
        ++pos_;
        skip_space();
        if (!at_end() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
        } else {
          open += c;
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (c == '"') {
        bool lone = false;
        if (!string(nullptr, lone)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else {
        return fail("expected a value");
      }
      // After a value: close what ends here, then the next member or element, if any.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        if (at_end()) return fail("unterminated array or object");
        const char d = text_[pos_++];
        if (d == ',') {
          if (open.back() == '{' && !member_key()) return false;
          break;
        }
        if (d != (open.back() == '{' ? '}' : ']')) return fail("expected ',' or the closing bracket");
        open.pop_back();
      }
    }
  }

  bool type_error(int field, std::string_view found) {
    return fail("invalid type for `" + std::string(kFieldNames[field]) + "`: " + std::string(found));
  }

  // The value of a known field, of the type the field takes.
  bool field_value(int field) {
    skip_space();
    if (at_end()) return fail("expected a value");
    const char c = peek();
    if (c == '"') {
      std::string text;
      bool lone = false;
      if (!string(&text, lone)) return false;
      if (lone) return fail("lone surrogate in the text of `" + std::string(kFieldNames[field]) + "`");
      switch (field) {
        case kServerUrl: config_.server_url = std::move(text); return true;
        case kHotkey: config_.hotkey = std::move(text); return true;
        case kLastEventId: config_.last_event_id = std::move(text); return true;
      }
      return type_error(field, "a string");
    }
    if (c == 't' || c == 'f') {
      if (!literal(c == 't' ? "true" : "false")) return false;
      if (field != kNotifications) return type_error(field, "a boolean");
      config_.notifications = c == 't';
      return true;
    }
    if (c == 'n') {
      if (!literal("null")) return false;
      if (field != kLastEventId) return type_error(field, "null");
      config_.last_event_id.reset();
      return true;
    }
    if (c == '{' || c == '[') return type_error(field, "an array or object");
    if (c == '-' || (c >= '0' && c <= '9')) return type_error(field, "a number");
    return fail("expected a value");
  }

  bool object() {
    ++pos_;
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    unsigned seen = 0;
    for (;;) {
      skip_space();
      if (at_end() || peek() != '"') return fail("expected a key");
      std::string key;
      bool lone = false;
      if (!string(&key, lone)) return false;
      int field = kUnknown;
      for (int i = 0; i < 4 && !lone; ++i) {
        if (key == kFieldNames[i]) field = i;
      }
      if (field != kUnknown) {
        if (seen & (1u << field)) return fail("duplicate field `" + key + "`");
        seen |= 1u << field;
      }
      skip_space();
      if (!expect(':')) return false;
      if (!(field == kUnknown ? skip_value() : field_value(field))) return false;
      skip_space();
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      return expect('}');
    }
  }

  bool array() {
    ++pos_;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (int index = 0;; ++index) {
      if (index == 4) return fail("invalid length: more than 4 elements in the array");
      if (!field_value(index)) return false;
      skip_space();
      if (!at_end() && peek() == ',') {
        ++pos_;
        continue;
      }
      return expect(']');
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  Config config_ = default_config();
};

// ---------------------------------------------------------------------------------------------
// Writing.

// A JSON string: quotation mark, reverse solidus and control characters escaped, everything
// else as UTF-8.
void append_json_string(std::string& out, std::string_view raw) {
  std::string repaired;
  if (!is_valid_utf8(raw)) {
    repaired = utf8_lossy(raw);
    raw = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}


}  // namespace

Config default_config() {
  return Config{std::string(kDefaultServerUrl), std::string(kDefaultHotkey), true, std::nullopt};
}

AppPaths app_paths_from_env() {
  return AppPaths{app_dir("XDG_CONFIG_HOME", ".config"), app_dir("XDG_DATA_HOME", ".local/share")};
}

std::optional<fs::path> config_file_path(const AppPaths& paths) {
  if (!paths.config_dir) return std::nullopt;
  return *paths.config_dir / kConfigFileName;
}

Result<Config> parse_config(std::string_view text) {
  if (!is_valid_utf8(text)) return make_err("not valid UTF-8");
  return ConfigReader(text).read();
}

std::string serialize_config(const Config& config) {
  std::string out;
  out.reserve(96 + config.server_url.size() + config.hotkey.size() +
              (config.last_event_id ? config.last_event_id->size() : 0));
  out += "{\n  \"server_url\": ";
  append_json_string(out, config.server_url);
  out += ",\n  \"hotkey\": ";
  append_json_string(out, config.hotkey);
  out += ",\n  \"notifications\": ";
  out += config.notifications ? "true" : "false";
  out += ",\n  \"last_event_id\": ";
  if (config.last_event_id) append_json_string(out, *config.last_event_id);
  else out += "null";
  out += "\n}";
  return out;
}

LoadedConfig load_config(const AppPaths& paths) {
  const auto path = config_file_path(paths);
  if (!path) return {default_config(), false};
  const auto text = read_small_file(*path, SIZE_MAX);
  if (!text || !is_valid_utf8(*text)) return {default_config(), false};
  auto parsed = parse_config(*text);
  if (!parsed.ok()) return {default_config(), true};
  return {std::move(parsed).value(), true};
}

Status write_config(const AppPaths& paths, const Config& config) {
  const auto path = config_file_path(paths);
  if (!path) return make_err("no config dir");

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return make_err(error_code_text(ec));

  const std::string text = serialize_config(config);

  // A config.json that is a link (say, into a dotfiles folder) is written at its target.
  return write_file_safely(*path, text);
}

}  // namespace pellora
