// Global shortcuts through the desktop portal, against the test portal on a private session bus
// (tests/desktop/test_portal.py): what the portal is asked, what reaches the handler, rebinds,
// refusals, a missing portal or interface, a portal that stops answering, and rebinds that
// race the portal's signals.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/hotkey/portal_shortcuts.h"

#include <X11/Xlib.h>
#include <gio/gio.h>
#undef Status

namespace {

using pellora::Key;
using pellora::Shortcut;
using pellora::ShortcutState;
using pellora::gtk::PortalShortcuts;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint8_t kCtrl = pellora::kModControl, kAlt = pellora::kModAlt,
                       kShift = pellora::kModShift, kSuper = pellora::kModSuper;
const Shortcut kCtrlAltSpace{kCtrl | kAlt, Key::Space};
const Shortcut kCtrlShiftK{kCtrl | kShift, Key::K};

// ---- The trigger text and the session kind (no bus needed) ---------------------------------

TEST(XdgTrigger, ModifiersInOrderThenKeysymName) {
  const struct {
    Shortcut shortcut;
    const char* trigger;
  } cases[] = {
      {kCtrlAltSpace, "CTRL+ALT+space"},
      {kCtrlShiftK, "CTRL+SHIFT+k"},
      {{kAlt, Key::F1}, "ALT+F1"},
      {{kSuper | kShift | kAlt | kCtrl, Key::Digit7}, "CTRL+ALT+SHIFT+LOGO+7"},
      {{0, Key::PrintScreen}, "Print"},
      {{kSuper, Key::ArrowUp}, "LOGO+Up"},
      {{kCtrl, Key::PageDown}, "CTRL+Page_Down"},
      {{kCtrl, Key::Quote}, "CTRL+apostrophe"},
      {{kAlt, Key::NumpadEnter}, "ALT+KP_Enter"},
      {{kCtrl, Key::Backquote}, "CTRL+grave"},
  };
  for (const auto& c : cases) EXPECT_EQ(pellora::gtk::xdg_trigger(c.shortcut), c.trigger);
}

// Every key's name is a keysym name that the keyboard library knows, and no two keys share one.
TEST(XdgTrigger, EveryKeyIsAKnownKeysym) {
  std::set<KeySym> seen;
  for (int k = 0; k <= static_cast<int>(Key::NumpadEnter); ++k) {
    const std::string name = pellora::gtk::xdg_trigger({0, static_cast<Key>(k)});
    const KeySym sym = XStringToKeysym(name.c_str());
    ASSERT_NE(sym, static_cast<KeySym>(NoSymbol)) << name;
    EXPECT_TRUE(seen.insert(sym).second) << name;
  }
}

TEST(WaylandSession, FromTheSessionEnvironment) {
  const struct {
    const char* wayland_display;  // nullptr: unset
    const char* session_type;
    bool wayland;
  } cases[] = {
      {nullptr, nullptr, false},   {nullptr, "x11", false},  {"wayland-0", nullptr, true},
      {"", "x11", false},          {nullptr, "wayland", true}, {"wayland-1", "x11", true},
      {"", "tty", false},
  };
  for (const auto& c : cases) {
    if (c.wayland_display) setenv("WAYLAND_DISPLAY", c.wayland_display, 1);
    else unsetenv("WAYLAND_DISPLAY");
    if (c.session_type) setenv("XDG_SESSION_TYPE", c.session_type, 1);
    else unsetenv("XDG_SESSION_TYPE");
    EXPECT_EQ(pellora::gtk::wayland_session(), c.wayland)
        << (c.wayland_display ? c.wayland_display : "(unset)") << " / "
        << (c.session_type ? c.session_type : "(unset)");
  }
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
}

// ---- Against the test portal -----------------------------------------------------------------

struct Delivery {
  Shortcut shortcut;
  ShortcutState state;
  std::string token;
};

// Runs the main loop until `done` holds; false after a generous deadline.
template <class Pred>
bool pump_until(Pred done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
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

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  pump_until([&] { return std::chrono::steady_clock::now() >= end; });
}

GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// A call to the test portal's control object; the error text, or "" on success.
std::string control(const char* method, GVariant* params, GVariant** reply = nullptr) {
  GError* error = nullptr;
  GVariant* out = g_dbus_connection_call_sync(session_bus(), "dev.pellora.TestPortal",
                                              "/dev/pellora/TestPortal", "dev.pellora.TestPortal",
                                              method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                              10000, nullptr, &error);
  if (out == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return text;
  }
  if (reply) *reply = out;
  else g_variant_unref(out);
  return {};
}

std::vector<std::string> sessions() {
  GVariant* reply = nullptr;
  EXPECT_EQ(control("Sessions", nullptr, &reply), "");
  std::vector<std::string> out;
  if (reply == nullptr) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar* handle = nullptr;
  while (g_variant_iter_loop(iter, "&s", &handle)) out.emplace_back(handle);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

// The portal's log, one object per call, those of the given calls only, from line `from` on.
std::vector<json> portal_calls(std::initializer_list<const char*> names = {}, std::size_t from = 0) {
  std::vector<json> out;
  const char* path = std::getenv("PELLORA_TEST_PORTAL_LOG");
  if (path == nullptr) return out;
  std::ifstream in(path);
  std::size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    if (number++ < from || line.empty()) continue;
    json entry = json::parse(line);
    if (entry.value("interface", "") == "dev.pellora.TestPortal") continue;
    bool wanted = names.size() == 0;
    for (const char* name : names) wanted = wanted || entry["call"] == name;
    if (wanted) out.push_back(std::move(entry));
  }
  return out;
}

// A second client on the session bus, with a unique name of its own.
GDBusConnection* another_client() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) return nullptr;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (error != nullptr) g_error_free(error);
  return other;
}

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* log = std::getenv("PELLORA_TEST_PORTAL_LOG");
    if (log == nullptr) GTEST_SKIP() << "needs --portal";
    // Each test reads the calls made after it began.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) ++log_start;
  }

  std::vector<json> calls(std::initializer_list<const char*> names = {}) {
    return portal_calls(names, log_start);
  }

  std::size_t log_start = 0;

  std::unique_ptr<PortalShortcuts> make(PortalShortcuts::Timeouts timeouts = {}) {
    return std::make_unique<PortalShortcuts>(
        "dev.pellora.desktop",
        [this](const Shortcut& s, ShortcutState state, const std::string& token) {
          deliveries.push_back({s, state, token});
        },
        timeouts);
  }

  std::vector<Delivery> deliveries;
};

TEST_F(Portal, FirstBindRegistersTheAppThenBindsTheTrigger) {
  auto portal = make();
  ASSERT_TRUE(portal->register_shortcut(kCtrlAltSpace).ok());

  const auto made = calls({"Register", "CreateSession", "BindShortcuts"});
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0]["call"], "Register");
  EXPECT_EQ(made[0]["app_id"], "dev.pellora.desktop");
  EXPECT_EQ(made[1]["call"], "CreateSession");
  EXPECT_EQ(made[2]["call"], "BindShortcuts");
  // Each answer is waited for on the Request named by our own handle token.
  for (const json& c : {made[1], made[2]}) {
    const std::string token = c["options"]["handle_token"];
    const std::string handle = c["handle"];
    EXPECT_EQ(handle.substr(handle.rfind('/') + 1), token);
    EXPECT_EQ(c["response"], 0);
  }
  EXPECT_EQ(made[2]["session"], made[1]["session"]);
  EXPECT_EQ(made[2]["shortcuts"],
            json::parse(R"([{"id": "quick-capture", "description": "Quick capture",
                             "preferred_trigger": "CTRL+ALT+space"}])"));
  EXPECT_EQ(made[2]["parent_window"], "");
  EXPECT_EQ(sessions(), std::vector<std::string>{made[1]["session"].get<std::string>()});

  // The app is registered once per connection, not again on the next bind.
  ASSERT_TRUE(portal->unregister_all().ok());
  EXPECT_TRUE(sessions().empty());
  ASSERT_TRUE(portal->register_shortcut(kCtrlShiftK).ok());
  EXPECT_EQ(calls({"Register"}).size(), 1u);
}

TEST_F(Portal, ActivatedAndDeactivatedArePressAndReleaseWithTheToken) {
  auto portal = make();
  ASSERT_TRUE(portal->register_shortcut(kCtrlShiftK).ok());

  ASSERT_EQ(control("Activate", g_variant_new("(ss)", "quick-capture", "token-from-desktop")), "");
  ASSERT_TRUE(pump_until([&] { return deliveries.size() >= 2; }));
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].shortcut, kCtrlShiftK);
  EXPECT_EQ(deliveries[0].state, ShortcutState::Pressed);
  EXPECT_EQ(deliveries[0].token, "token-from-desktop");
  EXPECT_EQ(deliveries[1].state, ShortcutState::Released);
  EXPECT_EQ(deliveries[1].token, "");

  // A press without a token, then its release.
  deliveries.clear();
  ASSERT_EQ(control("Press", g_variant_new("(ss)", "quick-capture", "")), "");
  ASSERT_EQ(control("Release", g_variant_new("(s)", "quick-capture")), "");
  ASSERT_TRUE(pump_until([&] { return deliveries.size() >= 2; }));
  EXPECT_EQ(deliveries[0].state, ShortcutState::Pressed);
  EXPECT_EQ(deliveries[0].token, "");
  EXPECT_EQ(deliveries[1].state, ShortcutState::Released);
}

// Another client on the bus sends an Activated that names our session: it is not the portal.
TEST_F(Portal, ShortcutSignalsCountOnlyFromThePortal) {
  auto portal = make();
  ASSERT_TRUE(portal->register_shortcut(kCtrlAltSpace).ok());
  const std::string session = sessions().at(0);

  GDBusConnection* other = another_client();
  ASSERT_NE(other, nullptr);
  const char* ours = g_dbus_connection_get_unique_name(session_bus());
  for (const char* signal : {"Activated", "Deactivated"}) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        other, ours, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
        signal,
        g_variant_new("(osta{sv})", session.c_str(), "quick-capture", guint64{1}, nullptr),
        nullptr));
    // Also broadcast, as a stray client might.
    ASSERT_TRUE(g_dbus_connection_emit_signal(
        other, nullptr, "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.GlobalShortcuts", signal,
        g_variant_new("(osta{sv})", session.c_str(), "quick-capture", guint64{1}, nullptr),
        nullptr));
  }
  g_dbus_connection_flush_sync(other, nullptr, nullptr);
  // The portal's own press follows the forged ones on the bus: once it is in, they were seen.
  ASSERT_EQ(control("Press", g_variant_new("(ss)", "quick-capture", "real")), "");
  ASSERT_TRUE(pump_until([&] { return !deliveries.empty(); }));
  pump_for(200ms);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].token, "real");
  g_object_unref(other);
}

// The portal keeps a session to the client that made it: another may not bind or close it.
TEST_F(Portal, AnotherClientCannotUseOurSession) {
  auto portal = make();
  ASSERT_TRUE(portal->register_shortcut(kCtrlAltSpace).ok());
  const std::string session = sessions().at(0);
  GDBusConnection* other = another_client();
  ASSERT_NE(other, nullptr);
  auto refused = [&](const char* iface, const char* path, const char* method, GVariant* args) {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(other, "org.freedesktop.portal.Desktop", path,
                                                iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (out != nullptr) g_variant_unref(out);
    const bool denied = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
    if (error != nullptr) g_error_free(error);
    return denied;
  };
  EXPECT_TRUE(refused("org.freedesktop.portal.Session", session.c_str(), "Close", nullptr));
  EXPECT_TRUE(refused("org.freedesktop.portal.GlobalShortcuts", "/org/freedesktop/portal/desktop",
                      "ListShortcuts", g_variant_new("(oa{sv})", session.c_str(), nullptr)));
  EXPECT_EQ(sessions(), std::vector<std::string>{session});
  g_object_unref(other);
}

TEST_F(Portal, RebindClosesTheOldSessionAndBindsTheNewTrigger) {
  auto portal = make();
  ASSERT_TRUE(portal->register_shortcut(kCtrlAltSpace).ok());
  const std::string first = sessions().at(0);
  // As a save does it: everything unregistered, then the new one registered.
  ASSERT_TRUE(portal->unregister_all().ok());
  ASSERT_TRUE(portal->register_shortcut(kCtrlShiftK).ok());

  const auto open = sessions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_NE(open[0], first);
  int closed_first = 0;
  for (const json& close : calls({"Close"})) {
    closed_first += close.value("session", "") == first;
    EXPECT_NE(close.value("session", ""), open[0]);
  }
  EXPECT_EQ(closed_first, 1);
  const auto binds = calls({"BindShortcuts"});
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[1]["session"], open[0]);
  EXPECT_EQ(binds[1]["shortcuts"][0]["preferred_trigger"], "CTRL+SHIFT+k");

  // A register without an unregister first replaces the shortcut too.
  ASSERT_TRUE(portal->register_shortcut({kAlt, Key::F1}).ok());
  ASSERT_EQ(sessions().size(), 1u);

  ASSERT_EQ(control("Activate", g_variant_new("(ss)", "quick-capture", "")), "");
  ASSERT_TRUE(pump_until([&] { return deliveries.size() >= 2; }));
  EXPECT_EQ(deliveries[0].shortcut, (Shortcut{kAlt, Key::F1}));
}

TEST_F(Portal, RefusedAnswersBecomeErrorTexts) {
  const struct {
    guint32 code;
    const char* text;
  } cases[] = {{1, pellora::gtk::kPortalCancelledError}, {2, pellora::gtk::kPortalFailedError}};
  auto portal = make();
  for (const auto& c : cases) {
    ASSERT_EQ(control("SetNextResponse", g_variant_new("(u)", c.code)), "");
    const auto result = portal->register_shortcut(kCtrlAltSpace);
    ASSERT_FALSE(result.ok()) << c.code;
    EXPECT_EQ(result.error(), c.text);
    EXPECT_TRUE(sessions().empty());
    // Nothing that the portal sends afterwards reaches the handler.
    EXPECT_NE(control("Press", g_variant_new("(ss)", "quick-capture", "")), "");
  }
  // The next try binds.
  ASSERT_TRUE(portal->register_shortcut(kCtrlAltSpace).ok());
  EXPECT_EQ(sessions().size(), 1u);
}

// The portal stops answering (a stopped process): the call gives up with a clear text.
TEST_F(Portal, APortalThatDoesNotAnswerTimesOut) {
  GVariant* reply = g_dbus_connection_call_sync(
      session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);

  auto portal = make({std::chrono::milliseconds(400), std::chrono::milliseconds(400)});
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  const auto result = portal->register_shortcut(kCtrlAltSpace);
  kill(static_cast<pid_t>(pid), SIGCONT);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The desktop portal did not answer within 400 ms");
  // Once it answers again, so do we.
  auto later = make();
  EXPECT_TRUE(later->register_shortcut(kCtrlAltSpace).ok());
}

// Rebinds from two threads race each other and the portal's presses. Afterwards exactly one
// session is open, bound with the trigger of the last bind, and a press reaches the handler
// once, with that shortcut.
TEST_F(Portal, RebindsRacingPresses) {
  auto portal = make();
  const Shortcut choices[] = {kCtrlAltSpace, kCtrlShiftK, {kAlt, Key::F1}, {kSuper, Key::Z}};
  std::atomic<int> running{2};
  std::atomic<int> failures{0};
  auto rebinds = [&](int offset) {
    for (int i = 0; i < 12; ++i) {
      (void)portal->unregister_all();
      if (!portal->register_shortcut(choices[(i + offset) % 4]).ok()) ++failures;
    }
    --running;
  };
  std::thread a(rebinds, 0), b(rebinds, 1);
  // Presses and releases as fast as the portal takes them, answered or not.
  int in_flight = 0;
  while (running > 0 || in_flight > 0) {
    if (running > 0 && in_flight < 4) {
      ++in_flight;
      const bool press = (in_flight % 2) == 0;
      g_dbus_connection_call(
          session_bus(), "dev.pellora.TestPortal", "/dev/pellora/TestPortal",
          "dev.pellora.TestPortal", press ? "Press" : "Release",
          press ? g_variant_new("(ss)", "quick-capture", "t") : g_variant_new("(s)", "quick-capture"),
          nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            if (out) g_variant_unref(out);
            --*static_cast<int*>(data);
          },
          &in_flight);
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  pump_for(100ms);

  const auto open = sessions();
  ASSERT_EQ(open.size(), 1u);
  json last_bind;
  for (const json& bind : calls({"BindShortcuts"})) {
    if (bind.value("response", -1) == 0) last_bind = bind;
  }
  ASSERT_FALSE(last_bind.is_null());
  EXPECT_EQ(last_bind["session"], open[0]);
  const std::string last_trigger = last_bind["shortcuts"][0]["preferred_trigger"];

  deliveries.clear();
  ASSERT_EQ(control("Press", g_variant_new("(ss)", "quick-capture", "")), "");
  ASSERT_TRUE(pump_until([&] { return !deliveries.empty(); }));
  pump_for(100ms);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(pellora::gtk::xdg_trigger(deliveries[0].shortcut), last_trigger);
}

// ---- Without a portal, or without its global shortcuts -------------------------------------

// Run on a desktop without a portal; PortalWithoutShortcuts with --portal-no-shortcuts.
TEST(NoPortal, FailsAtOnceNamingThePortal) {
  if (std::getenv("PELLORA_TEST_PORTAL_LOG") != nullptr) GTEST_SKIP() << "needs no portal";
  PortalShortcuts portal("dev.pellora.desktop", nullptr, {60s, 60s});
  const auto start = std::chrono::steady_clock::now();
  const auto result = portal.register_shortcut(kCtrlAltSpace);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), pellora::gtk::kNoPortalError);
  // Nothing waited for a portal that is not there.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(portal.unregister_all().ok());
}

TEST(PortalWithoutShortcuts, SaysTheDesktopOffersNone) {
  if (std::getenv("PELLORA_TEST_PORTAL_LOG") == nullptr) GTEST_SKIP() << "needs a portal";
  PortalShortcuts portal("dev.pellora.desktop", nullptr);
  const auto result = portal.register_shortcut(kCtrlAltSpace);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), pellora::gtk::kNoPortalShortcutsError);
  // The registry was there, so the program still introduced itself.
  const auto calls = portal_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["call"], "Register");
}

}  // namespace
