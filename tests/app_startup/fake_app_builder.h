// An AppBuilder for tests: records every registration as one line, keeps the settings and hooks
// so that a test can call them, and builds a FakeApplication on a FakePlatform (or fails with a
// scripted text). FakeApplication::run() runs the setup hook as the shell does (its error is
// fatal) and then throws LoopEntered instead of running an event loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_builder.h"
#include "shell/fake_platform.h"
#include "shell/fatal.h"

namespace pellora::testing {

struct LoopEntered {};

class FakeApplication final : public Application {
 public:
  FakeApplication(FakePlatform& platform, SetupHook setup)
      : platform_(platform), setup_(std::move(setup)) {}
  Platform& platform() override { return platform_; }
  [[noreturn]] void run() override {
    if (setup_) {
      if (auto done = setup_(platform_); !done) fatal(setup_failure_text(done.error()));
    }
    throw LoopEntered{};
  }

 private:
  FakePlatform& platform_;
  SetupHook setup_;
};

class FakeAppBuilder final : public AppBuilder {
 public:
  explicit FakeAppBuilder(FakePlatform& platform) : platform_(platform) {}

  void single_instance(SingleInstanceSettings s) override {
    lines.push_back("single_instance");
    single = std::move(s);
  }
  void window_state(WindowStateSettings s) override {
    std::string line = "window_state " + s.file_name + " " + std::to_string(s.flags);
    for (const auto& label : s.skip_labels) line += " -" + label;
    lines.push_back(line);
    state = std::move(s);
  }
  void autostart(AutostartSettings s) override {
    std::string line = "autostart";
    for (const auto& arg : s.args) line += " " + arg;
    lines.push_back(line);
  }
  void notifications(NotificationSettings) override { lines.push_back("notifications"); }
  void global_shortcut(ShortcutSettings s) override {
    lines.push_back("global_shortcut");
    shortcut = std::move(s);
  }
  void invoke_handler(InvokeHook hook) override {
    lines.push_back("invoke_handler");
    invoke = std::move(hook);
  }
  void setup(SetupHook hook) override {
    lines.push_back("setup");
    setup_hook = std::move(hook);
  }
  void window_event_handler(WindowEventHook hook) override {
    lines.push_back("window_event_handler");
    window_event = std::move(hook);
  }
  Result<std::unique_ptr<Application>> build(AppContext context) override {
    lines.push_back("build " + context.config.product_name);
    built_context = std::move(context);
    if (build_error) return make_err(*build_error);
    return std::unique_ptr<Application>(std::make_unique<FakeApplication>(platform_, setup_hook));
  }

  std::vector<std::string> lines;
  std::optional<std::string> build_error;
  SingleInstanceSettings single;
  WindowStateSettings state;
  ShortcutSettings shortcut;
  InvokeHook invoke;
  SetupHook setup_hook;
  WindowEventHook window_event;
  std::optional<AppContext> built_context;

 private:
  FakePlatform& platform_;
};

}  // namespace pellora::testing
