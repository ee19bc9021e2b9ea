/* Sends keys and pointer input to KWin through its fake-input protocol, as a keyboard and a
 * mouse of the seat would: KWin's Wayland server offers no virtual-keyboard protocol, and input
 * sent this way goes through KWin's own input handling (global shortcuts included) to the
 * focused surface, or the surface under the pointer.
 *
 *   kwin_fake_input key COMBO...   each combination pressed and released in turn, for example
 *                                  "ctrl+alt+space", "Escape", "End"
 *   kwin_fake_input type TEXT      the text typed on a US layout (ASCII only)
 *   kwin_fake_input move X Y       the pointer moved to X,Y (logical pixels of the workspace)
 *   kwin_fake_input click X Y BUTTON   the pointer moved to X,Y and the button ("left" or
 *                                  "right") pressed and released there
 *
 * KWin offers the protocol only to programs that a desktop entry names with
 * X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input (tests/desktop/with_plasma.sh writes one).
 * Exit status 0 once KWin has taken every event, 1 when it cannot be reached, 2 on bad usage. */
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input *fake_input;

static void on_global(void *data, struct wl_registry *registry, uint32_t name,
                      const char *interface, uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
  }
}

static void on_global_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

struct named_key {
  const char *name;
  unsigned code;
};

static const struct named_key named_keys[] = {
    {"ctrl", KEY_LEFTCTRL},   {"control", KEY_LEFTCTRL}, {"alt", KEY_LEFTALT},
    {"shift", KEY_LEFTSHIFT}, {"super", KEY_LEFTMETA},   {"meta", KEY_LEFTMETA},
    {"space", KEY_SPACE},     {"Escape", KEY_ESC},       {"Return", KEY_ENTER},
    {"Tab", KEY_TAB},         {"BackSpace", KEY_BACKSPACE}, {"End", KEY_END},
    {"Home", KEY_HOME},       {"Left", KEY_LEFT},        {"Right", KEY_RIGHT},
    {"Up", KEY_UP},           {"Down", KEY_DOWN},        {"Delete", KEY_DELETE},
    {"F4", KEY_F4},
};

/* The keys of a US layout: the character without and with Shift. */
static const char *const rows[][2] = {
    {"1234567890-=", "!@#$%^&*()_+"}, {"qwertyuiop[]", "QWERTYUIOP{}"},
    {"asdfghjkl;'`", "ASDFGHJKL:\"~"}, {"\\zxcvbnm,./", "|ZXCVBNM<>?"},
};
static const unsigned row_codes[][12] = {
    {KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9, KEY_0, KEY_MINUS, KEY_EQUAL},
    {KEY_Q, KEY_W, KEY_E, KEY_R, KEY_T, KEY_Y, KEY_U, KEY_I, KEY_O, KEY_P, KEY_LEFTBRACE,
     KEY_RIGHTBRACE},
    {KEY_A, KEY_S, KEY_D, KEY_F, KEY_G, KEY_H, KEY_J, KEY_K, KEY_L, KEY_SEMICOLON,
     KEY_APOSTROPHE, KEY_GRAVE},
    {KEY_BACKSLASH, KEY_Z, KEY_X, KEY_C, KEY_V, KEY_B, KEY_N, KEY_M, KEY_COMMA, KEY_DOT,
     KEY_SLASH},
};

static int char_key(char c, unsigned *code, int *shift) {
  if (c == ' ') {
    *code = KEY_SPACE;
    *shift = 0;
    return 1;
  }
  for (size_t r = 0; r < sizeof rows / sizeof rows[0]; r++) {
    for (int s = 0; s < 2; s++) {
      const char *at = strchr(rows[r][s], c);
      if (c != '\0' && at) {
        *code = row_codes[r][at - rows[r][s]];
        *shift = s;
        return 1;
      }
    }
  }
  return 0;
}

static int key_code(const char *name, unsigned *code) {
  for (size_t i = 0; i < sizeof named_keys / sizeof named_keys[0]; i++) {
    if (strcasecmp(name, named_keys[i].name) == 0) {
      *code = named_keys[i].code;
      return 1;
    }
  }
  int shift = 0;
  return strlen(name) == 1 && char_key(name[0], code, &shift) && !shift;
}

static void send_key(struct wl_display *display, unsigned code, int pressed) {
  org_kde_kwin_fake_input_keyboard_key(fake_input, code,
                                       pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                               : WL_KEYBOARD_KEY_STATE_RELEASED);
  wl_display_roundtrip(display);
  /* Like a typist, not a burst: a client reads each key before the next one comes. */
  const struct timespec pause = {0, 8 * 1000 * 1000};
  nanosleep(&pause, NULL);
}

static int press_combo(struct wl_display *display, const char *combo) {
  unsigned codes[8];
  int n = 0;
  char *copy = strdup(combo);
  for (char *part = strtok(copy, "+"); part; part = strtok(NULL, "+")) {
    if (n == 8 || !key_code(part, &codes[n])) {
      fprintf(stderr, "kwin_fake_input: unknown key %s\n", part);
      free(copy);
      return 0;
    }
    n++;
  }
  free(copy);
  for (int i = 0; i < n; i++) send_key(display, codes[i], 1);
  for (int i = n - 1; i >= 0; i--) send_key(display, codes[i], 0);
  return 1;
}

static int type_text(struct wl_display *display, const char *text) {
  for (const char *c = text; *c; c++) {
    unsigned code = 0;
    int shift = 0;
    if (!char_key(*c, &code, &shift)) {
      fprintf(stderr, "kwin_fake_input: cannot type %c\n", *c);
      return 0;
    }
    if (shift) send_key(display, KEY_LEFTSHIFT, 1);
    send_key(display, code, 1);
    send_key(display, code, 0);
    if (shift) send_key(display, KEY_LEFTSHIFT, 0);
  }
  return 1;
}

static int parse_coordinate(const char *text, double *out) {
  char *end = NULL;
  *out = strtod(text, &end);
  return end != text && *end == '\0' && *out >= 0;
}

static int pointer(struct wl_display *display, int argc, char **argv) {
  double x = 0, y = 0;
  int click = strcmp(argv[1], "click") == 0;
  if (argc != (click ? 5 : 4) || !parse_coordinate(argv[2], &x) ||
      !parse_coordinate(argv[3], &y)) {
    fprintf(stderr, "kwin_fake_input: %s takes X Y%s\n", argv[1], click ? " BUTTON" : "");
    return 0;
  }
  unsigned button = 0;
  if (click) {
    if (strcmp(argv[4], "left") == 0) {
      button = BTN_LEFT;
    } else if (strcmp(argv[4], "right") == 0) {
      button = BTN_RIGHT;
    } else {
      fprintf(stderr, "kwin_fake_input: unknown button %s\n", argv[4]);
      return 0;
    }
  }
  org_kde_kwin_fake_input_pointer_motion_absolute(fake_input, wl_fixed_from_double(x),
                                                  wl_fixed_from_double(y));
  wl_display_roundtrip(display);
  if (click) {
    /* A hand rests a moment on the spot before it presses, and holds the button briefly. */
    const struct timespec pause = {0, 30 * 1000 * 1000};
    nanosleep(&pause, NULL);
    org_kde_kwin_fake_input_button(fake_input, button, WL_POINTER_BUTTON_STATE_PRESSED);
    wl_display_roundtrip(display);
    nanosleep(&pause, NULL);
    org_kde_kwin_fake_input_button(fake_input, button, WL_POINTER_BUTTON_STATE_RELEASED);
  }
  return 1;
}

static int known_command(const char *command) {
  return strcmp(command, "key") == 0 || strcmp(command, "type") == 0 ||
         strcmp(command, "move") == 0 || strcmp(command, "click") == 0;
}

int main(int argc, char **argv) {
  if (argc < 3 || !known_command(argv[1])) {
    fprintf(stderr,
            "usage: kwin_fake_input key COMBO... | type TEXT | move X Y | click X Y BUTTON\n");
    return 2;
  }
  struct wl_display *display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "kwin_fake_input: no Wayland display\n");
    return 1;
  }
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (!fake_input) {
    fprintf(stderr, "kwin_fake_input: the compositor offers this program no fake input\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "kwin_fake_input", "tests");
  int ok = 1;
  if (strcmp(argv[1], "key") == 0) {
    for (int i = 2; i < argc && ok; i++) ok = press_combo(display, argv[i]);
  } else if (strcmp(argv[1], "move") == 0 || strcmp(argv[1], "click") == 0) {
    ok = pointer(display, argc, argv);
  } else {
    ok = type_text(display, argv[2]);
  }
  wl_display_roundtrip(display);
  org_kde_kwin_fake_input_destroy(fake_input);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return ok ? 0 : 2;
}
