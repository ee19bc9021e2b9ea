// The device token on the freedesktop Secret Service (gnome-keyring, KeePassXC, ...) via libsecret.
//
// Every call runs on one worker thread that the backend keeps for its life, with a main context
// of its own; the worker keeps the bus connection and the Secret Service proxy (with its transfer
// session) from one call to the next, so a periodic read costs a few D-Bus messages rather than
// a proxy's set-up and tear-down. The caller waits at most the time-out; past it, the call is
// cancelled and the caller gets a storage-access failure at once, while the worker finishes the
// call and drops its result. Calls queue on the worker in order; one whose caller gave up before
// it started is skipped.
// A locked keyring is reported, never unlocked: unlocking opens the keyring's password prompt,
// which would wait for the user far longer than the time-out and grab the keyboard meanwhile.

#include <libsecret/secret.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/text.h"
#include "store/token_store.h"

namespace pellora {

namespace {

// Owners of the GLib objects a call holds.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GHashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;

struct GListFreeObjects {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, GListFreeObjects>;

// Wipes the secret bytes before the value is released. libsecret keeps them in its locked
// memory pool, which zeroes them on release; when that pool is unavailable it falls back to
// the ordinary heap, which does not, so they are wiped here in either case.
struct SecretValueRelease {
  void operator()(SecretValue* value) const {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    wipe_secret(const_cast<gchar*>(bytes), length);
    secret_value_unref(value);
  }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueRelease>;

constexpr const char* kAttrService = "service";
constexpr const char* kAttrUser = "username";

// The one place where the Secret Service's failures become the store's errors.
TokenError map_error(const GError* error) {
  std::string message = error->message;
  if (g_dbus_error_is_remote_error(error)) {
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    message = copy->message;
    g_error_free(copy);
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      // Nobody owns or can start org.freedesktop.secrets, or the bus is unreachable.
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return no_storage_access_error(message);
      default:
        break;
    }
  }
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return no_storage_access_error(message);
  // The item went away between finding it and reading or deleting it.
  if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return no_entry_error();
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) {
    return no_storage_access_error(message);
  }
  return platform_failure_error(message);
}

// What one call on the worker holds: the kept connection and proxy, and the call's cancellable.
struct Connection {
  GObjectPtr<GDBusConnection> bus;
  GObjectPtr<SecretService> service;
};

struct Call {
  Connection& kept;
  GCancellable* cancellable;
  // Set by a failure that may come from the kept connection or proxy rather than from the data:
  // they are dropped then, and the next call opens new ones.
  bool suspect = false;

  TokenError fail(const GError* error) {
    if (!g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) &&
        !g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
      suspect = true;
    }
    return map_error(error);
  }
};

AttributesPtr attributes_for(const std::string& service, const std::string& user) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  // The table borrows the strings; they outlive it.
  g_hash_table_insert(table, const_cast<char*>(kAttrService), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>(kAttrUser), const_cast<char*>(user.c_str()));
  return AttributesPtr(table);
}

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// The kept proxy, or a new one. A new one is made only once the service answers a ping (which
// starts it where the bus can): with no Secret Service that is one round trip per call, where
// making a proxy costs several messages to set up and tear down.
Result<SecretService*, TokenError> open_service(Call& call) {
  if (call.kept.service) return call.kept.service.get();
  GError* raw = nullptr;
  if (!call.kept.bus || g_dbus_connection_is_closed(call.kept.bus.get())) {
    // No session bus at all is a storage-access failure like no Secret Service on it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, call.cancellable, &raw);
    if (bus == nullptr) {
      GErrorPtr error(raw);
      return make_err(no_storage_access_error(error->message));
    }
    call.kept.bus.reset(bus);
  }
  GVariant* pong = g_dbus_connection_call_sync(call.kept.bus.get(), kSecretsName, "/org/freedesktop/secrets",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable, &raw);
  if (pong != nullptr) {
    g_variant_unref(pong);
  } else {
    GErrorPtr error(raw);
    // Answered, if not the ping: the service is there.
    const bool answered = g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                          g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                          g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    if (!answered) return make_err(map_error(error.get()));
  }
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, call.cancellable, &raw);
  if (service == nullptr) {
    GErrorPtr error(raw);
    call.suspect = true;
    return make_err(map_error(error.get()));
  }
  call.kept.service.reset(service);
  return service;
}

// Every item of the identity, in all collections: unlocked ones first.
Result<ItemListPtr, TokenError> find_items(Call& call, SecretService* service, const std::string& name,
                                           const std::string& user) {
  AttributesPtr attributes = attributes_for(name, user);
  GError* raw = nullptr;
  // No schema: the item is matched on its two attributes alone, as other tools write it.
  GList* items = secret_service_search_sync(service, nullptr, attributes.get(), SECRET_SEARCH_ALL,
                                            call.cancellable, &raw);
  if (raw != nullptr) {
    GErrorPtr error(raw);
    g_list_free_full(items, g_object_unref);
    return make_err(call.fail(error.get()));
  }
  return ItemListPtr(items);
}

constexpr const char* kLockedEntry = "The keyring holding the entry is locked";
constexpr const char* kLockedDefault = "The default keyring is locked";

Result<Unit, TokenError> store(Call& call, const std::string& name, const std::string& user, SecretValue* value) {
  auto service = open_service(call);
  if (!service) return make_err(std::move(service).error());

  GError* raw = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      *service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable, &raw));
  if (raw != nullptr) {
    GErrorPtr error(raw);
    return make_err(call.fail(error.get()));
  }
  // Storing into a locked collection would make the keyring prompt for its password.
  if (collection && secret_collection_get_locked(collection.get())) {
    return make_err(no_storage_access_error(kLockedDefault));
  }

  AttributesPtr attributes = attributes_for(name, user);
  const std::string label = user + "." + name;
  // Replaces the item with the same attributes in the default collection, if there is one.
  if (!secret_service_store_sync(*service, nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 value, call.cancellable, &raw)) {
    GErrorPtr error(raw);
    return make_err(call.fail(error.get()));
  }
  return Unit{};
}

Result<std::string, TokenError> lookup(Call& call, const std::string& name, const std::string& user) {
  auto service = open_service(call);
  if (!service) return make_err(std::move(service).error());
  auto items = find_items(call, *service, name, user);
  if (!items) return make_err(std::move(items).error());
  if (items->get() == nullptr) return make_err(no_entry_error());

  SecretItem* item = nullptr;
  for (GList* at = items->get(); at != nullptr; at = at->next) {
    auto* candidate = static_cast<SecretItem*>(at->data);
    if (!secret_item_get_locked(candidate)) {
      item = candidate;
      break;
    }
  }
  // Only locked copies: reading one would need the keyring's unlock prompt.
  if (item == nullptr) return make_err(no_storage_access_error(kLockedEntry));

  GError* raw = nullptr;
  if (!secret_item_load_secret_sync(item, call.cancellable, &raw)) {
    GErrorPtr error(raw);
    return make_err(call.fail(error.get()));
  }
  SecretValuePtr value(secret_item_get_secret(item));
  if (!value) return make_err(no_storage_access_error(kLockedEntry));  // locked in the meantime

  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string_view stored(bytes, length);
  if (!is_valid_utf8(stored)) return make_err(bad_encoding_error());
  return std::string(stored);
}

Result<Unit, TokenError> clear(Call& call, const std::string& name, const std::string& user) {
  auto service = open_service(call);
  if (!service) return make_err(std::move(service).error());
  auto items = find_items(call, *service, name, user);
  if (!items) return make_err(std::move(items).error());
  if (items->get() == nullptr) return make_err(no_entry_error());

  // A locked copy could not be deleted without the unlock prompt: delete nothing then, so
  // that no stale token reappears when the keyring is unlocked later.
  for (GList* at = items->get(); at != nullptr; at = at->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(at->data))) {
      return make_err(no_storage_access_error(kLockedEntry));
    }
  }
  for (GList* at = items->get(); at != nullptr; at = at->next) {
    GError* raw = nullptr;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(at->data), call.cancellable, &raw)) {
      GErrorPtr error(raw);
      return make_err(call.fail(error.get()));
    }
  }
  return Unit{};
}

void wipe_result(Result<std::string, TokenError>& result) {
  if (result) wipe_secret(*result);
}
void wipe_result(Result<Unit, TokenError>&) {}

// The state of one bounded call, shared by the caller and the worker.
template <class T>
struct PendingCall {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result<T, TokenError>> result;
  bool abandoned = false;
  GCancellable* cancellable = g_cancellable_new();
  std::function<Result<T, TokenError>(Call&)> work;

  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() { g_object_unref(cancellable); }
};

// The worker thread and its main context. The context and everything made on it belong to the
// worker; other threads only queue calls onto it.
class Worker {
 public:
  explicit Worker(std::chrono::milliseconds timeout) : timeout_(timeout), state_(std::make_shared<State>()) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ~Worker() {
    if (!thread_.joinable()) return;
    // The quit is queued behind any call still queued; each of those is cancelled by its caller's
    // time-out. Should the worker still hang in one, it is left to end on its own.
    g_main_context_invoke(state_->context, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, state_->loop);
    std::unique_lock lock(state_->mutex);
    if (state_->exited.wait_for(lock, timeout_, [&] { return state_->done; })) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // Runs `work` on the worker and waits for it at most the time-out.
  template <class T>
  Result<T, TokenError> run(std::function<Result<T, TokenError>(Call&)> work) {
    if (auto started = start(); !started) return make_err(std::move(started).error());
    auto pending = std::make_shared<PendingCall<T>>();
    pending->work = std::move(work);
    struct Job {
      std::shared_ptr<State> state;
      std::shared_ptr<PendingCall<T>> pending;
    };
    g_main_context_invoke_full(
        state_->context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          perform(job->state->kept, *job->pending);
          return G_SOURCE_REMOVE;
        },
        new Job{state_, pending}, [](gpointer data) { delete static_cast<Job*>(data); });

    std::unique_lock lock(pending->mutex);
    if (!pending->finished.wait_for(lock, timeout_, [&] { return pending->result.has_value(); })) {
      pending->abandoned = true;
      lock.unlock();
      g_cancellable_cancel(pending->cancellable);
      return make_err(no_storage_access_error("The Secret Service did not answer within " +
                                              std::to_string(timeout_.count()) + " ms"));
    }
    Result<T, TokenError> result = std::move(*pending->result);
    wipe_result(*pending->result);
    return result;
  }

 private:
  // Shared with the thread, which may outlive the worker (see the destructor).
  struct State {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    Connection kept;  // only on the worker thread
    std::mutex mutex;
    std::condition_variable exited;
    bool done = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      g_main_loop_unref(loop);
      g_main_context_unref(context);
    }
  };

  Result<Unit, TokenError> start() {
    std::lock_guard lock(start_mutex_);
    if (thread_.joinable()) return Unit{};
    try {
      thread_ = std::thread([state = state_] {
        pthread_setname_np(pthread_self(), "secret-service");  // for ps, top and profilers
        g_main_context_push_thread_default(state->context);
        g_main_loop_run(state->loop);
        // Dropping the proxy unsubscribes its signals, which frees their data from an idle
        // callback on this context.
        state->kept = Connection{};
        while (g_main_context_iteration(state->context, FALSE)) {
        }
        g_main_context_pop_thread_default(state->context);
        std::lock_guard done_lock(state->mutex);
        state->done = true;
        state->exited.notify_all();
      });
    } catch (const std::system_error& e) {
      return make_err(platform_failure_error(std::string("cannot start a thread: ") + e.what()));
    }
    return Unit{};
  }

  // On the worker thread.
  template <class T>
  static void perform(Connection& kept, PendingCall<T>& pending) {
    {
      std::lock_guard lock(pending.mutex);
      if (pending.abandoned) return;  // the caller gave up while the call was queued
    }
    const bool had_service = static_cast<bool>(kept.service);
    Call call{kept, pending.cancellable};
    Result<T, TokenError> result = pending.work(call);
    if (call.suspect) {
      kept.service.reset();
      // A kept proxy may have outlived its service (a keyring daemon that restarted, say): one
      // more try on a new one, as a call with nothing kept would have made.
      if (had_service && !g_cancellable_is_cancelled(pending.cancellable)) {
        wipe_result(result);
        Call again{kept, pending.cancellable};
        result = pending.work(again);
        if (again.suspect) kept.service.reset();
      }
    }
    pending.work = nullptr;  // releases whatever the work captured

    std::lock_guard lock(pending.mutex);
    if (pending.abandoned) {
      wipe_result(result);
      return;
    }
    pending.result.emplace(std::move(result));
    wipe_result(result);  // a short text is copied by the move, not handed over
    pending.finished.notify_one();
  }

  std::chrono::milliseconds timeout_;
  std::shared_ptr<State> state_;
  std::mutex start_mutex_;
  std::thread thread_;
};

class SecretServiceBackend : public TokenBackend {
 public:
  explicit SecretServiceBackend(int timeout_ms) : worker_(std::chrono::milliseconds(std::max(timeout_ms, 1))) {}

  Result<Unit, TokenError> set(std::string_view service, std::string_view user,
                               std::string_view secret) override {
    // The secret goes into libsecret's locked memory at once (it is wiped there on release); the
    // worker gets the value and its own copies of the names: the caller may be gone by then.
    std::shared_ptr<SecretValue> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"), SecretValueRelease{});
    return worker_.run<Unit>([name = std::string(service), user = std::string(user), value](Call& call) {
      return store(call, name, user, value.get());
    });
  }

  Result<std::string, TokenError> get(std::string_view service, std::string_view user) override {
    return worker_.run<std::string>([name = std::string(service), user = std::string(user)](Call& call) {
      return lookup(call, name, user);
    });
  }

  Result<Unit, TokenError> remove(std::string_view service, std::string_view user) override {
    return worker_.run<Unit>([name = std::string(service), user = std::string(user)](Call& call) {
      return clear(call, name, user);
    });
  }

 private:
  Worker worker_;
};

}  // namespace

std::unique_ptr<TokenBackend> make_secret_service_backend(int timeout_ms) {
  return std::make_unique<SecretServiceBackend>(timeout_ms);
}

}  // namespace pellora
