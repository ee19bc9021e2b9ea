#include "store/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include "core/json.h"
#include "core/text.h"

namespace pellora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFileName = "config.json";

// ---------------------------------------------------------------------------------------------
// Error texts: the system's message, then " (os error <code>)".

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r: returns the message, which may or may not be placed in buf.
  const char* msg = strerror_r(code, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string error_code_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// ---------------------------------------------------------------------------------------------
// Folders.

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  // Relative values are invalid under the XDG base-directory rules and are ignored.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> app_dir(const char* xdg_var, const char* home_suffix) {
  if (auto base = absolute_env(xdg_var)) return *base / kAppIdentifier;
  if (auto home = absolute_env("HOME")) return *home / home_suffix / kAppIdentifier;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The strict reader, driven by the JSON library's event interface. The library's parser is
// iterative, and an unknown key's value is only counted through here, so nesting of any depth
// costs no stack.

enum Field : int { kServerUrl = 0, kHotkey = 1, kNotifications = 2, kLastEventId = 3, kUnknown = -1 };

constexpr std::string_view kFieldNames[] = {"server_url", "hotkey", "notifications",
                                            "last_event_id"};

enum class Kind { kNull, kBool, kNumber, kString, kContainer };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "a boolean";
    case Kind::kNumber: return "a number";
    case Kind::kString: return "a string";
    case Kind::kContainer: return "an array or object";
  }
  return "";
}

class ConfigReader : public JsonSaxTypes {
 public:
  Config config = default_config();
  std::string error;

  bool null() { return value(Kind::kNull, nullptr, false); }
  bool boolean(bool v) { return value(Kind::kBool, nullptr, v); }
  bool number_integer(number_integer_t) { return value(Kind::kNumber, nullptr, false); }
  bool number_unsigned(number_unsigned_t) { return value(Kind::kNumber, nullptr, false); }
  bool number_float(number_float_t, const string_t&) { return value(Kind::kNumber, nullptr, false); }
  bool string(string_t& v) { return value(Kind::kString, &v, false); }
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(/*is_object=*/true); }
  bool start_array(std::size_t) { return open(/*is_object=*/false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (depth_ != 1) return true;  // inside an unknown key's value
    field_ = kUnknown;
    for (int i = 0; i < 4; ++i) {
      if (k == kFieldNames[i]) {
        if (seen_ & (1u << i)) return fail("duplicate field `" + k + "`");
        seen_ |= 1u << i;
        field_ = i;
      }
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  // Which field the value now arriving at the top container's level belongs to.
  bool next_field(int& field) {
    if (is_array_) {
      if (index_ >= 4) return fail("invalid length: more than 4 elements in the array");
      field = static_cast<int>(index_++);
    } else {
      field = field_;
    }
    return true;
  }

  bool value(Kind kind, string_t* text, bool flag) {
    if (depth_ == 0) return fail(std::string("expected an object or array, found ") + kind_name(kind));
    if (depth_ > 1) return true;
    int field;
    if (!next_field(field)) return false;
    if (field == kUnknown) return true;
    if (!accepts(field, kind)) return type_error(field, kind);
    switch (field) {
      case kServerUrl: config.server_url = std::move(*text); break;
      case kHotkey: config.hotkey = std::move(*text); break;
      case kNotifications: config.notifications = flag; break;
      case kLastEventId:
        if (text) config.last_event_id = std::move(*text);
        else config.last_event_id.reset();
        break;
    }
    return true;
  }

  bool open(bool is_object) {
    if (depth_ == 1) {
      int field;
      if (!next_field(field)) return false;
      if (field != kUnknown) return type_error(field, Kind::kContainer);
    } else if (depth_ == 0) {
      is_array_ = !is_object;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  static bool accepts(int field, Kind kind) {
    switch (field) {
      case kServerUrl:
      case kHotkey: return kind == Kind::kString;
      case kNotifications: return kind == Kind::kBool;
      case kLastEventId: return kind == Kind::kString || kind == Kind::kNull;
    }
    return false;
  }

  bool type_error(int field, Kind kind) {
    return fail(std::string("invalid type for `") + std::string(kFieldNames[field]) + "`: " +
                kind_name(kind));
  }

  std::size_t depth_ = 0;  // open containers, the top-level one included
  bool is_array_ = false;  // form of the top-level container
  int field_ = kUnknown;   // object form: field of the key just read
  std::size_t index_ = 0;  // array form: position of the next element
  unsigned seen_ = 0;      // object form: fields already given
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

// Overlapping writes (settings saved while the event poll records an id) take turns.
std::mutex g_write_mutex;
std::atomic<unsigned> g_temp_counter{0};

// Opens a new temporary file beside `target`; fills `temp` with its path.
int open_temp_beside(const fs::path& target, fs::path& temp, int& err) {
  const std::string stem = "." + target.filename().string() + "." + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target.parent_path() / (stem + std::to_string(g_temp_counter++) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST) return -1;
  }
  return -1;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_err(os_error_text(errno));
    }
    if (n == 0) return make_err("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

// Replaces `target` with `text`: a temporary file in the same folder is written, flushed to
// disk and renamed over it, so a failure at any point leaves the previous file whole.
Status replace_file(const fs::path& target, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_write_mutex);

  fs::path temp;
  int err = 0;
  const int fd = open_temp_beside(target, temp, err);
  if (fd < 0) return make_err(os_error_text(err));

  auto abandon = [&](std::string message) -> Status {
    ::unlink(temp.c_str());
    return make_err(std::move(message));
  };

  // Keep the permissions the user gave the file.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    (void)::fchmod(fd, st.st_mode & 07777);
  }

  Status written = write_all(fd, text);
  if (!written.ok()) {
    ::close(fd);
    return abandon(written.error());
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return abandon(os_error_text(e));
  }
  if (::close(fd) != 0) return abandon(os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(os_error_text(errno));

  // Make the rename itself durable; the new file is already complete, so this is best effort.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return ok_status();
}

// Reads the whole file; false on any failure.
bool read_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // The reported size is only a hint; a buffer that cannot be had is a read failure.
    try {
      out.reserve(static_cast<std::size_t>(st.st_size));
    } catch (const std::exception&) {
      ok = false;
    }
  }
  char buf[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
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
  // The JSON library skips a leading byte-order mark and stops at a NUL byte between
  // tokens; in this file the first is a failure and the second is trailing text.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    return make_err("leading byte-order mark");
  }
  if (text.find('\0') != std::string_view::npos) return make_err("NUL byte in the text");
  ConfigReader reader;
  try {
    const char* begin = text.data();
    if (!Json::sax_parse(begin, begin + text.size(), &reader, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return make_err(reader.error.empty() ? std::string("not a settings record") : reader.error);
    }
  } catch (const Json::exception& e) {
    return make_err(std::string(e.what()));
  }
  return std::move(reader.config);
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
  std::string text;
  if (!read_file(*path, text) || !is_valid_utf8(text)) return {default_config(), false};
  auto parsed = parse_config(text);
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

  // A config.json that is a link (say, into a dotfiles folder) is replaced at its target,
  // so the link stays in place.
  fs::path target = *path;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = std::move(resolved);
  }
  return replace_file(target, text);
}

}  // namespace pellora
