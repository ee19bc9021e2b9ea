// A second X client for the hotkey tests: grabs one key combination on the root window.
//
//   grab_client hold KEYSYM MODMASK   grabs it, prints "grabbed", holds it until stdin closes
//   grab_client try KEYSYM MODMASK    grabs it and exits: 0 when it got it, 3 when another
//                                     client holds it (BadAccess), 1 on any other failure
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_error = 0;

int record_error(Display*, XErrorEvent* event) {
  g_error = event->error_code;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: grab_client hold|try KEYSYM MODMASK\n");
    return 1;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const KeySym sym = XStringToKeysym(argv[2]);
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
  const unsigned mods = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 0));

  int result = 1;
  if (code != 0) {
    XSetErrorHandler(record_error);
    XGrabKey(display, code, mods, DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display, False);
    result = g_error == 0 ? 0 : g_error == BadAccess ? 3 : 1;
  }
  if (result == 0 && std::strcmp(argv[1], "hold") == 0) {
    std::printf("grabbed\n");
    std::fflush(stdout);
    char byte;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
  }
  XCloseDisplay(display);
  return result;
}
