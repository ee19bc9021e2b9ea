// Desktop notifications through the freedesktop notification service (libnotify).
//
// Every libnotify call runs on a thread of the notifier's own, with a main context of its own:
// libnotify's calls are synchronous D-Bus round trips, and a notification server that has
// stopped answering would otherwise stall the caller for the bus's 25 s time-out. notify()
// waits for the server's answer at most `answer_bound`; while an earlier call is still stuck,
// later ones fail at once instead of queueing behind it.
//
// notify() may be called from any thread (it never touches GTK).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pellora::gtk {

class Notifier {
 public:
  explicit Notifier(std::string app_name,
                    std::chrono::milliseconds answer_bound = std::chrono::seconds(2));
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Builds a notification with the title and body as they stand (the body is escaped for
  // servers that read markup in it) and shows it. No notification server, a refusal, or no
  // answer within the bound: an error text; nothing else is affected. A missing server is
  // also written to standard error, as one line, the first time only (per process); libnotify's
  // own log output is silenced.
  Status notify(std::string_view title, std::string_view body);

  struct Worker;

 private:
  std::shared_ptr<Worker> worker_;
  std::chrono::milliseconds answer_bound_;
};

}  // namespace pellora::gtk
