#include "shell/gtk/hotkey/portal_shortcuts.h"
#include "shell/gtk/hotkey/key_symbols.h"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

namespace pellora::gtk {

const char* const kPortalShortcutId = "quick-capture";
const char* const kPortalShortcutDescription = "Quick capture";

const char* const kNoPortalError =
    "Global hotkeys on a Wayland session need the desktop portal "
    "(org.freedesktop.portal.Desktop), and none is running";
const char* const kNoPortalShortcutsError =
    "The desktop portal of this Wayland session offers no global shortcuts";
const char* const kPortalCancelledError = "The desktop cancelled the global shortcut";
const char* const kPortalFailedError = "The desktop portal refused the global shortcut";

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRegistryIface = "org.freedesktop.host.portal.Registry";
constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kSessionIface = "org.freedesktop.portal.Session";

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(ms).count();
  if (s >= 1) return std::to_string(s) + (s == 1 ? " second" : " seconds");
  return std::to_string(ms.count()) + " ms";
}

std::string no_answer_text(std::chrono::milliseconds ms) {
  return "The desktop portal did not answer within " + seconds_text(ms);
}

// Owns a GError and tells its kinds apart.
struct Error {
  GError* e = nullptr;
  ~Error() {
    if (e != nullptr) g_error_free(e);
  }
  bool remote(const char* name) const {
    if (e == nullptr || !g_dbus_error_is_remote_error(e)) return false;
    gchar* got = g_dbus_error_get_remote_error(e);
    const bool same = got != nullptr && g_strcmp0(got, name) == 0;
    g_free(got);
    return same;
  }
  bool timed_out() const { return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT); }
  bool no_service() const {
    return remote("org.freedesktop.DBus.Error.ServiceUnknown") ||
           remote("org.freedesktop.DBus.Error.NameHasNoOwner") ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  }
  // The object or interface is not there.
  bool missing() const {
    return remote("org.freedesktop.DBus.Error.UnknownMethod") ||
           remote("org.freedesktop.DBus.Error.UnknownInterface") ||
           remote("org.freedesktop.DBus.Error.UnknownObject") ||
           remote("org.freedesktop.DBus.Error.UnknownProperty") ||
           remote("org.freedesktop.DBus.Error.InvalidArgs");
  }
  std::string message() const {
    if (e == nullptr) return {};
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    return e->message;
  }
};

struct VariantRef {
  GVariant* v = nullptr;
  ~VariantRef() {
    if (v != nullptr) g_variant_unref(v);
  }
  explicit operator bool() const { return v != nullptr; }
};

// The last element of our object paths: the portal builds request and session paths from it.
std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return "pellora_" + std::to_string(static_cast<unsigned>(getpid())) + "_" +
         std::to_string(++counter);
}

// What a Request answers with.
struct Answer {
  guint32 code = 2;
  GVariant* results = nullptr;  // a{sv}, owned
  ~Answer() {
    if (results != nullptr) g_variant_unref(results);
  }
};

}  // namespace

std::string xdg_trigger(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & kModControl) out += "CTRL+";
  if (shortcut.modifiers & kModAlt) out += "ALT+";
  if (shortcut.modifiers & kModShift) out += "SHIFT+";
  if (shortcut.modifiers & kModSuper) out += "LOGO+";
  const auto index = static_cast<std::size_t>(shortcut.key);
  if (index < kKeySymbols.size()) {
    if (const gchar* name = gdk_keyval_name(static_cast<guint>(kKeySymbols[index]))) out += name;
  }
  return out;
}

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && g_ascii_strcasecmp(type, "wayland") == 0;
}

// What the shortcut signals read on the main thread while a registration may be running on
// another: shared with the signal subscription, which may outlive the object by a dispatch.
struct PortalShortcuts::Shared {
  std::mutex mu;
  bool alive = true;
  std::string owner;    // the unique bus name of the portal that holds our session
  std::string session;  // our open session, empty when none
  Shortcut shortcut;
  Handler handler;
};

struct PortalShortcuts::Impl {
  std::string app_id;
  Timeouts timeouts;
  GDBusConnection* bus = nullptr;
  std::string bus_error;  // why there is no bus
  std::string sender_part;  // our unique name as the portal's object paths hold it
  std::shared_ptr<Shared> shared;
  guint activated_sub = 0, deactivated_sub = 0;

  std::mutex op_mu;            // one registration or unregistration at a time
  bool registered_app = false;  // the host registry has our app id (per connection)

  static void on_shortcut_signal(GDBusConnection*, const gchar* sender, const gchar*,
                                 const gchar*, const gchar* signal, GVariant* params,
                                 gpointer data) {
    auto shared = *static_cast<std::shared_ptr<Shared>*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 stamp = 0;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &session, &id, &stamp, &options);
    std::string token;
    if (const char* t = nullptr; g_variant_lookup(options, "activation_token", "&s", &t)) token = t;
    g_variant_unref(options);

    Shortcut shortcut;
    Handler handler;
    {
      std::lock_guard lock(shared->mu);
      // Only the portal that holds our session speaks for it, only of our session and id.
      if (!shared->alive || shared->session.empty() || sender == nullptr ||
          shared->owner != sender || shared->session != session ||
          g_strcmp0(id, kPortalShortcutId) != 0) {
        return;
      }
      shortcut = shared->shortcut;
      handler = shared->handler;
    }
    const bool pressed = g_strcmp0(signal, "Activated") == 0;
    if (handler) {
      handler(shortcut, pressed ? ShortcutState::Pressed : ShortcutState::Released,
              pressed ? token : std::string());
    }
  }

  static void free_shared(gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); }

  // ---- calls ----

  GVariant* call(const char* path, const char* iface, const char* method, GVariant* params,
                 const char* reply_type, std::chrono::milliseconds timeout, Error& error) const {
    return g_dbus_connection_call_sync(bus, kPortalName, path, iface, method, params,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE,
                                       static_cast<gint>(timeout.count()), nullptr, &error.e);
  }

  std::string call_error_text(const Error& error, std::chrono::milliseconds timeout) const {
    if (error.no_service()) return kNoPortalError;
    if (error.timed_out()) return no_answer_text(timeout);
    return "The desktop portal failed: " + error.message();
  }

  // The host registry first, where the portal has one: the portal then knows the program for
  // all that follows on this connection. Then the portal's global shortcuts and its owner.
  Status find_portal(std::string& owner) {
    if (!registered_app) {
      Error error;
      VariantRef done{call(kPortalPath, kRegistryIface, "Register",
                           g_variant_new("(sa{sv})", app_id.c_str(), nullptr), nullptr,
                           timeouts.call, error)};
      if (!done) {
        if (error.no_service() || error.timed_out()) return make_err(call_error_text(error, timeouts.call));
        // No registry (or one that refuses a second registration): the program goes unnamed.
      }
      registered_app = true;
    }
    {
      Error error;
      VariantRef version{call(kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kShortcutsIface, "version"), "(v)",
                              timeouts.call, error)};
      if (!version) {
        if (error.missing()) return make_err(kNoPortalShortcutsError);
        return make_err(call_error_text(error, timeouts.call));
      }
    }
    Error error;
    VariantRef name{g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeouts.call.count()), nullptr, &error.e)};
    if (!name) return make_err(call_error_text(error, timeouts.call));
    const gchar* unique = nullptr;
    g_variant_get(name.v, "(&s)", &unique);
    owner = unique;
    return ok_status();
  }

  // One portal method whose answer comes as the Response of its Request object. We listen
  // before calling, on a main context of this call alone, so the answer cannot slip past and
  // the caller's thread (the main thread at start-up) runs nothing else while it waits.
  Result<std::unique_ptr<Answer>> request(const std::string& owner, const char* method,
                                          GVariant* params, const std::string& token,
                                          std::chrono::milliseconds timeout) {
    struct Wait {
      std::string owner;
      std::string expected;  // the request path the portal builds from our token
      std::string returned;  // the path the method returned, should a portal differ
      std::unique_ptr<Answer> answer;
      bool timed_out = false;
      bool unsubscribed = false;
    } wait;
    wait.owner = owner;
    wait.expected = std::string(kPortalPath) + "/request/" + sender_part + "/" + token;

    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const guint sub = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kRequestIface, "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
           GVariant* params, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          if (w->answer || sender == nullptr || w->owner != sender) return;
          if (w->expected != path && w->returned != path) return;
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
          auto answer = std::make_unique<Answer>();
          g_variant_get(params, "(u@a{sv})", &answer->code, &answer->results);
          w->answer = std::move(answer);
        },
        &wait, [](gpointer data) { static_cast<Wait*>(data)->unsubscribed = true; });

    Error error;
    VariantRef handle{call(kPortalPath, kShortcutsIface, method, params, "(o)", timeout, error)};
    std::optional<std::string> failure;
    if (!handle) {
      failure = call_error_text(error, timeout);
    } else {
      const gchar* path = nullptr;
      g_variant_get(handle.v, "(&o)", &path);
      wait.returned = path;
      GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
      g_source_set_callback(
          timer,
          [](gpointer data) -> gboolean {
            static_cast<Wait*>(data)->timed_out = true;
            return G_SOURCE_REMOVE;
          },
          &wait, nullptr);
      g_source_attach(timer, context);
      while (!wait.answer && !wait.timed_out) g_main_context_iteration(context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!wait.answer) {
        // Tell the portal we stopped waiting: a dialog still open goes away.
        Error ignored;
        VariantRef closed{g_dbus_connection_call_sync(
            bus, kPortalName, wait.returned.c_str(), kRequestIface, "Close", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &ignored.e)};
        failure = no_answer_text(timeout);
      }
    }
    g_dbus_connection_signal_unsubscribe(bus, sub);
    // The subscription lets go of `wait` in this context; wait for that before leaving.
    while (!wait.unsubscribed) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    if (failure) return make_err(*failure);
    if (wait.answer->code == 1) return make_err(kPortalCancelledError);
    if (wait.answer->code != 0) return make_err(kPortalFailedError);
    return std::move(wait.answer);
  }

  void close_session() {
    std::string session;
    {
      std::lock_guard lock(shared->mu);
      session = std::exchange(shared->session, std::string());
    }
    if (session.empty()) return;
    Error ignored;
    VariantRef closed{call(session.c_str(), kSessionIface, "Close", nullptr, nullptr,
                           timeouts.call, ignored)};
  }

  Status bind(const Shortcut& shortcut) {
    std::string owner;
    if (auto found = find_portal(owner); !found) return found;

    const std::string create_token = next_token();
    const std::string session_token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    auto created = request(owner, "CreateSession", g_variant_new("(a{sv})", &options),
                           create_token, timeouts.call);
    if (!created) return make_err(created.error());
    // Published as a string holding an object path; some portals send it as an object path.
    VariantRef handle{g_variant_lookup_value((*created)->results, "session_handle", nullptr)};
    const bool text = handle && (g_variant_is_of_type(handle.v, G_VARIANT_TYPE_STRING) ||
                                 g_variant_is_of_type(handle.v, G_VARIANT_TYPE_OBJECT_PATH));
    const gchar* session = text ? g_variant_get_string(handle.v, nullptr) : nullptr;
    if (session == nullptr || !g_variant_is_object_path(session)) {
      return make_err(kPortalFailedError);
    }
    {
      std::lock_guard lock(shared->mu);
      shared->owner = owner;
      shared->session = session;
      shared->shortcut = shortcut;
    }

    const std::string trigger = xdg_trigger(shortcut);
    const std::string bind_token = next_token();
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description",
                          g_variant_new_string(kPortalShortcutDescription));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(sa{sv})", kPortalShortcutId, &props);
    GVariantBuilder bind_options;
    g_variant_builder_init(&bind_options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&bind_options, "{sv}", "handle_token",
                          g_variant_new_string(bind_token.c_str()));
    auto bound = request(owner, "BindShortcuts",
                         g_variant_new("(oa(sa{sv})sa{sv})", session, &list, "", &bind_options),
                         bind_token, timeouts.bind);
    if (!bound) {
      close_session();
      return make_err(bound.error());
    }
    // The desktop may bind a part of what was asked (the user leaves the shortcut out).
    if (GVariant* got = g_variant_lookup_value((*bound)->results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
      bool ours = false;
      GVariantIter iter;
      g_variant_iter_init(&iter, got);
      const gchar* id = nullptr;
      GVariant* details = nullptr;
      while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &details)) {
        if (g_strcmp0(id, kPortalShortcutId) == 0) ours = true;
      }
      g_variant_unref(got);
      if (!ours) {
        close_session();
        return make_err("The desktop did not bind the quick-capture shortcut");
      }
    }
    return ok_status();
  }
};

PortalShortcuts::PortalShortcuts(std::string app_id, Handler handler, Timeouts timeouts)
    : impl_(std::make_unique<Impl>()) {
  impl_->app_id = std::move(app_id);
  impl_->timeouts = timeouts;
  impl_->shared = std::make_shared<Shared>();
  impl_->shared->handler = std::move(handler);
  GError* error = nullptr;
  impl_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (impl_->bus == nullptr) {
    impl_->bus_error = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    return;
  }
  std::string unique = g_dbus_connection_get_unique_name(impl_->bus);
  if (!unique.empty() && unique[0] == ':') unique.erase(0, 1);
  for (char& c : unique) {
    if (c == '.') c = '_';
  }
  impl_->sender_part = unique;
  // On the main context: the handler runs on the main thread.
  for (auto [name, sub] : {std::pair{"Activated", &impl_->activated_sub},
                           std::pair{"Deactivated", &impl_->deactivated_sub}}) {
    *sub = g_dbus_connection_signal_subscribe(
        impl_->bus, kPortalName, kShortcutsIface, name, kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_shortcut_signal,
        new std::shared_ptr<Shared>(impl_->shared), &Impl::free_shared);
  }
}

PortalShortcuts::~PortalShortcuts() {
  {
    std::lock_guard lock(impl_->shared->mu);
    impl_->shared->alive = false;
  }
  if (impl_->bus == nullptr) return;
  (void)unregister_all();
  g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->activated_sub);
  g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->deactivated_sub);
  g_object_unref(impl_->bus);
}

Status PortalShortcuts::register_shortcut(const Shortcut& shortcut) {
  if (impl_->bus == nullptr) {
    return make_err(std::string(kNoPortalError) + " (no session bus: " + impl_->bus_error + ")");
  }
  std::lock_guard lock(impl_->op_mu);
  // One shortcut at a time: a shortcut bound before goes with its session.
  impl_->close_session();
  return impl_->bind(shortcut);
}

Status PortalShortcuts::unregister_all() {
  if (impl_->bus == nullptr) return ok_status();
  std::lock_guard lock(impl_->op_mu);
  impl_->close_session();
  return ok_status();
}

}  // namespace pellora::gtk
