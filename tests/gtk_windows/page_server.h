// A loopback HTTP server for the remote pages: fixed pages by path, and a /report endpoint that
// the pages post their findings to. Every request is recorded with its Cookie header.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellora::test {

class PageServer {
 public:
  struct Request {
    std::string path;
    std::string cookie;
  };

  PageServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.path, req.get_header_value("Cookie")});
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      for (const auto& [name, value] : it->second.headers) res.set_header(name, value);
      res.set_content(it->second.body, it->second.type);
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      reports_.push_back(req.body);
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("ok", "text/plain");
    });
    // One request per connection, so that stopping does not wait for idle keep-alive ones.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    thread_.join();
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void page(const std::string& path, std::string body, std::string type = "text/html",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mutex_);
    pages_[path] = Page{std::move(body), std::move(type), std::move(headers)};
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Page {
    std::string body;
    std::string type;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::vector<std::string> reports_;
  std::vector<Request> requests_;
};

}  // namespace pellora::test
