// The program's tray icon as a StatusNotifierItem on the session bus, with its menu exported
// over com.canonical.dbusmenu.
//
// The item owns the name "org.kde.StatusNotifierItem-<pid>-<n>", serves the item interface at
// /StatusNotifierItem and registers that path (the watcher takes it as our connection's) with
// org.kde.StatusNotifierWatcher whenever a watcher is on the bus: at once when there is one, and again each time one appears (a panel that starts
// after the program or restarts). With no watcher the icon simply waits; that is not an error.
// A watcher that forgets the item while both live on (it signals StatusNotifierItemUnregistered
// for it, or its list of items no longer holds it) gets it registered again, once per loss,
// after kFirstReregisterDelayMs; each loss that follows soon after a registration doubles that
// wait, up to kMaxReregisterDelayMs, so a watcher that keeps dropping the item costs little.
//
// Panels keep what they read of each menu entry (by its dbusmenu id) and are told only of
// changes: a new menu changes the entries shown already in place, which the menu server
// announces (ItemsPropertiesUpdated), and an entry whose action changes, or that is new, gets
// an id no panel has seen (LayoutUpdated). An id never stands for two different actions.
//
// Activate (the panel's left click) is reported as a left click, button up; SecondaryActivate
// as a middle click, button up. The panel opens the exported menu itself on a right click.
// Choosing a menu entry reports the entry as that id showed it.
//
// A panel may hand over an xdg-activation token (ProvideXdgActivationToken) just before it
// passes a click or a menu choice on; the handler of that event takes it with
// take_activation_token(). A token is kept for the next such event only, and for
// kActivationTokenLifeUs at most.
//
// Every method is called on the main thread, and the handlers are invoked there.
#pragma once

#include "shell/activation_token.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/platform.h"

// Opaque toolkit types; only tray_icon.cpp sees their definitions.
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _DbusmenuServer DbusmenuServer;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace pellora::gtk {

// An icon image: width × height pixels, 4 bytes each in the order R, G, B, A, rows from top to
// bottom (not premultiplied).
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One image of the item's IconPixmap: width × height pixels, 4 bytes each in the order A, R, G, B
// (ARGB32 in network byte order), rows from top to bottom.
struct ArgbPixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> argb;
};

// The images a panel picks from: 16, 22, 24, 32 and 48 pixels square and the image's own size,
// smallest first; each scaled from the image. An image whose pixel buffer does not match its
// size is an error.
Result<std::vector<ArgbPixmap>> icon_pixmaps(const TrayImage& image);

// A menu text as a dbusmenu label: the text as it stands, with each "_" doubled, since dbusmenu
// reads a single "_" as the mark of a mnemonic.
std::string dbusmenu_label(std::string_view text);

// Whether a watcher's name for an item (in StatusNotifierItemUnregistered or its list of items)
// is the item our connection registered by path: its unique name followed by the item's path,
// as "/StatusNotifierItem" or "@/StatusNotifierItem".
bool watcher_names_item(std::string_view listed, std::string_view unique_name);

class TrayIcon {
 public:
  using IconHandler = std::function<void(const TrayIconEvent&)>;
  using MenuHandler = std::function<void(const MenuEntry& chosen)>;

  // Builds the icon and puts it on the bus. Errors (no session bus, a bad image) as one-line
  // texts. `title` is the item's Title ("Pellora").
  static Result<std::unique_ptr<TrayIcon>> create(const TrayIconSettings& settings,
                                                  std::optional<TrayImage> image,
                                                  std::string title, IconHandler on_icon_event,
                                                  MenuHandler on_menu_event);

  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  static constexpr std::int64_t kActivationTokenLifeUs = 10'000'000;
  static constexpr std::size_t kMaxActivationToken = pellora::kMaxActivationToken;
  static constexpr unsigned kFirstReregisterDelayMs = 500;
  static constexpr unsigned kMaxReregisterDelayMs = 60'000;
  // A registration that held this long ends the doubling: the next loss waits the first delay.
  static constexpr std::int64_t kSteadyRegistrationUs = 60'000'000;

  const std::string& id() const { return id_; }

  // The token a panel handed over for the event being delivered, or "" (none, or one older
  // than kActivationTokenLifeUs). It is gone afterwards.
  std::string take_activation_token();
  // Whether a token waits for the next event (for tests).
  bool activation_token_pending() const;
  void set_activation_token_life_us(std::int64_t us) { activation_token_life_us_ = us; }

  // The IconName of the item: a name of the icon theme, or "" (the default).
  void set_icon_name(std::string name);

  // Shows the menu: entries kept from the menu shown (same id and action, or a separator) are
  // changed in place, the others are new; the panel is told once the loop is idle. Setting the
  // menu shown already sends nothing.
  Status set_menu(const MenuModel& menu);
  // Sets the tooltip; the panel is told when it changes.
  Status set_tooltip(std::string_view text);

  // Sends what is still queued for the bus (such as the reply to the menu click that quits the
  // program); for the moment before the process ends.
  void flush();

  // The first wait before registering again after a loss (for tests).
  void set_first_reregister_delay_ms(unsigned ms) {
    first_reregister_ms_ = next_reregister_ms_ = ms;
  }

  // The bus name the item owns and the object paths of the item and of its menu (for tests).
  const std::string& bus_name() const { return bus_name_; }
  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";

  // The bus and menu callbacks of tray_icon.cpp.
  struct Callbacks;

 private:
  TrayIcon(const TrayIconSettings& settings, std::optional<TrayImage> image, std::string title,
           IconHandler on_icon_event, MenuHandler on_menu_event);
  void start(std::optional<TrayImage> image);
  void deliver_click(MouseButton button);
  void keep_activation_token(std::string_view token);
  void register_with_watcher();
  // The watcher's list of items, or its signal, says it no longer has ours.
  void watcher_forgot_item();
  void show_menu(const MenuModel& menu);
  DbusmenuMenuitem* new_menu_item(const MenuEntry& entry);

  std::string id_;
  std::string title_;
  std::string tooltip_;
  MenuModel menu_;  // the menu the panel is shown
  bool item_is_menu_ = false;
  IconHandler on_icon_event_;
  MenuHandler on_menu_event_;
  std::optional<std::string> start_error_;

  std::vector<ArgbPixmap> pixmaps_;
  std::string icon_name_;
  std::string activation_token_;
  std::int64_t activation_token_at_ = 0;  // monotonic time it came, in microseconds
  std::int64_t activation_token_life_us_ = kActivationTokenLifeUs;
  std::string bus_name_;
  GDBusConnection* connection_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  unsigned registration_id_ = 0;
  unsigned own_id_ = 0;
  unsigned watch_id_ = 0;
  unsigned unregistered_signal_id_ = 0;
  unsigned watcher_properties_signal_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  // The watcher answered our registration, and has not been seen to forget it since.
  bool registered_ = false;
  std::int64_t registered_at_ = 0;  // monotonic, microseconds
  unsigned reregister_timer_ = 0;   // a GLib source id
  unsigned first_reregister_ms_ = kFirstReregisterDelayMs;
  unsigned next_reregister_ms_ = kFirstReregisterDelayMs;
  // Whether the menu is on the bus: the menu server exports it once its own lookup of the bus
  // is done, which may come after our name and the watcher. A panel told of the icon before
  // would find no menu; see register_with_watcher.
  bool menu_exported_ = false;
  bool menu_probe_pending_ = false;
  unsigned int menu_probe_timer_ = 0;  // a GLib source id
  int menu_probes_ = 0;

  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  // The entries of menu_, in order, each with the menu item that shows it (held by the root).
  struct ShownEntry {
    MenuEntry entry;
    DbusmenuMenuitem* item = nullptr;
  };
  std::vector<ShownEntry> shown_;
};

}  // namespace pellora::gtk
