// The window-state store: remembers the size, position and state of the kept windows in a
// small JSON file, and puts a window back as it was when it is built again.
//
// The file (".window-state.json" beside config.json) is one object whose member names are
// window labels; each value holds, in this order: width, height (the inner size), x, y (the
// frame's position), prev_x, prev_y (the position before the window was last maximised or
// minimised), maximized, visible, decorated, fullscreen. It is written with two blanks of
// indentation, whole, through a temporary file.
//
// Sizes and positions are in the toolkit's logical pixels. The file is read once, at the first
// restore or save. Labels in the file whose window is not tracked at a save keep their entry
// (a window not built in this run keeps its place for the next), except the skipped labels,
// which are never saved or restored. A missing, empty or corrupt file restores nothing; a
// corrupt file is replaced at the next save. A position that no monitor shows any more is not
// used. On Wayland, where a client neither knows nor sets its windows' positions, only sizes and
// states are kept: the positions in the file stay as they are.
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pellora::gtk {

// One window's entry in the file.
struct WindowState {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0;
  std::int32_t prev_x = 0, prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

// The file's text for these entries (members in the file's order, two-blank indentation).
std::string serialize_window_states(const std::map<std::string, WindowState>& states);
// Reads the file's text; nothing when it is not a JSON object. An entry whose members are
// missing, of the wrong type or out of range is left out.
std::optional<std::map<std::string, WindowState>> parse_window_states(std::string_view text);

// Whether a window of that frame position and size would be seen: at least 32 x 32 pixels of
// it (all of it, when smaller) on one monitor. Restored positions failing this are not used.
bool shown_by_a_monitor(int x, int y, int width, int height);

class WindowStateStore {
 public:
  WindowStateStore(std::filesystem::path file, std::set<std::string> skip_labels);
  ~WindowStateStore();
  WindowStateStore(const WindowStateStore&) = delete;
  WindowStateStore& operator=(const WindowStateStore&) = delete;

  // Follows the window's geometry and state from now on (until untrack or its destruction).
  void track(std::string_view label, GtkWindow* window);
  // Stops following; what was learnt about the window is kept for the next save.
  void untrack(std::string_view label);
  // Puts the window back as the file has it, for the members the WindowStateFlags select.
  void restore(std::string_view label, GtkWindow* window, std::uint32_t flags);
  // Writes every tracked window not skipped (and the kept entries of others), whole.
  Status save(std::uint32_t flags);

 private:
  struct Tracked;

  void load_once();
  static gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  Tracked* find(GtkWidget* widget);
  void drop(std::map<std::string, Tracked, std::less<>>::iterator it);
  WindowState current_state(const std::string& label, Tracked& t) const;

  std::filesystem::path file_;
  std::set<std::string, std::less<>> skip_;
  bool loaded_ = false;
  std::map<std::string, WindowState> entries_;  // what the next save writes, besides tracked
  std::map<std::string, Tracked, std::less<>> tracked_;
};

}  // namespace pellora::gtk
