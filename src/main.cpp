// Process entry: the desktop companion on the GTK backend.
#include <string>
#include <vector>

#include "app/runtime.h"
#include "app/startup.h"
#include "shell/gtk/platform/gtk_platform.h"
#include "store/config.h"
#include "store/token_store.h"

namespace pellora {

// Calls run, which never returns: the process ends when the application exits.
[[noreturn]] void program_entry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  gtk::GtkAppBuilder builder(args);
  // Lives until the process ends, as every hook reaches it.
  static Program program(app_paths_from_env(), make_secret_service_backend(),
                         std::make_unique<Runtime>());
  run(args, builder, program);
}

}  // namespace pellora

int main(int argc, char** argv) { pellora::program_entry(argc, argv); }
