#include "shell/gtk/platform/gtk_platform.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/fatal.h"
#include "shell/gtk/autostart/autostart_entry.h"
#include "shell/gtk/hotkey/hotkey_grabber.h"
#include "shell/gtk/hotkey/portal_shortcuts.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/notify/notifier.h"
#include "shell/gtk/single_instance/single_instance.h"
#include "shell/gtk/tray/tray_icon.h"
#include "shell/gtk/window_state/window_state.h"
#include "shell/gtk/windows/window_shell.h"
#include "store/config.h"

namespace pellora::gtk {

struct GtkAppBuilder::Settings {
  std::vector<std::string> argv;
  SingleInstanceSettings single;
  WindowStateSettings state;
  AutostartSettings autostart;
  ShortcutSettings shortcut;
  InvokeHook invoke;
  SetupHook setup;
  WindowEventHook window_event;
};

namespace {

std::string no_tray_text(std::string_view id) { return "no tray icon with id " + std::string(id); }

// Whether the icon theme has the named icon (an installed program's icon); main thread.
bool theme_has_icon(const std::string& name) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  return theme != nullptr && gtk_icon_theme_has_icon(theme, name.c_str());
}

std::filesystem::path own_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

class GtkPlatform final : public Platform, public Application {
 public:
  GtkPlatform(AppContext context, GtkAppBuilder::Settings settings,
              std::unique_ptr<SingleInstance> instance)
      : context_(std::move(context)), s_(std::move(settings)), instance_(std::move(instance)) {
    const AppPaths paths = app_paths_from_env();
    const std::string& id = context_.config.identifier;

    // 2. Window-state store, beside config.json.
    if (paths.config_dir) {
      store_ = std::make_unique<WindowStateStore>(*paths.config_dir / s_.state.file_name,
                                                  s_.state.skip_labels);
    }
    // 3. Start at sign-in.
    autostart_ = std::make_unique<AutostartEntry>(context_.config.product_name,
                                                  own_executable().string(), s_.autostart.args,
                                                  id);
    // 4. Notifications, with the program's desktop entry and its icon.
    NotifierIdentity who{context_.config.product_name, id, {}, {}};
    if (theme_has_icon(id)) who.icon_name = id;
    if (const auto& rgba = context_.default_window_icon) {
      who.image = NotifierIdentity::Image{rgba->pixels, rgba->width, rgba->height};
    }
    notifier_ = std::make_unique<Notifier>(std::move(who));
    // 5. Global shortcuts: the X grab on an X11 session, the desktop portal on a Wayland one
    // (also when GTK runs on XWayland, where a grab only sees keys while an X window has the
    // focus).
    if (wayland_session()) {
      portal_ = std::make_unique<PortalShortcuts>(
          id, [this](const Shortcut& shortcut, ShortcutState state, const std::string& token) {
            // A window that the handler presents comes up with the desktop's activation.
            with_activation(token, false, [&] {
              if (s_.shortcut.handler) s_.shortcut.handler(shortcut, state);
            });
          });
    } else {
      hotkeys_ = std::make_unique<HotkeyGrabber>(
          [this](const Shortcut& shortcut, ShortcutState state) {
            if (s_.shortcut.handler) s_.shortcut.handler(shortcut, state);
          });
    }

    // The windows, with the command dispatcher and the window-event handler.
    const std::filesystem::path data_dir =
        paths.data_dir ? *paths.data_dir : std::filesystem::path(g_get_user_data_dir()) / id;
    const std::filesystem::path cache_dir = std::filesystem::path(g_get_user_cache_dir()) / id;
    windows_ = std::make_unique<WindowShell>(
        context_, data_dir, cache_dir,
        [this](PageCall call) -> bool {
          if (!s_.invoke) return false;
          return s_.invoke(PageInvoke{std::move(call.cmd), std::move(call.args_json),
                                      std::move(call.window_label), std::move(call.reply)});
        },
        [this](std::string_view label, WindowEvent event) {
          if (s_.window_event) s_.window_event(label, event);
        },
        store_.get());

    // A session that ends sends SIGTERM (SIGINT from a terminal): quit as the tray's quit does.
    g_unix_signal_add(SIGTERM, &GtkPlatform::on_stop_signal, this);
    g_unix_signal_add(SIGINT, &GtkPlatform::on_stop_signal, this);
  }

  Platform& platform() override { return *this; }

  [[noreturn]] void run() override {
    // The setup step runs first, before any other event is handled.
    if (s_.setup) {
      if (auto done = s_.setup(*this); !done) fatal(setup_failure_text(done.error()));
    }
    // A start in the tray shows no window, which would end the launch's startup notification.
    if (!windows_->any_window_visible()) complete_launch_startup();
    drop_launch_activation();
    if (instance_) {
      instance_->listen([this](std::vector<std::string> argv, std::string cwd,
                               std::string token) {
        with_activation(std::move(token), false, [&] {
          if (s_.single.on_second) s_.single.on_second(argv, cwd);
        });
      });
    }
    gtk_main();
    if (tray_) tray_->flush();
    end_process(0);
  }

  // ---- Windows ----------------------------------------------------------------------------

  bool has_window(std::string_view label) override {
    return call_on_main([&] { return windows_->has_window(label); });
  }
  Status build_window(const WindowSettings& window) override {
    return call_on_main([&] { return windows_->build_window(window); });
  }
  Status show_window(std::string_view label) override {
    return call_on_main([&] { return windows_->show(label); });
  }
  Status hide_window(std::string_view label) override {
    return call_on_main([&] { return windows_->hide(label); });
  }
  Status focus_window(std::string_view label) override {
    return call_on_main([&] { return windows_->focus(label); });
  }
  Status unminimize_window(std::string_view label) override {
    return call_on_main([&] { return windows_->unminimize(label); });
  }
  Status center_window(std::string_view label) override {
    return call_on_main([&] { return windows_->center(label); });
  }
  Status set_always_on_top(std::string_view label, bool on_top) override {
    return call_on_main([&] { return windows_->set_always_on_top(label, on_top); });
  }
  Result<bool> is_window_visible(std::string_view label) override {
    return call_on_main([&] { return windows_->is_visible(label); });
  }
  Status load_url(std::string_view label, std::string_view url) override {
    return call_on_main([&] { return windows_->load_url(label, url); });
  }
  void apply_dark_title_bar(std::string_view label) override {
    call_on_main([&] { windows_->apply_dark_title_bar(label); });
  }
  void prevent_close(std::string_view label) override {
    call_on_main([&] { windows_->prevent_close(label); });
  }
  Status emit_all(std::string_view event, const Json& payload) override {
    return call_on_main([&] { return windows_->emit_all(event, payload); });
  }

  // ---- Tray -------------------------------------------------------------------------------

  Status build_tray_icon(const TrayIconSettings& icon) override {
    return call_on_main([&]() -> Status {
      if (tray_) return make_err("tray icon exists already: " + icon.id);
      std::optional<TrayImage> image;
      if (const auto& rgba = context_.default_window_icon) {
        image = TrayImage{rgba->pixels, rgba->width, rgba->height};
      }
      // What the user does on the panel presents windows with the panel's token (or, on X11,
      // the time of the click).
      auto on_icon_event = [this, handler = icon.on_icon_event](const TrayIconEvent& event) {
        with_activation(tray_ ? tray_->take_activation_token() : std::string(), true, [&] {
          if (handler) handler(event);
        });
      };
      auto on_menu_event = [this, handler = icon.on_menu_event](const MenuEntry& chosen) {
        with_activation(tray_ ? tray_->take_activation_token() : std::string(), true, [&] {
          if (handler) handler(chosen);
        });
      };
      auto built = TrayIcon::create(icon, std::move(image), context_.config.product_name,
                                    std::move(on_icon_event), std::move(on_menu_event));
      if (!built) return make_err(built.error());
      tray_ = std::move(built).value();
      // A panel that prefers a named icon draws an installed program's icon sharp at any size.
      const std::string& name = context_.config.identifier;
      if (theme_has_icon(name)) tray_->set_icon_name(name);
      return ok_status();
    });
  }
  bool has_tray_icon(std::string_view id) override {
    return call_on_main([&] { return tray_ && tray_->id() == id; });
  }
  Status set_tray_menu(std::string_view id, const MenuModel& menu) override {
    return call_on_main([&]() -> Status {
      if (!tray_ || tray_->id() != id) return make_err(no_tray_text(id));
      return tray_->set_menu(menu);
    });
  }
  Status set_tray_tooltip(std::string_view id, std::string_view text) override {
    return call_on_main([&]() -> Status {
      if (!tray_ || tray_->id() != id) return make_err(no_tray_text(id));
      return tray_->set_tooltip(text);
    });
  }

  // ---- Notifications, shortcuts, start at sign-in -----------------------------------------

  Status notify(std::string_view title, std::string_view body) override {
    // The notifier touches no toolkit state and bounds its own waiting: any thread.
    return notifier_->notify(title, body);
  }
  Status unregister_all_shortcuts() override {
    if (portal_) {
      portal_->unregister_all();
      return ok_status();
    }
    return call_on_main([&] { return hotkeys_->unregister_all(); });
  }
  Status register_shortcut(const Shortcut& shortcut) override {
    if (auto bound = bind_shortcut(shortcut, nullptr); !bound) return make_err(bound.error());
    return ok_status();
  }
  Result<Binding> bind_shortcut(const Shortcut& shortcut, ShortcutOutcome later) override {
    // The portal works on a thread of its own and answers later, so that neither start-up
    // nor a save waits on a desktop that is slow, asks the user or does not answer.
    if (portal_) {
      portal_->register_shortcut(shortcut, std::move(later));
      return Binding::Pending;
    }
    if (auto grabbed = call_on_main([&] { return hotkeys_->register_shortcut(shortcut); });
        !grabbed) {
      return make_err(grabbed.error());
    }
    return Binding::Bound;
  }
  Status enable_autostart() override {
    std::lock_guard lock(autostart_mu_);
    return autostart_->enable();
  }
  Status disable_autostart() override {
    std::lock_guard lock(autostart_mu_);
    return autostart_->disable();
  }
  Result<bool> autostart_enabled() override {
    std::lock_guard lock(autostart_mu_);
    return autostart_->enabled();
  }

  // ---- Window state, exit, main thread -----------------------------------------------------

  Status save_window_state(std::uint32_t flags) override {
    return call_on_main([&]() -> Status {
      if (!store_) return make_err("no config dir");
      return store_->save(flags);
    });
  }

  void exit(int code) override {
    call_on_main([this, code] {
      // The store's own save as the application exits, after whatever the program saved.
      if (store_) (void)store_->save(s_.state.flags);
      // A quit from the tray menu ends the process inside the click: the panel still gets
      // its answer.
      if (tray_) tray_->flush();
      end_process(code);
    });
    end_process(code);
  }

  void run_on_main(std::function<void()> work) override { post_to_main(std::move(work)); }

 private:
  // Runs `handler` with the activation of what the user just did set for the windows it
  // presents, and clears it afterwards.
  template <class F>
  void with_activation(std::string token, bool from_panel, F&& handler) {
    windows_->set_activation_token(std::move(token));
    windows_->set_activation_from_panel(from_panel);
    handler();
    windows_->set_activation_token(std::string());
    windows_->set_activation_from_panel(false);
  }

  static gboolean on_stop_signal(gpointer self) {
    auto* p = static_cast<GtkPlatform*>(self);
    (void)p->save_window_state(kStateAll);
    p->exit(0);
    return G_SOURCE_REMOVE;
  }

  AppContext context_;
  GtkAppBuilder::Settings s_;
  std::unique_ptr<SingleInstance> instance_;
  std::unique_ptr<WindowStateStore> store_;
  std::mutex autostart_mu_;
  std::unique_ptr<AutostartEntry> autostart_;
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<HotkeyGrabber> hotkeys_;   // on an X11 session
  std::unique_ptr<PortalShortcuts> portal_;  // on a Wayland session
  std::unique_ptr<WindowShell> windows_;
  std::unique_ptr<TrayIcon> tray_;
};

}  // namespace

GtkAppBuilder::GtkAppBuilder(std::vector<std::string> argv)
    : settings_(std::make_unique<Settings>()) {
  settings_->argv = std::move(argv);
}

GtkAppBuilder::~GtkAppBuilder() = default;

void GtkAppBuilder::single_instance(SingleInstanceSettings s) { settings_->single = std::move(s); }
void GtkAppBuilder::window_state(WindowStateSettings s) { settings_->state = std::move(s); }
void GtkAppBuilder::autostart(AutostartSettings s) { settings_->autostart = std::move(s); }
void GtkAppBuilder::notifications(NotificationSettings) {}
void GtkAppBuilder::global_shortcut(ShortcutSettings s) { settings_->shortcut = std::move(s); }
void GtkAppBuilder::invoke_handler(InvokeHook hook) { settings_->invoke = std::move(hook); }
void GtkAppBuilder::setup(SetupHook hook) { settings_->setup = std::move(hook); }
void GtkAppBuilder::window_event_handler(WindowEventHook hook) {
  settings_->window_event = std::move(hook);
}

Result<std::unique_ptr<Application>> GtkAppBuilder::build(AppContext context) {
  // 1. One instance per user: a later launch hands over and ends here.
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  // The launch's activation goes with the hand-over: the running instance presents its
  // window with it.
  std::string token;
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* value = g_getenv(name);
    if (value != nullptr && *value != '\0') {
      token = value;
      break;
    }
  }
  auto instance = SingleInstance::acquire(context.config.identifier, settings_->argv, cwd,
                                          std::move(token));
  if (!instance) return make_err(instance.error());
  if (!*instance) end_process(0);

  // The program's name for the desktop (WM_CLASS, as the desktop entry is named) and the user.
  g_set_prgname(context.config.identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return make_err(std::string("cannot open display: ") +
                    (display && *display ? display : "no DISPLAY set"));
  }
  init_main_thread();
  take_launch_activation();

  return std::unique_ptr<Application>(std::make_unique<GtkPlatform>(
      std::move(context), std::move(*settings_), std::move(*instance)));
}

}  // namespace pellora::gtk
