// Handing work to the UI (main) thread of the GTK backend, and the time stamp of the latest
// user input event that the backend saw.
//
// init_main_thread() is called once, on the thread that runs the GTK main loop, before any other
// function here. post_to_main() queues work on the default main context and returns at once;
// call_on_main() waits for the work's result, and runs the work at once when called on the main
// thread (so the main thread never waits for itself).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

namespace pellora::gtk {

void init_main_thread();
bool on_main_thread();

// Queues `work` on the main loop; it runs once, on the main thread, in the order posted.
void post_to_main(std::function<void()> work);

// Runs `work` on the main thread and returns its result.
template <class F>
auto call_on_main(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (on_main_thread()) return work();
  std::packaged_task<R()> task(std::forward<F>(work));
  std::future<R> result = task.get_future();
  // packaged_task is move-only and std::function needs a copyable callable: share it.
  auto shared = std::make_shared<std::packaged_task<R()>>(std::move(task));
  post_to_main([shared] { (*shared)(); });
  return result.get();
}

// The X server time stamp of the latest key press or click that the backend handled (the
// global hotkey, a tray click carries none), or 0 when unknown. Windows shown in answer to it
// are presented with this time, so that a window manager gives them the focus.
void note_user_time(std::uint32_t x_time);
std::uint32_t last_user_time();

}  // namespace pellora::gtk
