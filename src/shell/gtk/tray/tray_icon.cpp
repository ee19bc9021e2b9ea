#include "shell/gtk/tray/tray_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "shell/gtk/main_thread.h"

namespace pellora::gtk {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <method name="ProvideXdgActivationToken">
      <arg name="token" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// The sizes panels ask for, besides the image's own.
constexpr int kPanelSizes[] = {16, 22, 24, 32, 48};

// Tells icons of one process apart in their bus names.
std::atomic<unsigned> g_icon_serial{0};

GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* node = [] {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (info == nullptr) {
      std::fprintf(stderr, "tray icon: bad interface description: %s\n", error->message);
      std::abort();
    }
    return info;
  }();
  return node->interfaces[0];
}

std::string take_error(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

ArgbPixmap to_argb(const guint8* pixels, int width, int height, int rowstride) {
  ArgbPixmap out;
  out.width = width;
  out.height = height;
  out.argb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint8_t* dst = out.argb.data();
  for (int y = 0; y < height; ++y) {
    const guint8* src = pixels + static_cast<std::ptrdiff_t>(y) * rowstride;
    for (int x = 0; x < width; ++x, src += 4, dst += 4) {
      dst[0] = src[3];
      dst[1] = src[0];
      dst[2] = src[1];
      dst[3] = src[2];
    }
  }
  return out;
}

GVariant* pixmaps_variant(const std::vector<ArgbPixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const ArgbPixmap& p : pixmaps) {
    g_variant_builder_add(&builder, "(ii@ay)", p.width, p.height,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(),
                                                    p.argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

Result<std::vector<ArgbPixmap>> icon_pixmaps(const TrayImage& image) {
  constexpr std::uint32_t kMaxSide = 4096;
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
      image.height > kMaxSide) {
    return make_err("tray icon image: unusable size " + std::to_string(image.width) + "x" +
                    std::to_string(image.height));
  }
  const int width = static_cast<int>(image.width);
  const int height = static_cast<int>(image.height);
  const std::size_t expected = static_cast<std::size_t>(width) * height * 4;
  if (image.rgba.size() != expected) {
    return make_err("tray icon image: " + std::to_string(image.rgba.size()) + " bytes for " +
                    std::to_string(width) + "x" + std::to_string(height) + " pixels");
  }

  // The pixbuf borrows the image's pixels; it is only read.
  GdkPixbuf* source = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               width, height, width * 4, nullptr, nullptr);
  std::set<int> sizes(std::begin(kPanelSizes), std::end(kPanelSizes));
  const int own = std::max(width, height);
  sizes.insert(own);

  std::vector<ArgbPixmap> out;
  for (int size : sizes) {
    if (size == own) {
      out.push_back(to_argb(image.rgba.data(), width, height, width * 4));
      continue;
    }
    // Keeps the image's aspect: its longer side becomes `size`.
    const int w = std::max(1, width * size / own);
    const int h = std::max(1, height * size / own);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(source, w, h, GDK_INTERP_HYPER);
    if (scaled == nullptr) {
      g_object_unref(source);
      return make_err("tray icon image: cannot scale to " + std::to_string(size) + " pixels");
    }
    out.push_back(to_argb(gdk_pixbuf_read_pixels(scaled), gdk_pixbuf_get_width(scaled),
                          gdk_pixbuf_get_height(scaled), gdk_pixbuf_get_rowstride(scaled)));
    g_object_unref(scaled);
  }
  g_object_unref(source);
  return out;
}

bool watcher_names_item(std::string_view listed, std::string_view unique_name) {
  // Registered by path, the item is the connection's: KDE's watcher writes the unique name and
  // the path, GNOME's puts an "@" between them.
  if (unique_name.empty() || listed.substr(0, unique_name.size()) != unique_name) return false;
  std::string_view rest = listed.substr(unique_name.size());
  if (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  return rest == TrayIcon::kItemPath;
}

std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The bus and menu callbacks, with access to the icon's state.
struct TrayIcon::Callbacks {
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    // The panel gets its answer first; what the click does is none of its business.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string_view name = method;
    if (name == "ProvideXdgActivationToken") {
      const gchar* token = nullptr;
      g_variant_get(parameters, "(&s)", &token);
      self->keep_activation_token(token);
    } else if (name == "Activate") {
      self->deliver_click(MouseButton::Left);
    } else if (name == "SecondaryActivate") {
      self->deliver_click(MouseButton::Middle);
    }
    if (name != "ProvideXdgActivationToken") self->activation_token_.clear();
    // ContextMenu: the panel opens the exported menu itself. Scroll: nothing to do.
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* property, GError** error, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    const std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->id_.c_str());
    if (name == "Title") return g_variant_new_string(self->title_.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps_variant(self->pixmaps_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      return pixmaps_variant({});
    }
    if (name == "IconName") return g_variant_new_string(self->icon_name_.c_str());
    if (name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant({}), self->tooltip_.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(self->item_is_menu_);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return nullptr;
  }

  static void name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    self->name_owned_ = true;
    self->register_with_watcher();
  }

  static void name_lost(GDBusConnection*, const gchar* name, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    if (self->name_owned_) std::fprintf(stderr, "tray icon: lost the bus name %s\n", name);
    self->name_owned_ = false;
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    self->watcher_present_ = false;
    self->registered_ = false;
    // The next watcher gets the item at once when it appears.
    if (self->reregister_timer_ != 0) g_source_remove(self->reregister_timer_);
    self->reregister_timer_ = 0;
    self->next_reregister_ms_ = self->first_reregister_ms_;
  }

  static void registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      auto* self = static_cast<TrayIcon*>(data);
      self->registered_ = self->watcher_present_;
      self->registered_at_ = g_get_monotonic_time();
      return;
    }
    // A cancelled call belongs to an icon that is gone.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      // A watcher that went away meanwhile is met again when the next one appears.
      std::fprintf(stderr, "tray icon: the panel did not take the icon: %s\n", error->message);
    }
    g_error_free(error);
  }

  static bool names_us(TrayIcon* self, std::string_view listed) {
    return watcher_names_item(listed, g_dbus_connection_get_unique_name(self->connection_));
  }

  // StatusNotifierItemUnregistered from the watcher.
  static void item_unregistered(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (names_us(self, service)) self->watcher_forgot_item();
  }

  // Whether a list of items (as) holds ours.
  static bool list_holds_us(TrayIcon* self, GVariant* list) {
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const gchar* service = nullptr;
    while (g_variant_iter_next(&iter, "&s", &service)) {
      if (names_us(self, service)) return true;
    }
    return false;
  }

  // The watcher's properties changed: when its list of items may have lost ours, it is read
  // afresh (a change sent before our registration may arrive after its answer).
  static void watcher_properties_changed(GDBusConnection*, const gchar*, const gchar*,
                                         const gchar*, const gchar*, GVariant* parameters,
                                         gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    if (!self->registered_ || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
      return;
    }
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    GVariant* invalidated = g_variant_get_child_value(parameters, 2);
    GVariant* list = g_variant_lookup_value(changed, "RegisteredStatusNotifierItems",
                                            G_VARIANT_TYPE_STRING_ARRAY);
    bool check = false;
    if (list != nullptr) {
      check = !list_holds_us(self, list);
      g_variant_unref(list);
    } else {
      const gchar** names = g_variant_get_strv(invalidated, nullptr);
      for (const gchar** n = names; n != nullptr && *n != nullptr; ++n) {
        if (g_strcmp0(*n, "RegisteredStatusNotifierItems") == 0) check = true;
      }
      g_free(names);
    }
    g_variant_unref(changed);
    g_variant_unref(invalidated);
    if (!check) return;
    g_dbus_connection_call(self->connection_, kWatcherName, kWatcherPath,
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           self->cancellable_, Callbacks::item_list_read, self);
  }

  static void item_list_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      g_error_free(error);  // the icon is gone, or the watcher: nothing to go by
      return;
    }
    auto* self = static_cast<TrayIcon*>(data);
    GVariant* boxed = g_variant_get_child_value(reply, 0);
    GVariant* list = g_variant_get_variant(boxed);
    if (g_variant_is_of_type(list, G_VARIANT_TYPE_STRING_ARRAY) && !list_holds_us(self, list)) {
      self->watcher_forgot_item();
    }
    g_variant_unref(list);
    g_variant_unref(boxed);
    g_variant_unref(reply);
  }

  // The answer to looking at our own menu path through the bus (see register_with_watcher).
  static void menu_probed(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);  // the icon is gone
      return;
    }
    auto* self = static_cast<TrayIcon*>(data);
    self->menu_probe_pending_ = false;
    bool exported = false;
    if (reply != nullptr) {
      const gchar* xml = nullptr;
      g_variant_get(reply, "(&s)", &xml);
      exported = xml != nullptr && std::strstr(xml, kMenuInterface) != nullptr;
      g_variant_unref(reply);
    } else {
      g_error_free(error);
    }
    // Looked at every 20 ms for at most 2 s; after that the icon registers all the same and
    // the menu reaches the panel when it comes.
    if (exported || ++self->menu_probes_ >= 100) {
      self->menu_exported_ = true;
      self->register_with_watcher();
      return;
    }
    self->menu_probe_timer_ = g_timeout_add(
        20,
        [](gpointer icon) -> gboolean {
          auto* me = static_cast<TrayIcon*>(icon);
          me->menu_probe_timer_ = 0;
          me->register_with_watcher();
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static void item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer data) {
    auto* self = static_cast<TrayIcon*>(data);
    // The panel passes the X time of the click: a window shown for it gets the focus.
    if (timestamp != 0) note_user_time(timestamp);
    const auto found = std::find_if(self->shown_.begin(), self->shown_.end(),
                                    [&](const ShownEntry& e) { return e.item == item; });
    if (found == self->shown_.end() || found->entry.kind != MenuEntry::Kind::Item) {
      self->activation_token_.clear();  // meant for this choice, which leads nowhere
      return;
    }
    // A copy: the handler may replace the menu.
    const MenuEntry chosen = found->entry;
    if (self->on_menu_event_) self->on_menu_event_(chosen);
    self->activation_token_.clear();
  }
};

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const TrayIconSettings& settings,
                                                   std::optional<TrayImage> image,
                                                   std::string title, IconHandler on_icon_event,
                                                   MenuHandler on_menu_event) {
  std::unique_ptr<TrayIcon> icon(new TrayIcon(settings, std::move(image), std::move(title),
                                              std::move(on_icon_event), std::move(on_menu_event)));
  if (icon->start_error_) return make_err(*icon->start_error_);
  return icon;
}

TrayIcon::TrayIcon(const TrayIconSettings& settings, std::optional<TrayImage> image, std::string title,
                   IconHandler on_icon_event, MenuHandler on_menu_event)
    : id_(settings.id),
      title_(std::move(title)),
      tooltip_(settings.tooltip),
      item_is_menu_(settings.menu_on_left_click),
      on_icon_event_(std::move(on_icon_event)),
      on_menu_event_(std::move(on_menu_event)) {
  start(std::move(image));
  if (!start_error_) show_menu(settings.menu);
}

void TrayIcon::start(std::optional<TrayImage> image) {
  if (image) {
    auto pixmaps = icon_pixmaps(*image);
    if (!pixmaps) {
      start_error_ = pixmaps.error();
      return;
    }
    pixmaps_ = std::move(*pixmaps);
  }

  GError* error = nullptr;
  connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection_ == nullptr) {
    start_error_ = "tray icon: cannot connect to the session bus: " + take_error(error);
    return;
  }

  static const GDBusInterfaceVTable vtable = {Callbacks::method_call, Callbacks::get_property,
                                              nullptr, {}};
  registration_id_ = g_dbus_connection_register_object(
      connection_, kItemPath, item_interface_info(), &vtable, this, nullptr, &error);
  if (registration_id_ == 0) {
    start_error_ = "tray icon: cannot export the icon on the session bus: " + take_error(error);
    return;
  }

  menu_server_ = dbusmenu_server_new(kMenuPath);
  menu_root_ = dbusmenu_menuitem_new();
  // From the first read on: the menu server would add it with the first entry and drop it with
  // the last, which a panel that read the root in between does not hear of.
  dbusmenu_menuitem_property_set(menu_root_, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                 DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  dbusmenu_server_set_root(menu_server_, menu_root_);

  cancellable_ = g_cancellable_new();
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" +
              std::to_string(++g_icon_serial);
  own_id_ = g_bus_own_name_on_connection(connection_, bus_name_.c_str(),
                                         G_BUS_NAME_OWNER_FLAGS_NONE, Callbacks::name_acquired,
                                         Callbacks::name_lost, this, nullptr);
  // A watcher that forgets the item while it lives on tells so; subscribed before the first
  // registration, so that no loss goes unheard.
  unregistered_signal_id_ = g_dbus_connection_signal_subscribe(
      connection_, kWatcherName, kWatcherName, "StatusNotifierItemUnregistered", kWatcherPath,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, Callbacks::item_unregistered, this, nullptr);
  watcher_properties_signal_id_ = g_dbus_connection_signal_subscribe(
      connection_, kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      kWatcherPath, kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE,
      Callbacks::watcher_properties_changed, this, nullptr);
  // Registers now when a watcher is there, and again whenever one appears.
  watch_id_ = g_bus_watch_name_on_connection(connection_, kWatcherName,
                                             G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             Callbacks::watcher_appeared,
                                             Callbacks::watcher_vanished, this, nullptr);
}

TrayIcon::~TrayIcon() {
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (menu_probe_timer_ != 0) g_source_remove(menu_probe_timer_);
  if (reregister_timer_ != 0) g_source_remove(reregister_timer_);
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (unregistered_signal_id_ != 0) {
    g_dbus_connection_signal_unsubscribe(connection_, unregistered_signal_id_);
  }
  if (watcher_properties_signal_id_ != 0) {
    g_dbus_connection_signal_unsubscribe(connection_, watcher_properties_signal_id_);
  }
  if (own_id_ != 0) g_bus_unown_name(own_id_);
  if (registration_id_ != 0) g_dbus_connection_unregister_object(connection_, registration_id_);
  for (const ShownEntry& shown : shown_) g_signal_handlers_disconnect_by_data(shown.item, this);
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (menu_root_ != nullptr) g_object_unref(menu_root_);
  if (connection_ != nullptr) g_object_unref(connection_);
}

void TrayIcon::keep_activation_token(std::string_view token) {
  // A token is printable ASCII: anything else is no token.
  const bool usable = usable_activation_token(token);
  activation_token_ = usable ? std::string(token) : std::string();
  activation_token_at_ = g_get_monotonic_time();
}

std::string TrayIcon::take_activation_token() {
  std::string token = std::exchange(activation_token_, std::string());
  if (g_get_monotonic_time() - activation_token_at_ > activation_token_life_us_) token.clear();
  return token;
}

bool TrayIcon::activation_token_pending() const {
  return !activation_token_.empty() &&
         g_get_monotonic_time() - activation_token_at_ <= activation_token_life_us_;
}

void TrayIcon::set_icon_name(std::string name) {
  if (name == icon_name_) return;
  icon_name_ = std::move(name);
  if (connection_ != nullptr) {
    (void)g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface,
                                        "NewIcon", nullptr, nullptr);
  }
}

void TrayIcon::deliver_click(MouseButton button) {
  if (!on_icon_event_) return;
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::Click;
  event.button = button;
  event.state = ButtonState::Up;
  on_icon_event_(event);
}

void TrayIcon::register_with_watcher() {
  if (!name_owned_ || !watcher_present_) return;
  if (!menu_exported_) {
    // A panel reads the menu as soon as it hears of the icon: make sure it is there first.
    if (menu_probe_pending_ || menu_probe_timer_ != 0) return;
    menu_probe_pending_ = true;
    g_dbus_connection_call(connection_, g_dbus_connection_get_unique_name(connection_), kMenuPath,
                           "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                           Callbacks::menu_probed, this);
    return;
  }
  // By the object path, so the watcher takes the item as this connection's: told a bus name,
  // GNOME's watcher follows that name on its own and, when its first answer comes late, forgets
  // what it had read of the item (it then drops it, or keeps it with no menu).
  g_dbus_connection_call(connection_, kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", kItemPath),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_,
                         Callbacks::registered, this);
}

void TrayIcon::watcher_forgot_item() {
  // Once per loss: the flag comes back only with the watcher's answer to the next registration.
  if (!registered_) return;
  registered_ = false;
  if (g_get_monotonic_time() - registered_at_ >= kSteadyRegistrationUs) {
    next_reregister_ms_ = first_reregister_ms_;
  }
  const unsigned delay = next_reregister_ms_;
  next_reregister_ms_ = std::min(next_reregister_ms_ * 2, kMaxReregisterDelayMs);
  if (reregister_timer_ != 0) g_source_remove(reregister_timer_);
  reregister_timer_ = g_timeout_add(
      delay,
      [](gpointer icon) -> gboolean {
        auto* me = static_cast<TrayIcon*>(icon);
        me->reregister_timer_ = 0;
        me->register_with_watcher();
        return G_SOURCE_REMOVE;
      },
      this);
}

DbusmenuMenuitem* TrayIcon::new_menu_item(const MenuEntry& entry) {
  // A new item takes an id of its own that no item had before.
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (entry.kind == MenuEntry::Kind::Separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return item;
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                 dbusmenu_label(entry.text).c_str());
  if (!entry.enabled) {
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
  }
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                   G_CALLBACK(Callbacks::item_activated), this);
  return item;
}

void TrayIcon::show_menu(const MenuModel& menu) {
  // Which shown item each new entry keeps: an entry of the same id and action, or for a
  // separator the next separator not kept yet.
  std::vector<bool> kept(shown_.size(), false);
  std::vector<ShownEntry> next;
  next.reserve(menu.entries.size());
  for (const MenuEntry& entry : menu.entries) {
    ShownEntry n{entry, nullptr};
    for (std::size_t j = 0; j < shown_.size(); ++j) {
      const MenuEntry& was = shown_[j].entry;
      const bool same = was.kind == entry.kind &&
                        (entry.kind == MenuEntry::Kind::Separator ||
                         (was.id == entry.id && was.action == entry.action));
      if (kept[j] || !same) continue;
      kept[j] = true;
      n.item = shown_[j].item;
      // Changed while it is in the menu, where the server announces each change to the panels
      // that read it; a default value (enabled) is a removed property to them.
      if (was.text != entry.text) {
        dbusmenu_menuitem_property_set(n.item, DBUSMENU_MENUITEM_PROP_LABEL,
                                       dbusmenu_label(entry.text).c_str());
      }
      if (was.enabled != entry.enabled) {
        if (entry.enabled) {
          dbusmenu_menuitem_property_remove(n.item, DBUSMENU_MENUITEM_PROP_ENABLED);
        } else {
          dbusmenu_menuitem_property_set_bool(n.item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
        }
      }
      break;
    }
    next.push_back(std::move(n));
  }
  // The entries that go leave the menu; a choice a panel sends for them reaches nothing.
  for (std::size_t j = 0; j < shown_.size(); ++j) {
    if (kept[j]) continue;
    g_signal_handlers_disconnect_by_data(shown_[j].item, this);
    dbusmenu_menuitem_child_delete(menu_root_, shown_[j].item);
  }
  // New entries come in at their places, kept ones move to theirs.
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (next[i].item == nullptr) {
      next[i].item = new_menu_item(next[i].entry);
      dbusmenu_menuitem_child_add_position(menu_root_, next[i].item, static_cast<guint>(i));
      g_object_unref(next[i].item);  // the root holds it now
    } else if (g_list_index(dbusmenu_menuitem_get_children(menu_root_), next[i].item) !=
               static_cast<gint>(i)) {
      dbusmenu_menuitem_child_reorder(menu_root_, next[i].item, static_cast<guint>(i));
    }
  }
  shown_ = std::move(next);
  menu_ = menu;
}

Status TrayIcon::set_menu(const MenuModel& menu) {
  if (menu == menu_) return ok_status();
  show_menu(menu);
  return ok_status();
}

Status TrayIcon::set_tooltip(std::string_view text) {
  if (text == tooltip_) return ok_status();
  tooltip_ = std::string(text);
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface,
                                     "NewToolTip", nullptr, &error)) {
    return make_err("tray icon: cannot announce the tooltip: " + take_error(error));
  }
  return ok_status();
}

void TrayIcon::flush() {
  if (connection_ != nullptr) (void)g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
}

}  // namespace pellora::gtk
