// A small program around SingleInstance for the tests, started many times at once.
//
//   si_driver --id ID [--go-fd FD] [--expect N] [--as-uid UID] [--token T] [-- ARGS...]
//
// --as-uid    become that user (and group) first (the tests run as root for this)
// --go-fd     wait until FD reaches its end before starting (all drivers start together)
// --expect    as the owner, end after N hand-overs (0: run until killed)
// --token     the activation token a later process hands over
// Prints "owner", "handed" or "error: <text>" as its first line; the owner then prints one
// line per hand-over: "second", TAB, the working folder, TAB, the arguments joined by 0x1F,
// and, when the hand-over carried a token, TAB and the token.
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/gtk/single_instance/single_instance.h"

int main(int argc, char** argv) {
  std::string id;
  int go_fd = -1;
  long expect = 0;
  long as_uid = -1;
  std::string token;
  std::vector<std::string> args{"si_driver"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--id" && i + 1 < argc) id = argv[++i];
    else if (a == "--go-fd" && i + 1 < argc) go_fd = std::atoi(argv[++i]);
    else if (a == "--expect" && i + 1 < argc) expect = std::atol(argv[++i]);
    else if (a == "--as-uid" && i + 1 < argc) as_uid = std::atol(argv[++i]);
    else if (a == "--token" && i + 1 < argc) token = argv[++i];
    else if (a == "--") {
      for (++i; i < argc; ++i) args.push_back(argv[i]);
    } else {
      std::fprintf(stderr, "si_driver: unknown argument %s\n", a.c_str());
      return 64;
    }
  }
  if (as_uid >= 0 && (setgid(static_cast<gid_t>(as_uid)) != 0 || setuid(static_cast<uid_t>(as_uid)) != 0)) {
    std::perror("si_driver: setuid");
    return 65;
  }
  if (go_fd >= 0) {
    char c;
    while (read(go_fd, &c, 1) > 0) {
    }
    close(go_fd);
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 66;

  auto got = pellora::gtk::SingleInstance::acquire(id, args, cwd, token);
  if (!got.ok()) {
    std::printf("error: %s\n", got.error().c_str());
    return 2;
  }
  if (!*got) {
    std::printf("handed\n");
    return 0;
  }
  std::printf("owner\n");
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  long received = 0;
  (*got)->listen([&](std::vector<std::string> second_argv, std::string second_cwd,
                     std::string second_token) {
    std::string line = "second\t" + second_cwd + "\t";
    for (std::size_t i = 0; i < second_argv.size(); ++i) {
      if (i) line += '\x1f';
      line += second_argv[i];
    }
    if (!second_token.empty()) line += "\t" + second_token;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (++received == expect) g_main_loop_quit(loop);
  });
  // A driver left behind by a failed test ends by itself.
  g_timeout_add_seconds(120, [](gpointer) -> gboolean { std::exit(3); }, nullptr);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  got->reset();
  return 0;
}
