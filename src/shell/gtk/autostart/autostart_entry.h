// Start at sign-in: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/<product>.desktop
// ($XDG_CONFIG_HOME defaults to ~/.config), which the desktop runs when the user signs in.
//
// The entry is a desktop entry of type Application whose Exec line holds the program's
// absolute path, quoted as the desktop-entry format asks, and the launch arguments. It is
// written through a temporary file. The entry counts as enabled when the file exists, is a
// desktop entry the desktop would start (not Hidden, not X-GNOME-Autostart-enabled=false) and
// its Exec line starts this program (the same path, or a path to the same file). Disabling
// removes the file whatever it holds; a missing file is already disabled.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pellora::gtk {

class AutostartEntry {
 public:
  AutostartEntry(std::string product_name, std::string exec_path, std::vector<std::string> args,
                 std::string icon_name);

  Status enable();
  Status disable();
  Result<bool> enabled();

  // The entry's file; none when neither XDG_CONFIG_HOME nor HOME gives a folder.
  std::optional<std::filesystem::path> file() const;
  // The entry's text as enable() writes it.
  Result<std::string> entry_text() const;

 private:
  std::string product_;
  std::string exec_path_;
  std::vector<std::string> args_;
  std::string icon_;
};

// One argument of an Exec line: as it stands, or in double quotes with ", `, $ and \ escaped
// when it holds a reserved character; a percent sign doubled.
std::string quote_exec_argument(std::string_view arg);
// A value of a desktop entry key: backslash, line feed, tab and carriage return escaped, a
// leading blank written \s.
std::string escape_key_value(std::string_view value);

}  // namespace pellora::gtk
