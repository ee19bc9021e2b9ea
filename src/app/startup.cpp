/*
 * Wires the program together. Program owns what the shared AppState is built from and holds that
 * state once setup registers it; every hook installed by configure_builder reaches the state
 * through a pointer to the Program. run scans the arguments, configures the builder, builds the
 * application context on a thread with a large stack, then builds the application and enters its
 * event loop. setup_app, called through the builder's setup hook, loads the config, makes the HTTP
 * client, registers the AppState, builds the tray icon, applies the hotkey, creates windows and
 * starts the two background loops. A hook that calls Program::state before registration reaches
 * the fatal path.
 */
#include "app/startup.h"

#include <pthread.h>

#include <optional>
#include <utility>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/hotkey.h"
#include "app/windows.h"
#include "shell/fatal.h"
#include "tray/agent_events.h"
#include "tray/refresh.h"
#include "tray/tray_events.h"
#include "tray/tray_menu.h"

namespace pellora {
// ---- Program ------------------------------------------------------------------------------

Program::Program(AppPaths paths, std::unique_ptr<TokenBackend> tokens,
                 std::unique_ptr<Runtime> runtime, HttpClientOptions client_options)
    : paths_(std::move(paths)),
      tokens_(std::move(tokens)),
      runtime_(std::move(runtime)),
      client_options_(std::move(client_options)) {}

Program::~Program() {
  // The loops and tasks use the state: they end before it goes (tests only; the program
  // never tears its Program down).
  if (runtime_) runtime_->shutdown();
}

AppState& Program::manage(std::unique_ptr<AppState> state) {
  std::lock_guard lock(mu_);
  // A second registration keeps the first record. The incoming pointer is released when this
  // function returns, so earlier references stay valid.
  if (!state_) state_ = std::move(state);
  return *state_;
}

AppState& Program::state() {
  std::lock_guard lock(mu_);
  if (!state_) fatal("state not registered: AppState");
  return *state_;
}

bool Program::has_state() const {
  std::lock_guard lock(mu_);
  return state_ != nullptr;
}

// ---- run ----------------------------------------------------------------------------------

bool start_minimized_from(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == kMinimizedFlag) return true;
  }
  return false;
}

void configure_builder(AppBuilder& builder, Program& program, bool start_minimized) {
  // Every hook below captures this raw pointer, so the Program must outlive the built application
  // and all its hooks.
  Program* p = &program;
  builder.single_instance(SingleInstanceSettings{
      [p](const std::vector<std::string>& args, const std::string& cwd) {
        // The state is looked up on each call rather than at configure time, because it exists
        // only after setup_app has registered it.
        on_second_instance(p->state(), args, cwd);
      }});
  builder.window_state(WindowStateSettings{std::string(kWindowStateFile), kStateStoreFlags,
                                           {std::string(kCaptureLabel),
                                            std::string(kSettingsLabel)}});
  builder.autostart(AutostartSettings{{std::string(kMinimizedFlag)}});
  builder.notifications(NotificationSettings{});
  builder.global_shortcut(ShortcutSettings{
      [p](const Shortcut& shortcut, ShortcutState state) {
        on_shortcut(p->state(), shortcut, state);
      }});

  builder.invoke_handler([p](PageInvoke call) {
    // The reply is taken out of call before call's other members are moved into CommandCall. The
    // adapter lambda copies it and forwards the answer's resolved flag and value.
    auto reply = std::move(call.reply);
    CommandCall command{std::move(call.cmd), InvokePayload::json_text(std::move(call.args_json)),
                        std::move(call.window_label),
                        [reply](CommandAnswer answer) {
                          reply(answer.resolved, std::move(answer.value));
                        }};
    return handle_invoke(p->state(), std::move(command));
  });
  builder.setup([p, start_minimized](Platform& platform) {
    return setup_app(*p, platform, start_minimized);
  });
  builder.window_event_handler([p](std::string_view label, WindowEvent event) {
    on_window_event(p->state(), label, event);
  });
}

namespace {

void* run_work(void* data) {
  (*static_cast<const std::function<void()>*>(data))();
  return nullptr;
}

}  // namespace

bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  // The && short-circuits: if the stack size is refused, pthread_create is never called, and
  // thread is used only when started is true.
  const bool started =
      pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
      pthread_create(&thread, &attr, run_work,
                     const_cast<void*>(static_cast<const void*>(&work))) == 0;
  // The attributes are destroyed whether or not the thread started, since only pthread_create
  // reads them.
  pthread_attr_destroy(&attr);
  if (!started) return false;
  // Joining makes the call synchronous. work and everything it captures by reference therefore
  // stay valid for the whole run of the thread.
  pthread_join(thread, nullptr);
  return true;
}

AppContext build_context_on_large_stack(PageTable pages) {
  std::optional<AppContext> context;
  const bool ran = run_with_stack(kContextStackBytes, [&] {
    // context is filled only when the thread actually ran. When ran is false, the path goes to
    // fatal instead of reading the optional.
    context.emplace(build_context(std::move(pages)));
  });
  if (!ran) fatal("unable to create thread with 8MiB stack");
  return std::move(*context);
}

void run(const std::vector<std::string>& args, AppBuilder& builder, Program& program) {
  const bool start_minimized = start_minimized_from(args);
  configure_builder(builder, program, start_minimized);
  AppContext context = build_context_on_large_stack(PageTable::embedded());
  auto app = builder.build(std::move(context));
  if (!app) fatal("error while building Pellora: " + app.error());
  // Never returns: the application lives until the process ends.
  (*app)->run();
  // Application::run never returns; the compiler does not carry that through a virtual call.
  __builtin_unreachable();
}

// ---- setup_app ----------------------------------------------------------------------------

Status setup_app(Program& program, Platform& platform, bool start_minimized) {
  // 1. Settings; a missing or unreadable file is a first run.
  LoadedConfig loaded = load_config(program.paths());
  // These are copied before loaded.config is moved into the AppState below, because they are still
  // needed after that move.
  const bool config_loaded = loaded.config_loaded;
  const std::string hotkey = loaded.config.hotkey;

  // 2. The one HTTP client.
  std::shared_ptr<HttpClient> client = make_http_client(program.client_options());
  if (!client) fatal("http client");

  // 3. The shared state (its TrayStore starts with every optional field none and
  //    token_missing false).
  AppState& app = program.manage(std::make_unique<AppState>(
      std::move(client), std::move(loaded.config), program.tokens(), program.paths(), platform,
      program.runtime()));

  // 4. The first tray snapshot.
  TrayState first;
  // token_missing is true when read_token returns no value, with no distinction between an absent
  // token and a failed read.
  first.token_missing = !read_token(app.tokens).has_value();

  // 5, 6. The tray icon with the first menu.
  MenuModel menu = build_tray_menu(app, first);
  // The tray callbacks capture this raw pointer. Program::manage never replaces a registered
  // state, so the pointer keeps pointing at the same AppState.
  AppState* handle = &app;
  TrayIconSettings icon{std::string(kTrayIconId), "Pellora", std::move(menu), false,
                    [handle](const TrayIconEvent& event) { on_tray_icon_event(*handle, event); },
                    [handle](const MenuEntry& chosen) {
                      on_menu_event(*handle, chosen.id, chosen.action);
                    }};
  // A tray failure is the only error setup returns. It leaves the tray store unset and skips the
  // hotkey, the windows and both background tasks.
  if (auto built = platform.build_tray_icon(icon); !built) return built;

  // 7.
  app.tray_store.replace(first);

  // 8. The quick-capture hotkey.
  if (auto error = apply_hotkey(app, hotkey)) diagnostic(*error);

  // 9. The capture window, hidden.
  if (auto built = create_capture_window(app); !built) {
    diagnostic("capture window: " + built.error());
  }

  // 10. The first window.
  if (config_loaded) {
    // If the main window cannot be made, the settings window opens instead, so some window always
    // appears even when start_minimized is set.
    if (auto main = get_or_create_main_window(app); !main) {
      diagnostic(main.error());
      open_settings_window(app);
    } else if (!start_minimized) {
      (void)platform.show_window(kMainLabel);
      (void)platform.focus_window(kMainLabel);
    }
  } else {
    // Without a loaded config this is treated as a first run: only the settings window opens,
    // whatever start_minimized says.
    open_settings_window(app);
  }

  // 11. The two background tasks, for the life of the process.
  tray_refresh_loop(app);
  poll_agent_events(app);
  return ok_status();
}

}  // namespace pellora
