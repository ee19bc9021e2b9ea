// One running instance per user: the first process to start owns the instance; a later one
// hands its command line and working folder to the owner and ends.
//
// The owner holds an exclusive flock() on "<identifier>.lock" and listens on the Unix socket
// "<identifier>.sock", both in the user's private runtime folder ($XDG_RUNTIME_DIR when it is a
// folder of this user that nobody else may enter; otherwise /tmp/<identifier>-<uid>, created
// with mode 0700 and refused when it is not such a folder). The kernel drops the lock when the
// owner ends in any way, so a crashed owner never stops the next start; the next owner replaces
// the socket left behind. Another user has folders of their own, and both sides check the
// peer's user id on the socket (SO_PEERCRED), dropping a peer of another user.
//
// Hand-over: one message, then one acknowledgement byte:
//   "PSI1", body length (u32, big-endian), body;
//   body: argument count (u32), each argument as length (u32) and bytes, then the working
//   folder as length (u32) and bytes, then, only when the launch came with one, the
//   activation token (the launch's startup id or xdg-activation token) as length (u32) and
//   bytes. A body that ends after the folder (as earlier versions send it) has no token.
// The owner reads at most kMaxMessage bytes of body from a peer, serves at most
// kMaxConnections peers at once and drops a peer that has not finished within ten seconds.
// A token is at most kMaxToken bytes of printable ASCII without blanks; any other token is
// not sent, and one received is taken as no token (the hand-over itself still counts).
// An owner of an earlier version drops a message with a token unread: the later process then
// hands over again without it.
#pragma once

#include "shell/activation_token.h"

#include <glib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pellora::gtk {

class SingleInstance {
 public:
  // The token is empty when the launch came with none.
  using SecondHandler = std::function<void(std::vector<std::string> argv, std::string cwd,
                                           std::string activation_token)>;

  static constexpr std::size_t kMaxMessage = 1 << 20;
  static constexpr std::size_t kMaxConnections = 16;
  static constexpr std::size_t kMaxToken = kMaxActivationToken;

  // First process: returns the owning instance. Later process: hands argv, cwd and the
  // activation token over and returns nullptr (the caller then exits with code 0). Errors:
  // one-line text.
  static Result<std::unique_ptr<SingleInstance>> acquire(std::string identifier,
                                                         std::vector<std::string> argv,
                                                         std::string cwd,
                                                         std::string activation_token = {});

  // Whether `token` is one that a hand-over carries (see above).
  static bool usable_token(std::string_view token);

  // From now on, hand-overs reach `on_second` on the main thread (the default GLib main
  // context). Hand-overs that arrived before wait until then.
  void listen(SecondHandler on_second);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  const std::filesystem::path& socket_path() const { return socket_path_; }

  // The message a later process sends (exposed for tests); errors when it exceeds the limits.
  static Result<std::string> encode_handover(const std::vector<std::string>& argv,
                                             const std::string& cwd,
                                             const std::string& activation_token = {});

 private:
  struct Connection;

  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  static gboolean on_accept(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_expired(gpointer data);
  void close_connection(int fd);

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  guint listen_source_ = 0;  // the listening socket's source, or the pause after a failed accept
  SecondHandler on_second_;
  std::map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace pellora::gtk
