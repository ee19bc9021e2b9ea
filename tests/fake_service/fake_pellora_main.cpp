// fake-pellora: the fake Pellora service as a program, for the end-to-end tests.
//
//   fake-pellora [--port N] [--answers FILE] [--log FILE]
//
// Listens on 127.0.0.1 (a free port unless --port is given) and prints its base URL,
// "http://127.0.0.1:<port>", as one line on standard output once it accepts connections.
// --answers reads canned answers (format: FakeService::load_rules_json). --log appends every
// request as one JSON line {"method", "target", "headers": [[name, value]...], "body"}.
// Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fake_service.h"

namespace {

int usage() {
  std::cerr << "usage: fake-pellora [--port N] [--answers FILE] [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 0;
  std::string answers_path;
  std::string log_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
    } else if (arg == "--answers") {
      answers_path = argv[++i];
    } else if (arg == "--log") {
      log_path = argv[++i];
    } else {
      return usage();
    }
  }

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  pellora::testing::FakeService service;
  if (!answers_path.empty()) {
    std::ifstream in(answers_path, std::ios::binary);
    if (!in) {
      std::cerr << "fake-pellora: cannot read " << answers_path << "\n";
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!service.load_rules_json(text.str(), &error)) {
      std::cerr << "fake-pellora: " << answers_path << ": " << error << "\n";
      return 1;
    }
  }
  std::ofstream log;
  std::mutex log_mu;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app | std::ios::binary);
    if (!log) {
      std::cerr << "fake-pellora: cannot write " << log_path << "\n";
      return 1;
    }
    service.on_request([&](const pellora::testing::RecordedRequest& r) {
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [k, v] : r.headers) headers.push_back({k, v});
      nlohmann::json line = {{"method", r.method}, {"target", r.target}, {"headers", headers},
                             {"body", r.body}};
      std::lock_guard lock(log_mu);
      log << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      log.flush();
    });
  }
  if (!service.start(static_cast<std::uint16_t>(port))) {
    std::cerr << "fake-pellora: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << service.base_url() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  service.stop();
  return 0;
}
