// The device token on the freedesktop Secret Service (gnome-keyring, KeePassXC, ...) via libsecret.
//
// Every call runs on a thread of its own, which owns everything the call touches. The caller
// waits for it at most the time-out; past it, the call is cancelled and the caller gets a
// storage-access failure at once, while the thread finishes on its own and drops its result.
// A locked keyring is reported, never unlocked: unlocking opens the keyring's password prompt,
// which would wait for the user far longer than the time-out and grab the keyboard meanwhile.

#include <libsecret/secret.h>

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

// The state of one bounded call, shared by the caller and the thread that makes it.
template <class T>
struct PendingCall {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<Result<T, TokenError>> result;
  bool abandoned = false;
  GCancellable* cancellable = g_cancellable_new();

  PendingCall() = default;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() { g_object_unref(cancellable); }
};

void wipe_result(Result<std::string, TokenError>& result) {
  if (result) wipe_secret(*result);
}
void wipe_result(Result<Unit, TokenError>&) {}

// Runs `work` on its own thread and waits for it at most `timeout`.
template <class T>
Result<T, TokenError> run_bounded(std::chrono::milliseconds timeout,
                                  std::function<Result<T, TokenError>(GCancellable*)> work) {
  auto pending = std::make_shared<PendingCall<T>>();
  try {
    std::thread([pending, work = std::move(work)]() mutable {
      // Proxies made during the call attach their signal handlers to the thread-default
      // context: give them one of their own rather than the program's main loop.
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      Result<T, TokenError> result = work(pending->cancellable);
      work = nullptr;  // releases whatever the work captured, before the context goes
      // Dropped signal subscriptions free their data from an idle callback on this context.
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);

      std::lock_guard lock(pending->mutex);
      if (pending->abandoned) {
        wipe_result(result);
        return;
      }
      pending->result.emplace(std::move(result));
      wipe_result(result);  // a short text is copied by the move, not handed over
      pending->finished.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    return make_err(platform_failure_error(std::string("cannot start a thread: ") + e.what()));
  }

  std::unique_lock lock(pending->mutex);
  if (!pending->finished.wait_for(lock, timeout, [&] { return pending->result.has_value(); })) {
    pending->abandoned = true;
    lock.unlock();
    g_cancellable_cancel(pending->cancellable);
    return make_err(no_storage_access_error("The Secret Service did not answer within " +
                                            std::to_string(timeout.count()) + " ms"));
  }
  Result<T, TokenError> result = std::move(*pending->result);
  wipe_result(*pending->result);
  return result;
}

AttributesPtr attributes_for(const std::string& service, const std::string& user) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  // The table borrows the strings; they outlive it.
  g_hash_table_insert(table, const_cast<char*>(kAttrService), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>(kAttrUser), const_cast<char*>(user.c_str()));
  return AttributesPtr(table);
}

// A fresh connection to the Secret Service for one call (the shared one would tie its signal
// handlers to whichever thread made it first).
Result<GObjectPtr<SecretService>, TokenError> open_service(GCancellable* cancellable) {
  GError* raw = nullptr;
  // No session bus at all is a storage-access failure like no Secret Service on it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw);
  if (bus == nullptr) {
    GErrorPtr error(raw);
    return make_err(no_storage_access_error(error->message));
  }
  g_object_unref(bus);
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, &raw);
  if (service == nullptr) {
    GErrorPtr error(raw);
    return make_err(map_error(error.get()));
  }
  return GObjectPtr<SecretService>(service);
}

// Every item of the identity, in all collections: unlocked ones first.
Result<ItemListPtr, TokenError> find_items(SecretService* service, const std::string& name,
                                           const std::string& user, GCancellable* cancellable) {
  AttributesPtr attributes = attributes_for(name, user);
  GError* raw = nullptr;
  // No schema: the item is matched on its two attributes alone, as other tools write it.
  GList* items =
      secret_service_search_sync(service, nullptr, attributes.get(), SECRET_SEARCH_ALL, cancellable, &raw);
  if (raw != nullptr) {
    GErrorPtr error(raw);
    g_list_free_full(items, g_object_unref);
    return make_err(map_error(error.get()));
  }
  return ItemListPtr(items);
}

constexpr const char* kLockedEntry = "The keyring holding the entry is locked";
constexpr const char* kLockedDefault = "The default keyring is locked";

Result<Unit, TokenError> store(const std::string& name, const std::string& user, std::string& secret,
                               GCancellable* cancellable) {
  // The secret goes into libsecret's locked memory at once; our copy is wiped right away.
  SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  wipe_secret(secret);

  auto service = open_service(cancellable);
  if (!service) return make_err(std::move(service).error());

  GError* raw = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw));
  if (raw != nullptr) {
    GErrorPtr error(raw);
    return make_err(map_error(error.get()));
  }
  // Storing into a locked collection would make the keyring prompt for its password.
  if (collection && secret_collection_get_locked(collection.get())) {
    return make_err(no_storage_access_error(kLockedDefault));
  }

  AttributesPtr attributes = attributes_for(name, user);
  const std::string label = user + "." + name;
  // Replaces the item with the same attributes in the default collection, if there is one.
  if (!secret_service_store_sync(service->get(), nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), cancellable, &raw)) {
    GErrorPtr error(raw);
    return make_err(map_error(error.get()));
  }
  return Unit{};
}

Result<std::string, TokenError> lookup(const std::string& name, const std::string& user,
                                       GCancellable* cancellable) {
  auto service = open_service(cancellable);
  if (!service) return make_err(std::move(service).error());
  auto items = find_items(service->get(), name, user, cancellable);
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
  if (!secret_item_load_secret_sync(item, cancellable, &raw)) {
    GErrorPtr error(raw);
    return make_err(map_error(error.get()));
  }
  SecretValuePtr value(secret_item_get_secret(item));
  if (!value) return make_err(no_storage_access_error(kLockedEntry));  // locked in the meantime

  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string_view stored(bytes, length);
  if (!is_valid_utf8(stored)) return make_err(bad_encoding_error());
  return std::string(stored);
}

Result<Unit, TokenError> clear(const std::string& name, const std::string& user, GCancellable* cancellable) {
  auto service = open_service(cancellable);
  if (!service) return make_err(std::move(service).error());
  auto items = find_items(service->get(), name, user, cancellable);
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
    if (!secret_item_delete_sync(static_cast<SecretItem*>(at->data), cancellable, &raw)) {
      GErrorPtr error(raw);
      return make_err(map_error(error.get()));
    }
  }
  return Unit{};
}

class SecretServiceBackend : public TokenBackend {
 public:
  explicit SecretServiceBackend(int timeout_ms) : timeout_(std::max(timeout_ms, 1)) {}

  Result<Unit, TokenError> set(std::string_view service, std::string_view user,
                               std::string_view secret) override {
    // The thread gets its own copies: the caller may be gone before the thread ends. The secret
    // is held through a pointer so that moving the work around never leaves a stray copy.
    auto copy = std::make_shared<std::string>(secret);
    return run_bounded<Unit>(timeout_, [name = std::string(service), user = std::string(user),
                                        copy](GCancellable* cancellable) {
      Result<Unit, TokenError> result = store(name, user, *copy, cancellable);
      wipe_secret(*copy);
      return result;
    });
  }

  Result<std::string, TokenError> get(std::string_view service, std::string_view user) override {
    return run_bounded<std::string>(
        timeout_, [name = std::string(service), user = std::string(user)](GCancellable* cancellable) {
          return lookup(name, user, cancellable);
        });
  }

  Result<Unit, TokenError> remove(std::string_view service, std::string_view user) override {
    return run_bounded<Unit>(
        timeout_, [name = std::string(service), user = std::string(user)](GCancellable* cancellable) {
          return clear(name, user, cancellable);
        });
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<TokenBackend> make_secret_service_backend(int timeout_ms) {
  return std::make_unique<SecretServiceBackend>(timeout_ms);
}

}  // namespace pellora
