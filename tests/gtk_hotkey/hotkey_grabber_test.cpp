// Global shortcuts as the X server delivers them: keys go through XTEST (`xdotool key`, as a
// user's keyboard would), a second X client competes for the same combination, and the
// program's handler records what reaches it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/gtk/hotkey/hotkey_grabber.h"
#include "shell/gtk/main_thread.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#undef Status

namespace {

using pellora::Key;
using pellora::Shortcut;
using pellora::ShortcutState;
using pellora::gtk::HotkeyGrabber;
using namespace std::chrono_literals;

constexpr std::uint8_t kCtrl = pellora::kModControl, kAlt = pellora::kModAlt,
                       kShift = pellora::kModShift, kSuper = pellora::kModSuper;
const Shortcut kCtrlAltSpace{kCtrl | kAlt, Key::Space};
const Shortcut kMarker{kCtrl | kAlt, Key::M};

struct Delivery {
  Shortcut shortcut;
  ShortcutState state;
  std::uint32_t user_time;  // last_user_time() as the handler saw it
  bool operator==(const Delivery& o) const { return shortcut == o.shortcut && state == o.state; }
};

struct RawKey {
  int type;
  unsigned keycode;
  unsigned state;
};

// Runs the main loop until `done` holds; false after a generous deadline.
template <class Pred>
bool pump_until(Pred done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Wakes the loop now and then so the deadline is seen even when no event comes.
  const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// Runs a command to its end; returns its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, &error)) {
    ADD_FAILURE() << args[0] << ": " << error->message;
    g_error_free(error);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void xdotool(std::initializer_list<std::string> args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args);
  ASSERT_EQ(run(argv), 0);
}

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

unsigned keycode_of(const char* keysym) {
  return XKeysymToKeycode(xdisplay(), XStringToKeysym(keysym));
}

// A second X client holding a combination until it is destroyed.
class OtherClient {
 public:
  OtherClient(const char* keysym, unsigned mods) {
    std::string mask = std::to_string(mods);
    char* argv[] = {const_cast<char*>(GRAB_CLIENT), const_cast<char*>("hold"),
                    const_cast<char*>(keysym), mask.data(), nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid_, &stdin_, &out, nullptr, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    char line[16] = {};
    const ssize_t n = read(out, line, sizeof line - 1);  // "grabbed" once the grab is held
    close(out);
    EXPECT_GT(n, 0);
    EXPECT_STREQ(line, "grabbed\n");
  }
  ~OtherClient() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  GPid pid_ = -1;
  gint stdin_ = -1;
};

// Whether another client can take the combination now: 0 yes, 3 it is held.
int other_client_try(const char* keysym, unsigned mods) {
  return run({GRAB_CLIENT, "try", keysym, std::to_string(mods)});
}

GdkFilterReturn record_raw(GdkXEvent* x_event, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(x_event);
  if (event->type == KeyPress || event->type == KeyRelease) {
    static_cast<std::vector<RawKey>*>(data)->push_back(
        {event->type, event->xkey.keycode, event->xkey.state});
  }
  return GDK_FILTER_CONTINUE;
}

class X11Hotkey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(gdk_display_get_default(), nullptr);
    // Sees every key event on the root window before the grabbers do.
    gdk_window_add_filter(gdk_get_default_root_window(), record_raw, &raw_);
    ASSERT_TRUE(marker_.register_shortcut(kMarker).ok());
  }
  void TearDown() override {
    gdk_window_remove_filter(gdk_get_default_root_window(), record_raw, &raw_);
    // A failed test leaves no lock key on and no fast key repeat for the next one.
    XkbStateRec state{};
    XkbGetState(xdisplay(), XkbUseCoreKbd, &state);
    if (state.locked_mods & LockMask) xdotool({"key", "Caps_Lock"});
    if (state.locked_mods & Mod2Mask) xdotool({"key", "Num_Lock"});
    run({"xset", "r", "rate", "660", "25"});
  }

  // Presses the marker combination and waits for it: every key event sent before it has been
  // handled by then.
  void sync_with_marker() {
    const std::size_t before = markers_;
    xdotool({"key", "ctrl+alt+m"});
    ASSERT_TRUE(pump_until([&] { return markers_ > before + 1; }));  // press and release
  }

  std::vector<Delivery> got_;
  std::vector<RawKey> raw_;
  std::size_t markers_ = 0;
  HotkeyGrabber grabber_{[this](const Shortcut& s, ShortcutState state) {
    got_.push_back({s, state, pellora::gtk::last_user_time()});
  }};
  HotkeyGrabber marker_{[this](const Shortcut&, ShortcutState) { ++markers_; }};
};

TEST_F(X11Hotkey, PressAndReleaseReachTheHandler) {
  struct Case {
    Shortcut shortcut;
    const char* keys;
  } cases[] = {
      {kCtrlAltSpace, "ctrl+alt+space"},
      {{kCtrl | kShift, Key::K}, "ctrl+shift+k"},
      {{kAlt, Key::F1}, "alt+F1"},
      {{kSuper | kShift, Key::F12}, "super+shift+F12"},
      {{kCtrl | kAlt, Key::ArrowLeft}, "ctrl+alt+Left"},
      {{kCtrl, Key::Digit7}, "ctrl+7"},
      {{kAlt | kShift, Key::Slash}, "alt+shift+slash"},
      {{0, Key::Pause}, "Pause"},
  };
  std::uint32_t previous_time = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    got_.clear();
    ASSERT_TRUE(grabber_.register_shortcut(c.shortcut).ok());
    xdotool({"key", c.keys});
    ASSERT_TRUE(pump_until([&] { return got_.size() >= 2; }));
    sync_with_marker();
    ASSERT_EQ(got_.size(), 2u);
    EXPECT_EQ(got_[0], (Delivery{c.shortcut, ShortcutState::Pressed, 0}));
    EXPECT_EQ(got_[1], (Delivery{c.shortcut, ShortcutState::Released, 0}));
    // The press's time stamp is noted before the handler runs.
    EXPECT_NE(got_[0].user_time, 0u);
    EXPECT_NE(got_[0].user_time, previous_time);
    previous_time = got_[0].user_time;
    ASSERT_TRUE(grabber_.unregister_all().ok());
  }
}

TEST_F(X11Hotkey, OtherModifiersDoNotTrigger) {
  ASSERT_TRUE(grabber_.register_shortcut(kCtrlAltSpace).ok());
  for (const char* keys : {"space", "ctrl+space", "alt+space", "ctrl+alt+shift+space",
                           "super+ctrl+alt+space", "ctrl+alt+b"}) {
    xdotool({"key", keys});
  }
  sync_with_marker();
  EXPECT_TRUE(got_.empty());
}

TEST_F(X11Hotkey, WorksWithLockKeysOn) {
  const unsigned space = keycode_of("space");
  ASSERT_TRUE(grabber_.register_shortcut(kCtrlAltSpace).ok());
  for (std::vector<const char*> locks : {std::vector<const char*>{"Num_Lock"}, {"Caps_Lock"},
                                         {"Num_Lock", "Caps_Lock"}}) {
    SCOPED_TRACE(locks.size() == 2 ? "both" : locks[0]);
    for (const char* lock : locks) xdotool({"key", lock});
    got_.clear();
    raw_.clear();
    xdotool({"key", "ctrl+alt+space"});
    ASSERT_TRUE(pump_until([&] { return got_.size() >= 2; }));
    EXPECT_EQ(got_, (std::vector<Delivery>{{kCtrlAltSpace, ShortcutState::Pressed, 0},
                                           {kCtrlAltSpace, ShortcutState::Released, 0}}));
    // The press really carried the lock bits.
    ASSERT_FALSE(raw_.empty());
    EXPECT_EQ(raw_[0].keycode, space);
    EXPECT_NE(raw_[0].state & (LockMask | Mod2Mask), 0u);
    for (const char* lock : locks) xdotool({"key", lock});  // off again
  }
}

TEST_F(X11Hotkey, HeldKeysGiveOnePress) {
  const unsigned space = keycode_of("space");
  ASSERT_EQ(run({"xset", "r", "rate", "100", "40"}), 0);  // repeat soon and fast
  ASSERT_TRUE(grabber_.register_shortcut(kCtrlAltSpace).ok());

  // Held for a while, then let go; then once more, letting go of the modifiers first.
  for (const char* script :
       {"xdotool keydown ctrl+alt+space; sleep 0.6; xdotool keyup space; xdotool keyup ctrl+alt",
        "xdotool keydown ctrl+alt+space; sleep 0.6; xdotool keyup ctrl+alt; xdotool keyup space"}) {
    SCOPED_TRACE(script);
    got_.clear();
    raw_.clear();
    ASSERT_EQ(run({"sh", "-c", std::string(script) + " &"}), 0);
    ASSERT_TRUE(pump_until([&] { return got_.size() >= 2; }));
    sync_with_marker();
    EXPECT_EQ(got_, (std::vector<Delivery>{{kCtrlAltSpace, ShortcutState::Pressed, 0},
                                           {kCtrlAltSpace, ShortcutState::Released, 0}}));
    int space_presses = 0;
    for (const RawKey& key : raw_) space_presses += key.type == KeyPress && key.keycode == space;
    EXPECT_GT(space_presses, 1) << "the server sent no repeats: nothing was tested";
  }
}

TEST_F(X11Hotkey, CombinationHeldByAnotherClient) {
  // The other client holds the plain combination, or only its NumLock variant (then the
  // variants taken before the refusal must be let go again).
  for (unsigned held : {0u, unsigned{Mod2Mask}}) {
    SCOPED_TRACE(held);
    {
      OtherClient other("space", ControlMask | Mod1Mask | held);
      const auto status = grabber_.register_shortcut(kCtrlAltSpace);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), "HotKey already registered: Ctrl+Alt+Space");
      for (unsigned variant : {0u, unsigned{LockMask}, unsigned{Mod2Mask}}) {
        if (variant == held) continue;
        EXPECT_EQ(other_client_try("space", ControlMask | Mod1Mask | variant), 0) << variant;
      }
    }
    // Nothing of ours is left to release; once the other client is gone the combination is ours.
    ASSERT_TRUE(grabber_.register_shortcut(kCtrlAltSpace).ok());
    got_.clear();
    xdotool({"key", "ctrl+alt+space"});
    ASSERT_TRUE(pump_until([&] { return got_.size() >= 2; }));
    ASSERT_TRUE(grabber_.unregister_all().ok());
  }
}

TEST_F(X11Hotkey, SameCombinationTwiceIsRefused) {
  ASSERT_TRUE(grabber_.register_shortcut(kCtrlAltSpace).ok());
  const auto status = grabber_.register_shortcut(kCtrlAltSpace);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "HotKey already registered: Ctrl+Alt+Space");
  // Still registered once: one press, one release.
  xdotool({"key", "ctrl+alt+space"});
  sync_with_marker();
  EXPECT_EQ(got_.size(), 2u);
}

TEST_F(X11Hotkey, KeyWithoutKeyCode) {
  // The keyboard has no F24 (its key sends a media keysym).
  ASSERT_EQ(keycode_of("F24"), 0u);
  const auto status = grabber_.register_shortcut({kCtrl, Key::F24});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Unable to register hotkey: no key code for F24");
}

TEST_F(X11Hotkey, UnregisterAllReleasesEveryGrab) {
  ASSERT_TRUE(grabber_.register_shortcut(kCtrlAltSpace).ok());
  ASSERT_TRUE(grabber_.register_shortcut({kCtrl | kShift, Key::K}).ok());
  ASSERT_EQ(other_client_try("space", ControlMask | Mod1Mask), 3);
  ASSERT_TRUE(grabber_.unregister_all().ok());

  xdotool({"key", "ctrl+alt+space"});
  xdotool({"key", "Num_Lock"});
  xdotool({"key", "ctrl+shift+k"});
  xdotool({"key", "Num_Lock"});
  sync_with_marker();
  EXPECT_TRUE(got_.empty());
  for (unsigned lock : {0u, unsigned{LockMask}, unsigned{Mod2Mask}, unsigned{LockMask | Mod2Mask}}) {
    EXPECT_EQ(other_client_try("space", ControlMask | Mod1Mask | lock), 0) << lock;
    EXPECT_EQ(other_client_try("k", ControlMask | ShiftMask | lock), 0) << lock;
  }
  EXPECT_TRUE(grabber_.unregister_all().ok());  // nothing left: still fine
}

TEST(NoX11Display, RegistrationSaysSo) {
  ASSERT_EQ(gdk_display_get_default(), nullptr);
  HotkeyGrabber grabber([](const Shortcut&, ShortcutState) {});
  const auto status = grabber.register_shortcut(kCtrlAltSpace);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Global hotkeys need an X11 session; there is no X display");
  EXPECT_TRUE(grabber.unregister_all().ok());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gtk_init_check(&argc, &argv);  // fails without a display; the no-display tests want that
  pellora::gtk::init_main_thread();
  return RUN_ALL_TESTS();
}
