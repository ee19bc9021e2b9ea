// One instance per user, seen from outside: real processes (si_driver) started one after the
// other, killed, and started many at once; misbehaving peers on the real socket.
#include "shell/gtk/single_instance/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pellora::gtk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
constexpr auto kDeadline = 30s;

struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;
};

// Starts si_driver with `args`, its standard output to a pipe, in folder `cwd`.
Child spawn(const std::vector<std::string>& args, const fs::path& cwd = "/", int go_fd = -1) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (go_fd >= 0) ::fcntl(go_fd, F_SETFD, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(70);
    std::vector<char*> argv{const_cast<char*>(SI_DRIVER)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(SI_DRIVER, argv.data());
    ::_exit(71);
  }
  ::close(out[1]);
  return Child{pid, out[0], {}};
}

// The child's next line of output; "<eof>" or "<timeout>" otherwise.
std::string next_line(Child& c) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    if (auto nl = c.buffer.find('\n'); nl != std::string::npos) {
      std::string line = c.buffer.substr(0, nl);
      c.buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return "<timeout>";
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return "<eof>";
    c.buffer.append(buf, static_cast<std::size_t>(n));
  }
}

// The child's exit code; -signal when killed; -1000 when it does not end in time.
int finish(Child& c) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == c.pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      ::close(c.out);
      return -1000;
    }
    std::this_thread::sleep_for(5ms);  // polling a child's end; not an assertion on time
  }
  ::close(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\x1f" : "") + parts[i];
  return out;
}

std::size_t get_length(const char* header) {
  const auto* u = reinterpret_cast<const unsigned char*>(header + 4);
  return (std::size_t{u[0]} << 24) | (std::size_t{u[1]} << 16) | (std::size_t{u[2]} << 8) | u[3];
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellora-si-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    runtime_ = root_ / "run";
    ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    id_ = "dev.pellora.test-" + std::to_string(::getpid());
  }
  void TearDown() override {
    fs::remove_all(root_);
    fs::remove_all(fs::path("/tmp") / (id_ + "-" + std::to_string(::getuid())));
  }
  fs::path socket() const { return runtime_ / (id_ + ".sock"); }

  fs::path root_, runtime_;
  std::string id_;
};

TEST_F(SingleInstanceTest, SecondProcessHandsOverArgumentsAndFolderAndEndsWithZero) {
  Child owner = spawn({"--id", id_, "--expect", "1"});
  ASSERT_EQ(next_line(owner), "owner");

  const fs::path folder = root_ / "a folder with blanks";
  fs::create_directories(folder);
  const std::vector<std::string> args{"--minimized", "two words", "\xc3\xbcnicode", ""};
  std::vector<std::string> cmd{"--id", id_, "--"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  Child second = spawn(cmd, folder);
  EXPECT_EQ(next_line(second), "handed");
  EXPECT_EQ(finish(second), 0);

  std::vector<std::string> expected{"si_driver"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(next_line(owner), "second\t" + folder.string() + "\t" + joined(expected));
  EXPECT_EQ(finish(owner), 0);

  // An owner that ends normally takes its socket away, and the next start owns the instance.
  EXPECT_FALSE(fs::exists(socket()));
  Child next = spawn({"--id", id_, "--expect", "1"});
  EXPECT_EQ(next_line(next), "owner");
  ::kill(next.pid, SIGTERM);
  finish(next);
}

TEST_F(SingleInstanceTest, TheLaunchsActivationTokenTravelsWithTheHandOver) {
  Child owner = spawn({"--id", id_, "--expect", "3"});
  ASSERT_EQ(next_line(owner), "owner");
  const std::string longest(SingleInstance::kMaxToken, 't');
  const struct {
    std::string token;
    std::string received;  // "" when the hand-over carries none
  } cases[] = {
      {"desktop-launch-7_TIME98765", "desktop-launch-7_TIME98765"},
      {longest, longest},
      {longest + "t", ""},  // too long
  };
  for (const auto& c : cases) {
    Child second = spawn({"--id", id_, "--token", c.token, "--", "x"});
    EXPECT_EQ(next_line(second), "handed");
    EXPECT_EQ(finish(second), 0);
    EXPECT_EQ(next_line(owner), "second\t/\tsi_driver\x1fx" + (c.received.empty() ? "" : "\t" + c.received));
  }
  EXPECT_EQ(finish(owner), 0);
}

// An owner of an earlier version: it reads messages that end after the folder and drops any
// other unanswered.
TEST_F(SingleInstanceTest, AnOwnerThatKnowsNoTokenStillGetsTheHandOver) {
  const int lock = ::open((runtime_ / (id_ + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  const std::string plain = SingleInstance::encode_handover({"si_driver", "x"}, "/").value();
  std::vector<std::size_t> sizes;
  bool served = false;
  std::thread old_owner([&] {
    while (!served) {
      const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      timeval tv{5, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char head[8];
      std::string message;
      if (::recv(peer, head, 8, MSG_WAITALL) == 8) {
        message.assign(head, 8);
        std::string body(get_length(head), '\0');
        if (::recv(peer, body.data(), body.size(), MSG_WAITALL) == static_cast<ssize_t>(body.size())) {
          message += body;
        }
      }
      sizes.push_back(message.size());
      if (message == plain) {
        (void)::send(peer, "A", 1, MSG_NOSIGNAL);
        served = true;
      }
      ::close(peer);
    }
  });
  Child second = spawn({"--id", id_, "--token", "id_TIME5", "--", "x"});
  EXPECT_EQ(next_line(second), "handed");
  EXPECT_EQ(finish(second), 0);
  ::shutdown(listener, SHUT_RDWR);
  old_owner.join();
  ::close(listener);
  ::close(lock);
  EXPECT_TRUE(served);
  // First the message with the token, then the one without.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], plain.size() + 4 + std::string("id_TIME5").size());
  EXPECT_EQ(sizes[1], plain.size());
}

TEST_F(SingleInstanceTest, LockOfAKilledOwnerNeverStopsAStart) {
  Child crashed = spawn({"--id", id_, "--expect", "0"});
  ASSERT_EQ(next_line(crashed), "owner");
  ::kill(crashed.pid, SIGKILL);
  EXPECT_EQ(finish(crashed), -SIGKILL);
  ASSERT_TRUE(fs::exists(socket()));  // left behind, nobody listening

  Child owner = spawn({"--id", id_, "--expect", "1"});
  ASSERT_EQ(next_line(owner), "owner");
  Child second = spawn({"--id", id_, "--", "again"});
  EXPECT_EQ(next_line(second), "handed");
  EXPECT_EQ(finish(second), 0);
  EXPECT_EQ(next_line(owner), "second\t/\tsi_driver\x1f" "again");
  EXPECT_EQ(finish(owner), 0);
}

TEST_F(SingleInstanceTest, ProcessesStartedAtOnceEndWithExactlyOneOwner) {
  constexpr int kRounds = 25;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    std::vector<Child> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(spawn({"--id", id_, "--go-fd", std::to_string(go[0]), "--expect",
                                std::to_string(kProcesses - 1), "--", std::to_string(i)},
                               "/", go[0]));
    }
    ::close(go[0]);
    ::close(go[1]);  // all start now

    int owners = 0, handed = 0;
    std::set<std::string> received;
    std::set<std::string> expected;
    for (int i = 0; i < kProcesses; ++i) {
      Child& c = children[static_cast<std::size_t>(i)];
      const std::string first = next_line(c);
      if (first == "owner") {
        ++owners;
        for (int n = 0; n < kProcesses - 1; ++n) received.insert(next_line(c));
        EXPECT_EQ(finish(c), 0);
      } else {
        EXPECT_EQ(first, "handed");
        ++handed;
        EXPECT_EQ(finish(c), 0);
        expected.insert("second\t/\tsi_driver\x1f" + std::to_string(i));
      }
    }
    EXPECT_EQ(owners, 1);
    EXPECT_EQ(handed, kProcesses - 1);
    EXPECT_EQ(received, expected);
    if (HasFailure()) break;
  }
}

// ---- An owner in this process, its peers on other threads ----------------------------------

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `bytes` and returns what the owner answers before it closes: "A", "" (dropped), or
// "<error>".
std::string exchange(const fs::path& path, const std::string& bytes) {
  const int fd = connect_to(path);
  if (fd < 0) return "<no connection>";
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[8];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  const int err = errno;
  ::close(fd);
  if (n < 0) return err == ECONNRESET ? "" : "<error>";  // dropped with our bytes unread
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string header(std::uint32_t length, const char* magic = "PSI1") {
  std::string out(magic, 4);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
  return out;
}

// Runs the default main context until `done` is set.
void run_until(const std::atomic<bool>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
}

TEST_F(SingleInstanceTest, MisbehavingPeersAreDroppedAndTheNextOneIsServed) {
  auto owner = SingleInstance::acquire(id_, {"first"}, "/");
  ASSERT_TRUE(owner.ok()) << owner.error();
  ASSERT_TRUE(*owner);
  struct stat st;
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::pair<std::vector<std::string>, std::string>> calls;
  const auto main_thread = std::this_thread::get_id();
  bool off_main = false;
  std::vector<std::string> tokens;
  (*owner)->listen([&](std::vector<std::string> argv, std::string cwd, std::string token) {
    off_main |= std::this_thread::get_id() != main_thread;
    calls.emplace_back(std::move(argv), std::move(cwd));
    tokens.push_back(std::move(token));
  });

  std::atomic<bool> done{false};
  std::vector<std::string> answers;
  int idle = -1;
  std::thread peers([&] {
    // Stays open with half a message while the others are served.
    idle = connect_to(socket());
    const std::string half = header(100) + "0123456789";
    (void)::send(idle, half.data(), half.size(), MSG_NOSIGNAL);

    answers.push_back(exchange(socket(), header(8, "HTTP") + "GET / HTTP/1.1\r\n"));
    answers.push_back(exchange(socket(), header(SingleInstance::kMaxMessage + 1)));
    answers.push_back(exchange(socket(), header(0xffffffffu)));
    // Claims four thousand million arguments in a body of eight bytes.
    answers.push_back(exchange(socket(), header(8) + std::string("\xff\xff\xff\xff\0\0\0\0", 8)));
    // An argument longer than the body.
    answers.push_back(exchange(socket(), header(12) + std::string("\0\0\0\1\0\0\1\0\0\0\0\0", 12)));
    // Something after the token.
    const std::string with_token = SingleInstance::encode_handover({"x"}, "/", "id_TIME1").value();
    const std::string body = with_token.substr(8) + "?";
    answers.push_back(exchange(socket(), header(static_cast<std::uint32_t>(body.size())) + body));
    auto good = SingleInstance::encode_handover({"pellora", "--minimized"}, "/home/someone");
    answers.push_back(exchange(socket(), good.value()));
    answers.push_back(exchange(socket(), SingleInstance::encode_handover(
                                             {"pellora"}, "/", "launcher-42_TIME1234").value()));
    // A token that is not one (a blank and a control character in it) is sent as none; one
    // put on the wire all the same is taken as none, and the hand-over still counts.
    answers.push_back(exchange(socket(), SingleInstance::encode_handover(
                                             {"pellora"}, "/", "a b\n").value()));
    const std::string bad_token("\0\0\0\0\0\0\0\1/\0\0\0\3a\tb", 16);
    answers.push_back(exchange(socket(), header(16) + bad_token));
    done = true;
  });
  run_until(done);
  peers.join();
  if (idle >= 0) ::close(idle);

  EXPECT_EQ(answers, (std::vector<std::string>{"", "", "", "", "", "", "A", "A", "A", "A"}));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].first, (std::vector<std::string>{"pellora", "--minimized"}));
  EXPECT_EQ(calls[0].second, "/home/someone");
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "launcher-42_TIME1234", "", ""}));
  EXPECT_FALSE(off_main);

  // A hand-over too large to send is refused on the sending side.
  auto huge = SingleInstance::encode_handover({std::string(SingleInstance::kMaxMessage, 'x')}, "/");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "the command line is too long to hand over to the running instance");
}

TEST_F(SingleInstanceTest, OutOfDescriptorsTheOwnerWaitsInsteadOfSpinningThenServesThePeer) {
  auto owner = SingleInstance::acquire(id_, {"first"}, "/");
  ASSERT_TRUE(owner.ok()) << owner.error();
  ASSERT_TRUE(*owner);
  int calls = 0;
  (*owner)->listen([&](std::vector<std::string>, std::string, std::string) { ++calls; });

  // A peer waits in the queue with its hand-over while this process has no descriptor left
  // to accept it with.
  const int peer = connect_to(socket());
  ASSERT_GE(peer, 0);
  const std::string handover = SingleInstance::encode_handover({"pellora"}, "/").value();
  ASSERT_EQ(::send(peer, handover.data(), handover.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(handover.size()));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  // Half a second of the loop: a few tries, not thousands of wake-ups.
  int wakeups = 0;
  bool over = false;
  g_timeout_add(
      500,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over);
  while (!over) {
    g_main_context_iteration(nullptr, TRUE);
    ++wakeups;
  }
  EXPECT_LT(wakeups, 50);
  EXPECT_EQ(calls, 0);

  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  std::atomic<bool> served{false};
  char answer = 0;
  std::thread reader([&] {
    (void)::recv(peer, &answer, 1, 0);
    served = true;
  });
  run_until(served);
  reader.join();
  ::close(peer);
  EXPECT_EQ(answer, 'A');
  EXPECT_EQ(calls, 1);
}

TEST_F(SingleInstanceTest, RuntimeFolderFallsBackToAPrivateFolderOfThisUser) {
  const fs::path fallback = fs::path("/tmp") / (id_ + "-" + std::to_string(::getuid()));
  ::unsetenv("XDG_RUNTIME_DIR");
  {
    auto owner = SingleInstance::acquire(id_, {}, "/");
    ASSERT_TRUE(owner.ok()) << owner.error();
    ASSERT_TRUE(*owner);
    EXPECT_EQ((*owner)->socket_path(), fallback / (id_ + ".sock"));
    struct stat st;
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A runtime folder others may enter is not used either.
  ::chmod(runtime_.c_str(), 0755);
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  {
    auto owner = SingleInstance::acquire(id_, {}, "/");
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ((*owner)->socket_path(), fallback / (id_ + ".sock"));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the fallback folder to another user";
  // The fallback folder made by another user first is refused, not shared.
  ASSERT_EQ(::chown(fallback.c_str(), kNobody, kNobody), 0);
  auto taken = SingleInstance::acquire(id_, {}, "/");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "single instance: " + fallback.string() + " is not a private folder of this user");
}

TEST_F(SingleInstanceTest, AnotherUsersProcessCannotReachTheInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // The owner runs as another user in that user's own runtime folder; this process (root) may
  // open the folder, so only the peer check keeps it out.
  const fs::path theirs = root_ / "run-nobody";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  ::setenv("XDG_RUNTIME_DIR", theirs.c_str(), 1);
  Child owner = spawn({"--id", id_, "--as-uid", std::to_string(kNobody), "--expect", "1"});
  ASSERT_EQ(next_line(owner), "owner");

  auto from_root = SingleInstance::encode_handover({"from-root"}, "/");
  EXPECT_EQ(exchange(theirs / (id_ + ".sock"), from_root.value()), "");

  // This user's own start finds no instance of its own there and owns one of its own.
  {
    auto mine = SingleInstance::acquire(id_, {"mine"}, "/");
    ASSERT_TRUE(mine.ok()) << mine.error();
    EXPECT_TRUE(*mine);
    if (*mine) {
      EXPECT_NE((*mine)->socket_path().parent_path(), theirs);
    }
  }

  Child second = spawn({"--id", id_, "--as-uid", std::to_string(kNobody), "--", "theirs"});
  EXPECT_EQ(next_line(second), "handed");
  EXPECT_EQ(finish(second), 0);
  EXPECT_EQ(next_line(owner), "second\t/\tsi_driver\x1f" "theirs");
  EXPECT_EQ(finish(owner), 0);
}

}  // namespace
}  // namespace pellora::gtk
