#include "shell/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pellora {

void diagnostic(std::string_view message) {
  std::string line(message);
  line += '\n';
  // One write(2), so the line is whole even with other threads writing.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fatal(std::string_view message) {
  diagnostic(message);
  std::_Exit(EXIT_FAILURE);
}

void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace pellora
