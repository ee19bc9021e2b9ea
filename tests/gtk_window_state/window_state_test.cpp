// The window-state store with real GTK windows under a window manager: the file as written,
// windows put back from it, and files and positions that must not be used.
#include "shell/gtk/window_state/window_state.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "shell/platform.h"

namespace pellora::gtk {
namespace {
namespace fs = std::filesystem;

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string, which
// the tests never expect to be valid content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode writes the text byte for byte with no newline translation, replacing any old
// content; the temporary stream is flushed and closed at the end of the statement, before the
// store reads the file.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Runs the main loop until `done` holds; false when it does not within the deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The deadline uses the steady clock, so changes to the system time neither cut the wait short
  // nor stretch it.
  const auto until = std::chrono::steady_clock::now() + limit;
  // A 10 ms repeating source wakes the blocking iteration below even when no events arrive, so
  // `done` and the deadline are rechecked at least that often.
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  // `done` is checked before the deadline, so a condition that already holds returns true however
  // late it is, and `ok` keeps the last answer for the caller.
  while (!(ok = done()) && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, TRUE);
  }
  // The ticking source is removed so it does not keep waking the loop after the wait is over.
  g_source_remove(tick);
  return ok;
}

// Lets pending events arrive and be handled (the window manager answers asynchronously).
void settle() {
  // Flushes queued requests to the display server and waits until they have been handled, so the
  // replies are queued before the timed wait starts.
  gdk_display_sync(gdk_display_get_default());
  bool later = false;
  // A one-shot 150 ms timer sets the flag on the stack; returning G_SOURCE_REMOVE drops the
  // source, and the wait below outlasts it, so the flag is never touched after this function
  // returns.
  g_timeout_add(150, [](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; }, &later);
  wait_until([&] { return later; });
}

// Size and then position, in that field order; the defaulted equality compares all four, so
// polling can wait for an exact geometry.
struct Geo {
  int w, h, x, y;
  bool operator==(const Geo&) const = default;
};
// Prints as width x height + x + y, for example 500x400+100+120, in failure messages.
std::ostream& operator<<(std::ostream& os, const Geo& g) {
  return os << g.w << "x" << g.h << "+" << g.x << "+" << g.y;
}
Geo geometry(GtkWindow* w) {
  Geo g{};
  gtk_window_get_size(w, &g.w, &g.h);
  gtk_window_get_position(w, &g.x, &g.y);
  return g;
}

}  // namespace
// Lets gtest print a WindowState in failed comparisons as its fields, with each flag named only
// when it is true; it sits outside the anonymous namespace.
void PrintTo(const WindowState& s, std::ostream* os) {
  *os << s.width << "x" << s.height << " at " << s.x << "," << s.y << " prev " << s.prev_x << ","
      << s.prev_y << (s.maximized ? " maximized" : "") << (s.visible ? " visible" : "")
      << (s.decorated ? " decorated" : "") << (s.fullscreen ? " fullscreen" : "");
}
namespace {

// Builds the exact text of one entry: two-space indent, fields in a fixed order, booleans as true
// or false, and no trailing newline. Callers add the braces and join entries with ",\n", and the
// serializer's output is compared with this byte for byte.
std::string entry_text(const char* label, const WindowState& s) {
  std::ostringstream o;
  o << "  \"" << label << "\": {\n"
    << "    \"width\": " << s.width << ",\n"
    << "    \"height\": " << s.height << ",\n"
    << "    \"x\": " << s.x << ",\n"
    << "    \"y\": " << s.y << ",\n"
    << "    \"prev_x\": " << s.prev_x << ",\n"
    << "    \"prev_y\": " << s.prev_y << ",\n"
    << "    \"maximized\": " << (s.maximized ? "true" : "false") << ",\n"
    << "    \"visible\": " << (s.visible ? "true" : "false") << ",\n"
    << "    \"decorated\": " << (s.decorated ? "true" : "false") << ",\n"
    << "    \"fullscreen\": " << (s.fullscreen ? "true" : "false") << "\n"
    << "  }";
  return o.str();
}

class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/pellora-winstate-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The file sits two folders below the temporary one, and its parent is not created here, so
    // saving must create it; tests that need a file create it themselves.
    file_ = dir_ / "dev.pellora.desktop" / ".window-state.json";
  }
  void TearDown() override {
    // Windows are destroyed and their events handled before the folder goes, so nothing from one
    // test reaches the next.
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    windows_.clear();
    settle();
    fs::remove_all(dir_);
  }

  std::unique_ptr<WindowStateStore> store() {
    // The two labels passed here are the ones the skip test shows are never written to or read
    // from the file.
    return std::make_unique<WindowStateStore>(file_, std::set<std::string>{"capture", "settings"});
  }

  // A window as the program builds one: default size, centred, not shown yet.
  GtkWindow* window(int width = 300, int height = 200) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(w), width, height);
    gtk_window_set_position(GTK_WINDOW(w), GTK_WIN_POS_CENTER);
    // Recorded so TearDown destroys it; tests that destroy a window early must also remove it from
    // this list.
    windows_.push_back(w);
    return GTK_WINDOW(w);
  }

  void show_and_wait(GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
    // Mapped means the window manager has shown it; only then do size and position reflect what it
    // allowed.
    ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
    settle();
  }

  void write_entry(const WindowState& s, const char* label = "main") {
    // Each call replaces the whole file with a single entry.
    fs::create_directories(file_.parent_path());
    spit(file_, "{\n" + entry_text(label, s) + "\n}");
  }

  fs::path dir_, file_;
  std::vector<GtkWidget*> windows_;
};

TEST(WindowStateFormat, WrittenInTheFileLayoutAndReadBack) {
  // The braces follow the entry's field order: width, height, x, y, prev_x, prev_y, then
  // maximized, visible, decorated and fullscreen.
  WindowState main{800, 600, 10, -20, 30, 40, true, false, true, false};
  // The position fields hold the smallest and largest 32-bit int, written as -2147483647 - 1
  // because 2147483648 is not an int literal, to show the whole range survives.
  WindowState other{1, 2, -2147483647 - 1, 2147483647, 0, 0, false, true, false, true};
  EXPECT_EQ(serialize_window_states({{"main", main}}), "{\n" + entry_text("main", main) + "\n}");
  const std::string two = serialize_window_states({{"main", main}, {"other", other}});
  EXPECT_EQ(two, "{\n" + entry_text("main", main) + ",\n" + entry_text("other", other) + "\n}");
  // No entries give just the two braces, with no newline between them.
  EXPECT_EQ(serialize_window_states({}), "{}");

  auto back = parse_window_states(two);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::map<std::string, WindowState>{{"main", main}, {"other", other}}));
}

TEST(WindowStateFormat, UnusableFilesAndEntriesGiveNothing) {
  // Whole-file failures: empty or blank text, not JSON, a top-level value that is not an object,
  // an unclosed object, a leading byte-order mark and text after the object.
  for (const char* text : {"", "   ", "not json", "[]", "null", "{\"main\": {}", "\xef\xbb\xbf{}",
                           "{} trailing"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_window_states(text).has_value());
  }
  const std::string good = entry_text("good", WindowState{});
  // Each of these is rejected on its own: not an object, missing fields, a negative width, a width
  // of 2^32, an x one past the int maximum, a fraction, and a number where a boolean belongs.
  const std::vector<std::string> bad_entries = {
      "\"a\": 5",
      "\"b\": {\"width\": 500}",
      "\"c\": {\"width\": -1, \"height\": 1, \"x\": 0, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0, \"maximized\": false, \"visible\": true, \"decorated\": true, \"fullscreen\": false}",
      "\"d\": {\"width\": 4294967296, \"height\": 1, \"x\": 0, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0, \"maximized\": false, \"visible\": true, \"decorated\": true, \"fullscreen\": false}",
      "\"e\": {\"width\": 1, \"height\": 1, \"x\": 2147483648, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0, \"maximized\": false, \"visible\": true, \"decorated\": true, \"fullscreen\": false}",
      "\"f\": {\"width\": 1.5, \"height\": 1, \"x\": 0, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0, \"maximized\": false, \"visible\": true, \"decorated\": true, \"fullscreen\": false}",
      "\"g\": {\"width\": 1, \"height\": 1, \"x\": 0, \"y\": 0, \"prev_x\": 0, \"prev_y\": 0, \"maximized\": 0, \"visible\": true, \"decorated\": true, \"fullscreen\": false}",
  };
  std::string text = "{\n" + good;
  // The bad entries follow the good one, indented like it, so the file as a whole stays valid
  // JSON.
  for (const auto& e : bad_entries) text += ",\n  " + e;
  text += "\n}";
  auto parsed = parse_window_states(text);
  ASSERT_TRUE(parsed.has_value());
  // The file still parses, and only the well-formed entry survives.
  EXPECT_EQ(parsed->size(), 1u);
  EXPECT_TRUE(parsed->contains("good"));
  // Nesting deeper than any reader should follow is a corrupt file, not a crash.
  EXPECT_FALSE(parse_window_states(std::string(100000, '[') + std::string(100000, ']')).has_value());
}

TEST_F(WindowStateTest, SavesTheWindowAsShownMaximisedAndHidden) {
  auto s = store();
  GtkWindow* w = window();
  // Tracking starts before the window is shown, so the store sees it from its first mapping.
  s->track("main", w);
  show_and_wait(w);
  gtk_window_resize(w, 500, 400);
  gtk_window_move(w, 100, 120);
  // The window manager may adjust the request, so the test waits for exactly this geometry before
  // saving.
  ASSERT_TRUE(wait_until([&] { return geometry(w) == Geo{500, 400, 100, 120}; })) << geometry(w);
  settle();

  ASSERT_TRUE(s->save(kStateStoreFlags).ok());
  // Not maximised, prev_x and prev_y equal x and y.
  WindowState shown{500, 400, 100, 120, 100, 120, false, true, true, false};
  EXPECT_EQ(slurp(file_), "{\n" + entry_text("main", shown) + "\n}");

  // Maximised: the normal geometry is what is kept, the position before it in prev_x/prev_y.
  gtk_window_move(w, 140, 160);
  ASSERT_TRUE(wait_until([&] { return geometry(w) == Geo{500, 400, 140, 160}; })) << geometry(w);
  settle();
  gtk_window_maximize(w);
  ASSERT_TRUE(wait_until([&] { return gtk_window_is_maximized(w); }));
  settle();
  // The size must change; otherwise the saved width of 500 would not prove that the normal size is
  // kept.
  ASSERT_NE(geometry(w).w, 500);  // the window manager did make it larger
  ASSERT_TRUE(s->save(kStateStoreFlags).ok());
  auto saved = parse_window_states(slurp(file_));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->at("main"), (WindowState{500, 400, 140, 160, 140, 160, true, true, true, false}));

  // Hidden, as the main window is on a close request: what it was stays, now not visible.
  gtk_widget_hide(GTK_WIDGET(w));
  settle();
  // kStateAll includes visibility, so this save records the hidden window as not visible.
  ASSERT_TRUE(s->save(kStateAll).ok());
  saved = parse_window_states(slurp(file_));
  EXPECT_EQ(saved->at("main"), (WindowState{500, 400, 140, 160, 140, 160, true, false, true, false}));
  // Without VISIBLE in the flags the saved visibility stays as it was.
  gtk_widget_show(GTK_WIDGET(w));
  ASSERT_TRUE(wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
  ASSERT_TRUE(s->save(kStateStoreFlags).ok());
  EXPECT_FALSE(parse_window_states(slurp(file_))->at("main").visible);
}

TEST_F(WindowStateTest, RestoresSizePositionAndStateFromTheFile) {
  write_entry(WindowState{520, 410, 90, 70, 0, 0, false, true, true, false});
  {
    auto s = store();
    GtkWindow* w = window();
    s->track("main", w);
    // Restoring happens before the window is shown, so the saved geometry is applied when it is
    // first mapped.
    s->restore("main", w, kStateStoreFlags);
    show_and_wait(w);
    EXPECT_TRUE(wait_until([&] { return geometry(w) == Geo{520, 410, 90, 70}; })) << geometry(w);
    EXPECT_FALSE(gtk_window_is_maximized(w));
  }

  // Maximised and undecorated, so the test checks that both flags are applied.
  write_entry(WindowState{520, 410, 90, 70, 90, 70, true, true, false, false});
  auto s = store();
  GtkWindow* w = window();
  s->track("main", w);
  s->restore("main", w, kStateStoreFlags);
  show_and_wait(w);
  EXPECT_TRUE(wait_until([&] { return gtk_window_is_maximized(w); }));
  EXPECT_FALSE(gtk_window_get_decorated(w));
  // Saved again at once, the entry is what was restored, not the maximised geometry.
  ASSERT_TRUE(s->save(kStateStoreFlags).ok());
  EXPECT_EQ(parse_window_states(slurp(file_))->at("main"),
            (WindowState{520, 410, 90, 70, 90, 70, true, true, false, false}));

  // VISIBLE is restored only when asked for.
  write_entry(WindowState{520, 410, 90, 70, 90, 70, false, false, true, false});
  auto again = store();
  GtkWindow* shown = window();
  // Shown before restoring, and never tracked: this part checks only how restore treats
  // visibility.
  gtk_widget_show(GTK_WIDGET(shown));
  again->restore("main", shown, kStateStoreFlags);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shown)));
  again->restore("main", shown, kStateAll);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shown)));
}

TEST_F(WindowStateTest, MissingEmptyOrCorruptFileRestoresNothingAndIsReplacedAtTheNextSave) {
  // Each case starts with no folder. "missing" writes nothing, "deep" is 50000 unclosed brackets,
  // and "wrong shape" is an object whose entry is not an object.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"missing", ""}, {"empty", ""}, {"garbage", "\x01\x02garbage{"}, {"wrong shape", "{\"main\": 5}"},
      {"deep", std::string(50000, '[')},
  };
  for (const auto& [what, text] : files) {
    SCOPED_TRACE(what);
    fs::remove_all(file_.parent_path());
    if (std::string(what) != "missing") {
      fs::create_directories(file_.parent_path());
      spit(file_, text);
    }
    auto s = store();
    GtkWindow* w = window(300, 200);
    s->track("main", w);
    // Even with kStateAll, an unusable file changes nothing, so the window keeps its 300 x 200
    // default.
    s->restore("main", w, kStateAll);
    show_and_wait(w);
    EXPECT_EQ(geometry(w).w, 300);
    EXPECT_EQ(geometry(w).h, 200);
    // Saving then writes a valid file holding the window as it is now.
    ASSERT_TRUE(s->save(kStateStoreFlags).ok());
    auto saved = parse_window_states(slurp(file_));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->at("main").width, 300u);
  }
}

TEST_F(WindowStateTest, PositionThatNoMonitorShowsIsNotUsed) {
  GdkRectangle screen;
  // Monitor 0 stands in for the screen, so the expectations assume it starts at 0,0.
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  struct Case {
    int x, y;
    bool used;
  };
  // The rule itself, against the real monitor: a 400 x 300 window.
  struct Rule {
    int x, y;
    bool shown;
  };
  // A 400 x 300 window counts as shown when at least 32 x 32 of it lies on a monitor. At -368,-268
  // it covers columns -368 to 31 and rows -268 to 31, leaving exactly 32 x 32 on screen; one pixel
  // further left leaves 31.
  for (const Rule& r : std::vector<Rule>{
           {0, 0, true},
           {screen.width - 32, screen.height - 32, true},   // a corner of 32 x 32 on screen
           {screen.width - 31, 100, false},                 // a sliver only
           {100, screen.height - 31, false},
           {-368, -268, true},                              // its bottom-right 32 x 32
           {-369, 100, false},
           {5000, 5000, false},                             // a monitor that is gone
       }) {
    EXPECT_EQ(shown_by_a_monitor(r.x, r.y, 400, 300), r.shown) << r.x << "," << r.y;
  }
  // A 10 x 10 window cannot show 32 x 32, so here the whole window on screen is enough.
  EXPECT_TRUE(shown_by_a_monitor(screen.width - 10, 0, 10, 10));  // a small window: all of it

  // Whole windows under the window manager (which may itself pull a window partly off screen
  // back in, so the positions used here are whole on screen).
  const std::vector<Case> cases = {
      {5000, 5000, false},
      {-3000, 100, false},
      {screen.width - 10, 100, false},
      {700, 600, true},
      {0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    // The saved size of 400 x 300 differs from the window's 300 x 200 default, so the test can
    // tell the entry was applied.
    write_entry(WindowState{400, 300, c.x, c.y, c.x, c.y, false, true, true, false});
    auto s = store();
    GtkWindow* w = window(300, 200);
    s->track("main", w);
    s->restore("main", w, kStateStoreFlags);
    show_and_wait(w);
    const Geo g = geometry(w);
    EXPECT_EQ(g.w, 400);  // the size is used in every case
    if (c.used) {
      // A usable position must be reached exactly; a rejected one only has to land somewhere on
      // the screen.
      EXPECT_TRUE(wait_until([&] { return geometry(w).x == c.x && geometry(w).y == c.y; })) << geometry(w);
    } else {
      EXPECT_TRUE(g.x >= 0 && g.x < screen.width && g.y >= 0 && g.y < screen.height) << g;
    }
    gtk_widget_destroy(GTK_WIDGET(w));
    // It was the last window pushed, so popping it keeps TearDown from destroying it again.
    windows_.pop_back();
  }
}

TEST_F(WindowStateTest, SkippedLabelsAreNeverSavedOrRestoredAndOtherEntriesAreKept) {
  const WindowState capture{640, 176, 5, 5, 5, 5, false, true, false, false};
  const WindowState other{700, 500, 30, 40, 30, 40, false, true, true, false};
  fs::create_directories(file_.parent_path());
  // The file has an entry for the skipped label, with decorated set to false, and one for a label
  // no window uses.
  spit(file_, "{\n" + entry_text("capture", capture) + ",\n" + entry_text("other", other) + "\n}");

  auto s = store();
  GtkWindow* cap = window(640, 176);
  s->track("capture", cap);
  s->restore("capture", cap, kStateAll);
  EXPECT_TRUE(gtk_window_get_decorated(cap));  // the file's "decorated": false was not applied
  GtkWindow* main = window(300, 200);
  s->track("main", main);
  show_and_wait(main);
  show_and_wait(cap);
  ASSERT_TRUE(s->save(kStateStoreFlags).ok());

  auto saved = parse_window_states(slurp(file_));
  ASSERT_TRUE(saved.has_value());
  // The capture window is tracked and shown, yet saving writes no entry for it and drops the one
  // that was in the file.
  EXPECT_FALSE(saved->contains("capture"));
  EXPECT_TRUE(saved->contains("main"));
  ASSERT_TRUE(saved->contains("other"));
  // The untracked entry is carried over unchanged.
  EXPECT_EQ(saved->at("other"), other);

  // A kept window that is destroyed keeps its last geometry in the next save.
  gtk_window_move(main, 210, 220);
  ASSERT_TRUE(wait_until([&] { return geometry(main).x == 210 && geometry(main).y == 220; }));
  settle();
  // Removed from the list before being destroyed, so TearDown does not destroy it a second time.
  windows_.erase(std::find(windows_.begin(), windows_.end(), GTK_WIDGET(main)));
  gtk_widget_destroy(GTK_WIDGET(main));
  ASSERT_TRUE(s->save(kStateStoreFlags).ok());
  saved = parse_window_states(slurp(file_));
  EXPECT_EQ(saved->at("main").x, 210);
  EXPECT_EQ(saved->at("main").y, 220);
}

TEST_F(WindowStateTest, AFolderThatCannotBeMadeIsAnErrorNotACrash) {
  // A plain file where the parent folder belongs makes creating the folder fail.
  spit(dir_ / "dev.pellora.desktop", "a file where the folder should be");
  auto s = store();
  GtkWindow* w = window();
  s->track("main", w);
  s->restore("main", w, kStateStoreFlags);
  auto st = s->save(kStateStoreFlags);
  ASSERT_FALSE(st.ok());
  // The error text carries the operating system's error.
  EXPECT_NE(st.error().find("(os error"), std::string::npos) << st.error();
}

}  // namespace
}  // namespace pellora::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // With no display, GTK cannot start; the program exits with a message instead of running tests
  // that need windows.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under tests/desktop/with_desktop.sh --wm\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
