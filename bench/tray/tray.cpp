// From a menu or tooltip change to the panel receiving the item's signal
// (ItemsPropertiesUpdated, NewToolTip): the tray icon against a bare GDBus program that only emits the same signal, both
// registered with the test panel (tests/desktop/sni_watcher.py) on a private session bus.
//
// The time of an iteration runs from the change to the moment the panel's handler saw the
// signal, as the panel stamps it (CLOCK_MONOTONIC, the clock of this process too). Without a
// private desktop the program runs itself again under tests/desktop/with_desktop.sh --panel.

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../private_desktop.h"
#include "shell/gtk/tray/tray_icon.h"

namespace {

using pellora::MenuEntry;
using pellora::MenuModel;
using pellora::gtk::TrayIcon;

constexpr const char* kPanelName = "dev.pellora.TestPanel";
constexpr const char* kPanelPath = "/dev/pellora/TestPanel";

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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

// What the panel reports through its Seen signal.
struct Watch {
  std::string service;
  std::string name;
  bool seen = false;
  double time = 0;
};
Watch g_watch;

void on_seen(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
             GVariant* params, gpointer) {
  const char* service = nullptr;
  const char* name = nullptr;
  double time = 0;
  g_variant_get(params, "(&s&sd)", &service, &name, &time);
  if (!g_watch.seen && g_watch.service == service && g_watch.name == name) {
    g_watch.seen = true;
    g_watch.time = time;
  }
}

// Runs the loop until the panel has seen `name` from `service`; the latency in seconds, or a
// negative value after ten seconds without it.
void expect_signal(const std::string& service, const char* name) {
  g_watch.service = service;
  g_watch.name = name;
  g_watch.seen = false;
}
double wait_signal(double changed_at) {
  bool timed_out = false;
  const guint timer = g_timeout_add_seconds(
      10,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (!g_watch.seen && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (timed_out) return -1;
  g_source_remove(timer);
  return g_watch.time - changed_at;
}

GDBusConnection* g_bus = nullptr;

bool panel_has(const std::string& service) {
  GVariant* reply = g_dbus_connection_call_sync(g_bus, kPanelName, kPanelPath, kPanelName,
                                                "Items", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply == nullptr) return false;
  const char* json = nullptr;
  g_variant_get(reply, "(&s)", &json);
  const bool found = std::string(json).find("\"" + service + "\"") != std::string::npos;
  g_variant_unref(reply);
  return found;
}

bool wait_registered(const std::string& service) {
  for (int i = 0; i < 1000; ++i) {
    if (panel_has(service)) return true;
    run_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether the panel has read the item's menu (the menu server announces changes only to
// panels that read it).
bool panel_read_menu(const std::string& service) {
  GVariant* reply = g_dbus_connection_call_sync(
      g_bus, kPanelName, kPanelPath, kPanelName, "CachedLayout",
      g_variant_new("(s)", service.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      10000, nullptr, nullptr);
  if (reply == nullptr) return false;
  const char* json = nullptr;
  g_variant_get(reply, "(&s)", &json);
  const bool read = std::string(json).find("\"label\"") != std::string::npos;  // an entry
  g_variant_unref(reply);
  return read;
}

bool wait_menu_read(const std::string& service) {
  for (int i = 0; i < 1000; ++i) {
    if (panel_read_menu(service)) return true;
    run_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A bare StatusNotifierItem: a connection of its own, a name, a registration, and on a change
// nothing but the signal.
class BareItem {
 public:
  BareItem() {
    conn_ = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (conn_ == nullptr) return;
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-bare";
    GVariant* owned = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    GVariant* reg = g_dbus_connection_call_sync(
        conn_, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
        nullptr);
    if (reg != nullptr) g_variant_unref(reg);
  }
  ~BareItem() {
    if (conn_ != nullptr) g_object_unref(conn_);
  }
  std::string service() const { return name_ + "/StatusNotifierItem"; }

  void set_tooltip(std::string text) {
    tooltip_ = std::move(text);
    g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierItem",
                                  "org.kde.StatusNotifierItem", "NewToolTip", nullptr, nullptr);
  }
  // The two entries a refresh changes: a label each, and the second's enabled state.
  void set_menu(int i) {
    GVariantBuilder updated;
    g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
    g_variant_builder_add_parsed(&updated, "(1, {'label': <%s>})",
                                 i % 2 ? "Next: Write the report" : "Nothing on deck");
    g_variant_builder_add_parsed(&updated, "(2, {'label': <%s>})",
                                 i % 2 ? "Start timer: Write the report" : "Start timer");
    GVariantBuilder removed;
    g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
    g_variant_builder_add_parsed(&removed, "(2, ['enabled'])");
    g_dbus_connection_emit_signal(conn_, nullptr, "/MenuBar", "com.canonical.dbusmenu",
                                  "ItemsPropertiesUpdated",
                                  g_variant_new("(a(ia{sv})a(ias))", &updated, &removed),
                                  nullptr);
  }

 private:
  GDBusConnection* conn_ = nullptr;
  std::string name_;
  std::string tooltip_;
};

std::unique_ptr<TrayIcon> g_icon;
std::unique_ptr<BareItem> g_bare;

// The program's eight-entry menu, in two states: each change changes the status and timer
// entries in place, as a refresh does.
MenuModel menu(int i) {
  return MenuModel{{
      MenuEntry::item("status", i % 2 ? "Next: Write the report" : "Nothing on deck", false),
      MenuEntry::item("timer", i % 2 ? "Start timer: Write the report" : "Start timer", i % 2),
      MenuEntry::separator(),
      MenuEntry::item("capture", "Quick capture\tCtrl+Alt+Space", true),
      MenuEntry::item("open", "Open Pellora", true),
      MenuEntry::item("settings", "Settings…", true),
      MenuEntry::separator(),
      MenuEntry::item("quit", "Quit Pellora", true),
  }};
}

std::string tooltip(int i) { return "Pellora — Write the report · " + std::to_string(i) + "m"; }

double g_results_us[4] = {0, 0, 0, 0};  // menu: icon, bare; tooltip: icon, bare

template <class Change>
void measure(benchmark::State& state, const std::string& service, const char* signal,
             Change change, double& result_us) {
  double total = 0;
  // Counts on across runs: every change differs from the state before it (an unchanged
  // tooltip is not announced).
  static int i = 0;
  for (auto _ : state) {
    expect_signal(service, signal);
    const double changed_at = monotonic_seconds();
    change(++i);
    const double latency = wait_signal(changed_at);
    if (latency < 0) {
      state.SkipWithError("the panel did not see the signal");
      return;
    }
    state.SetIterationTime(latency);
    total += latency;
  }
  result_us = total * 1e6 / static_cast<double>(state.iterations());
}

// The icon as the panel lists it: registered by path, under the unique name of its connection
// (the process's shared session connection).
std::string icon_service() {
  return std::string(g_dbus_connection_get_unique_name(g_bus)) + TrayIcon::kItemPath;
}

void BM_MenuChange_TrayIcon(benchmark::State& state) {
  measure(
      state, icon_service(), "ItemsPropertiesUpdated",
      [](int i) { (void)g_icon->set_menu(menu(i)); }, g_results_us[0]);
}
BENCHMARK(BM_MenuChange_TrayIcon)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MenuChange_BareGDBus(benchmark::State& state) {
  measure(
      state, g_bare->service(), "ItemsPropertiesUpdated", [](int i) { g_bare->set_menu(i); },
      g_results_us[1]);
}
BENCHMARK(BM_MenuChange_BareGDBus)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TooltipChange_TrayIcon(benchmark::State& state) {
  measure(
      state, icon_service(), "NewToolTip",
      [](int i) { (void)g_icon->set_tooltip(tooltip(i)); }, g_results_us[2]);
}
BENCHMARK(BM_TooltipChange_TrayIcon)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TooltipChange_BareGDBus(benchmark::State& state) {
  measure(
      state, g_bare->service(), "NewToolTip", [](int i) { g_bare->set_tooltip(tooltip(i)); },
      g_results_us[3]);
}
BENCHMARK(BM_TooltipChange_BareGDBus)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  pellora::bench::ensure_private_desktop(argc, argv, WITH_DESKTOP, "PELLORA_TEST_PANEL_LOG", {"--panel"});

  benchmark::Initialize(&argc, argv);
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (g_bus == nullptr) {
    std::fprintf(stderr, "bench_tray: no session bus\n");
    return 1;
  }
  g_dbus_connection_signal_subscribe(g_bus, kPanelName, kPanelName, "Seen", kPanelPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_seen, nullptr, nullptr);

  pellora::TrayIconSettings settings{"pellora", "Pellora", menu(0), false};
  auto icon = TrayIcon::create(settings, std::nullopt, "Pellora", nullptr, nullptr);
  if (!icon) {
    std::fprintf(stderr, "bench_tray: %s\n", icon.error().c_str());
    return 1;
  }
  g_icon = std::move(*icon);
  g_bare = std::make_unique<BareItem>();
  if (!wait_registered(icon_service()) ||
      !wait_menu_read(icon_service()) ||
      !wait_registered(g_bare->service())) {
    std::fprintf(stderr, "bench_tray: the panel did not register the items\n");
    return 1;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_icon.reset();
  g_bare.reset();
  g_object_unref(g_bus);

  const char* what[] = {"menu change", "tooltip change"};
  for (int k = 0; k < 2; ++k) {
    const double ours = g_results_us[2 * k], bare = g_results_us[2 * k + 1];
    if (ours > 0 && bare > 0) {
      std::printf("%s to panel signal: tray icon %.1f us, bare GDBus %.1f us, ratio %.2fx\n",
                  what[k], ours, bare, ours / bare);
    }
  }
  return 0;
}
