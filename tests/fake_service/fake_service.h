// A fake Pellora service on loopback for the tests: real HTTP/1.1 (keep-alive) on 127.0.0.1,
// every request recorded with its method, target, headers and body, and answers that a test
// can script per path: any status and body, a stall before the answer, or a connection closed
// without any answer.
//
//   FakeService svc;
//   ASSERT_TRUE(svc.start());
//   svc.set_response("GET", "/api/v1/now", 200, R"({"items":[]})");
//   svc.stall("/api/v1/parse", std::chrono::milliseconds(500));
//   svc.fail("/api/auth/me");
//   ... svc.base_url() ... svc.requests() ...
//
// Paths: a rule's path matches a request when it equals the request target (path and query),
// or equals its path without the query, or matches with "*" standing for any run of characters
// other than "/" (e.g. "/api/v1/tasks/*/timer/start"). The rule set last wins. Method "*"
// matches every method.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pellora::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;    // target without the query
  std::string query;   // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first header of that name (compared without regard to letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
};

class FakeService {
 public:
  using Handler = std::function<FakeResponse(const RecordedRequest&)>;

  FakeService();  // with the default answers (see default_rules in fake_service.cpp)
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Listens on 127.0.0.1; port 0 takes a free port. False when it cannot listen.
  bool start(std::uint16_t port = 0);
  // Closes the listener and every connection; stalled answers end without an answer.
  void stop();
  bool running() const;
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // ---- Answers ----------------------------------------------------------------------------
  void set_response(std::string method, std::string path, int status, std::string body);
  void set_response(std::string method, std::string path, FakeResponse response);
  void set_handler(std::string method, std::string path, Handler handler);
  // Requests to the path get no answer: the connection is closed at once.
  void fail(std::string path);
  void clear_fail(const std::string& path);
  // Requests to the path wait `delay` before they are answered (zero clears it).
  void stall(std::string path, std::chrono::milliseconds delay);
  // Back to the default answers: no own rules, no failures, no stalls.
  void reset();
  // Reads canned answers from JSON text (the format of fake-pellora's answer file):
  //   {"responses": [{"method": "GET", "path": "/api/v1/now", "status": 200,
  //                   "body": <JSON value> | "body_text": "<raw text>"}, ...],
  //    "fail": ["/api/auth/me"], "stall": {"/api/v1/parse": 2000}}
  // The error is a one-line text.
  bool load_rules_json(std::string_view text, std::string* error);

  // ---- Requests seen ----------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  // The requests whose path (without the query) equals `path`.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `count` requests have been seen; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Called with every request as it is recorded (fake-pellora's log).
  void on_request(std::function<void(const RecordedRequest&)> observer);

 private:
  struct Rule {
    std::string method;
    std::string path;
    Handler handler;
  };
  enum class Action { Answer, Fail };

  void accept_loop();
  // Takes the threads of ended connections out of connections_ (under mu_), to be joined.
  std::vector<std::thread> take_finished();
  void serve_connection(int fd);
  // Decides what to do with a request; fills `response` for Answer. May wait for a stall.
  Action decide(const RecordedRequest& request, FakeResponse& response);
  bool wait_readable(int fd) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Rule> rules_;
  std::vector<std::string> fails_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> stalls_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> observer_;

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread acceptor_;
  // One thread per open connection. A thread puts its id in finished_ as it ends; the
  // acceptor joins those at its next connection, and stop() joins the rest.
  std::map<std::uint64_t, std::thread> connections_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_connection_ = 0;
  std::vector<int> open_fds_;
};

// True when `pattern` matches `text`, "*" standing for any run of characters but "/".
bool path_pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace pellora::testing
