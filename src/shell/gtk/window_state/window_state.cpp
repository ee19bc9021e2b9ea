/*
 * Keeps the size, position and state of labelled windows in a JSON file and puts them back on
 * request. WindowStateStore reads the file lazily, once, on the first call to track, restore or
 * save. Each tracked window's configure, window-state and destroy signals update a Tracked record:
 * its last normal geometry, the position it had before it was maximised, made full screen or
 * minimised, and its last seen state. current_state lays that record over the file's entry for the
 * label. drop folds the result into entries_ when a window is untracked or destroyed. save merges
 * the chosen fields into entries_ and rewrites the whole file, while restore applies the chosen
 * fields to a window.
 */
#include "shell/gtk/window_state/window_state.h"

#include <gdk/gdkx.h>
// Xlib defines Status as a macro, which hides our Status type.
#undef Status

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "core/json.h"
#include "core/safe_file.h"
#include "shell/platform.h"

namespace pellora::gtk {
namespace fs = std::filesystem;

namespace {

// A hand-edited or foreign file larger than this is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// X11 cannot size a window beyond this.
constexpr std::uint32_t kMaxSide = 32767;
// Of a restored window this much (or all of it, when smaller) must be on a monitor.
constexpr int kMinVisible = 32;

// Any of these bits means the window's current size and position are not its normal geometry, so
// they are not recorded then.
constexpr GdkWindowState kNotNormal = static_cast<GdkWindowState>(
    GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED |
    GDK_WINDOW_STATE_WITHDRAWN);

// The value is already JSON text; `last` leaves out the trailing comma, so the object stays valid
// JSON.
void append_member(std::string& out, const char* name, const std::string& value, bool last) {
  out += "    \"";
  out += name;
  out += "\": ";
  out += value;
  out += last ? "\n" : ",\n";
}

const char* text_of(bool b) { return b ? "true" : "false"; }

// Accepts only integral JSON numbers that fit 32 unsigned bits: -1, 4294967296 and any floating
// value give nullopt, and that rejects the whole entry.
std::optional<std::uint32_t> read_u32(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  const auto n = v.get<std::int64_t>();
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// An unsigned value cannot be below the minimum, so only the upper bound is checked there:
// 2147483648 is rejected, while -2147483648 passes the signed branch.
std::optional<std::int32_t> read_i32(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n);
  }
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(n);
}

// Every one of the ten members must be present with the right type, or the entry is rejected;
// extra members are ignored.
std::optional<WindowState> read_entry(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto get = [&](const char* name) -> const Json* {
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
  };
  WindowState s;
  // `field` points into `s`, so writing through it fills the result.
  for (auto [name, field] : {std::pair{"width", &s.width}, std::pair{"height", &s.height}}) {
    const Json* m = get(name);
    if (!m) return std::nullopt;
    auto n = read_u32(*m);
    if (!n) return std::nullopt;
    *field = *n;
  }
  for (auto [name, field] : {std::pair{"x", &s.x}, std::pair{"y", &s.y},
                             std::pair{"prev_x", &s.prev_x}, std::pair{"prev_y", &s.prev_y}}) {
    const Json* m = get(name);
    if (!m) return std::nullopt;
    auto n = read_i32(*m);
    if (!n) return std::nullopt;
    *field = *n;
  }
  for (auto [name, field] :
       {std::pair{"maximized", &s.maximized}, std::pair{"visible", &s.visible},
        std::pair{"decorated", &s.decorated}, std::pair{"fullscreen", &s.fullscreen}}) {
    const Json* m = get(name);
    if (!m || !m->is_boolean()) return std::nullopt;
    *field = m->get<bool>();
  }
  return s;
}

}  // namespace

// True when the window overlaps some monitor by at least min(side, 32) pixels each way. For
// example, an 800×600 window at x = -790 overlaps a monitor starting at 0 by only 10 columns,
// which is too few; a 20-pixel-wide window needs all 20 columns. With no default display the
// answer is false.
bool shown_by_a_monitor(int x, int y, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  const int need_w = std::min(width, kMinVisible);
  const int need_h = std::min(height, kMinVisible);
  const GdkRectangle window{x, y, width, height};
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    GdkRectangle common;
    if (gdk_rectangle_intersect(&window, &area, &common) && common.width >= need_w &&
        common.height >= need_h) {
      return true;
    }
  }
  return false;
}

// Labels come out in the map's sorted order and are escaped by the JSON library, with invalid
// UTF-8 replaced rather than thrown on. An empty map gives "{}".
std::string serialize_window_states(const std::map<std::string, WindowState>& states) {
  if (states.empty()) return "{}";
  std::string out = "{\n";
  std::size_t i = 0;
  for (const auto& [label, s] : states) {
    out += "  ";
    out += Json(label).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ": {\n";
    append_member(out, "width", std::to_string(s.width), false);
    append_member(out, "height", std::to_string(s.height), false);
    append_member(out, "x", std::to_string(s.x), false);
    append_member(out, "y", std::to_string(s.y), false);
    append_member(out, "prev_x", std::to_string(s.prev_x), false);
    append_member(out, "prev_y", std::to_string(s.prev_y), false);
    append_member(out, "maximized", text_of(s.maximized), false);
    append_member(out, "visible", text_of(s.visible), false);
    append_member(out, "decorated", text_of(s.decorated), false);
    append_member(out, "fullscreen", text_of(s.fullscreen), true);
    // Every entry but the last is followed by a comma.
    out += ++i == states.size() ? "  }\n" : "  },\n";
  }
  out += "}";
  return out;
}

// Only a document that is not an object gives nullopt; a bad entry is skipped on its own, so the
// other labels still load.
std::optional<std::map<std::string, WindowState>> parse_window_states(std::string_view text) {
  const Json doc = parse_lenient(text);
  if (!doc.is_object()) return std::nullopt;
  std::map<std::string, WindowState> out;
  for (const auto& [label, value] : doc.items()) {
    if (auto s = read_entry(value)) out[label] = *s;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

struct Geometry {
  int width = 0, height = 0, x = 0, y = 0;
  bool operator==(const Geometry&) const = default;
};

// Per-window record; updated only by the signal handlers, current_state and restore.
struct WindowStateStore::Tracked {
  GtkWindow* window = nullptr;
  gulong configure_id = 0, state_id = 0, destroy_id = 0;
  // The geometry in the normal state (not maximised, full-screen or minimised).
  bool have_normal = false;
  Geometry normal;
  bool have_prev = false;
  int prev_x = 0, prev_y = 0;
  // The state as last seen while the window was shown (a hidden window loses it).
  bool seen_state = false;
  bool maximized = false, fullscreen = false, iconified = false;
};

namespace {

// A Wayland client neither knows nor sets where its windows are: there the store keeps sizes
// and states, and the positions already in the file stay as they were.
bool positions_known(GtkWindow* window) {
  // Positions are read and set only on an X11 display.
  return GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
}

// Off X11, x and y stay 0; callers check positions_known before trusting them.
Geometry live_geometry(GtkWindow* window) {
  Geometry g;
  gtk_window_get_size(window, &g.width, &g.height);
  if (positions_known(window)) gtk_window_get_position(window, &g.x, &g.y);
  return g;
}

// Whether the window manager has the window maximised, full-screen or minimised right now, as
// its _NET_WM_STATE says (X11; false where there is no such property). GDK's view of the state
// lags behind: some window managers move and resize a window for a maximise before they
// announce the new state, so the configure event comes first.
bool window_manager_says_not_normal(GdkWindow* gdk) {
  if (!GDK_IS_X11_WINDOW(gdk)) return false;
  GdkAtom type;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  // Reads up to 64 long units of the property as atoms. A missing or unreadable property counts as
  // the normal state.
  if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_STATE"),
                        gdk_atom_intern_static_string("ATOM"), 0, 64, FALSE, &type, &format,
                        &length, &data)) {
    return false;
  }
  const GdkAtom large[] = {gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"),
                           gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_HORZ"),
                           gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"),
                           gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN")};
  bool found = false;
  const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
  // `length` is taken as a byte count and divided into atoms; with no data, nothing is scanned.
  const std::size_t n = data ? static_cast<std::size_t>(length) / sizeof(GdkAtom) : 0;
  for (std::size_t i = 0; i < n && !found; ++i) {
    found = std::find(std::begin(large), std::end(large), atoms[i]) != std::end(large);
  }
  g_free(data);
  return found;
}

// `ask_window_manager`: also read _NET_WM_STATE (a round trip to the X server).
bool shown_in_normal_state(GtkWindow* window, bool ask_window_manager) {
  // An unmapped window has no shown state, so it never counts as normal.
  if (!gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & kNotNormal) == 0 &&
         !(ask_window_manager && window_manager_says_not_normal(gdk));
}

}  // namespace

WindowStateStore::WindowStateStore(fs::path file, std::set<std::string> skip_labels)
    : file_(std::move(file)), skip_(skip_labels.begin(), skip_labels.end()) {}

// Each tracked window is dropped, which folds its state into entries_ and disconnects the
// handlers; nothing is written to disk here.
WindowStateStore::~WindowStateStore() {
  while (!tracked_.empty()) drop(tracked_.begin());
}

// loaded_ is set before reading, so a missing, oversized, unreadable or unparsable file leaves
// entries_ empty and is never read again. Skipped labels are filtered out here too.
void WindowStateStore::load_once() {
  if (loaded_) return;
  loaded_ = true;
  auto text = read_small_file(file_, kMaxFileBytes);
  if (!text.ok()) return;
  auto states = parse_window_states(*text);
  if (!states) return;
  for (auto& [label, s] : *states) {
    if (!skip_.contains(label)) entries_[label] = s;
  }
}

void WindowStateStore::track(std::string_view label, GtkWindow* window) {
  if (window == nullptr || skip_.contains(label)) return;
  load_once();
  // Tracking a label again first drops the earlier window, keeping what was learnt of it.
  if (auto it = tracked_.find(label); it != tracked_.end()) drop(it);
  auto& t = tracked_[std::string(label)];
  t.window = window;
  t.configure_id = g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  t.state_id = g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  t.destroy_id = g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  // A window tracked while hidden or large has no normal geometry until a configure or state
  // event, or current_state, sees one.
  if (shown_in_normal_state(window, true)) {
    t.normal = live_geometry(window);
    t.have_normal = true;
  }
}

void WindowStateStore::untrack(std::string_view label) {
  if (auto it = tracked_.find(label); it != tracked_.end()) drop(it);
}

void WindowStateStore::drop(std::map<std::string, Tracked, std::less<>>::iterator it) {
  Tracked& t = it->second;
  // Keep what is known for the next save; a window going away says nothing of visibility.
  WindowState s = current_state(it->first, t);
  // The file's earlier visibility wins over the closing window's, since a destroyed or untracked
  // window reads as hidden.
  if (auto old = entries_.find(it->first); old != entries_.end()) s.visible = old->second.visible;
  entries_[it->first] = s;
  // The handlers hold `this`, so they are disconnected before the record goes away.
  g_signal_handler_disconnect(t.window, t.configure_id);
  g_signal_handler_disconnect(t.window, t.state_id);
  g_signal_handler_disconnect(t.window, t.destroy_id);
  tracked_.erase(it);
}

// A linear scan, which is enough for the few windows a store tracks.
WindowStateStore::Tracked* WindowStateStore::find(GtkWidget* widget) {
  for (auto& [label, t] : tracked_) {
    if (GTK_WIDGET(t.window) == widget) return &t;
  }
  return nullptr;
}

gboolean WindowStateStore::on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* store = static_cast<WindowStateStore*>(self);
  Tracked* t = store->find(widget);
  // While the last state event said large or minimised, configure sizes are not normal ones. FALSE
  // lets other handlers run.
  if (t == nullptr || t->maximized || t->fullscreen || t->iconified) return FALSE;
  const Geometry g = live_geometry(t->window);
  // Only a new size can be a maximise not yet announced; a move asks no round trip.
  const bool resized =
      !t->have_normal || g.width != t->normal.width || g.height != t->normal.height;
  if (!shown_in_normal_state(t->window, resized)) return FALSE;
  t->normal = g;
  t->have_normal = true;
  return FALSE;
}

gboolean WindowStateStore::on_window_state(GtkWidget* widget, GdkEventWindowState* event,
                                           gpointer self) {
  auto* store = static_cast<WindowStateStore*>(self);
  Tracked* t = store->find(widget);
  const GdkWindowState now = event->new_window_state;
  // A hidden window's state is the window manager forgetting it, not the user's doing.
  if (t == nullptr || (now & GDK_WINDOW_STATE_WITHDRAWN)) return FALSE;
  const bool was_large = t->maximized || t->fullscreen;
  const bool large = now & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
  const bool iconified = now & GDK_WINDOW_STATE_ICONIFIED;
  // The previous position is taken only on entering maximised, full-screen or minimised from a
  // known normal geometry on X11. Going from maximised to full screen keeps the first one: normal
  // (100, 50), then maximise, then full screen, still gives prev (100, 50).
  if (((large && !was_large) || (iconified && !t->iconified)) && t->have_normal &&
      positions_known(t->window)) {
    t->prev_x = t->normal.x;
    t->prev_y = t->normal.y;
    t->have_prev = true;
  }
  // Once a state is seen, current_state trusts these flags over the file's.
  t->seen_state = true;
  t->maximized = now & GDK_WINDOW_STATE_MAXIMIZED;
  t->fullscreen = now & GDK_WINDOW_STATE_FULLSCREEN;
  t->iconified = iconified;
  return FALSE;
}

void WindowStateStore::on_destroy(GtkWidget* widget, gpointer self) {
  auto* store = static_cast<WindowStateStore*>(self);
  for (auto it = store->tracked_.begin(); it != store->tracked_.end(); ++it) {
    if (GTK_WIDGET(it->second.window) == widget) {
      // drop disconnects this handler too, so it is not used after erase.
      store->drop(it);  // what was learnt stays
      return;
    }
  }
}

// Starts from the file's entry and overlays what tracking knows. A window never seen in the normal
// state keeps the entry's size and position; with no entry, it takes the live geometry and
// non-maximised defaults.
WindowState WindowStateStore::current_state(const std::string& label, Tracked& t) const {
  WindowState s;
  const auto entry = entries_.find(label);
  const bool has_entry = entry != entries_.end();
  if (has_entry) s = entry->second;

  // Refreshes the normal geometry when the window is shown normal right now, asking the window
  // manager so that an unannounced maximise is not taken.
  if (shown_in_normal_state(t.window, true) && !t.maximized && !t.fullscreen && !t.iconified) {
    t.normal = live_geometry(t.window);
    t.have_normal = true;
  }
  Geometry g;
  if (t.have_normal) {
    g = t.normal;
  } else if (!has_entry) {
    g = live_geometry(t.window);  // never shown: where it would be shown
  }
  const bool placed = positions_known(t.window);
  if (t.have_normal || !has_entry) {
    // Negative toolkit sizes are clamped to 0 before the unsigned cast.
    s.width = static_cast<std::uint32_t>(std::max(g.width, 0));
    s.height = static_cast<std::uint32_t>(std::max(g.height, 0));
    // Off X11 an existing entry keeps the file's position, because the live one is always (0, 0).
    if (placed || !has_entry) {
      s.x = g.x;
      s.y = g.y;
    }
  }
  if (t.have_prev) {
    s.prev_x = t.prev_x;
    s.prev_y = t.prev_y;
  } else if (!has_entry) {
    // With nothing better, the previous position is the current one.
    s.prev_x = s.x;
    s.prev_y = s.y;
  }
  if (t.seen_state) {
    s.maximized = t.maximized;
    s.fullscreen = t.fullscreen;
  } else if (!has_entry) {
    s.maximized = s.fullscreen = false;
  }
  // Decoration and visibility are always read from the live window.
  s.decorated = gtk_window_get_decorated(t.window);
  s.visible = gtk_widget_get_visible(GTK_WIDGET(t.window));
  return s;
}

void WindowStateStore::restore(std::string_view label, GtkWindow* window, std::uint32_t flags) {
  if (window == nullptr || skip_.contains(label)) return;
  load_once();
  const auto it = entries_.find(std::string(label));
  if (it == entries_.end()) return;
  const WindowState& s = it->second;

  if (flags & kStateDecorations) gtk_window_set_decorated(window, s.decorated);
  // A zero side or one above kMaxSide is not applied; for example, a width of 40000 leaves the
  // window's size as it is.
  const bool size_ok = s.width > 0 && s.height > 0 && s.width <= kMaxSide && s.height <= kMaxSide;
  if ((flags & kStateSize) && size_ok) {
    gtk_window_resize(window, static_cast<int>(s.width), static_cast<int>(s.height));
  }
  bool position_used = false;
  // The restored size, or the current one when the stored size is unusable, decides whether the
  // saved spot is on a monitor; max(…, 1) still tests a single point for a zero size.
  if ((flags & kStatePosition) && positions_known(window)) {
    int width = 0, height = 0;
    if (size_ok) {
      width = static_cast<int>(s.width);
      height = static_cast<int>(s.height);
    } else {
      gtk_window_get_size(window, &width, &height);
    }
    position_used = shown_by_a_monitor(s.x, s.y, std::max(width, 1), std::max(height, 1));
    if (position_used) gtk_window_move(window, s.x, s.y);
  }
  // What the window is given now is its normal geometry until the window manager says more
  // (a window restored maximised is first shown with the maximised geometry).
  if (auto t = tracked_.find(label); t != tracked_.end() && t->second.window == window &&
                                     (flags & (kStateSize | kStatePosition))) {
    Tracked& tr = t->second;
    if (!tr.have_normal) tr.normal = live_geometry(window);
    if ((flags & kStateSize) && size_ok) {
      tr.normal.width = static_cast<int>(s.width);
      tr.normal.height = static_cast<int>(s.height);
    }
    if (position_used) {
      tr.normal.x = s.x;
      tr.normal.y = s.y;
      // A previous position already learnt from state events is not overwritten by the file's.
      if (!tr.have_prev) {
        tr.prev_x = s.prev_x;
        tr.prev_y = s.prev_y;
        tr.have_prev = true;
      }
    }
    tr.have_normal = true;
  }
  // Both directions are requested, so a window saved unmaximised is unmaximised even if it starts
  // maximised.
  if (flags & kStateMaximized) {
    if (s.maximized) gtk_window_maximize(window);
    else gtk_window_unmaximize(window);
  }
  if (flags & kStateFullscreen) {
    if (s.fullscreen) gtk_window_fullscreen(window);
    else gtk_window_unfullscreen(window);
  }
  if (flags & kStateVisible) {
    if (s.visible) gtk_widget_show(GTK_WIDGET(window));
    else gtk_widget_hide(GTK_WIDGET(window));
  }
}

// A label new to entries_ takes its whole current state, while an existing one takes only the
// flagged fields. Entries of untracked windows are written unchanged.
Status WindowStateStore::save(std::uint32_t flags) {
  load_once();
  for (auto& [label, t] : tracked_) {
    const WindowState now = current_state(label, t);
    auto [it, added] = entries_.try_emplace(label, now);
    // try_emplace has already stored the full current state for a new label.
    if (added) continue;  // nothing to keep of an entry that did not exist
    WindowState& s = it->second;
    if (flags & kStateSize) {
      s.width = now.width;
      s.height = now.height;
    }
    if (flags & kStatePosition) {
      s.x = now.x;
      s.y = now.y;
      s.prev_x = now.prev_x;
      s.prev_y = now.prev_y;
    }
    if (flags & kStateMaximized) s.maximized = now.maximized;
    if (flags & kStateVisible) s.visible = now.visible;
    if (flags & kStateDecorations) s.decorated = now.decorated;
    if (flags & kStateFullscreen) s.fullscreen = now.fullscreen;
  }

  std::error_code ec;
  // A bare file name has no parent, so no directory is created. A failure to create one returns
  // its error text instead of writing.
  if (file_.has_parent_path()) {
    fs::create_directories(file_.parent_path(), ec);
    if (ec) return make_err(system_error_text(ec.value()));
  }
  return write_file_safely(file_, serialize_window_states(entries_));
}

}  // namespace pellora::gtk
