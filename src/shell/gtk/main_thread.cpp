/*
 * Keeps the main thread's id and the latest X input time in atomics, and queues boxed work on the
 * default main context as one-shot idle sources.
 */
#include "shell/gtk/main_thread.h"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace pellora::gtk {
namespace {

// A default-constructed id matches no thread, so on_main_thread() stays false until
// init_main_thread() has run.
std::atomic<std::thread::id> g_main_id{};
std::atomic<std::uint32_t> g_user_time{0};

gboolean run_once(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is removed, so the boxed work is freed after it runs.
void drop(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void init_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // An idle source keeps the order of posting and wakes the loop once; no polling.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, boxed, drop);
}

void note_user_time(std::uint32_t x_time) { g_user_time.store(x_time); }

std::uint32_t last_user_time() { return g_user_time.load(); }

}  // namespace pellora::gtk
