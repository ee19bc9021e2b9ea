// The GTK backend of the platform interface and of the application builder: one object per
// facility (windows and web views, window-state store, start at sign-in, single instance, tray
// icon, notifications, global hotkey), each used on the main thread, and the program's hooks
// fed with their events.
//
// No toolkit header here: the program's entry includes this file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/app_builder.h"

namespace pellora::gtk {

class GtkAppBuilder final : public AppBuilder {
 public:
  // argv: the process's arguments, handed to the running instance by a later launch.
  explicit GtkAppBuilder(std::vector<std::string> argv);
  ~GtkAppBuilder() override;

  void single_instance(SingleInstanceSettings settings) override;
  void window_state(WindowStateSettings settings) override;
  void autostart(AutostartSettings settings) override;
  void notifications(NotificationSettings settings) override;
  void global_shortcut(ShortcutSettings settings) override;
  void invoke_handler(InvokeHook hook) override;
  void setup(SetupHook hook) override;
  void window_event_handler(WindowEventHook hook) override;

  // In this order: the single-instance lock (a later launch hands over and the process ends
  // with 0 here, before any toolkit is started), the display, then every facility.
  Result<std::unique_ptr<Application>> build(AppContext context) override;

  struct Settings;

 private:
  std::unique_ptr<Settings> settings_;
};

}  // namespace pellora::gtk
