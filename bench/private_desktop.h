// Benchmarks that show windows, grab keys or need a tray panel run on a private desktop
// (tests/desktop/with_desktop.sh), never on the user's session.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace pellora::bench {

// Returns at once when the environment variable `on_desktop` is set (the harness sets it);
// otherwise starts this program again under `with_desktop` with `options` and the same
// arguments, and does not return.
inline void ensure_private_desktop(int argc, char** argv, const char* with_desktop,
                                   const char* on_desktop,
                                   std::initializer_list<const char*> options = {}) {
  if (std::getenv(on_desktop) != nullptr) return;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "/proc/self/exe";
  std::vector<char*> args{const_cast<char*>(with_desktop)};
  for (const char* option : options) args.push_back(const_cast<char*>(option));
  args.push_back(program.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(with_desktop, args.data());
  std::perror(with_desktop);
  std::exit(1);
}

}  // namespace pellora::bench
