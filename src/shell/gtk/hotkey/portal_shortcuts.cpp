#include "shell/gtk/hotkey/portal_shortcuts.h"
#include "shell/gtk/hotkey/key_symbols.h"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "shell/activation_token.h"
#include "shell/gtk/main_thread.h"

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
const char* const kPortalSessionClosedError =
    "The desktop portal ended the shortcut's session, so the hotkey is no longer bound; save "
    "the settings or start Pellora again to bind it";
const char* const kPortalNotBoundError = "The desktop did not bind the quick-capture shortcut";
const char* const kPortalSessionToken = "pellora";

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
  bool cancelled() const { return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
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

namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = g_ascii_toupper(c);
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && g_ascii_isspace(text.front())) text.remove_prefix(1);
  while (!text.empty() && g_ascii_isspace(text.back())) text.remove_suffix(1);
  return text;
}

// The names a desktop may give the key: its keysym name ("space", "Page_Down") or the
// grammar's name ("Space", "PageDown"), compared without regard to case.
bool key_named(Key key, std::string_view upper) {
  const auto index = static_cast<std::size_t>(key);
  if (index < kKeySymbols.size()) {
    if (const gchar* name = gdk_keyval_name(static_cast<guint>(kKeySymbols[index]))) {
      if (upper_ascii(name) == upper) return true;
    }
  }
  return upper_ascii(key_name(key)) == upper;
}

}  // namespace

std::optional<bool> trigger_describes(std::string_view description, const Shortcut& shortcut) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t plus = description.find('+', start);
    parts.push_back(trimmed(description.substr(start, plus == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::uint8_t modifiers = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string word = upper_ascii(parts[i]);
    if (word == "CTRL" || word == "CONTROL") modifiers |= kModControl;
    else if (word == "ALT") modifiers |= kModAlt;
    else if (word == "SHIFT") modifiers |= kModShift;
    else if (word == "LOGO" || word == "SUPER" || word == "META") modifiers |= kModSuper;
    else return std::nullopt;
  }
  const std::string key = upper_ascii(parts.back());
  if (key.empty()) return std::nullopt;
  std::optional<Key> named;
  for (std::size_t k = 0; k < kKeySymbols.size() && !named; ++k) {
    if (key_named(static_cast<Key>(k), key)) named = static_cast<Key>(k);
  }
  if (!named) return std::nullopt;
  return modifiers == shortcut.modifiers && *named == shortcut.key;
}

bool wayland_session() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland != nullptr && *wayland != '\0') return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && g_ascii_strcasecmp(type, "wayland") == 0;
}


struct PortalShortcuts::Impl : std::enable_shared_from_this<PortalShortcuts::Impl> {
  std::string app_id;
  Timeouts timeouts;
  Handler handler;
  GDBusConnection* bus = nullptr;
  std::string bus_error;    // why there is no bus
  std::string sender_part;  // our unique name as the portal's object paths hold it
  std::vector<guint> subscriptions;
  std::thread worker;

  std::mutex mu;
  std::condition_variable cv;
  // What is wanted, numbered: each registration, drop and rebind is a new number.
  std::uint64_t want_gen = 0;
  std::uint64_t done_gen = 0;  // the portal thread has dealt with every number up to this
  std::optional<Shortcut> want;
  Outcome outcome;
  bool loss_told = false;   // the session's end was told for want_gen
  bool owner_lost = false;  // the portal left the bus while a shortcut was wanted
  bool stopping = false;
  bool busy = false;
  std::optional<Shortcut> job;     // the shortcut the portal thread works on
  GCancellable* cancel = nullptr;  // of that work
  // The session and the portal that holds it.
  std::string owner;  // the unique bus name of the portal
  std::string session;
  std::string session_trigger;
  bool bound = false;
  Shortcut session_shortcut;
  bool registered_app = false;  // the host registry has our app id (per portal process)
  std::set<std::string> abandoned;  // CreateSession requests whose answer we stopped waiting for

  // The portal thread's own.
  std::string last_bound_trigger;  // what this process last bound, in any session
  bool stale_create = false;       // a CreateSession was given up: its session may exist

  ~Impl() {
    if (bus != nullptr) g_object_unref(bus);
  }

  std::string request_path(const std::string& token) const {
    return std::string(kPortalPath) + "/request/" + sender_part + "/" + token;
  }
  std::string own_session_path() const {
    return std::string(kPortalPath) + "/session/" + sender_part + "/" + kPortalSessionToken;
  }

  // ---- signals, on the main thread ----

  template <void (Impl::*Method)(const gchar*, const gchar*, const gchar*, GVariant*)>
  void subscribe(const char* sender, const char* iface, const char* member, const char* path,
                 const char* arg0) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus, sender, iface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* from, const gchar* at, const gchar*,
           const gchar* signal, GVariant* params, gpointer data) {
          auto self = *static_cast<std::shared_ptr<Impl>*>(data);
          ((*self).*Method)(from, at, signal, params);
        },
        new std::shared_ptr<Impl>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); }));
  }

  void on_shortcut_signal(const gchar* sender, const gchar*, const gchar* signal,
                          GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* path = nullptr;
    const gchar* id = nullptr;
    guint64 stamp = 0;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o&st@a{sv})", &path, &id, &stamp, &options);
    std::string token;
    if (const char* t = nullptr; g_variant_lookup(options, "activation_token", "&s", &t)) token = t;
    g_variant_unref(options);
    // A token that could not come from a desktop is dropped; the press still counts.
    if (!usable_activation_token(token)) token.clear();

    Shortcut shortcut;
    {
      std::lock_guard lock(mu);
      // Only the portal that holds our session speaks for it, only of our session and id.
      if (stopping || session.empty() || sender == nullptr || owner != sender ||
          session != path || g_strcmp0(id, kPortalShortcutId) != 0) {
        return;
      }
      shortcut = session_shortcut;
    }
    const bool pressed = g_strcmp0(signal, "Activated") == 0;
    if (handler) {
      handler(shortcut, pressed ? ShortcutState::Pressed : ShortcutState::Released,
              pressed ? token : std::string());
    }
  }

  // The portal closed our session (the user removed the program's shortcuts, or the desktop
  // ended the session): said once, and nothing is bound again until the next registration.
  void on_session_closed(const gchar* sender, const gchar* path, const gchar*, GVariant*) {
    Outcome told;
    {
      std::lock_guard lock(mu);
      if (session.empty() || sender == nullptr || owner != sender || session != path) return;
      session.clear();
      bound = false;
      if (stopping || !want || loss_told) return;
      loss_told = true;
      told = outcome;
    }
    if (told) told(std::string(kPortalSessionClosedError));
  }

  // The portal's bus name changed hands. A portal that left took our session with it; when a
  // portal comes back (a restart), the program registers with its registry again and binds
  // anew. A portal that the bus starts on our first call was not there before: nothing was
  // lost, and the bind in progress goes on.
  void on_portal_owner(const gchar*, const gchar*, const gchar*, GVariant* params) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    std::lock_guard lock(mu);
    registered_app = false;
    if (!session.empty() && owner != new_owner) {
      session.clear();
      bound = false;
      if (want) owner_lost = true;
    }
    if (*old_owner != '\0' && want) owner_lost = true;
    if (*new_owner == '\0' || !owner_lost || !want || stopping) return;
    owner_lost = false;
    ++want_gen;
    if (cancel != nullptr) g_cancellable_cancel(cancel);
    cv.notify_all();
  }

  // Given up on a CreateSession: when its answer comes after all, the session it names is
  // closed.
  void on_late_response(const gchar* sender, const gchar* path, const gchar*, GVariant* params) {
    std::string late;
    {
      std::lock_guard lock(mu);
      if (sender == nullptr || abandoned.erase(path) == 0) return;
      if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
      VariantRef results{g_variant_get_child_value(params, 1)};
      VariantRef handle{g_variant_lookup_value(results.v, "session_handle", nullptr)};
      if (!handle || !(g_variant_is_of_type(handle.v, G_VARIANT_TYPE_STRING) ||
                       g_variant_is_of_type(handle.v, G_VARIANT_TYPE_OBJECT_PATH))) {
        return;
      }
      late = g_variant_get_string(handle.v, nullptr);
      if (late == session || !g_variant_is_object_path(late.c_str())) return;
    }
    g_dbus_connection_call(bus, sender, late.c_str(), kSessionIface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr, nullptr);
  }

  // ---- calls, on the portal thread ----

  GVariant* call(const char* path, const char* iface, const char* method, GVariant* params,
                 const char* reply_type, std::chrono::milliseconds timeout, Error& error,
                 GCancellable* cancellable = nullptr) const {
    return g_dbus_connection_call_sync(bus, kPortalName, path, iface, method, params,
                                       reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                       G_DBUS_CALL_FLAGS_NONE,
                                       static_cast<gint>(timeout.count()), cancellable, &error.e);
  }

  std::string call_error_text(const Error& error, std::chrono::milliseconds timeout) const {
    if (error.no_service()) return kNoPortalError;
    if (error.timed_out()) return no_answer_text(timeout);
    return "The desktop portal failed: " + error.message();
  }

  // The host registry first, where the portal has one (xdg-desktop-portal 1.19.4 and later;
  // the 1.16 of Debian 12 has none and answers UnknownMethod): the portal then knows the program
  // for all that follows on this connection. Then the portal's global shortcuts and its owner.
  Status find_portal(std::string& found_owner, GCancellable* c) {
    bool registered = false;
    {
      std::lock_guard lock(mu);
      registered = registered_app;
    }
    if (!registered) {
      Error error;
      VariantRef done{call(kPortalPath, kRegistryIface, "Register",
                           g_variant_new("(sa{sv})", app_id.c_str(), nullptr), nullptr,
                           timeouts.call, error, c)};
      if (!done) {
        if (error.cancelled()) return make_err(error.message());
        if (error.no_service() || error.timed_out()) {
          return make_err(call_error_text(error, timeouts.call));
        }
        // No registry (or one that refuses a second registration): the program goes unnamed.
      }
      std::lock_guard lock(mu);
      registered_app = true;
    }
    {
      // Version 1 (xdg-desktop-portal 1.16, Debian 12) and version 2 (ConfigureShortcuts
      // added) serve alike here: only the calls of version 1 are used.
      Error error;
      VariantRef version{call(kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", kShortcutsIface, "version"), "(v)",
                              timeouts.call, error, c)};
      if (!version) {
        // No such interface: a desktop whose portal backend has no global shortcuts (GNOME 43
        // of Debian 12; GNOME has them from 48).
        if (error.missing()) return make_err(kNoPortalShortcutsError);
        return make_err(call_error_text(error, timeouts.call));
      }
    }
    Error error;
    VariantRef name{g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeouts.call.count()), c, &error.e)};
    if (!name) return make_err(call_error_text(error, timeouts.call));
    const gchar* unique = nullptr;
    g_variant_get(name.v, "(&s)", &unique);
    found_owner = unique;
    return ok_status();
  }

  enum class Ending { Answered, Failed, TimedOut, Cancelled };

  // One portal method whose answer comes as the Response of its Request object. We listen
  // before calling, on a main context of this call alone, so the answer cannot slip past.
  // The wait ends early when `c` is cancelled (a newer registration, or the end).
  Result<std::unique_ptr<Answer>> request(const std::string& portal, const char* method,
                                          GVariant* params, const std::string& token,
                                          std::chrono::milliseconds timeout, GCancellable* c,
                                          Ending& ending) {
    struct Wait {
      std::string owner;
      std::string expected;  // the request path the portal builds from our token
      std::string returned;  // the path the method returned, should a portal differ
      std::unique_ptr<Answer> answer;
      bool timed_out = false;
      bool cancelled = false;
      bool unsubscribed = false;
    } wait;
    wait.owner = portal;
    wait.expected = request_path(token);
    ending = Ending::Failed;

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
    VariantRef handle{call(kPortalPath, kShortcutsIface, method, params, "(o)", timeout, error, c)};
    std::optional<std::string> failure;
    if (!handle) {
      if (error.cancelled()) ending = Ending::Cancelled;
      else if (error.timed_out()) ending = Ending::TimedOut;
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
      // A cancellation from another thread wakes this wait (the wake-up stays pending until
      // the loop below polls, so none is lost).
      const gulong woken = g_cancellable_connect(
          c, G_CALLBACK(+[](GCancellable*, gpointer ctx) {
            g_main_context_wakeup(static_cast<GMainContext*>(ctx));
          }),
          context, nullptr);
      while (!wait.answer && !wait.timed_out && !g_cancellable_is_cancelled(c)) {
        g_main_context_iteration(context, TRUE);
      }
      g_cancellable_disconnect(c, woken);
      wait.cancelled = !wait.answer && !wait.timed_out;
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!wait.answer) {
        // Tell the portal we stopped waiting: a dialog still open goes away.
        Error ignored;
        VariantRef closed{g_dbus_connection_call_sync(
            bus, kPortalName, wait.returned.c_str(), kRequestIface, "Close", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &ignored.e)};
        ending = wait.cancelled ? Ending::Cancelled : Ending::TimedOut;
        failure = no_answer_text(timeout);
      }
    }
    g_dbus_connection_signal_unsubscribe(bus, sub);
    // The subscription lets go of `wait` in this context; wait for that before leaving.
    while (!wait.unsubscribed) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    if (failure) {
      if (ending == Ending::TimedOut && std::string_view(method) == "CreateSession") {
        std::lock_guard lock(mu);
        abandoned.insert(wait.returned.empty() ? wait.expected : wait.returned);
      }
      return make_err(*failure);
    }
    ending = Ending::Answered;
    if (wait.answer->code == 1) return make_err(kPortalCancelledError);
    if (wait.answer->code != 0) return make_err(kPortalFailedError);
    return std::move(wait.answer);
  }

  void close_path(const std::string& path, std::chrono::milliseconds timeout) {
    Error ignored;
    VariantRef closed{call(path.c_str(), kSessionIface, "Close", nullptr, nullptr, timeout,
                           ignored)};
  }

  void close_session(std::chrono::milliseconds timeout) {
    std::string open;
    {
      std::lock_guard lock(mu);
      open = std::exchange(session, std::string());
      bound = false;
    }
    if (!open.empty()) close_path(open, timeout);
  }

  // The shortcut list of the session's answer: our shortcut's trigger description, when it is
  // there.
  static std::optional<std::string> our_trigger(GVariant* results) {
    VariantRef list{g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))};
    if (!list) return std::nullopt;
    std::optional<std::string> found;
    GVariantIter iter;
    g_variant_iter_init(&iter, list.v);
    const gchar* id = nullptr;
    GVariant* details = nullptr;
    while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &details)) {
      if (g_strcmp0(id, kPortalShortcutId) != 0) continue;
      const gchar* text = nullptr;
      found = g_variant_lookup(details, "trigger_description", "&s", &text) ? text : "";
    }
    return found;
  }

  static GVariant* shortcut_list(const std::string& trigger) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description",
                          g_variant_new_string(kPortalShortcutDescription));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                          g_variant_new_string(trigger.c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(sa{sv})", kPortalShortcutId, &props);
    return g_variant_builder_end(&list);
  }

  static GVariant* token_options(const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    return g_variant_builder_end(&options);
  }

  Status bind(const Shortcut& shortcut, GCancellable* c) {
    const std::string trigger = xdg_trigger(shortcut);
    {
      std::lock_guard lock(mu);
      // The open session holds this shortcut already (a save with the hotkey unchanged):
      // nothing to ask, so a desktop that asks the user or opens its settings on every bind
      // stays quiet.
      if (!session.empty() && bound && session_trigger == trigger) {
        session_shortcut = shortcut;
        return ok_status();
      }
    }
    // Another trigger: a new session, because the Plasma 5.27 portal takes the shortcuts only
    // from CreateSession's options, and a session binds once on a portal that follows the
    // published interface.
    close_session(timeouts.call);
    std::string portal;
    if (auto found = find_portal(portal, c); !found) return found;
    if (stale_create) {
      // A CreateSession that we gave up on may have made its session after all; it has our
      // fixed token, so it would stand in the way of the new one.
      close_path(own_session_path(), timeouts.call);
      stale_create = false;
    }

    // The session token is the same in every run: the Plasma 5.27 portal names the
    // kglobalaccel component of a program without an app id after it, so the keys the user
    // gave it there are found again at the next start (a token per run would make a new
    // component each run, empty).
    const std::string create_token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(create_token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(kPortalSessionToken));
    // The shortcut given at creation as well: the Plasma 5.27 portal binds only what comes
    // here (and ignores BindShortcuts' list); others ignore the option.
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list(trigger));
    Ending ending = Ending::Failed;
    auto created = request(portal, "CreateSession", g_variant_new("(a{sv})", &options),
                           create_token, timeouts.call, c, ending);
    if (!created) {
      if (ending == Ending::TimedOut || ending == Ending::Cancelled) {
        // The portal may make the session without our having heard: close it by the path
        // that the portal builds from our token (and, should the answer still come, by the
        // handle that it names: on_late_response).
        close_path(own_session_path(), std::chrono::milliseconds(2000));
        stale_create = true;
      }
      return make_err(created.error());
    }
    // Published as a string holding an object path; some portals send it as an object path.
    VariantRef handle{g_variant_lookup_value((*created)->results, "session_handle", nullptr)};
    const bool text = handle && (g_variant_is_of_type(handle.v, G_VARIANT_TYPE_STRING) ||
                                 g_variant_is_of_type(handle.v, G_VARIANT_TYPE_OBJECT_PATH));
    const gchar* made = text ? g_variant_get_string(handle.v, nullptr) : nullptr;
    if (made == nullptr || !g_variant_is_object_path(made)) return make_err(kPortalFailedError);
    {
      std::lock_guard lock(mu);
      owner = portal;
      session = made;
      session_trigger = trigger;
      session_shortcut = shortcut;
      bound = false;
    }

    // What the new session has already: the Plasma 5.27 portal lists what CreateSession put
    // into kglobalaccel, a portal that keeps the program's shortcuts (per app id) lists those
    // bound in an earlier run. Bound with the trigger asked for: no BindShortcuts, which
    // would open the desktop's shortcut settings (Plasma 5.27) or a dialog (GNOME 48,
    // Plasma 6 on a first bind).
    const std::string list_token = next_token();
    auto listed = request(portal, "ListShortcuts",
                          g_variant_new("(o@a{sv})", made, token_options(list_token)),
                          list_token, timeouts.call, c, ending);
    if (!listed && ending == Ending::Cancelled) return make_err(listed.error());
    if (listed) {
      if (auto held = our_trigger((*listed)->results)) {
        // Held already. With this very trigger (as far as the description can be read:
        // desktops word it their own way): bound. With another, or in words we cannot read:
        // at a start, the desktop's keys stand, since the user may have set them in its
        // settings, and the Plasma 5.27 portal keeps them whatever is asked (binding would
        // open its settings at every start); after this run bound another trigger, the
        // hotkey was just changed in the settings, and the new trigger is bound.
        const bool changed_here = !last_bound_trigger.empty() && last_bound_trigger != trigger;
        if (trigger_describes(*held, shortcut).value_or(false) || !changed_here) {
          return mark_bound(trigger);
        }
      }
    }
    // Missing, or changed in this run (or no list: bind to be sure).

    const std::string bind_token = next_token();
    auto answer = request(portal, "BindShortcuts",
                          g_variant_new("(o@a(sa{sv})s@a{sv})", made, shortcut_list(trigger), "",
                                        token_options(bind_token)),
                          bind_token, timeouts.bind, c, ending);
    if (!answer) {
      close_session(timeouts.call);
      return make_err(answer.error());
    }
    // The desktop may bind a part of what was asked (the user leaves the shortcut out). The
    // Plasma 5.27 portal answers with what CreateSession gave it, ours included.
    VariantRef got{g_variant_lookup_value((*answer)->results, "shortcuts", nullptr)};
    if (got && !our_trigger((*answer)->results)) {
      close_session(timeouts.call);
      return make_err(kPortalNotBoundError);
    }
    return mark_bound(trigger);
  }

  Status mark_bound(const std::string& trigger) {
    last_bound_trigger = trigger;
    std::lock_guard lock(mu);
    bound = true;
    return ok_status();
  }

  // Hands an outcome to the main thread, where it counts only while it is still the latest.
  // A success whose session the portal closed before it got there is not told: the loss was
  // (on_session_closed runs first, as the portal sent Closed before its answer).
  void deliver(std::uint64_t gen, std::optional<std::string> error) {
    post_to_main([self = shared_from_this(), gen, error = std::move(error)] {
      Outcome told;
      {
        std::lock_guard lock(self->mu);
        if (self->stopping || self->want_gen != gen) return;
        if (!error && self->session.empty()) return;
        told = self->outcome;
      }
      if (told) told(error);
    });
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || want_gen != done_gen; });
      if (stopping) break;
      if (!want) {
        // apply_hotkey drops every shortcut before it registers the next: a drop followed at
        // once by a registration of the same shortcut keeps the session.
        const std::uint64_t gen = want_gen;
        cv.wait_for(lock, std::chrono::milliseconds(250),
                    [&] { return stopping || want_gen != gen; });
        if (stopping) break;
        if (want_gen != gen) continue;
      }
      const std::uint64_t gen = want_gen;
      job = want;
      busy = true;
      GCancellable* c = g_cancellable_new();
      cancel = c;
      lock.unlock();

      std::optional<std::string> error;
      bool given_up = false;
      if (!job) {
        close_session(timeouts.call);
      } else if (auto done = bind(*job, c); !done) {
        given_up = g_cancellable_is_cancelled(c);
        error = done.error();
      }

      lock.lock();
      cancel = nullptr;
      g_object_unref(c);
      busy = false;
      done_gen = gen;
      // A bind that succeeded, but whose session the portal closed or took with it in a
      // restart before we got here, bound nothing: it is not told, and a rebind that the
      // restart asked for (or a registration meanwhile) is done next.
      const bool lost = job && !error && session.empty();
      // The answer serves the latest registration when that asks for the same shortcut (a
      // save with the hotkey unchanged while the start's bind was still waiting).
      if (job && !given_up && !lost && want && *want == *job) {
        done_gen = want_gen;
        loss_told = false;
        deliver(want_gen, std::move(error));
      }
      job.reset();
      cv.notify_all();
    }
    lock.unlock();
    close_session(std::min(timeouts.call, std::chrono::milliseconds(1000)));
  }
};

PortalShortcuts::PortalShortcuts(std::string app_id, Handler handler, Timeouts timeouts)
    : impl_(std::make_shared<Impl>()) {
  impl_->app_id = std::move(app_id);
  impl_->timeouts = timeouts;
  impl_->handler = std::move(handler);
  // A connection of our own: the host registry takes a registration only before any other
  // portal call on the connection, and the toolkit has asked the portal for its settings on
  // the shared one already.
  GError* error = nullptr;
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    impl_->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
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
  // On the main context: the handlers run on the main thread.
  for (const char* name : {"Activated", "Deactivated"}) {
    impl_->subscribe<&Impl::on_shortcut_signal>(kPortalName, kShortcutsIface, name, kPortalPath,
                                                nullptr);
  }
  impl_->subscribe<&Impl::on_session_closed>(kPortalName, kSessionIface, "Closed", nullptr,
                                             nullptr);
  impl_->subscribe<&Impl::on_portal_owner>("org.freedesktop.DBus", "org.freedesktop.DBus",
                                           "NameOwnerChanged", "/org/freedesktop/DBus",
                                           kPortalName);
  impl_->subscribe<&Impl::on_late_response>(kPortalName, kRequestIface, "Response", nullptr,
                                            nullptr);
  impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
}

PortalShortcuts::~PortalShortcuts() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    if (impl_->cancel != nullptr) g_cancellable_cancel(impl_->cancel);
    impl_->cv.notify_all();
  }
  if (impl_->worker.joinable()) impl_->worker.join();
  if (impl_->bus == nullptr) return;
  for (guint sub : impl_->subscriptions) g_dbus_connection_signal_unsubscribe(impl_->bus, sub);
  g_dbus_connection_close(impl_->bus, nullptr, nullptr, nullptr);
}

void PortalShortcuts::register_shortcut(const Shortcut& shortcut, Outcome outcome) {
  if (impl_->bus == nullptr) {
    const std::string text =
        std::string(kNoPortalError) + " (no session bus: " + impl_->bus_error + ")";
    if (outcome) post_to_main([outcome, text] { outcome(text); });
    return;
  }
  std::lock_guard lock(impl_->mu);
  // The work in progress for another shortcut is given up (its dialog goes away); for the
  // same one it goes on, and its answer serves this registration.
  if (impl_->cancel != nullptr && impl_->job && !(*impl_->job == shortcut)) {
    g_cancellable_cancel(impl_->cancel);
  }
  impl_->want = shortcut;
  impl_->outcome = std::move(outcome);
  impl_->loss_told = false;
  impl_->owner_lost = false;
  ++impl_->want_gen;
  impl_->cv.notify_all();
}

void PortalShortcuts::unregister_all() {
  if (impl_->bus == nullptr) return;
  std::lock_guard lock(impl_->mu);
  impl_->want.reset();
  impl_->outcome = nullptr;
  const std::uint64_t gen = ++impl_->want_gen;
  impl_->cv.notify_all();
  if (impl_->cancel == nullptr) return;
  // Work in progress goes on for the moment in which apply_hotkey registers the next shortcut
  // (the same one keeps it); when nothing follows, it is given up, so that a dialog of the
  // desktop for a shortcut that the program dropped goes away.
  using Grace = std::pair<std::shared_ptr<Impl>, std::uint64_t>;
  GSource* grace = g_timeout_source_new(250);
  g_source_set_callback(
      grace,
      [](gpointer data) -> gboolean {
        const auto& [self, dropped] = *static_cast<Grace*>(data);
        std::lock_guard lock(self->mu);
        if (self->want_gen == dropped && self->cancel != nullptr) {
          g_cancellable_cancel(self->cancel);
        }
        return G_SOURCE_REMOVE;
      },
      new Grace(impl_, gen), [](gpointer data) { delete static_cast<Grace*>(data); });
  g_source_attach(grace, nullptr);
  g_source_unref(grace);
}

bool PortalShortcuts::wait_idle(std::chrono::milliseconds limit) {
  if (impl_->bus == nullptr) return true;
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] {
    return !impl_->busy && impl_->done_gen == impl_->want_gen;
  });
}

}  // namespace pellora::gtk
