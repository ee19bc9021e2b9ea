/*
 * Provides loopback fixtures for API tests: a hand-rolled HTTP server that records what clients
 * send, a wrapper that runs an httplib server on a background thread, a temporary directory, an
 * openssl-made self-signed certificate, a tinyproxy child process and scoped environment
 * overrides. RawServer accepts connections on one thread and starts a thread per connection. Each
 * connection reads requests through RawConnection, which waits on both its socket and the server's
 * wake pipe. The destructor sets stopping_, signals the wake pipe and joins every thread, so any
 * blocked read, accept or hang() returns.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace pellora::test {

namespace {

using namespace std::chrono_literals;

// Returns, in host byte order, the port the kernel assigned to fd.
std::uint16_t bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Binding to port 0 lets the kernel pick a free port. On any failure the socket is closed and -1
// is returned.
int listen_loopback() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Returns true only if a TCP connect to that loopback port succeeds; the socket is closed right
// away.
bool can_connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Starts a program with its output appended to `log_file`; -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_file) {
  // stdin comes from /dev/null, and stdout is opened for appending with mode 0600. stderr is then
  // duplicated from stdout, so both streams land in the same log.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The const_cast is needed because posix_spawnp takes char* arguments. The pointers stay valid
  // because argv outlives the call, and the array ends with a null entry.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Retries waitpid on EINTR. Returns the exit code, or -1 if the program could not start or did not
// exit normally.
int run(const std::vector<std::string>& argv, const std::string& log_file) {
  const pid_t pid = spawn(argv, log_file);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// The request line is everything before the first CRLF.
std::string RawRequest::request_line() const { return head.substr(0, head.find("\r\n")); }

// Walks the lines after the request line. For example, "GET / HTTP/1.1\r\nHost: a\r\n" yields
// [("Host","a")]. Lines without a colon are skipped, leading spaces of a value are stripped but
// trailing ones are kept, and the loop stops at the CRLF that ends head.
std::vector<std::pair<std::string, std::string>> RawRequest::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      out.emplace_back(line.substr(0, colon), line.substr(value));
    }
    pos = end;
  }
  return out;
}

// The name must match in length and case-insensitively, and the first match wins. headers() is
// re-parsed on every call.
std::optional<std::string> RawRequest::header(std::string_view name) const {
  for (auto& [n, v] : headers()) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

// The buffer is checked before blocking, so pipelined requests that are already buffered are
// returned without another recv. Returns nullopt when the peer closes, on error, or once the
// server's wake pipe is readable.
std::optional<RawRequest> RawConnection::read_request() {
  for (;;) {
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      RawRequest request;
      // head keeps the CRLF of the last header line; the body starts after the 4-byte blank-line
      // terminator. With end = 30 and Content-Length 5, at least 39 bytes must be buffered.
      request.head = buffer_.substr(0, end + 2);
      std::size_t length = 0;
      if (auto cl = request.header("content-length")) length = std::stoul(*cl);
      if (buffer_.size() >= end + 4 + length) {
        request.body = buffer_.substr(end + 4, length);
        // Bytes past this request stay in buffer_ for the next call.
        buffer_.erase(0, end + 4 + length);
        return request;
      }
    }
    // Nothing drains the wake pipe, so after the destructor writes its byte every later poll in
    // every connection sees it readable.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.wake_fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Checked before the socket, so shutdown takes priority even when data is pending.
    if (fds[1].revents != 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Loops over partial sends. MSG_NOSIGNAL avoids SIGPIPE if the peer is gone, and on any error the
// remaining bytes are dropped.
void RawConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Keeps the connection open without replying until the server destructor sets stopping_.
void RawConnection::hang() { server_.wait_for_stop(); }

// Answers each request with respond's reply and records the request after respond runs. An empty
// reply ends the connection without writing anything.
RawServer::RawServer(Responder respond)
    : handler_([this, respond = std::move(respond)](RawConnection& conn) {
        while (auto request = conn.read_request()) {
          std::string reply = respond(*request);
          record(std::move(*request));
          if (reply.empty()) return;
          conn.write(reply);
        }
      }) {
  start();
}

// The int only selects this overload; the handler drives the raw connection itself.
RawServer::RawServer(Handler handler, int) : handler_(std::move(handler)) { start(); }

// Any setup failure aborts the process. port_ is set before the acceptor thread starts, so url()
// works as soon as the constructor returns.
void RawServer::start() {
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) std::abort();
  listen_fd_ = listen_loopback();
  if (listen_fd_ < 0) std::abort();
  port_ = bound_port(listen_fd_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set under the lock and then notified, which wakes hang(). The pipe byte wakes the
// polls. The acceptor is joined first, so threads_ cannot grow while it is iterated.
RawServer::~RawServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  const char byte = 1;
  (void)!::write(wake_pipe_[1], &byte, 1);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
}

void RawServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // A failed accept is skipped and polling resumes.
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    // The thread owns fd. It shuts the socket down after the handler returns so the client sees
    // EOF, and it is joined only in the destructor.
    threads_.emplace_back([this, fd] {
      RawConnection conn(fd, *this);
      handler_(conn);
      shutdown(fd, SHUT_RDWR);
      close(fd);
    });
  }
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy under the lock, so callers can read it while connection threads keep appending.
std::vector<RawRequest> RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RawServer::record(RawRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

void RawServer::wait_for_stop() {
  std::unique_lock lock(mutex_);
  // The predicate handles spurious wakeups and a notify sent before this wait began.
  stop_cv_.wait(lock, [this] { return stopping_.load(); });
}

// Each entry in extra_headers must end in CRLF, because only the blank line is added.
// response(200, "hi", "") gives "HTTP/1.1 200 Whatever\r\nContent-Length: 2\r\n\r\nhi".
std::string RawServer::response(int status, std::string_view body,
                                std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

HttplibServer::HttplibServer() : server_(std::make_unique<httplib::Server>()) {}
HttplibServer::HttplibServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}

// Binds first so the port is known, then listens on a thread. It spins until is_running so
// requests made right after start() find a listener.
void HttplibServer::start() {
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) std::abort();
  port_ = static_cast<std::uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(1ms);
}

// thread_ is joinable only if start() was called.
HttplibServer::~HttplibServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttplibServer::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

// TMPDIR is used when it is set and non-empty, otherwise /tmp. mkdtemp fills in the XXXXXX inside
// pattern's own buffer.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/pellora-api-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

// The error_code overload keeps removal failures from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::optional<SelfSigned> make_self_signed(const TempDir& dir) {
  SelfSigned out{dir.path() + "/cert.pem", dir.path() + "/key.pem"};
  const int rc = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", out.key_file, "-out",
                      out.cert_file, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1"},
                     dir.path() + "/openssl.log");
  if (rc != 0) return std::nullopt;
  return out;
}

TinyProxy::TinyProxy(const TempDir& dir) : log_file_(dir.path() + "/tinyproxy.log") {
  // The free port is found by binding and releasing it; another process may take it first,
  // so a start that fails is retried on a new port.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    const std::uint16_t port = closed_port();
    const std::string config = dir.path() + "/tinyproxy.conf";
    {
      std::ofstream out(config, std::ios::trunc);
      out << "Port " << port << "\n"
          << "Listen 127.0.0.1\n"
          << "Allow 127.0.0.1\n"
          << "Timeout 30\n"
          << "MaxClients 64\n"
          << "LogLevel Info\n";
    }
    // -d keeps tinyproxy in the foreground, so pid is the proxy itself. A spawn failure returns
    // with no proxy running.
    const pid_t pid = spawn({"tinyproxy", "-d", "-c", config}, log_file_);
    if (pid < 0) return;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    bool up = false;
    int status = 0;
    // Checks every 10 ms for up to 5 s. An early exit of the child breaks out as a failure; a
    // successful connect means it is listening.
    while (std::chrono::steady_clock::now() < give_up) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (can_connect(port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (up) {
      pid_ = pid;
      port_ = port;
    } else {
      // A failed attempt is killed and reaped before the next try.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
}

// Signals and reaps only a proxy that actually started.
TinyProxy::~TinyProxy() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string TinyProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string TinyProxy::log() const { return read_file(log_file_); }

// The returned port was free when checked, but nothing listens on it afterwards.
std::uint16_t closed_port() {
  const int fd = listen_loopback();
  const std::uint16_t port = bound_port(fd);
  close(fd);
  return port;
}

// Saves each variable's prior value, or its absence, before changing it; a null value unsets the
// variable.
ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
  for (auto& [name, value] : values) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
}

// Restores in reverse, so a name given twice ends at its original value. With {"A","1"},{"A","2"},
// "1" is restored first and then the original.
ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

}  // namespace pellora::test
