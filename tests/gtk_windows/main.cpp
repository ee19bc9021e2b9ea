// The test program of the GTK windows. Run on a private desktop (tests/desktop/with_desktop.sh).
//
//   test_gtk_windows [gtest flags]     the tests
//   test_gtk_windows --visit URL       opens the main window at URL, waits until the page sets
//                                      its title to "done", and exits: one run of the program
//                                      as far as the main window's site data goes
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "fixture.h"

namespace pellora::test {

const AppContext& test_context() {
  static const AppContext context = build_context(PageTable::embedded());
  return context;
}

static std::filesystem::path xdg(const char* variable) {
  const char* value = std::getenv(variable);
  return std::filesystem::path(value ? value : "/nonexistent") / "dev.pellora.desktop";
}

std::filesystem::path site_data_dir() { return xdg("XDG_DATA_HOME"); }
std::filesystem::path site_cache_dir() { return xdg("XDG_CACHE_HOME"); }

static int visit(const char* url) {
  gtk::WindowShell shell(test_context(), site_data_dir(), site_cache_dir(), nullptr, nullptr,
                         nullptr);
  if (auto built = shell.build_window(main_window_settings(url)); !built) {
    std::cerr << built.error() << "\n";
    return 1;
  }
  WebKitWebView* view = shell.web_view(kMainLabel);
  const bool done = wait_until([&] {
    const char* title = webkit_web_view_get_title(view);
    return title && std::strcmp(title, "done") == 0;
  });
  if (!done) std::cerr << "the page did not finish\n";
  return done ? 0 : 1;
}

}  // namespace pellora::test

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  pellora::gtk::init_main_thread();
  if (argc == 3 && std::strcmp(argv[1], "--visit") == 0) return pellora::test::visit(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
