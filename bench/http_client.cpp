// Sequential GET requests to a loopback server: once through send_request (one shared client
// that keeps its connection alive) and once with the curl command line (a process start and a
// new connection each time). The server counts the connections it accepts.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"

// Declared here for posix_spawnp, which hands the current environment to each curl child,
// including the proxy variables main has already removed.
extern char** environ;

namespace {

// A keep-alive HTTP/1.1 server on 127.0.0.1 that answers every request with a small JSON
// object.
class LoopbackServer {
 public:
  // Order matters: the wake pipe and the listening socket exist, and port_ is known, before the
  // acceptor thread starts reading them.
  LoopbackServer() {
    if (pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero from the value-initialisation, so bind lets the kernel pick a free port;
    // getsockname below reads the chosen one back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_, 128) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    // The wake byte is never read, so the pipe stays readable: the acceptor and every serve thread
    // blocked in wait_readable see it and return, which lets the joins below finish.
    const char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listen_);
    close(wake_[0]);
    close(wake_[1]);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  // Returns true when fd is ready (data, or a hangup that makes the next recv return 0), and false
  // once the wake pipe is readable or poll fails with anything but EINTR; it waits with no
  // timeout.
  bool wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  void accept_loop() {
    while (wait_readable(listen_)) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is skipped rather than ending the loop.
      if (fd < 0) continue;
      // Counted only for successful accepts; atomic because the benchmark functions read it
      // through accepted() from another thread.
      ++accepted_;
      std::lock_guard lock(mutex_);
      // One thread per connection, alive until its peer closes or the wake byte arrives.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // Content-Length 11 is the exact byte count of the JSON body, so a keep-alive client knows
    // where the reply ends and can send its next request on the same connection.
    static constexpr std::string_view kReply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
        "{\"ok\":true}";
    std::string buffer;
    char chunk[4096];
    while (wait_readable(fd)) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      // The requests here carry no body: each head ends one request.
      std::size_t end;
      // Handles several heads arriving in one recv and keeps a partial head for the next: for
      // "...\r\n\r\nGET /a" one reply is sent and "GET /a" stays in buffer.
      while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
        buffer.erase(0, end + 4);
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the program.
        if (send(fd, kReply.data(), kReply.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    close(fd);
  }

  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

LoopbackServer& server() {
  // Started on first use, shared by both benchmarks and all their runs, and destroyed after main
  // returns.
  static LoopbackServer instance;
  return instance;
}

// Per-request cost of the last run of each benchmark, for the summary.
double g_client_us = 0;
double g_command_us = 0;

// Wall time of the whole loop divided by its iterations: 2 s over 1000 requests gives 2000 us.
double per_request_us(std::chrono::steady_clock::duration total, std::int64_t n) {
  return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(n);
}

void BM_SendRequest(benchmark::State& state) {
  // One client for every iteration, so the connections counter shows reuse: 1 when the connection
  // stays alive, against one per iteration for curl.
  auto client = pellora::make_http_client();
  pellora::ApiRequest request;
  request.base_url = server().url();
  request.path = "/api/v1/now";
  request.client = client;
  // A snapshot is needed because the server and its count outlive each run.
  const int before = server().accepted();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result = pellora::send_request(request, "dev-benchmark-token");
    if (!result.ok()) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  // Overwritten by every run, so the summary uses the last one.
  g_client_us = per_request_us(std::chrono::steady_clock::now() - started, state.iterations());
  state.counters["connections"] = server().accepted() - before;
}
BENCHMARK(BM_SendRequest)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CurlCommandLine(benchmark::State& state) {
  const std::string url = server().url() + "/api/v1/now";
  std::vector<std::string> argv = {"curl",   "-s", "-o", "/dev/null", "-H",
                                   "Accept: application/json", url};
  std::vector<char*> args;
  // args points into the strings of argv, which must stay unchanged while args is used.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int before = server().accepted();
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    pid_t pid = -1;
    // posix_spawnp searches PATH; any failure to start is reported as curl being absent.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("the curl command is not installed");
      break;
    }
    int status = 0;
    // Retries when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal or a nonzero exit, such as a refused connection, stops the benchmark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  g_command_us = per_request_us(std::chrono::steady_clock::now() - started, state.iterations());
  state.counters["connections"] = server().accepted() - before;
}
BENCHMARK(BM_CurlCommandLine)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Loopback only: no proxy from the environment.
  for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                           "no_proxy"}) {
    unsetenv(name);
  }
  benchmark::Initialize(&argc, argv);
  // Exits with 1 on flags the library does not know.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Printed only when both benchmarks ran, not when a filter picked just one; 3000 us against 150
  // us prints 20.0x.
  if (g_client_us > 0 && g_command_us > 0) {
    std::printf("per request: send_request %.1f us, curl command line %.1f us, ratio %.1fx\n",
                g_client_us, g_command_us, g_command_us / g_client_us);
  }
  return 0;
}
