/*
 * Keeps one running process per user and identifier. acquire takes a non-blocking flock on a lock
 * file in a private runtime folder; the process that gets it binds a Unix socket beside the lock
 * and becomes the owner. Any later process instead connects to that socket, sends its argv,
 * working directory and optional activation token, waits for a one-byte acknowledgement and then
 * gets a null pointer, which means it should end. Once listen is called, the owner accepts peers
 * on the GLib main loop and reads each message without blocking, under a per-connection timer. It
 * decodes the message and passes it to the stored handler. A message is a 4-byte magic, a 4-byte
 * big-endian body length, then the body.
 */
#include "shell/gtk/single_instance/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/safe_file.h"
#include "core/text.h"

namespace pellora::gtk {
namespace fs = std::filesystem;

namespace {

// The first four bytes of every message; on_readable drops a peer whose header starts with
// anything else.
constexpr char kMagic[4] = {'P', 'S', 'I', '1'};
// Header size: the magic plus the 32-bit body length.
constexpr std::size_t kHeader = 8;
// The only answer that hand_over counts as a finished hand-over.
constexpr char kAck = 'A';
// Cap on the argument count, checked both when encoding and when decoding.
constexpr std::size_t kMaxArgs = 65536;
// How long a later process keeps trying to reach an owner that holds the lock.
constexpr auto kHandoverDeadline = std::chrono::seconds(20);
// How long the owner waits for a peer's whole message.
constexpr guint kPeerSeconds = 10;

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction or reset; release gives it up without closing,
// as acquire does when the new SingleInstance takes the lock and listening descriptors.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Appends v as big-endian bytes; for example 258 becomes 0, 0, 1, 2, and get_u32 reads them back.
void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

std::uint32_t get_u32(const char* p) {
  // Bytes go through unsigned char so that values above 127 do not sign-extend into the high bits.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

// Reads the body of a hand-over; false when it is malformed.
bool decode_body(std::string_view body, std::vector<std::string>& argv, std::string& cwd,
                 std::string& token) {
  // The body is argc, then argc length-prefixed arguments, then the length-prefixed cwd, then
  // optionally a length-prefixed token.
  std::size_t pos = 0;
  auto take_u32 = [&](std::uint32_t& v) {
    // Written as a subtraction so it cannot overflow, because pos never passes body.size().
    if (body.size() - pos < 4) return false;
    v = get_u32(body.data() + pos);
    pos += 4;
    return true;
  };
  auto take_text = [&](std::string& out) {
    std::uint32_t n;
    if (!take_u32(n) || body.size() - pos < n) return false;
    out.assign(body.data() + pos, n);
    pos += n;
    return true;
  };
  std::uint32_t argc;
  // Each argument needs at least its 4-byte length, so a count that cannot fit in the remaining
  // bytes is rejected before resize allocates; 12 bytes left allow at most 3.
  if (!take_u32(argc) || argc > kMaxArgs || argc > (body.size() - pos) / 4) return false;
  argv.resize(argc);
  for (auto& arg : argv) {
    if (!take_text(arg)) return false;
  }
  if (!take_text(cwd)) return false;
  // A body that ends right after cwd is valid; encode_handover writes no token when it has none
  // usable.
  if (pos == body.size()) return true;  // no token
  // Any bytes left after the token make the message malformed.
  if (!take_text(token) || pos != body.size()) return false;
  // An unusable token is discarded, but the launch is still delivered.
  if (!SingleInstance::usable_token(token)) token.clear();
  return true;
}

// lstat does not follow a symlink. The folder must be a directory owned by this uid, with no group
// or other permission bits.
bool private_folder(const fs::path& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

// Uses XDG_RUNTIME_DIR when it is absolute and private. Otherwise it uses /tmp/<identifier>-<uid>,
// created with mode 0700; a folder that already exists must pass the same privacy check.
Result<fs::path> runtime_folder(const std::string& identifier) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/') {
    if (private_folder(xdg)) return fs::path(xdg);
  }
  const fs::path fallback =
      fs::path("/tmp") / (identifier + "-" + std::to_string(static_cast<unsigned long>(::getuid())));
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_err("cannot create " + fallback.string() + ": " + system_error_text(errno));
  }
  if (!private_folder(fallback)) {
    return make_err(fallback.string() + " is not a private folder of this user");
  }
  return fallback;
}

// Returns false when the path and its terminating NUL do not fit in sun_path.
bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Compares the uid of the process at the other end with our own; both sides of the hand-over check
// it.
bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::getuid();
}

// For example, 2.5 s becomes tv_sec 2 and tv_usec 500000. A zero timeout would mean waiting
// forever, so it is raised to 1 ms.
void set_timeout(int fd, int option, Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// kRetry and kDropped both send acquire back to the lock after a pause; kForeign ends it with an
// error.
enum class Handover { kDone, kRetry, kForeign, kDropped };

// One attempt to give the message to the owner behind `path`.
Handover hand_over(const fs::path& path, const std::string& message, Clock::time_point deadline) {
  sockaddr_un addr;
  if (!fill_address(path, addr)) return Handover::kRetry;
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Handover::kRetry;
  // A stalled owner cannot hold the send loop for more than 2 s per send.
  set_timeout(sock.get(), SO_SNDTIMEO, std::chrono::seconds(2));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Handover::kRetry;  // no owner listening yet, or one that ended
  }
  // Refuses to give argv and cwd to a socket held by another user's process.
  if (!peer_is_this_user(sock.get())) return Handover::kForeign;

  std::string_view rest = message;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
    const ssize_t n = ::send(sock.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Handover::kRetry;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Wait for the owner's word on this connection rather than send twice: its main loop may be
  // busy for a while (the owner is still starting).
  for (;;) {
    // The receive timeout is recomputed on each pass from the overall deadline, so a restart after
    // EINTR does not extend the wait.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Handover::kRetry;
    set_timeout(sock.get(), SO_RCVTIMEO, left);
    char ack = 0;
    const ssize_t n = ::recv(sock.get(), &ack, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && ack == kAck) return Handover::kDone;
    // The owner ended, or dropped us unanswered (too many peers, or a message it cannot
    // read): try the lock again.
    return n == 0 ? Handover::kDropped : Handover::kRetry;
  }
}

// The identifier becomes part of file names: 1 to 64 ASCII letters, digits, '.', '_' or '-', and
// no leading dot, so it cannot contain a slash or be "..".
bool valid_identifier(const std::string& id) {
  if (id.empty() || id.size() > 64 || id.front() == '.') return false;
  for (const char c : id) {
    if (!(g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

// Sleeps 20 ms, resuming with the time left when a signal interrupts it.
void pause_briefly() {
  timespec ts{0, 20 * 1000 * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// One accepted peer, kept in connections_ under its fd. read_source and timer are GLib source ids,
// 0 once the source is gone.
struct SingleInstance::Connection {
  SingleInstance* owner = nullptr;
  int fd = -1;
  guint read_source = 0;
  guint timer = 0;
  std::string data;
};

bool SingleInstance::usable_token(std::string_view token) {
  return usable_activation_token(token);
}

// size counts the body only. For argv {"a","bc"}, cwd "/x" and no token: 4+4+2+(4+1)+(4+2) = 21,
// so the message is 8+21 = 29 bytes.
Result<std::string> SingleInstance::encode_handover(const std::vector<std::string>& argv,
                                                    const std::string& cwd,
                                                    const std::string& activation_token) {
  const bool with_token = usable_token(activation_token);
  std::size_t size = 4 + 4 + cwd.size();
  if (with_token) size += 4 + activation_token.size();
  for (const auto& a : argv) size += 4 + a.size();
  // The limits are checked before any cast to 32 bits, so no length can be truncated.
  if (argv.size() > kMaxArgs || size > kMaxMessage) {
    return make_err("the command line is too long to hand over to the running instance");
  }
  std::string out(kMagic, sizeof kMagic);
  put_u32(out, static_cast<std::uint32_t>(size));
  put_u32(out, static_cast<std::uint32_t>(argv.size()));
  for (const auto& a : argv) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(cwd.size()));
  out += cwd;
  if (with_token) {
    put_u32(out, static_cast<std::uint32_t>(activation_token.size()));
    out += activation_token;
  }
  return out;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(std::string identifier,
                                                                std::vector<std::string> argv,
                                                                std::string cwd,
                                                                std::string activation_token) {
  if (!valid_identifier(identifier)) {
    return make_err("single instance: not a usable identifier: " + utf8_lossy(identifier));
  }
  auto folder = runtime_folder(identifier);
  if (!folder.ok()) return make_err("single instance: " + folder.error());
  const fs::path lock_path = *folder / (identifier + ".lock");
  const fs::path socket_path = *folder / (identifier + ".sock");
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) {
    return make_err("single instance: the socket path is too long: " + socket_path.string());
  }
  auto message = encode_handover(argv, cwd, activation_token);
  if (!message.ok()) return make_err("single instance: " + message.error());
  // What an owner of an earlier version reads: the same without the token.
  const bool with_token = usable_token(activation_token);

  // O_NOFOLLOW refuses a symlink at the lock path. The file is only a flock target and is never
  // written.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) {
    return make_err("single instance: cannot open " + lock_path.string() + ": " +
                    system_error_text(errno));
  }

  // A single deadline covers every attempt, so connecting, sending and waiting for the
  // acknowledgement together stay within 20 s.
  const auto deadline = Clock::now() + kHandoverDeadline;
  for (;;) {
    // Success makes this process the owner; failure means another process holds the lock.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The owner from now on. A socket left by an owner that crashed is replaced; only the
      // lock's holder ever touches the socket's path.
      ::unlink(socket_path.c_str());
      // The listening socket is non-blocking because on_accept accepts until EAGAIN.
      Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (sock.get() < 0) return make_err("single instance: " + system_error_text(errno));
      if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(sock.get(), SOMAXCONN) != 0) {
        return make_err("single instance: cannot listen on " + socket_path.string() + ": " +
                        system_error_text(errno));
      }
      (void)::chmod(socket_path.c_str(), 0600);
      // Both descriptors now belong to the object, which closes them in its destructor.
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(lock.release(), sock.release(), socket_path));
    }
    // EWOULDBLOCK means another holder and EINTR is simply retried; any other errno is a real
    // failure.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return make_err("single instance: cannot lock " + lock_path.string() + ": " +
                      system_error_text(errno));
    }
    switch (hand_over(socket_path, *message, deadline)) {
      case Handover::kDone: return std::unique_ptr<SingleInstance>();
      case Handover::kForeign:
        return make_err("single instance: " + socket_path.string() +
                        " belongs to another user's process");
      case Handover::kDropped:
        // A drop after sending a token makes later attempts send the same argv and cwd without it.
        if (with_token) {
          // An owner of an earlier version refuses the token; the launch still counts.
          auto plain = encode_handover(argv, cwd);
          if (plain.ok()) message = std::move(plain);
        }
        break;
      case Handover::kRetry: break;
    }
    if (Clock::now() >= deadline) {
      return make_err("single instance: another instance is running but does not answer");
    }
    // The owner has taken the lock but is not listening yet: a short wait, then again.
    pause_briefly();
  }
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// Sources are removed before descriptors are closed, so no callback runs on freed state.
SingleInstance::~SingleInstance() {
  if (listen_source_ != 0) g_source_remove(listen_source_);
  while (!connections_.empty()) close_connection(connections_.begin()->first);
  ::close(listen_fd_);
  // Removed while the lock is still held, so no new owner's socket is removed by mistake.
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

// The descriptor watch is added only once; a later call only replaces the handler.
void SingleInstance::listen(SecondHandler on_second) {
  on_second_ = std::move(on_second);
  if (listen_source_ == 0) {
    listen_source_ = g_unix_fd_add(listen_fd_, G_IO_IN, &SingleInstance::on_accept, this);
  }
}

gboolean SingleInstance::on_accept(gint fd, GIOCondition, gpointer self_ptr) {
  auto* self = static_cast<SingleInstance*>(self_ptr);
  // Accepts until the queue is empty, so one wake-up takes every waiting peer.
  for (;;) {
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // all taken
      // Out of descriptors or memory: the peer stays queued and the socket readable, which
      // would wake this at once, over and over. Listen again after a pause.
      self->listen_source_ = g_timeout_add(
          100,
          [](gpointer data) -> gboolean {
            auto* me = static_cast<SingleInstance*>(data);
            me->listen_source_ =
                g_unix_fd_add(me->listen_fd_, G_IO_IN, &SingleInstance::on_accept, me);
            return G_SOURCE_REMOVE;
          },
          self);
      return G_SOURCE_REMOVE;
    }
    // A peer of another user, or one past kMaxConnections, is closed at once; its sender sees the
    // close as kDropped.
    if (!peer_is_this_user(peer) || self->connections_.size() >= kMaxConnections) {
      ::close(peer);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->owner = self;
    c->fd = peer;
    c->read_source = g_unix_fd_add(peer, G_IO_IN, &SingleInstance::on_readable, c.get());
    // Each peer has kPeerSeconds to deliver its whole message, after which on_expired closes it.
    c->timer = g_timeout_add_seconds(kPeerSeconds, &SingleInstance::on_expired, c.get());
    self->connections_[peer] = std::move(c);
  }
  return G_SOURCE_CONTINUE;
}

// An unknown fd is ignored. Both GLib sources are removed before the descriptor is closed and the
// entry is erased.
void SingleInstance::close_connection(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (c.read_source != 0) g_source_remove(c.read_source);
  if (c.timer != 0) g_source_remove(c.timer);
  ::close(c.fd);
  connections_.erase(it);
}

gboolean SingleInstance::on_expired(gpointer data) {
  auto* c = static_cast<Connection*>(data);
  // Zeroing the timer id stops close_connection from removing the source that is running now.
  c->timer = 0;  // this source ends with the return below
  c->owner->close_connection(c->fd);
  return G_SOURCE_REMOVE;
}

gboolean SingleInstance::on_readable(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Connection*>(data);
  SingleInstance* self = c->owner;
  auto drop = [&] {
    c->read_source = 0;  // this source ends with the return below
    self->close_connection(fd);
    return G_SOURCE_REMOVE;
  };

  // Reads the header first, then no more than the body length the header states.
  char buf[16384];
  for (;;) {
    // Never more than the header and the largest body allowed.
    std::size_t want = sizeof buf;
    // For example, with a stated body of 21 the total is 29; with 20 bytes buffered, want is 9.
    if (c->data.size() >= kHeader) {
      const std::size_t total = kHeader + get_u32(c->data.data() + 4);
      want = std::min(want, total - c->data.size());
      // want is 0 only once the whole message is buffered.
      if (want == 0) break;
    } else {
      want = kHeader - c->data.size();
    }
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No more data for now: keep the source and wait for the next readable event.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
      return drop();
    }
    if (n == 0) return drop();  // the peer left before its message was whole
    c->data.append(buf, static_cast<std::size_t>(n));
    // The header is checked the moment it reaches 8 bytes, before any body byte is read, so a bad
    // magic or an oversized length never reaches the body loop.
    if (c->data.size() == kHeader) {
      if (std::memcmp(c->data.data(), kMagic, sizeof kMagic) != 0 ||
          get_u32(c->data.data() + 4) > kMaxMessage) {
        return drop();
      }
    }
  }

  std::vector<std::string> argv;
  std::string cwd;
  std::string token;
  // A malformed body gets no acknowledgement and the connection is closed.
  if (!decode_body(std::string_view(c->data).substr(kHeader), argv, cwd, token)) return drop();
  (void)::send(fd, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // Closes the connection before the handler runs; its G_SOURCE_REMOVE result is not needed, since
  // the same value is returned below.
  drop();
  // The handler may do anything, even end this instance: nothing of the connection is used
  // after it.
  if (self->on_second_) {
    // The copy keeps the callable alive even if the handler replaces on_second_ or destroys this
    // instance.
    SecondHandler handler = self->on_second_;
    handler(std::move(argv), std::move(cwd), std::move(token));
  }
  return G_SOURCE_REMOVE;
}

}  // namespace pellora::gtk
