// The shell as the tray sees it: a FakePlatform, an in-memory token store, a settings folder of
// its own, a run time with a manual clock, and a fake service on loopback as the server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "app/app_state.h"
#include "app/runtime.h"
#include "fake_service.h"
#include "shell/fake_platform.h"
#include "store/config.h"
#include "store/memory_token_backend.h"

namespace pellora {

inline constexpr std::string_view kTestToken = "pel_test_token";

// A sleeper that logs each sleep as "<seconds>s after <state>", `state` telling what had
// happened before it; it refuses the sleep after `budget` of them, which ends the loop.
class LoggingSleeper final : public Sleeper {
 public:
  LoggingSleeper(std::size_t budget, std::function<std::string()> state)
      : budget_(budget), state_(std::move(state)) {}
  bool sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    log_.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) +
                   "s after " + state_());
    return log_.size() <= budget_;
  }
  void stop() override {}
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::size_t budget_;
  std::function<std::string()> state_;
  std::vector<std::string> log_;
};

class TrayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    static int counter = 0;
    dir = std::filesystem::temp_directory_path() /
          ("pellora-app-tray-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(dir);
    runtime = std::make_unique<Runtime>(clock, sleeper);
    Config config = default_config();
    config.server_url = service.base_url();
    HttpClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    options.total_timeout = std::chrono::milliseconds(3000);
    app = std::make_unique<AppState>(make_http_client(options), config, tokens, paths(), platform,
                                     *runtime);
  }

  void TearDown() override {
    EXPECT_TRUE(runtime->wait_idle(std::chrono::seconds(10)));
    runtime->shutdown();
    app.reset();
    runtime.reset();
    service.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  AppPaths paths() const { return AppPaths{dir / "config", dir / "data"}; }

  void store_token() { tokens.preload(kTestToken); }

  // "GET /api/v1/now" for every request seen, in order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedSleeper> sleeper = std::make_shared<ScriptedSleeper>(0, clock.get());
  pellora::testing::FakeService service;
  FakePlatform platform;
  MemoryTokenBackend tokens;
  std::filesystem::path dir;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<AppState> app;
};

}  // namespace pellora
