// Start-up: the flag scan, the shell's facilities and hooks, the application context built on a
// thread with a large stack, and the setup step that turns the built application into the
// running companion (settings, client, shared state, tray icon, hotkey, windows, tasks).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "app/runtime.h"
#include "context/app_context.h"
#include "core/result.h"
#include "shell/app_builder.h"
#include "shell/platform.h"
#include "store/config.h"
#include "store/token_store.h"

namespace pellora {

class AppState;

inline constexpr std::string_view kMinimizedFlag = "--minimized";
inline constexpr std::string_view kWindowStateFile = ".window-state.json";
// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

// What the program's hooks reach: the state registry (which holds the AppState once the setup
// step has registered it) and what the AppState is built from. Lives until the process ends.
class Program {
 public:
  Program(AppPaths paths, std::unique_ptr<TokenBackend> tokens, std::unique_ptr<Runtime> runtime,
          HttpClientOptions client_options = {});
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program();

  const AppPaths& paths() const { return paths_; }
  TokenBackend& tokens() { return *tokens_; }
  Runtime& runtime() { return *runtime_; }
  const HttpClientOptions& client_options() const { return client_options_; }

  // Registers the record unless one is present already (the present one is kept, the new one
  // dropped). Returns the registered record.
  AppState& manage(std::unique_ptr<AppState> state);
  // The registered AppState; none registered is a broken invariant and fatal.
  AppState& state();
  bool has_state() const;

 private:
  AppPaths paths_;
  std::unique_ptr<TokenBackend> tokens_;
  std::unique_ptr<Runtime> runtime_;
  HttpClientOptions client_options_;
  mutable std::mutex mu_;
  std::unique_ptr<AppState> state_;
};

// True when an argument (the program's path included) is exactly "--minimized"; the scan
// stops at the first one.
bool start_minimized_from(const std::vector<std::string>& args);

// Registers the five facilities in order (single instance, window state, start at sign-in,
// notifications, global shortcut), then the command dispatcher, the setup step and the
// window-event handler, each reaching the program's state through `program`.
void configure_builder(AppBuilder& builder, Program& program, bool start_minimized);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it. False when the
// thread cannot be created (work not run).
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

// build_context on a thread with an 8 MiB stack; fatal "unable to create thread with 8MiB
// stack" when that thread cannot be created.
AppContext build_context_on_large_stack(PageTable pages);

// The process's start: flag scan, builder, context, application, event loop. Never returns; a
// failed build is fatal ("error while building Pellora: " and the shell's error).
[[noreturn]] void run(const std::vector<std::string>& args, AppBuilder& builder, Program& program);

// The setup step, on the main thread, once. Returns the error of the tray menu or icon; every
// other failure is reported on standard error and setup goes on (a client that cannot be built
// is fatal: "http client").
Status setup_app(Program& program, Platform& platform, bool start_minimized);

}  // namespace pellora
