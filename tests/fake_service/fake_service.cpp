#include "fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace pellora::testing {
namespace {

using nlohmann::json;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

FakeResponse json_response(int status, const json& body) { return {status, body.dump(), "application/json", {}}; }

FakeResponse fixed(int status, std::string body) {
  return FakeResponse{status, std::move(body), "application/json", {}};
}

// The "text" member of a JSON request body, or "".
std::string text_of(const RecordedRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  if (body.is_object()) {
    auto it = body.find("text");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string();
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

bool path_pattern_matches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  while (p < pattern.size()) {
    if (pattern[p] == '*') {
      ++p;
      // Shortest-to-longest run of non-"/" characters.
      for (std::size_t end = t;; ++end) {
        if (path_pattern_matches(pattern.substr(p), text.substr(end))) return true;
        if (end >= text.size() || text[end] == '/') return false;
      }
    }
    if (t >= text.size() || pattern[p] != text[t]) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

// ---- Answers ------------------------------------------------------------------------------

FakeService::FakeService() { reset(); }

FakeService::~FakeService() { stop(); }

void FakeService::reset() {
  std::lock_guard lock(mu_);
  fails_.clear();
  stalls_.clear();
  rules_.clear();
  auto add = [this](std::string method, std::string path, Handler h) {
    rules_.push_back(Rule{std::move(method), std::move(path), std::move(h)});
  };
  add("GET", "/api/auth/me", [](const RecordedRequest&) {
    return fixed(200, R"({"actor":{"id":"actor-me","kind":"human","name":"Sam"}})");
  });
  add("GET", "/api/config", [](const RecordedRequest&) {
    return fixed(200, R"({"name":"Pellora","version":"1.0.0"})");
  });
  add("POST", "/api/v1/parse", [](const RecordedRequest& r) {
    return json_response(200, json{{"parsed", {{"title", text_of(r)}, {"chips", json::array()}}}});
  });
  add("POST", "/api/v1/tasks/quick", [](const RecordedRequest& r) {
    return json_response(201, json{{"task", {{"id", "task-1"}, {"title", text_of(r)},
                                             {"status", "todo"}}}});
  });
  add("GET", "/api/v1/now", [](const RecordedRequest&) { return fixed(200, R"({"items":[]})"); });
  add("GET", "/api/v1/tasks", [](const RecordedRequest&) { return fixed(200, R"({"items":[]})"); });
  add("GET", "/api/v1/events", [](const RecordedRequest&) { return fixed(200, R"({"items":[]})"); });
  add("POST", "/api/v1/tasks/*/timer/start", [](const RecordedRequest&) {
    return fixed(200, R"({"ok":true})");
  });
  add("POST", "/api/v1/tasks/*/timer/stop", [](const RecordedRequest&) {
    return fixed(200, R"({"ok":true})");
  });
}

void FakeService::set_response(std::string method, std::string path, int status, std::string body) {
  set_response(std::move(method), std::move(path), fixed(status, std::move(body)));
}

void FakeService::set_response(std::string method, std::string path, FakeResponse response) {
  set_handler(std::move(method), std::move(path),
              [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeService::set_handler(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{std::move(method), std::move(path), std::move(handler)});
}

void FakeService::fail(std::string path) {
  std::lock_guard lock(mu_);
  fails_.push_back(std::move(path));
}

void FakeService::clear_fail(const std::string& path) {
  std::lock_guard lock(mu_);
  fails_.erase(std::remove(fails_.begin(), fails_.end(), path), fails_.end());
}

void FakeService::stall(std::string path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  stalls_.erase(std::remove_if(stalls_.begin(), stalls_.end(),
                               [&](const auto& s) { return s.first == path; }),
                stalls_.end());
  if (delay.count() > 0) stalls_.emplace_back(std::move(path), delay);
}

bool FakeService::load_rules_json(std::string_view text, std::string* error) {
  auto fail_with = [&](std::string message) {
    if (error != nullptr) *error = std::move(message);
    return false;
  };
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail_with("the answer file is not a JSON object");
  if (auto it = doc.find("responses"); it != doc.end()) {
    if (!it->is_array()) return fail_with("\"responses\" must be an array");
    for (const json& r : *it) {
      if (!r.is_object() || !r.contains("path") || !r["path"].is_string()) {
        return fail_with("every response needs a string \"path\"");
      }
      FakeResponse resp;
      const std::string method = r.value("method", std::string("GET"));
      resp.status = r.value("status", 200);
      if (auto b = r.find("body_text"); b != r.end() && b->is_string()) {
        resp.body = b->get<std::string>();
      } else if (auto b2 = r.find("body"); b2 != r.end()) {
        resp.body = b2->dump();
      }
      if (auto ct = r.find("content_type"); ct != r.end() && ct->is_string()) {
        resp.content_type = ct->get<std::string>();
      }
      set_response(method, r["path"].get<std::string>(), std::move(resp));
    }
  }
  if (auto it = doc.find("fail"); it != doc.end()) {
    if (!it->is_array()) return fail_with("\"fail\" must be an array of paths");
    for (const json& p : *it) {
      if (!p.is_string()) return fail_with("\"fail\" must be an array of paths");
      fail(p.get<std::string>());
    }
  }
  if (auto it = doc.find("stall"); it != doc.end()) {
    if (!it->is_object()) return fail_with("\"stall\" must map paths to milliseconds");
    for (const auto& [path, ms] : it->items()) {
      if (!ms.is_number_integer()) return fail_with("\"stall\" must map paths to milliseconds");
      stall(path, std::chrono::milliseconds(ms.get<long long>()));
    }
  }
  return true;
}

// ---- Requests seen ------------------------------------------------------------------------

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeService::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeService::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeService::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

// ---- Server -------------------------------------------------------------------------------

bool FakeService::start(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (running_) return true;
  // Non-blocking, so that a connection gone again between poll and accept cannot block the
  // acceptor (and stop() with it).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  running_ = true;
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void FakeService::stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    stopping_ = true;
    // The pipe stays readable, which wakes every poll at once.
    const char byte = 1;
    (void)!::write(wake_pipe_[1], &byte, 1);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : connections_) connections.push_back(std::move(t));
    connections_.clear();
    finished_.clear();
  }
  for (auto& t : connections) t.join();
  std::lock_guard lock(mu_);
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = -1;
  wake_pipe_[0] = wake_pipe_[1] = -1;
  running_ = false;
}

bool FakeService::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::uint16_t FakeService::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string FakeService::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// Waits until `fd` is readable or the service stops; false when it stops.
bool FakeService::wait_readable(int fd) const {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    return true;
  }
}

std::vector<std::thread> FakeService::take_finished() {
  std::vector<std::thread> done;
  for (const std::uint64_t id : finished_) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) continue;
    done.push_back(std::move(it->second));
    connections_.erase(it);
  }
  finished_.clear();
  return done;
}

void FakeService::accept_loop() {
  for (;;) {
    if (!wait_readable(listen_fd_)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);  // a blocking socket
    if (fd < 0) continue;
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      done = take_finished();
      open_fds_.push_back(fd);
      const std::uint64_t id = next_connection_++;
      connections_.emplace(id, std::thread([this, fd, id] {
                             serve_connection(fd);
                             std::lock_guard done_lock(mu_);
                             finished_.push_back(id);
                           }));
    }
    // Each of these has left serve_connection already; joining only waits for it to return.
    for (auto& t : done) t.join();
  }
}

FakeService::Action FakeService::decide(const RecordedRequest& request, FakeResponse& response) {
  std::unique_lock lock(mu_);
  auto matches = [&](const std::string& path) {
    return path == request.target || path == request.path ||
           path_pattern_matches(path, request.path);
  };
  for (const auto& f : fails_) {
    if (matches(f)) return Action::Fail;
  }
  for (const auto& [path, delay] : stalls_) {
    if (matches(path)) {
      const auto until = std::chrono::steady_clock::now() + delay;
      if (cv_.wait_until(lock, until, [this] { return stopping_; })) return Action::Fail;
      break;
    }
  }
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if ((it->method == "*" || it->method == request.method) && matches(it->path)) {
      Handler handler = it->handler;
      lock.unlock();
      response = handler(request);
      return Action::Answer;
    }
  }
  response = fixed(404, R"({"error":{"code":"not_found","message":"Not found"}})");
  return Action::Answer;
}

void FakeService::serve_connection(int fd) {
  std::string buffer;
  char chunk[8192];
  auto read_more = [&]() -> bool {
    if (!wait_readable(fd)) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  auto finish = [&] {
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };

  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > (1u << 20) || !read_more()) return finish();
    }
    RecordedRequest req;
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t sp1 = request_line.find(' ');
    const std::size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return finish();
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);

    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string_view line(head.data() + pos, end - pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        req.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim_ows(line.substr(colon + 1))));
      }
      pos = end + 2;
    }

    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
      // Chunked request bodies: decode them.
      std::string body;
      for (;;) {
        std::size_t le;
        while ((le = buffer.find("\r\n")) == std::string::npos) {
          if (!read_more()) return finish();
        }
        const std::size_t size = std::strtoull(buffer.substr(0, le).c_str(), nullptr, 16);
        buffer.erase(0, le + 2);
        while (buffer.size() < size + 2) {
          if (!read_more()) return finish();
        }
        body.append(buffer, 0, size);
        buffer.erase(0, size + 2);
        if (size == 0) break;
      }
      req.body = std::move(body);
    } else {
      while (buffer.size() < length) {
        if (!read_more()) return finish();
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
    }

    std::function<void(const RecordedRequest&)> observer;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      observer = observer_;
    }
    cv_.notify_all();
    if (observer) observer(req);

    FakeResponse response;
    if (decide(req, response) == Action::Fail) return finish();

    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason_phrase(response.status) + "\r\n";
    if (!response.content_type.empty()) out += "Content-Type: " + response.content_type + "\r\n";
    for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    const auto conn = req.header("Connection");
    const bool close_after = conn && iequals(*conn, "close");
    out += close_after ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (req.method != "HEAD") out += response.body;
    if (!send_all(fd, out) || close_after) return finish();
  }
}

}  // namespace pellora::testing
