// Loopback servers and helpers for the client tests: a raw-socket HTTP server whose
// connections can misbehave on purpose, a cpp-httplib server that records what it got,
// a tinyproxy instance, and a self-signed certificate made with openssl.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace pellora::test {

// One request as it arrived: the head verbatim and the body.
struct RawRequest {
  std::string head;  // request line and header lines, each ending in CRLF, without the blank line
  std::string body;
  std::string request_line() const;
  // Header lines as (name, value), names as sent.
  std::vector<std::pair<std::string, std::string>> headers() const;
  std::optional<std::string> header(std::string_view name) const;  // name without regard to case
};

class RawServer;

// One accepted connection, given to the server's handler on its own thread.
class RawConnection {
 public:
  RawConnection(int fd, RawServer& server) : fd_(fd), server_(server) {}
  // The next request on the connection (head, then a body of Content-Length bytes), or none
  // when the peer closed it or the server stops.
  std::optional<RawRequest> read_request();
  void write(std::string_view bytes);
  // Blocks until the server stops: a connection that never answers.
  void hang();
  RawServer& server() { return server_; }

 private:
  int fd_;
  RawServer& server_;
  std::string buffer_;
};

// A keep-alive HTTP/1.1 server on 127.0.0.1 with a free port. By default every request is
// recorded and answered by `respond` (a complete raw response); a test can replace the whole
// connection handler to misbehave.
class RawServer {
 public:
  using Responder = std::function<std::string(const RawRequest&)>;
  using Handler = std::function<void(RawConnection&)>;

  explicit RawServer(Responder respond);
  explicit RawServer(Handler handler, int /*tag*/);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  int connections() const { return accepted_.load(); }
  std::vector<RawRequest> requests() const;
  void record(RawRequest request);

  bool stopping() const { return stopping_.load(); }
  int wake_fd() const { return wake_pipe_[0]; }  // readable once the server stops
  void wait_for_stop();

  // A complete response with Content-Length.
  static std::string response(int status, std::string_view body,
                              std::string_view extra_headers = "");

 private:
  void start();
  void accept_loop();

  Handler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<RawRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A cpp-httplib server on 127.0.0.1 with a free port, run on its own thread.
class HttplibServer {
 public:
  // Pass an SSLServer to serve TLS; the routes are set on `server()` before start().
  HttplibServer();
  explicit HttplibServer(std::unique_ptr<httplib::Server> server);
  ~HttplibServer();
  httplib::Server& server() { return *server_; }
  void start();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "http") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A private temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A certificate for 127.0.0.1 signed by itself, made by the openssl command.
struct SelfSigned {
  std::string cert_file;
  std::string key_file;
};
std::optional<SelfSigned> make_self_signed(const TempDir& dir);

// tinyproxy on 127.0.0.1 with a free port, from a generated configuration; stopped by its
// process id when destroyed.
class TinyProxy {
 public:
  explicit TinyProxy(const TempDir& dir);
  ~TinyProxy();
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const;
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string log_file_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t closed_port();

// Sets or removes environment variables for the life of the object, restoring them after.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values);  // null: unset
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every proxy variable the client reads.
inline constexpr const char* kProxyVariables[] = {
    "ALL_PROXY", "all_proxy",   "HTTP_PROXY", "http_proxy",    "HTTPS_PROXY",
    "https_proxy", "NO_PROXY",  "no_proxy",   "REQUEST_METHOD"};

}  // namespace pellora::test
