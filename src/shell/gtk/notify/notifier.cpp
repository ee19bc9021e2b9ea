#include "shell/gtk/notify/notifier.h"

#include <gio/gio.h>
#include <glib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/text.h"

namespace pellora::gtk {

// The thread that owns libnotify: a main loop on a context of its own, so that libnotify's bus
// proxy (created there on first use) delivers its signals to this thread and no other.
struct Notifier::Worker {
  struct Job {
    std::string title;
    std::string body;
    std::optional<Status> result;  // set on the worker, under Worker::mutex
  };

  explicit Worker(NotifierIdentity who) : identity(std::move(who)) {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
  }
  ~Worker() {
    if (image != nullptr) g_object_unref(image);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  NotifierIdentity identity;
  GdkPixbuf* image = nullptr;  // made of identity.image on first use, on the worker
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable done;
  std::shared_ptr<Job> overdue_job;  // outlived its caller's wait and has not finished yet

  void run() {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    if (notify_is_initted()) notify_uninit();
    // The bus connection frees the dropped proxy's signal subscriptions from this context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  // Queues `work` on the worker's loop.
  void post(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
  }

  void finish(const std::shared_ptr<Job>& job, Status result) {
    std::lock_guard lock(mutex);
    job->result = std::move(result);
    if (overdue_job == job) overdue_job.reset();
    done.notify_all();
  }

  Status show(const Job& job);
};

namespace {

// libnotify logs its own warnings for failures that every call also returns (without a
// notification server, "Failed to connect to proxy" twice per notification). Those failures
// reach the caller as error texts, and a missing server is told once on standard error by the
// notifier itself, so the library's warnings, messages and debug output are dropped. Criticals
// (a misuse of the library) and errors still go to GLib's default handler.
void drop_log(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void silence_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_handler("libnotify",
                      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                  G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG),
                      drop_log, nullptr);
  });
}

bool no_server(const GError* error) {
  return error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

// The one line on standard error for a session without a notification server: once per
// process, however many notifications find the server missing.
void report_no_server() {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  std::fprintf(stderr, "notifications: no desktop notification service on the session bus\n");
  std::fflush(stderr);
}

// One line of text for a failed libnotify call.
std::string show_error_text(const GError* error) {
  if (error == nullptr) return "The notification could not be shown";
  if (no_server(error)) return "No desktop notification service is running";
  std::string message = error->message;
  if (g_dbus_error_is_remote_error(error)) {
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    message = copy->message;
    g_error_free(copy);
  }
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "The notification could not be shown: " + message;
}

bool server_reads_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* item = caps; item != nullptr; item = item->next) {
    if (g_strcmp0(static_cast<const char*>(item->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

// The image as a pixbuf that owns a copy of its pixels; none for an unusable image.
GdkPixbuf* image_pixbuf(const NotifierIdentity::Image& image) {
  constexpr std::uint32_t kMaxSide = 1024;
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide ||
      image.height > kMaxSide ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

Status Notifier::Worker::show(const Job& job) {
  if (!notify_is_initted() && !notify_init(identity.app_name.c_str())) {
    return make_err("Desktop notifications could not be set up");
  }
  // libnotify hands the texts to GVariant, which rejects invalid UTF-8: keep what is valid and
  // replace the rest.
  const std::string title = utf8_lossy(job.title);
  std::string body = utf8_lossy(job.body);
  // The body is plain text; a server that reads markup in it would drop or misread "<" and "&".
  if (server_reads_markup()) {
    gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
    body = escaped;
    g_free(escaped);
  }
  // The program's identity: its desktop entry (which servers use for its name, icon and
  // settings) and an icon the server can show whether or not the icon theme has the program's.
  const char* icon = identity.icon_name.empty() ? nullptr : identity.icon_name.c_str();
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), icon);
  if (!identity.desktop_entry.empty()) {
    notify_notification_set_hint(notification, "desktop-entry",
                                 g_variant_new_string(identity.desktop_entry.c_str()));
  }
  if (icon == nullptr && identity.image) {
    if (image == nullptr) image = image_pixbuf(*identity.image);
    if (image != nullptr) notify_notification_set_image_from_pixbuf(notification, image);
  }
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (!shown) {
    if (no_server(error)) report_no_server();
    std::string text = show_error_text(error);
    if (error != nullptr) g_error_free(error);
    return make_err(std::move(text));
  }
  return ok_status();
}

Notifier::Notifier(NotifierIdentity identity, std::chrono::milliseconds answer_bound)
    : worker_(std::make_shared<Worker>(std::move(identity))), answer_bound_(answer_bound) {
  silence_library_log();
  // The thread holds its own reference: it may outlive the notifier (see the destructor).
  worker_->thread = std::thread([worker = worker_] { worker->run(); });
}

Notifier::~Notifier() {
  bool stuck;
  {
    std::lock_guard lock(worker_->mutex);
    stuck = worker_->overdue_job != nullptr;
  }
  GMainLoop* loop = worker_->loop;
  worker_->post([loop] { g_main_loop_quit(loop); });
  // A call stuck on a server that does not answer ends with the bus's time-out; the program
  // does not wait for it.
  if (stuck) {
    worker_->thread.detach();
  } else {
    worker_->thread.join();
  }
}

Status Notifier::notify(std::string_view title, std::string_view body) {
  auto job = std::make_shared<Worker::Job>();
  job->title = std::string(title);
  job->body = std::string(body);
  {
    std::lock_guard lock(worker_->mutex);
    if (worker_->overdue_job) return make_err("The notification service is not answering");
  }
  Worker* worker = worker_.get();
  worker_->post([worker, job] { worker->finish(job, worker->show(*job)); });

  std::unique_lock lock(worker_->mutex);
  if (!worker_->done.wait_for(lock, answer_bound_, [&] { return job->result.has_value(); })) {
    worker_->overdue_job = job;
    return make_err("The notification service did not answer in time");
  }
  return std::move(*job->result);
}

}  // namespace pellora::gtk
