// The tray icon as a panel sees it: each test runs on a private session bus with the test panel
// (tests/desktop/sni_watcher.py) as the StatusNotifierWatcher, and checks the icon from there:
// its registration, properties, icon images, menu layout, and what the panel's clicks deliver.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/tray/tray_icon.h"

namespace pellora::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPanelName = "dev.pellora.TestPanel";
constexpr const char* kPanelPath = "/dev/pellora/TestPanel";

// Runs the main loop for about `span`.
void run_for(std::chrono::milliseconds span) {
  bool fired = false;
  g_timeout_add(
      static_cast<guint>(span.count()),
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &fired);
  while (!fired) g_main_context_iteration(nullptr, TRUE);
}

// Runs the main loop until `done` holds, or a generous deadline passes.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    run_for(10ms);
  }
  return true;
}

struct Reply {
  bool done = false;
  GVariant* value = nullptr;
  std::string error;
};

// A call on the session bus, answered while the main loop runs (the icon lives on this loop).
Reply call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
           const char* method, GVariant* params) {
  Reply reply;
  g_dbus_connection_call(
      bus, dest, path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 15000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        GError* error = nullptr;
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error != nullptr) {
          r->error = error->message;
          g_error_free(error);
        }
        r->done = true;
      },
      &reply);
  while (!reply.done) g_main_context_iteration(nullptr, TRUE);
  return reply;
}

// An image whose top-left pixel is (AA, BB, CC, 80) and all others (10, 80, F0, FF).
TrayImage test_image(std::uint32_t side) {
  TrayImage image{{}, side, side};
  for (std::uint32_t i = 0; i < side * side; ++i) {
    image.rgba.insert(image.rgba.end(), {0x10, 0x80, 0xF0, 0xFF});
  }
  image.rgba[0] = 0xAA;
  image.rgba[1] = 0xBB;
  image.rgba[2] = 0xCC;
  image.rgba[3] = 0x80;
  return image;
}

MenuModel first_menu() {
  return MenuModel{{
      MenuEntry::item("status", "Add a device token in Settings…", true),
      MenuEntry::item("timer", "Start timer", false),
      MenuEntry::separator(),
      MenuEntry::item("capture", "Quick capture\tCtrl+Alt+Space", true),
      MenuEntry::item("open", "Next: fix_the_build", true),
      MenuEntry::item("settings", "Settings…", true),
      MenuEntry::separator(),
      MenuEntry::item("quit", "Quit Pellora", true),
  }};
}

class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus_, nullptr) << (error ? error->message : "");
    const char* tmp = std::getenv("PELLORA_TEST_TMP");
    ASSERT_NE(tmp, nullptr) << "run under tests/desktop/with_desktop.sh";
    tmp_ = tmp;
  }

  void TearDown() override {
    icon_.reset();
    if (panel_pid_ > 0) {
      kill(panel_pid_, SIGTERM);
      waitpid(panel_pid_, nullptr, 0);
    }
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  bool name_has_owner(const char* name) {
    Reply r = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                   "NameHasOwner", g_variant_new("(s)", name));
    bool owned = false;
    if (r.value != nullptr) {
      g_variant_get(r.value, "(b)", &owned);
      g_variant_unref(r.value);
    }
    return owned;
  }

  void start_panel() {
    ++panel_runs_;
    const std::string log = tmp_ + "/panel-" + std::to_string(panel_runs_) + ".log";
    const char* argv[] = {"/usr/bin/python3", PELLORA_PANEL_SCRIPT, "--log", log.c_str(),
                          nullptr};
    GError* error = nullptr;
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                              G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error))
        << error->message;
    panel_pid_ = pid;
    ASSERT_TRUE(wait_until([&] { return name_has_owner("org.kde.StatusNotifierWatcher"); }))
        << "the test panel did not start";
  }

  // Ends the panel through its Quit method and waits for the process to end.
  void quit_panel() {
    ASSERT_GT(panel_pid_, 0);
    Reply r = call(bus_, kPanelName, kPanelPath, kPanelName, "Quit", nullptr);
    ASSERT_TRUE(r.error.empty()) << r.error;
    if (r.value != nullptr) g_variant_unref(r.value);
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(panel_pid_, &status, WNOHANG) == panel_pid_; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    panel_pid_ = -1;
  }

  // A control method of the panel; JSON and number answers as JSON, others null.
  json panel(const char* method, GVariant* params, std::string* error = nullptr) {
    Reply r = call(bus_, kPanelName, kPanelPath, kPanelName, method, params);
    if (error != nullptr) *error = r.error;
    if (r.value == nullptr) {
      if (error == nullptr) ADD_FAILURE() << method << ": " << r.error;
      return nullptr;
    }
    json out;
    if (g_variant_is_of_type(r.value, G_VARIANT_TYPE("(s)"))) {
      const char* text = nullptr;
      g_variant_get(r.value, "(&s)", &text);
      out = json::parse(text);
    } else if (g_variant_is_of_type(r.value, G_VARIANT_TYPE("(i)"))) {
      gint32 number = 0;
      g_variant_get(r.value, "(i)", &number);
      out = number;
    }
    g_variant_unref(r.value);
    return out;
  }
  json panel_about(const char* method) {
    return panel(method, g_variant_new("(s)", icon_->bus_name().c_str()));
  }

  // The item as the panel lists it: registered by path, under the icon's unique name.
  std::string service() {
    const Reply owner = call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner",
                             g_variant_new("(s)", icon_->bus_name().c_str()));
    std::string name;
    if (owner.value != nullptr) {
      const gchar* text = nullptr;
      g_variant_get(owner.value, "(&s)", &text);
      name = text;
      g_variant_unref(owner.value);
    }
    return name + TrayIcon::kItemPath;
  }

  bool registered() {
    for (const json& item : panel("Items", nullptr)) {
      if (item["service"] == service()) return true;
    }
    return false;
  }

  bool panel_saw(const std::string& signal) {
    for (const json& s : panel("Signals", nullptr)) {
      if (s["name"] == signal && s["service"] == service()) return true;
    }
    return false;
  }

  void make_icon(std::optional<TrayImage> image, MenuModel menu = first_menu()) {
    TrayIconSettings settings{std::string(kTrayIconId), "Pellora", std::move(menu), false};
    auto icon = TrayIcon::create(
        settings, std::move(image), "Pellora",
        [this](const TrayIconEvent& e) {
          icon_events_.push_back(e);
          tokens_.push_back(icon_->take_activation_token());
        },
        [this](const MenuEntry& chosen) {
          menu_events_.push_back(chosen.id);
          chosen_.push_back(chosen);
          tokens_.push_back(icon_->take_activation_token());
        });
    ASSERT_TRUE(icon.ok()) << icon.error();
    icon_ = std::move(*icon);
  }

  // The menu as the panel keeps it equals the menu as the item gives it now: the panel has
  // heard of every change.
  bool panel_shows_the_menu() {
    const json kept = panel_about("CachedLayout")["children"];
    const json now = panel_about("Layout")["children"];
    return !now.empty() && kept == now;
  }

  // Registrations of this icon the panel has seen, with their times (seconds).
  std::vector<double> registration_times() {
    std::vector<double> times;
    for (const json& r : panel("Registrations", nullptr)) {
      if (r["service"] == service()) times.push_back(r["time"]);
    }
    return times;
  }

  void drop_item(bool signal, int again) {
    panel("DropItem", g_variant_new("(sbi)", icon_->bus_name().c_str(), signal, again));
  }

  void click(int dbusmenu_id) {
    panel("MenuEvent", g_variant_new("(sis)", icon_->bus_name().c_str(), dbusmenu_id, "clicked"));
  }

  GDBusConnection* bus_ = nullptr;
  std::string tmp_;
  GPid panel_pid_ = -1;
  int panel_runs_ = 0;
  std::unique_ptr<TrayIcon> icon_;
  std::vector<TrayIconEvent> icon_events_;
  std::vector<std::string> menu_events_;
  std::vector<MenuEntry> chosen_;
  std::vector<std::string> tokens_;  // the activation token each event's handler took
};

TEST_F(TrayIconTest, PanelReadsTheItemAndItsImages) {
  start_panel();
  make_icon(test_image(64));
  ASSERT_TRUE(wait_until([&] { return registered(); }));

  const json props = panel_about("Properties");
  EXPECT_EQ(props["Id"], "pellora");
  EXPECT_EQ(props["Category"], "ApplicationStatus");
  EXPECT_EQ(props["Title"], "Pellora");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["ItemIsMenu"], false);
  EXPECT_EQ(props["Menu"], TrayIcon::kMenuPath);
  EXPECT_EQ(props["ToolTip"]["title"], "Pellora");

  // ARGB32 in network byte order: A, R, G, B.
  std::vector<int> sizes;
  for (const json& p : props["IconPixmap"]) {
    const int w = p["width"], h = p["height"];
    sizes.push_back(w);
    EXPECT_EQ(w, h);
    const std::string argb = p["argb"];
    ASSERT_EQ(argb.size(), static_cast<std::size_t>(w * h * 8)) << w;
    EXPECT_EQ(argb.substr(argb.size() - 8), "ff1080f0") << "last pixel at size " << w;
    if (w == 64) {
      EXPECT_EQ(argb.substr(0, 8), "80aabbcc");
    }
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64}));

  // The panel's log has the registration as a JSON line.
  bool logged = false;
  std::unique_ptr<FILE, int (*)(FILE*)> log(fopen((tmp_ + "/panel-1.log").c_str(), "r"), fclose);
  ASSERT_TRUE(log);
  char line[4096];
  while (fgets(line, sizeof line, log.get()) != nullptr) {
    const json entry = json::parse(line);
    if (entry["event"] == "registered" && entry["service"] == service()) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(TrayIconTest, MenuShowsTextsAsTheyStandAndReportsOurIds) {
  start_panel();
  make_icon(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return registered(); }));

  const json layout = panel_about("Layout");
  const json& entries = layout["children"];
  ASSERT_EQ(entries.size(), 8u) << layout.dump();
  struct Expected {
    const char* type;
    const char* label;
    bool enabled;
  };
  const Expected expected[] = {
      {"standard", "Add a device token in Settings…", true},
      {"standard", "Start timer", false},
      {"separator", "", true},
      {"standard", "Quick capture\tCtrl+Alt+Space", true},
      {"standard", "Next: fix__the__build", true},  // no mnemonic: "_" is sent as "__"
      {"standard", "Settings…", true},
      {"separator", "", true},
      {"standard", "Quit Pellora", true},
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i]["type"], expected[i].type);
    EXPECT_EQ(entries[i]["label"], expected[i].label);
    EXPECT_EQ(entries[i]["enabled"], expected[i].enabled);
    EXPECT_EQ(entries[i]["visible"], true);
  }

  // "clicked" on each entry reaches the handler with that entry's own id.
  const std::vector<std::string> ids = {"status", "timer", "capture", "open", "settings", "quit"};
  for (const json& entry : entries) {
    if (entry["type"] != "separator") click(entry["id"]);
  }
  ASSERT_TRUE(wait_until([&] { return menu_events_.size() >= ids.size(); }));
  EXPECT_EQ(menu_events_, ids);
  EXPECT_TRUE(icon_events_.empty());

  // The panel's click by label, as the end-to-end tests use it.
  const json clicked = panel("ClickLabel", g_variant_new("(ss)", icon_->bus_name().c_str(),
                                                         "Quick capture\t"));
  EXPECT_EQ(clicked, entries[3]["id"]);
  ASSERT_TRUE(wait_until([&] { return menu_events_.size() > ids.size(); }));
  EXPECT_EQ(menu_events_.back(), "capture");
}

TEST_F(TrayIconTest, NewMenuAndTooltipAreAnnouncedAndReplaceTheOld) {
  start_panel();
  make_icon(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return registered(); }));
  const json old_entries = panel_about("Layout")["children"];
  panel("ClearSignals", nullptr);

  ASSERT_TRUE(icon_->set_menu(MenuModel{{MenuEntry::item("timer", "Stop timer", true),
                                         MenuEntry::separator(),
                                         MenuEntry::item("quit", "Quit Pellora", true)}})
                  .ok());
  ASSERT_TRUE(wait_until([&] { return panel_saw("LayoutUpdated"); }));
  ASSERT_TRUE(wait_until([&] { return panel_shows_the_menu(); }))
      << panel_about("CachedLayout").dump() << "\n" << panel_about("Layout").dump();
  const json entries = panel_about("Layout")["children"];
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  EXPECT_EQ(entries[0]["label"], "Stop timer");
  EXPECT_EQ(entries[1]["type"], "separator");
  EXPECT_EQ(entries[2]["label"], "Quit Pellora");

  // An entry kept from the old menu keeps its menu id, so a click sent just before the panel
  // saw the new layout still reaches it.
  EXPECT_EQ(entries[2]["id"], old_entries.back()["id"]);

  // A click on an entry the new menu no longer has (a panel that had it open) reaches nobody.
  std::string error;
  panel("MenuEvent", g_variant_new("(sis)", icon_->bus_name().c_str(), int(old_entries[0]["id"]),
                                   "clicked"),
        &error);
  click(entries[0]["id"]);
  ASSERT_TRUE(wait_until([&] { return !menu_events_.empty(); }));
  run_for(50ms);
  EXPECT_EQ(menu_events_, std::vector<std::string>{"timer"});

  const std::string tooltip = "Pellora — Write_the report · 1h 05m";
  ASSERT_TRUE(icon_->set_tooltip(tooltip).ok());
  ASSERT_TRUE(wait_until([&] { return panel_saw("NewToolTip"); }));
  EXPECT_EQ(panel_about("Properties")["ToolTip"]["title"], tooltip);
}

// The tray menu as the work changes it: one entry text, the timer entry and its action.
MenuModel work_menu(const char* status, bool status_enabled, const char* timer,
                    bool timer_enabled, const char* action) {
  return MenuModel{{
      MenuEntry::item("status", status, status_enabled),
      MenuEntry::item("timer", timer, timer_enabled, action),
      MenuEntry::separator(),
      MenuEntry::item("capture", "Quick capture\tCtrl+Alt+Space", true),
      MenuEntry::item("open", "Open Pellora", true),
      MenuEntry::item("settings", "Settings…", true),
      MenuEntry::separator(),
      MenuEntry::item("quit", "Quit Pellora", true),
  }};
}

// A panel that keeps the properties it read of each id (as GNOME's AppIndicator extension
// does) shows each menu the work brings, and a choice acts on what the chosen entry showed.
TEST_F(TrayIconTest, APanelThatKeepsWhatItReadShowsEveryChangeOfTheWork) {
  struct Step {
    const char* what;
    MenuModel menu;
  };
  const Step steps[] = {
      {"nothing fetched yet", work_menu("Nothing on deck", false, "Start timer", false, "")},
      {"the first refresh",
       work_menu("Next: Write the quarterly report  (Due today)", false,
                 "Start timer: Write the quarterly report", true, "start t1")},
      {"the task renamed", work_menu("Next: Write the yearly report  (Due today)", false,
                                     "Start timer: Write the yearly report", true, "start t1")},
      {"a timer of the user's running",
       work_menu("● Review  ·  0m", false, "Stop timer", true, "stop tsk_run")},
      {"the token cleared",
       work_menu("Add a device token in Settings…", true, "Start timer", false, "")},
  };
  start_panel();
  make_icon(std::nullopt, steps[0].menu);
  ASSERT_TRUE(wait_until([&] { return registered(); }));
  ASSERT_TRUE(wait_until([&] { return panel_shows_the_menu(); }));

  std::vector<json> shown;  // the panel's menu after each step
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(icon_->set_menu(step.menu).ok());
    ASSERT_TRUE(wait_until([&] { return panel_shows_the_menu(); }))
        << panel_about("CachedLayout").dump() << "\n" << panel_about("Layout").dump();
    shown.push_back(panel_about("CachedLayout")["children"]);
  }
  // Entries keep their ids, but for the timer entry, which takes a new one with each new
  // action: an id never stands for two actions.
  for (std::size_t i = 1; i < shown.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    for (std::size_t e = 0; e < shown[i].size(); ++e) {
      const bool new_action = e == 1 && steps[i].menu.entries[1].action !=
                                            steps[i - 1].menu.entries[1].action;
      EXPECT_EQ(shown[i][e]["id"] == shown[i - 1][e]["id"], !new_action) << e;
    }
  }

  // A choice on what the panel shows carries that entry's action; a choice a panel sends for
  // an entry whose action has changed since reaches nothing.
  ASSERT_TRUE(icon_->set_menu(steps[1].menu).ok());
  ASSERT_TRUE(wait_until([&] { return panel_shows_the_menu(); }));
  const int start_id = panel_about("CachedLayout")["children"][1]["id"];
  panel("ClickShown", g_variant_new("(ss)", icon_->bus_name().c_str(), "Start timer: "));
  ASSERT_TRUE(wait_until([&] { return !chosen_.empty(); }));
  EXPECT_EQ(chosen_[0].id, "timer");
  EXPECT_EQ(chosen_[0].action, "start t1");
  ASSERT_TRUE(icon_->set_menu(steps[3].menu).ok());
  std::string error;
  panel("MenuEvent", g_variant_new("(sis)", icon_->bus_name().c_str(), start_id, "clicked"),
        &error);
  EXPECT_NE(error, "");
  ASSERT_TRUE(wait_until([&] { return panel_shows_the_menu(); }));
  panel("ClickShown", g_variant_new("(ss)", icon_->bus_name().c_str(), "Stop timer"));
  ASSERT_TRUE(wait_until([&] { return chosen_.size() >= 2; }));
  ASSERT_EQ(chosen_.size(), 2u);
  EXPECT_EQ(chosen_[1].action, "stop tsk_run");

  // Menus set faster than the menu server announces them (it does so when the loop is idle):
  // the panel ends with the last.
  for (const Step& step : steps) ASSERT_TRUE(icon_->set_menu(step.menu).ok());
  ASSERT_TRUE(icon_->set_menu(steps[1].menu).ok());
  ASSERT_TRUE(wait_until([&] { return panel_shows_the_menu(); }));
  EXPECT_EQ(panel_about("CachedLayout")["children"][1]["label"],
            "Start timer: Write the quarterly report");
}

// Refreshes change the menu while a panel reads it and sends choices, many times over: an id
// never shows two actions, every choice that arrives carries one of the actions shown, and the
// panel that keeps what it read ends with the last menu.
TEST_F(TrayIconTest, ChoicesRacingMenuChangesNeverMeetAnIdOfAnotherAction) {
  const MenuModel menus[] = {
      work_menu("Next: Write the report", false, "Start timer: Write the report", true,
                "start t1"),
      work_menu("● Review  ·  0m", false, "Stop timer", true, "stop tsk_run"),
  };
  start_panel();
  make_icon(std::nullopt, menus[0]);
  ASSERT_TRUE(wait_until([&] { return registered(); }));
  const std::string item = icon_->bus_name();
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);

  // Another panel, on its own connection: reads the layout, chooses the timer entry it saw.
  constexpr int kRounds = 150;
  std::atomic<bool> done{false};
  std::vector<std::pair<int, std::string>> seen;  // (id, label) of each choice sent
  int answered = 0;
  std::thread chooser([&] {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    for (int r = 0; c != nullptr && r < kRounds; ++r) {
      GVariant* layout = g_dbus_connection_call_sync(
          c, item.c_str(), TrayIcon::kMenuPath, "com.canonical.dbusmenu", "GetLayout",
          g_variant_new("(iias)", 0, -1, nullptr), G_VARIANT_TYPE("(u(ia{sv}av))"),
          G_DBUS_CALL_FLAGS_NONE, 15000, nullptr, nullptr);
      if (layout == nullptr) continue;
      GVariant* root = g_variant_get_child_value(layout, 1);
      GVariant* children = g_variant_get_child_value(root, 2);
      GVariant* boxed = g_variant_get_child_value(children, 1);
      GVariant* timer = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(timer, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(timer, 1);
      const char* label = "";
      g_variant_lookup(props, "label", "&s", &label);
      seen.emplace_back(id, label);
      GVariant* reply = g_dbus_connection_call_sync(
          c, item.c_str(), TrayIcon::kMenuPath, "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 15000, nullptr, nullptr);
      if (reply != nullptr) {
        ++answered;
        g_variant_unref(reply);
      }
      g_variant_unref(props);
      g_variant_unref(timer);
      g_variant_unref(boxed);
      g_variant_unref(children);
      g_variant_unref(root);
      g_variant_unref(layout);
    }
    if (c != nullptr) g_object_unref(c);
    done = true;
  });
  for (int n = 1; !done; ++n) {
    ASSERT_TRUE(icon_->set_menu(menus[n % 2]).ok());
    run_for(std::chrono::milliseconds(1 + n % 3));
  }
  chooser.join();
  ASSERT_TRUE(icon_->set_menu(menus[1]).ok());
  ASSERT_TRUE(wait_until([&] { return panel_shows_the_menu(); }));
  run_for(50ms);  // choices answered just before the end are delivered

  std::map<int, std::string> label_of;
  for (const auto& [id, label] : seen) {
    const auto [at, fresh] = label_of.emplace(id, label);
    EXPECT_TRUE(fresh || at->second == label) << "id " << id << ": " << at->second << " / "
                                              << label;
  }
  EXPECT_GE(label_of.size(), 3u) << "the menu did not change under the choices";
  EXPECT_GT(answered, 0);
  EXPECT_LE(chosen_.size(), static_cast<std::size_t>(answered));
  for (const MenuEntry& chosen : chosen_) {
    EXPECT_TRUE(chosen.action == "stop tsk_run" || chosen.action == "start t1") << chosen.action;
  }
}

// A watcher that forgets the item while both live on (GNOME's AppIndicator extension drops an
// item it failed to show) gets it registered again, once, whether it signals the loss or only
// takes the item off its list.
TEST_F(TrayIconTest, AWatcherThatForgetsTheItemGetsItAgainOnce) {
  start_panel();
  make_icon(std::nullopt);
  icon_->set_first_reregister_delay_ms(100);
  ASSERT_TRUE(wait_until([&] { return registered(); }));
  std::size_t registrations = 1;
  for (const bool signal : {true, false}) {
    SCOPED_TRACE(signal ? "StatusNotifierItemUnregistered" : "the list of items");
    drop_item(signal, 0);
    ++registrations;
    ASSERT_TRUE(wait_until([&] { return registration_times().size() == registrations; }));
    run_for(500ms);
    EXPECT_EQ(registration_times().size(), registrations);
    EXPECT_TRUE(registered());
    EXPECT_TRUE(wait_until([&] { return panel_shows_the_menu(); }));
  }
}

// A watcher that drops the item each time it registers: the item comes back each time, after a
// wait that doubles with each loss, and stays once the watcher keeps it.
TEST_F(TrayIconTest, AWatcherThatKeepsDroppingTheItemIsAskedLessAndLessOften) {
  start_panel();
  make_icon(std::nullopt);
  constexpr unsigned kFirstMs = 50;
  icon_->set_first_reregister_delay_ms(kFirstMs);
  ASSERT_TRUE(wait_until([&] { return registered(); }));
  drop_item(true, 4);  // now, and the next four registrations
  ASSERT_TRUE(wait_until([&] { return registration_times().size() == 6 && registered(); }));
  const std::vector<double> times = registration_times();
  for (std::size_t k = 1; k + 1 < times.size(); ++k) {
    EXPECT_GE(times[k + 1] - times[k], (kFirstMs << k) / 1000.0) << k;
  }
  run_for(1000ms);
  EXPECT_EQ(registration_times().size(), 6u);
}

TEST(TrayIconWatcherNames, NameOurItemOnly) {
  const char* unique = ":1.7";
  struct Case {
    const char* listed;
    bool ours;
  } cases[] = {
      {":1.7/StatusNotifierItem", true},   // KDE's watcher
      {":1.7@/StatusNotifierItem", true},  // GNOME's
      {":1.7", false},
      {":1.7/StatusNotifierItem/x", false},
      {":1.7@/Other", false},
      {":1.70/StatusNotifierItem", false},
      {":1.70@/StatusNotifierItem", false},
      {":1.7/StatusNotifierItemx", false},
      {":1/StatusNotifierItem", false},
      {"/StatusNotifierItem", false},
      {"org.kde.StatusNotifierItem-42-1/StatusNotifierItem", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watcher_names_item(c.listed, unique), c.ours) << c.listed;
  }
  EXPECT_FALSE(watcher_names_item("/StatusNotifierItem", ""));
}

TEST_F(TrayIconTest, PanelClicksOnTheIconReachTheHandler) {
  start_panel();
  make_icon(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return registered(); }));

  struct Case {
    const char* method;
    bool reported;
    MouseButton button;
  };
  const Case cases[] = {
      {"Activate", true, MouseButton::Left},
      {"SecondaryActivate", true, MouseButton::Middle},
      {"ContextMenu", false, MouseButton::Right},  // the panel opens the menu itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    icon_events_.clear();
    // The handler has run by the time the item answers the panel.
    panel(c.method, g_variant_new("(sii)", icon_->bus_name().c_str(), 10, 20));
    if (!c.reported) {
      EXPECT_TRUE(icon_events_.empty());
      continue;
    }
    ASSERT_EQ(icon_events_.size(), 1u);
    EXPECT_EQ(icon_events_[0].kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(icon_events_[0].button, c.button);
    EXPECT_EQ(icon_events_[0].state, ButtonState::Up);
  }
  EXPECT_TRUE(menu_events_.empty());
}

TEST_F(TrayIconTest, EveryItemPropertyAnswersGetAndGetAll) {
  start_panel();
  make_icon(test_image(16));
  ASSERT_TRUE(wait_until([&] { return registered(); }));

  // Those a panel may ask for with nothing to give are empty.
  const json expected_empty = {
      {"WindowId", 0},           {"IconThemePath", ""},      {"IconName", ""},
      {"OverlayIconName", ""},   {"OverlayIconPixmap", json::array()},
      {"AttentionIconName", ""}, {"AttentionIconPixmap", json::array()},
      {"AttentionMovieName", ""}};
  const char* names[] = {"Category",          "Id",                 "Title",
                         "Status",            "WindowId",           "IconThemePath",
                         "IconName",          "IconPixmap",         "OverlayIconName",
                         "OverlayIconPixmap", "AttentionIconName",  "AttentionIconPixmap",
                         "AttentionMovieName", "ToolTip",           "ItemIsMenu",
                         "Menu"};
  json all = panel_about("Properties");
  EXPECT_EQ(all.size(), std::size(names));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const json one = panel("Property", g_variant_new("(ss)", icon_->bus_name().c_str(), name));
    EXPECT_EQ(one, all[name]);
    if (expected_empty.contains(name)) {
      EXPECT_EQ(one, expected_empty[name]);
    }
  }

  // A theme's icon name, once given, is announced and read both ways.
  panel("ClearSignals", nullptr);
  icon_->set_icon_name("dev.pellora.desktop");
  ASSERT_TRUE(wait_until([&] { return panel_saw("NewIcon"); }));
  EXPECT_EQ(panel("Property", g_variant_new("(ss)", icon_->bus_name().c_str(), "IconName")),
            "dev.pellora.desktop");
  all = panel_about("Properties");
  EXPECT_EQ(all["IconName"], "dev.pellora.desktop");
  EXPECT_FALSE(all["IconPixmap"].empty()) << "the images stay";
}

TEST_F(TrayIconTest, APanelsActivationTokenGoesWithTheNextClickOnly) {
  start_panel();
  make_icon(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return registered(); }));
  const std::string item = icon_->bus_name();
  auto provide = [&](const std::string& token) {
    panel("ProvideXdgActivationToken", g_variant_new("(ss)", item.c_str(), token.c_str()));
  };
  auto activate = [&](const char* method) {
    panel(method, g_variant_new("(sii)", item.c_str(), 0, 0));
  };
  const int open_id = panel("ClickLabel", g_variant_new("(ss)", item.c_str(), "Next:"));
  menu_events_.clear();
  tokens_.clear();

  provide("kwin-token-1");
  activate("Activate");
  activate("Activate");  // the token went with the first click
  provide("kwin-token-2");
  activate("SecondaryActivate");
  provide("kwin-token-3");
  click(open_id);
  provide("not a token");  // a blank: no token
  activate("Activate");
  provide(std::string(TrayIcon::kMaxActivationToken + 1, 't'));
  activate("Activate");
  provide("kwin-token-4");
  activate("ContextMenu");  // the panel shows the menu; the token is not kept for later
  activate("Activate");
  EXPECT_EQ(tokens_, (std::vector<std::string>{"kwin-token-1", "", "kwin-token-2",
                                               "kwin-token-3", "", "", ""}));
  EXPECT_EQ(menu_events_, (std::vector<std::string>{"open"}));

  // A token no click followed is dropped after a short while (shortened once it is held, so a
  // slow machine cannot let it lapse before the check).
  provide("kwin-token-5");
  EXPECT_TRUE(icon_->activation_token_pending());
  icon_->set_activation_token_life_us(50'000);
  run_for(100ms);
  EXPECT_FALSE(icon_->activation_token_pending());
  tokens_.clear();
  activate("Activate");
  EXPECT_EQ(tokens_, (std::vector<std::string>{""}));
}

// Panels on several connections hand over tokens and click at once: each click takes a token
// that was handed over or none, and none is left waiting.
TEST_F(TrayIconTest, TokensAndClicksFromManyPanelsAtOnceLeaveNoTokenWaiting) {
  start_panel();
  make_icon(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return registered(); }));
  const std::string item = icon_->bus_name();
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(address, nullptr);
  constexpr int kPanels = 4;
  constexpr int kRounds = 50;
  std::atomic<int> finished{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> panels;
  for (int p = 0; p < kPanels; ++p) {
    panels.emplace_back([&, p] {
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      for (int r = 0; c != nullptr && r < kRounds; ++r) {
        const std::string token = "panel" + std::to_string(p) + "-" + std::to_string(r);
        GVariant* a = g_dbus_connection_call_sync(
            c, item.c_str(), TrayIcon::kItemPath, "org.kde.StatusNotifierItem",
            "ProvideXdgActivationToken", g_variant_new("(s)", token.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 15000, nullptr, nullptr);
        GVariant* b = g_dbus_connection_call_sync(
            c, item.c_str(), TrayIcon::kItemPath, "org.kde.StatusNotifierItem",
            r % 2 ? "Activate" : "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 15000, nullptr, nullptr);
        if (a == nullptr || b == nullptr) ++failures;
        if (a != nullptr) g_variant_unref(a);
        if (b != nullptr) g_variant_unref(b);
      }
      if (c == nullptr) ++failures;
      if (c != nullptr) g_object_unref(c);
      ++finished;
    });
  }
  ASSERT_TRUE(wait_until([&] { return finished == kPanels; }, 120s));
  for (auto& t : panels) t.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(tokens_.size(), static_cast<std::size_t>(kPanels * kRounds));
  std::set<std::string> seen;
  for (const std::string& t : tokens_) {
    if (t.empty()) continue;
    EXPECT_EQ(t.rfind("panel", 0), 0u) << t;
    EXPECT_TRUE(seen.insert(t).second) << t << " taken twice";
  }
  EXPECT_FALSE(icon_->activation_token_pending());
}

TEST_F(TrayIconTest, RegistersWithAWatcherThatComesLaterOrRestarts) {
  make_icon(std::nullopt);
  run_for(200ms);  // no watcher on the bus: the icon waits

  start_panel();
  ASSERT_TRUE(wait_until([&] { return registered(); }));
  EXPECT_EQ(panel_about("Properties")["IconPixmap"], json::array());

  quit_panel();
  start_panel();
  ASSERT_TRUE(wait_until([&] { return registered(); }));
  EXPECT_EQ(panel("Registrations", nullptr).size(), 1u);
  EXPECT_EQ(panel_about("Layout")["children"].size(), 8u);

  // The icon's end takes the item off the bus; the panel lets the registration go with the
  // connection, at the program's end.
  const std::string owner = g_dbus_connection_get_unique_name(bus_);
  icon_.reset();
  const Reply gone =
      call(bus_, owner.c_str(), TrayIcon::kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
           g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  if (gone.value != nullptr) g_variant_unref(gone.value);
  EXPECT_NE(gone.error, "");
}

TEST(TrayIconNoBus, CreateFailsWithAClearText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process of its own, so that no earlier connection to the real bus is reused.
  EXPECT_EXIT(
      {
        const std::string address =
            std::string("unix:path=") + (std::getenv("PELLORA_TEST_TMP") ?: "/tmp") + "/no-bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        auto icon = TrayIcon::create(TrayIconSettings{"pellora", "Pellora", first_menu(), false},
                                     std::nullopt, "Pellora", nullptr, nullptr);
        std::fprintf(stderr, "%s\n", icon.ok() ? "created" : icon.error().c_str());
        std::exit(icon.ok() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "^tray icon: cannot connect to the session bus: .+\n$");
}

TEST(TrayIconImage, UnusableImagesAreErrors) {
  TrayImage short_buffer = test_image(32);
  short_buffer.rgba.pop_back();
  const TrayImage cases[] = {short_buffer, TrayImage{{}, 0, 0}, TrayImage{{}, 0, 16}};
  for (const TrayImage& image : cases) {
    auto pixmaps = icon_pixmaps(image);
    ASSERT_FALSE(pixmaps.ok());
    EXPECT_EQ(pixmaps.error().rfind("tray icon image: ", 0), 0u) << pixmaps.error();
  }
  // A wide image keeps its aspect in every size.
  TrayImage wide{std::vector<std::uint8_t>(64 * 32 * 4, 0xFF), 64, 32};
  auto pixmaps = icon_pixmaps(wide);
  ASSERT_TRUE(pixmaps.ok()) << pixmaps.error();
  for (const ArgbPixmap& p : *pixmaps) EXPECT_EQ(p.width, 2 * p.height) << p.width;
}

}  // namespace
}  // namespace pellora::gtk
