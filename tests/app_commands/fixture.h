// The shell as the page commands see it: a FakePlatform, an in-memory token store, a settings
// folder of its own, a run time with a manual clock, and a fake service on loopback as the
// configured server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "api/client.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "fake_service.h"
#include "shell/fake_platform.h"
#include "store/config.h"
#include "store/memory_token_backend.h"

namespace pellora {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.start());
    static int counter = 0;
    dir = std::filesystem::temp_directory_path() /
          ("pellora-app-commands-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    runtime = std::make_unique<Runtime>(clock, std::make_shared<ScriptedSleeper>(0, clock.get()));
    Config config = default_config();
    config.server_url = service.base_url();
    HttpClientOptions options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    options.total_timeout = std::chrono::milliseconds(3000);
    app = std::make_unique<AppState>(make_http_client(options), config, tokens, paths(), platform,
                                     *runtime);
  }

  void TearDown() override {
    if (runtime) {
      EXPECT_TRUE(runtime->wait_idle(std::chrono::seconds(10)));
      runtime->shutdown();
    }
    app.reset();
    runtime.reset();
    service.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  AppPaths paths() const { return AppPaths{dir / "config" / "dev.pellora.desktop", dir / "data"}; }

  // Hands one call to the dispatcher and waits for its one answer. The answer count is checked
  // once all tasks have finished.
  CommandAnswer invoke(const std::string& name, const std::string& args_json = "{}") {
    return invoke_payload(name, InvokePayload::json_text(args_json));
  }

  CommandAnswer invoke_payload(const std::string& name, InvokePayload payload) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answers = std::make_shared<int>(0);
    std::future<CommandAnswer> future = promise->get_future();
    CommandCall call{name, std::move(payload), "settings",
                     [promise, answers](CommandAnswer a) {
                       if (++*answers == 1) promise->set_value(std::move(a));
                     }};
    EXPECT_TRUE(handle_invoke(*app, std::move(call))) << name;
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << name << ": no answer";
      return CommandAnswer::reject("no answer");
    }
    EXPECT_TRUE(runtime->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(*answers, 1) << name << " answered more than once";
    return future.get();
  }

  // Waits for the tasks the last command started (a tray refresh, ...).
  void settle() { ASSERT_TRUE(runtime->wait_idle(std::chrono::seconds(10))); }

  pellora::testing::FakeService service;
  FakePlatform platform;
  MemoryTokenBackend tokens;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<AppState> app;
  std::filesystem::path dir;
};

inline std::string compact(const Json& value) { return to_compact(value); }

}  // namespace pellora
