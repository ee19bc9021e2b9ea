/*
 * Builds, writes, removes and recognises an XDG autostart desktop entry for one program.
 * entry_text() checks every text, quotes each Exec argument, then escapes whole key values.
 * enable() checks the product name, creates the folder and writes the text through
 * write_file_safely. enabled() reads the file back with GKeyFile, splits Exec with
 * g_shell_parse_argv, and compares the first word, with doubled percent signs undone, to the
 * program path.
 */
#include "shell/gtk/autostart/autostart_entry.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/safe_file.h"
#include "core/text.h"
#include "core/xdg_dirs.h"

namespace pellora::gtk {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGroup = "Desktop Entry";
// Our own entry is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

bool has_control_character(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab and line feed pass this check because escape_key_value later writes them as \t and \n.
    // Other C0 controls and DEL are refused.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return true;
  }
  return false;
}

// "%%" stands for "%" in an Exec line; other field codes do not occur in our entry.
std::string unescape_percent(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Undoes the doubling done by quote_exec_argument, so "a%%b" becomes "a%b". A lone percent
    // sign, as in "%x", is kept unchanged.
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

bool key_is(GKeyFile* file, const char* key, bool value) {
  GError* error = nullptr;
  const gboolean v = g_key_file_get_boolean(file, kGroup.data(), key, &error);
  if (error != nullptr) {
    g_error_free(error);
    // A missing key, or one that is not boolean, counts as not having the value. So an entry
    // without Hidden is not treated as hidden.
    return false;
  }
  return static_cast<bool>(v) == value;
}

}  // namespace

std::string quote_exec_argument(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument must be quoted, or it would disappear from the Exec line. For example, ""
  // becomes "\"\"", "/opt/My App/x" becomes "\"/opt/My App/x\"", and "50%" stays unquoted as
  // "50%%".
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (const char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string escape_key_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ':
        // Only a leading blank needs \s, because the key-file reader strips leading whitespace.
        // For example, "  a" becomes "\s a".
        out += i == 0 ? "\\s" : " ";
        break;
      default: out += c;
    }
  }
  return out;
}

AutostartEntry::AutostartEntry(std::string product_name, std::string exec_path,
                               std::vector<std::string> args, std::string icon_name)
    : product_(std::move(product_name)),
      exec_path_(std::move(exec_path)),
      args_(std::move(args)),
      icon_(std::move(icon_name)) {}

std::optional<fs::path> AutostartEntry::file() const {
  auto base = xdg_base_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / "autostart" / (product_ + ".desktop");
}

Result<std::string> AutostartEntry::entry_text() const {
  if (!fs::path(exec_path_).is_absolute()) {
    return make_err("the program's path is not absolute: " + utf8_lossy(exec_path_));
  }
  // Every text that reaches the file is checked, including each argument, so invalid UTF-8 or a
  // control character is refused before anything is written.
  std::vector<std::string_view> texts{exec_path_, product_, icon_};
  texts.insert(texts.end(), args_.begin(), args_.end());
  for (std::string_view t : texts) {
    if (!is_valid_utf8(t) || has_control_character(t)) {
      return make_err("cannot write a start-at-sign-in entry for " + utf8_lossy(t) +
                      ": not plain UTF-8 text");
    }
  }
  std::string exec = quote_exec_argument(exec_path_);
  for (const auto& arg : args_) {
    exec += ' ';  // appended apart: GCC 12 at -O3 warns falsely (-Wrestrict) on " " + text
    exec += quote_exec_argument(arg);
  }

  std::string out = "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=" + escape_key_value(product_) + "\n";
  // Exec is escaped after quoting, so a backslash added by quote_exec_argument is doubled once
  // more in the file. The key-file reader removes that second layer.
  out += "Exec=" + escape_key_value(exec) + "\n";
  if (!icon_.empty()) out += "Icon=" + escape_key_value(icon_) + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

Status AutostartEntry::enable() {
  // The name becomes the file name. A slash would reach into another folder, and "." or ".." would
  // name a folder.
  if (product_.empty() || product_.find('/') != std::string::npos || product_ == "." ||
      product_ == "..") {
    return make_err("not a usable start-at-sign-in entry name: " + utf8_lossy(product_));
  }
  const auto path = file();
  if (!path) return make_err("no config dir");
  auto text = entry_text();
  if (!text.ok()) return make_err(text.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return make_err(system_error_text(ec.value()));
  return write_file_safely(*path, *text);
}

Status AutostartEntry::disable() {
  const auto path = file();
  if (!path) return make_err("no config dir");
  // A missing file already means disabled, so ENOENT is not an error.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return make_err(system_error_text(errno));
  return ok_status();
}

Result<bool> AutostartEntry::enabled() {
  const auto path = file();
  // Without a config folder no entry can exist, so the answer is false rather than an error.
  if (!path) return false;
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    if (ec) return make_err(system_error_text(ec.value()));
    return false;
  }
  auto text = read_small_file(*path, kMaxEntryBytes);
  if (!text.ok()) {
    // An oversized file is answered as not ours instead of as an error.
    if (text.error() == kFileTooLarge) return false;
    return make_err(text.error());
  }

  GKeyFile* keys = g_key_file_new();
  bool ours = false;
  if (g_key_file_load_from_data(keys, text->data(), text->size(), G_KEY_FILE_NONE, nullptr) &&
      !key_is(keys, "Hidden", true) && !key_is(keys, "X-GNOME-Autostart-enabled", false)) {
    gchar* exec = g_key_file_get_string(keys, kGroup.data(), "Exec", nullptr);
    gchar** argv = nullptr;
    if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &argv, nullptr) && argv[0]) {
      const std::string program = unescape_percent(argv[0]);
      // Comparing through the error_code overload means a missing or unreadable path gives false
      // instead of throwing.
      ours = program == exec_path_ || fs::equivalent(program, exec_path_, ec);
    }
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(keys);
  return ours;
}

}  // namespace pellora::gtk
