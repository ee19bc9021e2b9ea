// Global shortcuts through the desktop portal, against the test portal on a private session bus
// (tests/desktop/test_portal.py): what the portal is asked, what reaches the handler, rebinds,
// refusals, a missing portal or interface, a portal that stops answering, and rebinds that
// race the portal's signals.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <mutex>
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

// What a portal lists as the trigger, read back: our own form, a desktop's readable form, and
// wordings that cannot be read (none: the caller decides).
TEST(TriggerDescribes, OwnAndDesktopForms) {
  const struct {
    const char* description;
    Shortcut shortcut;
    std::optional<bool> same;
  } cases[] = {
      {"CTRL+ALT+space", kCtrlAltSpace, true},
      {"Ctrl+Alt+Space", kCtrlAltSpace, true},
      {"Alt+Ctrl+Space", kCtrlAltSpace, true},
      {"Ctrl+Shift+K", kCtrlShiftK, true},
      {"Ctrl+Alt+Space", kCtrlShiftK, false},
      {"Ctrl+Space", kCtrlAltSpace, false},
      {"Meta+Z", {kSuper, Key::Z}, true},
      {"LOGO+z", {kSuper, Key::Z}, true},
      {"CTRL+Page_Down", {kCtrl, Key::PageDown}, true},
      {"", kCtrlAltSpace, std::nullopt},
      {"Press Ctrl+Alt+Space", kCtrlAltSpace, std::nullopt},
      {"Strg+Alt+Leertaste", kCtrlAltSpace, std::nullopt},
      {"Ctrl+", kCtrlAltSpace, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pellora::gtk::trigger_describes(c.description, c.shortcut), c.same) << c.description;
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

std::size_t xdg_opens() {
  const char* path = std::getenv("PELLORA_TEST_XDG_OPEN_LOG");
  if (path == nullptr) return 0;
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

constexpr const char* kOk = "bound";

std::size_t log_lines() {
  std::ifstream in(std::getenv("PELLORA_TEST_PORTAL_LOG"));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* log = std::getenv("PELLORA_TEST_PORTAL_LOG");
    if (log == nullptr) GTEST_SKIP() << "needs --portal";
    ASSERT_EQ(control("Reset", nullptr), "");
    // Each test reads the calls made after it began.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) ++log_start;
  }

  std::vector<json> calls(std::initializer_list<const char*> names = {}) {
    return portal_calls(names, log_start);
  }

  std::unique_ptr<PortalShortcuts> make(PortalShortcuts::Timeouts timeouts = {}) {
    return std::make_unique<PortalShortcuts>(
        "dev.pellora.desktop",
        [this](const Shortcut& s, ShortcutState state, const std::string& token) {
          deliveries.push_back({s, state, token});
        },
        timeouts);
  }

  // Registers and runs the main loop until the outcome arrives: kOk, the error text, or
  // "no outcome".
  std::string bind(PortalShortcuts& portal, const Shortcut& shortcut) {
    const std::size_t before = outcomes.size();
    portal.register_shortcut(shortcut, [this](const std::optional<std::string>& error) {
      outcomes.push_back(error ? *error : kOk);
    });
    if (!pump_until([&] { return outcomes.size() > before; })) return "no outcome";
    return outcomes.back();
  }

  // As a save does it: everything dropped, then the shortcut registered.
  std::string rebind(PortalShortcuts& portal, const Shortcut& shortcut) {
    portal.unregister_all();
    return bind(portal, shortcut);
  }

  void settle(PortalShortcuts& portal) {
    ASSERT_TRUE(portal.wait_idle(20s));
    pump_for(100ms);
  }

  std::size_t log_start = 0;
  std::vector<Delivery> deliveries;
  std::vector<std::string> outcomes;
};

TEST_F(Portal, FirstBindRegistersTheAppThenBindsTheTrigger) {
  auto portal = make();
  ASSERT_EQ(bind(*portal, kCtrlAltSpace), kOk);

  const auto made = calls({"Register", "CreateSession", "ListShortcuts", "BindShortcuts"});
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0]["call"], "Register");
  EXPECT_EQ(made[0]["app_id"], "dev.pellora.desktop");
  EXPECT_EQ(made[1]["call"], "CreateSession");
  EXPECT_EQ(made[2]["call"], "ListShortcuts");
  EXPECT_EQ(made[3]["call"], "BindShortcuts");
  const json asked = json::parse(R"([{"id": "quick-capture", "description": "Quick capture",
                                      "preferred_trigger": "CTRL+ALT+space"}])");
  // The shortcut goes with the session's creation too, under the same token in every run.
  EXPECT_EQ(made[1]["options"]["session_handle_token"], "pellora");
  ASSERT_EQ(made[1]["options"]["shortcuts"].size(), 1u);
  EXPECT_EQ(made[1]["options"]["shortcuts"][0][0], "quick-capture");
  EXPECT_EQ(made[1]["options"]["shortcuts"][0][1]["preferred_trigger"], "CTRL+ALT+space");
  // Each answer is waited for on the Request named by our own handle token.
  for (const json& c : {made[1], made[2], made[3]}) {
    const std::string token = c["options"]["handle_token"];
    const std::string handle = c["handle"];
    EXPECT_EQ(handle.substr(handle.rfind('/') + 1), token);
    EXPECT_EQ(c["response"], 0);
  }
  EXPECT_EQ(made[3]["session"], made[1]["session"]);
  EXPECT_EQ(made[2]["session"], made[1]["session"]);
  EXPECT_EQ(made[3]["shortcuts"], asked);
  EXPECT_EQ(made[3]["parent_window"], "");
  EXPECT_EQ(sessions(), std::vector<std::string>{made[1]["session"].get<std::string>()});

  // Dropped, the session closes; the app is registered once per portal, not on the next bind.
  portal->unregister_all();
  settle(*portal);
  EXPECT_TRUE(sessions().empty());
  ASSERT_EQ(bind(*portal, kCtrlShiftK), kOk);
  EXPECT_EQ(calls({"Register"}).size(), 1u);
}

// What a start and a save ask of the desktop, on a portal that follows the published interface
// and on one that behaves as KDE Plasma 5.27's: an unchanged hotkey binds nothing (no dialog,
// no settings window), a changed one binds the new trigger.
TEST_F(Portal, BindsOnlyWhatIsMissingOrChanged) {
  for (const char* mode : {"published", "kde"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(control("Reset", nullptr), "");
    ASSERT_EQ(control("SetMode", g_variant_new("(s)", mode)), "");
    const bool kde = std::string(mode) == "kde";
    const std::size_t from = log_lines();
    const std::size_t opened = xdg_opens();
    auto binds = [&] { return portal_calls({"BindShortcuts"}, from).size(); };
    auto creates = [&] { return portal_calls({"CreateSession"}, from).size(); };

    // First start: the KDE-like portal binds from CreateSession alone.
    auto first = make();
    ASSERT_EQ(bind(*first, kCtrlAltSpace), kOk);
    EXPECT_EQ(binds(), kde ? 0u : 1u);
    // A save with the hotkey unchanged: nothing asked at all.
    const std::size_t asked = portal_calls({}, from).size();
    ASSERT_EQ(rebind(*first, kCtrlAltSpace), kOk);
    settle(*first);
    EXPECT_EQ(portal_calls({}, from).size(), asked);
    first.reset();

    // The next start with the same hotkey: a session and a look, no bind.
    auto next = make();
    ASSERT_EQ(bind(*next, kCtrlAltSpace), kOk);
    EXPECT_EQ(creates(), 2u);
    EXPECT_EQ(binds(), kde ? 0u : 1u);
    EXPECT_EQ(xdg_opens(), opened);
    deliveries.clear();
    ASSERT_EQ(control("Press", g_variant_new("(ss)", "quick-capture", "")), "");
    ASSERT_TRUE(pump_until([&] { return !deliveries.empty(); }));
    EXPECT_EQ(deliveries[0].shortcut, kCtrlAltSpace);

    // A save with a new hotkey binds the new trigger (the KDE-like portal keeps the user's
    // keys and opens its settings for them to be changed there).
    ASSERT_EQ(rebind(*next, kCtrlShiftK), kOk);
    const auto bound = portal_calls({"BindShortcuts"}, from);
    ASSERT_EQ(bound.size(), kde ? 1u : 2u);
    EXPECT_EQ(bound.back()["shortcuts"][0]["preferred_trigger"], "CTRL+SHIFT+k");
    // The settings open in a process of their own: wait for its record.
    if (kde) {
      EXPECT_TRUE(pump_until([&] { return xdg_opens() == opened + 1; }, 10s));
    }
    pump_for(200ms);
    EXPECT_EQ(xdg_opens(), opened + (kde ? 1u : 0u));
    EXPECT_EQ(sessions().size(), 1u);
    next.reset();

    // A start whose hotkey differs from the keys that the desktop holds (the KDE-like portal
    // kept the user's, CTRL+ALT+space): the desktop's keys stand, nothing is bound.
    const std::size_t before = binds();
    auto third = make();
    ASSERT_EQ(bind(*third, kCtrlShiftK), kOk);
    settle(*third);
    EXPECT_EQ(binds(), before);
    EXPECT_EQ(xdg_opens(), opened + (kde ? 1u : 0u));
  }
}

TEST_F(Portal, ActivatedAndDeactivatedArePressAndReleaseWithTheToken) {
  auto portal = make();
  ASSERT_EQ(bind(*portal, kCtrlShiftK), kOk);

  ASSERT_EQ(control("Activate", g_variant_new("(ss)", "quick-capture", "token-from-desktop")), "");
  ASSERT_TRUE(pump_until([&] { return deliveries.size() >= 2; }));
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].shortcut, kCtrlShiftK);
  EXPECT_EQ(deliveries[0].state, ShortcutState::Pressed);
  EXPECT_EQ(deliveries[0].token, "token-from-desktop");
  EXPECT_EQ(deliveries[1].state, ShortcutState::Released);
  EXPECT_EQ(deliveries[1].token, "");

  // Tokens as the hand-over and the panel bound them: out of bounds, the press comes without.
  const struct {
    std::string sent;
    std::string delivered;
  } tokens[] = {
      {"", ""},
      {std::string(1024, 't'), std::string(1024, 't')},
      {std::string(1025, 't'), ""},
      {std::string(3000, 'x'), ""},
      {"with\x1b" "escape", ""},
      {"line\nbreak", ""},
      {"a blank", ""},
  };
  for (const auto& t : tokens) {
    deliveries.clear();
    ASSERT_EQ(control("Press", g_variant_new("(ss)", "quick-capture", t.sent.c_str())), "");
    ASSERT_EQ(control("Release", g_variant_new("(s)", "quick-capture")), "");
    ASSERT_TRUE(pump_until([&] { return deliveries.size() >= 2; }));
    EXPECT_EQ(deliveries[0].state, ShortcutState::Pressed);
    EXPECT_EQ(deliveries[0].token, t.delivered) << t.sent.size();
    EXPECT_EQ(deliveries[1].state, ShortcutState::Released);
  }
}

// Another client on the bus sends an Activated that names our session: it is not the portal.
TEST_F(Portal, ShortcutSignalsCountOnlyFromThePortal) {
  auto portal = make();
  ASSERT_EQ(bind(*portal, kCtrlAltSpace), kOk);
  const std::string session = sessions().at(0);

  GDBusConnection* other = another_client();
  ASSERT_NE(other, nullptr);
  // Our connection: the one that made the session.
  const std::string sender = calls({"CreateSession"}).at(0)["sender"];
  const char* ours = sender.c_str();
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
  ASSERT_EQ(bind(*portal, kCtrlAltSpace), kOk);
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

TEST_F(Portal, RefusedAnswersBecomeErrorTexts) {
  const struct {
    guint32 code;
    const char* text;
  } cases[] = {{1, pellora::gtk::kPortalCancelledError}, {2, pellora::gtk::kPortalFailedError}};
  auto portal = make();
  for (const auto& c : cases) {
    ASSERT_EQ(control("SetNextResponse", g_variant_new("(u)", c.code)), "");
    EXPECT_EQ(rebind(*portal, kCtrlAltSpace), c.text);
    EXPECT_TRUE(sessions().empty());
    // Nothing that the portal sends afterwards reaches the handler.
    EXPECT_NE(control("Press", g_variant_new("(ss)", "quick-capture", "")), "");
  }
  // The next try binds.
  ASSERT_EQ(rebind(*portal, kCtrlAltSpace), kOk);
  EXPECT_EQ(sessions().size(), 1u);
}

// The portal stops answering (a stopped process): the bind gives up with a clear text, and
// nothing waited meanwhile: registering returned at once.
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
  const std::string result = bind(*portal, kCtrlAltSpace);
  kill(static_cast<pid_t>(pid), SIGCONT);
  EXPECT_EQ(result, "The desktop portal did not answer within 400 ms");
  // Once it answers again, so do we.
  auto later = make();
  EXPECT_EQ(bind(*later, kCtrlAltSpace), kOk);
}

// A bind that the desktop leaves unanswered (a dialog left open): registering returns at once,
// the outcome comes when the answer does; a newer registration of another shortcut gives the
// waiting one up (its dialog closed) and ending the object does not wait for it.
TEST_F(Portal, ABindAnsweredLateOrNever) {
  // The answer comes 3 s after the bind: the call returns well before it, however loaded the
  // machine, and the outcome arrives after it.
  ASSERT_EQ(control("SetBindDelay", g_variant_new("(i)", 3000)), "");
  auto portal = make();
  const auto start = std::chrono::steady_clock::now();
  portal->register_shortcut(kCtrlAltSpace, [this](const std::optional<std::string>& error) {
    outcomes.push_back(error ? *error : kOk);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(pump_until([&] { return !outcomes.empty(); }));
  EXPECT_EQ(outcomes, std::vector<std::string>{kOk});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);

  ASSERT_EQ(control("SetBindDelay", g_variant_new("(i)", -1)), "");
  outcomes.clear();
  portal->unregister_all();
  portal->register_shortcut(kCtrlShiftK, [this](const std::optional<std::string>& error) {
    outcomes.push_back("first: " + (error ? *error : std::string(kOk)));
  });
  ASSERT_TRUE(pump_until([&] { return calls({"BindShortcuts"}).size() == 2; }));
  // Replaced while its bind waits: its request is closed and its outcome never comes.
  ASSERT_EQ(control("SetBindDelay", g_variant_new("(i)", 0)), "");
  EXPECT_EQ(rebind(*portal, {kAlt, Key::F1}), kOk);
  settle(*portal);
  EXPECT_EQ(outcomes, std::vector<std::string>{kOk});
  const auto closed = calls({"Close"});
  EXPECT_TRUE(std::any_of(closed.begin(), closed.end(), [](const json& c) {
    return c.value("interface", "") == "org.freedesktop.portal.Request";
  }));

  // The end with a bind that is never answered does not wait for it (a desktop that holds
  // nothing for the program yet, so the start binds).
  ASSERT_EQ(control("Reset", nullptr), "");
  ASSERT_EQ(control("SetBindDelay", g_variant_new("(i)", -1)), "");
  auto waiting = make();
  portal.reset();
  waiting->register_shortcut(kCtrlAltSpace, nullptr);
  ASSERT_TRUE(pump_until([&] {
    return calls({"BindShortcuts"}).size() == 4;
  }));
  const auto end = std::chrono::steady_clock::now();
  waiting.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - end, 5s);
}

// The portal closes the session while its bind waits for the answer: the loss is told once,
// and the answer that follows it does not make the hotkey count as bound.
TEST_F(Portal, ASessionClosedWhileItsBindWaitsStaysLost) {
  ASSERT_EQ(control("SetBindDelay", g_variant_new("(i)", 800)), "");
  auto portal = make();
  portal->register_shortcut(kCtrlAltSpace, [this](const std::optional<std::string>& error) {
    outcomes.push_back(error ? *error : kOk);
  });
  ASSERT_TRUE(pump_until([&] { return calls({"BindShortcuts"}).size() == 1; }));
  const std::string session = calls({"BindShortcuts"})[0]["session"];
  ASSERT_EQ(control("CloseSession", g_variant_new("(s)", session.c_str())), "");
  // The answer comes while the main loop is not running: the worker has it before the main
  // thread hears of the Closed that the portal sent first.
  ASSERT_TRUE(portal->wait_idle(20s));
  pump_for(300ms);
  EXPECT_EQ(outcomes, std::vector<std::string>{pellora::gtk::kPortalSessionClosedError});
  EXPECT_TRUE(sessions().empty());
  // The next save binds again.
  ASSERT_EQ(control("SetBindDelay", g_variant_new("(i)", 0)), "");
  EXPECT_EQ(rebind(*portal, kCtrlAltSpace), kOk);
  EXPECT_EQ(sessions().size(), 1u);
}

// A drop that no registration follows (a save whose hotkey does not parse) gives up a bind
// that waits on the desktop: its dialog goes away and no session stays.
TEST_F(Portal, ADropGivesUpABindThatWaits) {
  ASSERT_EQ(control("SetBindDelay", g_variant_new("(i)", -1)), "");
  auto portal = make();
  portal->register_shortcut(kCtrlAltSpace, [this](const std::optional<std::string>& error) {
    outcomes.push_back(error ? *error : kOk);
  });
  ASSERT_TRUE(pump_until([&] { return calls({"BindShortcuts"}).size() == 1; }));
  portal->unregister_all();
  ASSERT_TRUE(pump_until([&] { return portal->wait_idle(0ms); }, 10s));
  pump_for(100ms);
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(sessions().empty());
  const auto closed = calls({"Close"});
  EXPECT_TRUE(std::any_of(closed.begin(), closed.end(), [](const json& c) {
    return c.value("interface", "") == "org.freedesktop.portal.Request";
  }));
}

// A CreateSession whose answer does not come in time: its session is closed all the same.
TEST_F(Portal, ASessionWhoseCreationTimedOutIsClosed) {
  ASSERT_EQ(control("SetCreateDelay", g_variant_new("(i)", -1)), "");
  auto portal = make({std::chrono::milliseconds(400), std::chrono::milliseconds(400)});
  EXPECT_EQ(bind(*portal, kCtrlAltSpace), "The desktop portal did not answer within 400 ms");
  const auto created = calls({"CreateSession"});
  ASSERT_EQ(created.size(), 1u);
  const std::string made = created[0]["session"];
  ASSERT_TRUE(pump_until([&] { return sessions().empty(); }, 10s));
  int closes = 0;
  for (const json& c : calls({"Close"})) closes += c.value("session", "") == made;
  EXPECT_GE(closes, 1);
  // The next try makes the session anew under the same token.
  ASSERT_EQ(control("SetCreateDelay", g_variant_new("(i)", 0)), "");
  EXPECT_EQ(bind(*portal, kCtrlAltSpace), kOk);
  EXPECT_EQ(sessions(), std::vector<std::string>{made});
}

// The portal restarts: the program registers with the new one and binds anew, and presses
// work again. The session closed by the portal: told once, no rebind until the next
// registration.
TEST_F(Portal, RestartRebindsAndClosedIsToldOnce) {
  auto portal = make();
  ASSERT_EQ(bind(*portal, kCtrlAltSpace), kOk);
  const std::size_t creates = calls({"CreateSession"}).size();

  ASSERT_EQ(control("Restart", g_variant_new("(u)", 200u)), "");
  ASSERT_TRUE(pump_until([&] { return outcomes.size() >= 2; }));
  EXPECT_EQ(outcomes[1], kOk);
  EXPECT_EQ(calls({"Register"}).size(), 2u);
  EXPECT_EQ(calls({"CreateSession"}).size(), creates + 1);
  ASSERT_EQ(sessions().size(), 1u);
  deliveries.clear();
  ASSERT_EQ(control("Press", g_variant_new("(ss)", "quick-capture", "")), "");
  ASSERT_TRUE(pump_until([&] { return !deliveries.empty(); }));

  ASSERT_EQ(control("CloseSession", g_variant_new("(s)", sessions().at(0).c_str())), "");
  ASSERT_TRUE(pump_until([&] { return outcomes.size() >= 3; }));
  EXPECT_EQ(outcomes[2], pellora::gtk::kPortalSessionClosedError);
  pump_for(500ms);
  settle(*portal);
  EXPECT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(calls({"CreateSession"}).size(), creates + 1);
  // The next save binds again.
  ASSERT_EQ(rebind(*portal, kCtrlAltSpace), kOk);
  EXPECT_EQ(sessions().size(), 1u);
}

// Portal restarts overlap registrations and their binds, at every step of the bind. Once the
// portal stays, the last shortcut asked for is bound in one open session, the last outcome is
// a success, and a press reaches the handler.
TEST_F(Portal, RestartsRacingBinds) {
  auto portal = make();
  const Shortcut choices[] = {kCtrlAltSpace, kCtrlShiftK};
  for (int i = 0; i < 12; ++i) {
    portal->unregister_all();
    portal->register_shortcut(choices[i % 2], [this](const std::optional<std::string>& error) {
      outcomes.push_back(error ? *error : kOk);
    });
    pump_for(std::chrono::milliseconds(5 * (i % 4)));
    ASSERT_EQ(control("Restart", g_variant_new("(u)", 30u + 10u * (i % 3))), "");
    pump_for(std::chrono::milliseconds(10 * (i % 5)));
  }
  ASSERT_TRUE(pump_until([&] {
    return portal->wait_idle(0ms) && !outcomes.empty() && outcomes.back() == kOk &&
           sessions().size() == 1;
  }));
  settle(*portal);
  EXPECT_EQ(outcomes.back(), kOk);
  ASSERT_EQ(sessions().size(), 1u);
  deliveries.clear();
  ASSERT_EQ(control("Press", g_variant_new("(ss)", "quick-capture", "")), "");
  ASSERT_TRUE(pump_until([&] { return !deliveries.empty(); }));
  EXPECT_EQ(deliveries[0].shortcut, choices[1]);
}

// Registrations from two threads race each other and the portal's presses. Afterwards exactly
// one session is open, bound with the last trigger asked for, the last outcome is a success,
// and a press reaches the handler once, with that shortcut.
TEST_F(Portal, RegistrationsRacingPresses) {
  auto portal = make();
  const Shortcut choices[] = {kCtrlAltSpace, kCtrlShiftK, {kAlt, Key::F1}, {kSuper, Key::Z}};
  std::atomic<int> running{2};
  std::mutex last_mu;
  Shortcut last{};
  auto registrations = [&](int offset) {
    for (int i = 0; i < 12; ++i) {
      std::lock_guard lock(last_mu);  // the order of the registrations, as apply_hotkey keeps it
      last = choices[(i + offset) % 4];
      portal->unregister_all();
      portal->register_shortcut(last, [this](const std::optional<std::string>& error) {
        outcomes.push_back(error ? *error : kOk);
      });
    }
    --running;
  };
  std::thread a(registrations, 0), b(registrations, 1);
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
  settle(*portal);
  ASSERT_FALSE(outcomes.empty());
  EXPECT_EQ(outcomes.back(), kOk);

  const auto open = sessions();
  ASSERT_EQ(open.size(), 1u);
  std::string held;
  for (const json& c : calls({"CreateSession"})) {
    if (c.value("session", "") == open[0]) held = c["options"]["shortcuts"][0][1]["preferred_trigger"];
  }
  EXPECT_EQ(held, pellora::gtk::xdg_trigger(last));

  deliveries.clear();
  ASSERT_EQ(control("Press", g_variant_new("(ss)", "quick-capture", "")), "");
  ASSERT_TRUE(pump_until([&] { return !deliveries.empty(); }));
  pump_for(100ms);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].shortcut, last);
}

// ---- Without a portal, or without its global shortcuts -------------------------------------

std::string outcome_of(PortalShortcuts& portal, const Shortcut& shortcut) {
  std::optional<std::string> got;
  portal.register_shortcut(shortcut, [&](const std::optional<std::string>& error) {
    got = error ? *error : kOk;
  });
  if (!pump_until([&] { return got.has_value(); })) return "no outcome";
  return *got;
}

// Run on a desktop without a portal; PortalWithoutShortcuts with --portal-no-shortcuts.
TEST(NoPortal, FailsAtOnceNamingThePortal) {
  if (std::getenv("PELLORA_TEST_PORTAL_LOG") != nullptr) GTEST_SKIP() << "needs no portal";
  PortalShortcuts portal("dev.pellora.desktop", nullptr, {60s, 60s});
  const auto start = std::chrono::steady_clock::now();
  const std::string result = outcome_of(portal, kCtrlAltSpace);
  EXPECT_EQ(result, pellora::gtk::kNoPortalError);
  // Nothing waited for a portal that is not there.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  portal.unregister_all();
}

TEST(PortalWithoutShortcuts, SaysTheDesktopOffersNone) {
  if (std::getenv("PELLORA_TEST_PORTAL_LOG") == nullptr) GTEST_SKIP() << "needs a portal";
  PortalShortcuts portal("dev.pellora.desktop", nullptr);
  EXPECT_EQ(outcome_of(portal, kCtrlAltSpace), pellora::gtk::kNoPortalShortcutsError);
  // The registry was there, so the program still introduced itself.
  const auto calls = portal_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["call"], "Register");
}

}  // namespace
