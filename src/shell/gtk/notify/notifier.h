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
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pellora::gtk {

// Who the notifications come from, as the notification server is told with each one.
struct NotifierIdentity {
  std::string app_name;       // "Pellora"
  std::string desktop_entry;  // the desktop file id without ".desktop": the "desktop-entry" hint
  // The program's icon in the icon theme, or "" when the theme has none: the app_icon.
  std::string icon_name;
  // The program's own icon: width × height pixels, 4 bytes each (R, G, B, A), rows from top to
  // bottom. Sent as the notification's image (the "image-data" hint) when there is no
  // icon_name, so that the server shows the program's icon either way.
  struct Image {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::optional<Image> image;
};

class Notifier {
 public:
  explicit Notifier(NotifierIdentity identity,
                    std::chrono::milliseconds answer_bound = std::chrono::seconds(2));
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Builds a notification with the title and body as they stand (the body is escaped for
  // servers that read markup in it) and the program's identity, and shows it. No notification
  // server, a refusal, or no answer within the bound: an error text; nothing else is affected.
  // A missing server is also written to standard error, as one line, the first time only (per
  // process); libnotify's own log output is silenced.
  Status notify(std::string_view title, std::string_view body);

  struct Worker;

 private:
  std::shared_ptr<Worker> worker_;
  std::chrono::milliseconds answer_bound_;
};

}  // namespace pellora::gtk
