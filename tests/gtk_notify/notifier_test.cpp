// Notifications as the desktop's notification server receives them: a dbusmock notification
// daemon on a private session bus records every Notify call, which the tests read back through
// the mock's own interface (exact arguments, no log parsing).

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/notify/notifier.h"

namespace {

using pellora::gtk::Notifier;
using pellora::gtk::NotifierIdentity;
using namespace std::chrono_literals;

// The program as the platform describes it, here without an icon theme's icon.
NotifierIdentity identity() { return NotifierIdentity{"Pellora", "dev.pellora.desktop", "", {}}; }

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

struct NotifyCall {
  std::string app_name;
  std::string summary;
  std::string body;
  std::string app_icon;
  GVariant* hints = nullptr;  // a{sv}, kept by the test's call list
};

GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

GVariant* call_mock(const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus(), kBusName, kPath, kMock, method, args,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                &error);
  if (reply == nullptr) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return reply;
}

std::string string_arg(GVariant* args, gsize index) {
  GVariant* boxed = g_variant_get_child_value(args, index);
  GVariant* value = g_variant_get_variant(boxed);
  std::string out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(boxed);
  return out;
}

// Every Notify call the daemon has received since the last clear, in order. The hints live
// until the next call of this function.
std::vector<NotifyCall> notify_calls() {
  static std::vector<GVariant*> kept;
  for (GVariant* v : kept) g_variant_unref(v);
  kept.clear();
  std::vector<NotifyCall> calls;
  GVariant* reply = call_mock("GetCalls", nullptr);
  if (reply == nullptr) return calls;
  GVariant* list = g_variant_get_child_value(reply, 0);
  for (gsize i = 0; i < g_variant_n_children(list); ++i) {
    GVariant* call = g_variant_get_child_value(list, i);
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    guint64 time = 0;
    g_variant_get(call, "(t&s@av)", &time, &method, &args);
    if (g_strcmp0(method, "Notify") == 0) {
      // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, timeout)
      GVariant* boxed = g_variant_get_child_value(args, 6);
      GVariant* hints = g_variant_get_variant(boxed);
      g_variant_unref(boxed);
      kept.push_back(hints);
      calls.push_back({string_arg(args, 0), string_arg(args, 3), string_arg(args, 4),
                       string_arg(args, 2), hints});
    }
    g_variant_unref(args);
    g_variant_unref(call);
  }
  g_variant_unref(list);
  g_variant_unref(reply);
  return calls;
}

void clear_calls() {
  if (GVariant* reply = call_mock("ClearCalls", nullptr)) g_variant_unref(reply);
}

// Replaces one method of the mock daemon.
void set_method(const char* name, const char* in, const char* out, const char* code) {
  GVariant* reply = call_mock(
      "AddMethod", g_variant_new("(sssss)", "org.freedesktop.Notifications", name, in, out, code));
  if (reply != nullptr) g_variant_unref(reply);
}

class NotificationServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon's default capabilities, "body-markup" among them, and the notifications
    // protocol version (1.2) that GNOME Shell and KDE Plasma report.
    set_method("GetCapabilities", "", "as",
               "ret = ['body', 'body-markup', 'icon-static', 'append', 'truncation']");
    set_method("GetServerInformation", "", "ssss",
               "ret = ('mock-notify', 'test vendor', '1.0', '1.2')");
    clear_calls();
  }
};

struct Case {
  const char* title;
  const char* body;
  const char* markup_body;  // what a server that reads markup must receive
};

const Case kCases[] = {
    {"Pellora timer", "HTTP 404 Not Found (http_error)", "HTTP 404 Not Found (http_error)"},
    {"Ada needs you", "Write <b>notes</b> & ship\n\tthen rest",
     "Write &lt;b&gt;notes&lt;/b&gt; &amp; ship\n\tthen rest"},
    {"<i>An agent</i> suggested a change", "a > b, \"quoted\" 'too'",
     "a &gt; b, &quot;quoted&quot; &apos;too&apos;"},
    {" needs you", "", ""},
    {"Ünïcode — 日本", "emoji 😀 and &amp; as text", "emoji 😀 and &amp;amp; as text"},
};

TEST_F(NotificationServer, SendsAppNameTitleAndBodyEscapedForMarkupServers) {
  Notifier notifier(identity());
  for (const Case& c : kCases) {
    const auto status = notifier.notify(c.title, c.body);
    EXPECT_TRUE(status.ok()) << status.error();
  }
  const auto calls = notify_calls();
  ASSERT_EQ(calls.size(), std::size(kCases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].app_name, "Pellora");
    EXPECT_EQ(calls[i].summary, kCases[i].title);
    EXPECT_EQ(calls[i].body, kCases[i].markup_body);
  }

  // The daemon's own log names the application and the title as well.
  const char* log_path = std::getenv("PELLORA_TEST_NOTIFY_LOG");
  ASSERT_NE(log_path, nullptr);
  std::ifstream log(log_path);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Notify \"Pellora\" 0 \"\" \"Pellora timer\" "
                            "\"HTTP 404 Not Found (http_error)\""),
            std::string::npos)
      << text.str();
}

// Every notification names the program's desktop entry, and carries an icon the server can
// show: the icon theme's name for it where the theme has one, else the program's own image.
TEST_F(NotificationServer, CarriesTheDesktopEntryAndAnIconWithOrWithoutTheThemesIcon) {
  NotifierIdentity::Image image{{}, 3, 2};
  for (std::uint8_t i = 0; i < 3 * 2 * 4; ++i) image.rgba.push_back(i * 10);
  struct Case {
    const char* what;
    std::string icon_name;
    std::optional<NotifierIdentity::Image> image;
    bool image_sent;
  };
  const Case cases[] = {
      {"no theme icon", "", image, true},
      {"a theme icon", "dev.pellora.desktop", image, false},
      {"neither", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_calls();
    Notifier notifier(NotifierIdentity{"Pellora", "dev.pellora.desktop", c.icon_name, c.image});
    ASSERT_TRUE(notifier.notify("Ada needs you", "Ship it").ok());
    const auto calls = notify_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].app_name, "Pellora");
    EXPECT_EQ(calls[0].summary, "Ada needs you");  // the texts as they were
    EXPECT_EQ(calls[0].body, "Ship it");
    EXPECT_EQ(calls[0].app_icon, c.icon_name);
    const char* entry = nullptr;
    ASSERT_TRUE(g_variant_lookup(calls[0].hints, "desktop-entry", "&s", &entry));
    EXPECT_STREQ(entry, "dev.pellora.desktop");

    GVariant* data = g_variant_lookup_value(calls[0].hints, "image-data", nullptr);
    ASSERT_EQ(data != nullptr, c.image_sent);
    if (data == nullptr) continue;
    // (width, height, rowstride, has alpha, bits per sample, channels, RGBA bytes)
    gint32 width = 0, height = 0, rowstride = 0, bits = 0, channels = 0;
    gboolean alpha = FALSE;
    GVariant* bytes = nullptr;
    g_variant_get(data, "(iiibii@ay)", &width, &height, &rowstride, &alpha, &bits, &channels,
                  &bytes);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
    EXPECT_TRUE(alpha);
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(channels, 4);
    gsize size = 0;
    const auto* pixels = static_cast<const std::uint8_t*>(
        g_variant_get_fixed_array(bytes, &size, 1));
    ASSERT_GE(rowstride, 12);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 12; ++x) {
        const std::size_t at = static_cast<std::size_t>(y * rowstride + x);
        ASSERT_LT(at, size);
        EXPECT_EQ(pixels[at], c.image->rgba[static_cast<std::size_t>(y * 12 + x)]) << y << x;
      }
    }
    g_variant_unref(bytes);
    g_variant_unref(data);
  }
}

TEST_F(NotificationServer, SendsTheBodyAsItStandsToPlainTextServers) {
  set_method("GetCapabilities", "", "as", "ret = ['body', 'actions']");
  Notifier notifier(identity());
  for (const Case& c : kCases) {
    const auto status = notifier.notify(c.title, c.body);
    EXPECT_TRUE(status.ok()) << status.error();
  }
  const auto calls = notify_calls();
  ASSERT_EQ(calls.size(), std::size(kCases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].summary, kCases[i].title);
    EXPECT_EQ(calls[i].body, kCases[i].body);
  }
}

TEST_F(NotificationServer, InvalidUtf8IsRepairedNotDropped) {
  Notifier notifier(identity());
  ASSERT_TRUE(notifier.notify("bad \xff title", "body \xc3").ok());
  const auto calls = notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "bad \xef\xbf\xbd title");
  EXPECT_EQ(calls[0].body, "body \xef\xbf\xbd");
}

// Several worker threads notify at once (the timer action and the agent-event poll do):
// every notification arrives once, with its own title and body.
TEST_F(NotificationServer, OverlappingCallsEachArriveOnce) {
  Notifier notifier(identity());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!notifier.notify("title " + id, "body " + id).ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<std::string> seen;
  for (const auto& call : notify_calls()) {
    EXPECT_EQ("title " + call.body.substr(5), call.summary);
    EXPECT_TRUE(seen.insert(call.summary).second) << "twice: " << call.summary;
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
}

// Standard error (file descriptor 2) sent to a file while the object lives.
class StderrToFile {
 public:
  StderrToFile() {
    char path[] = "/tmp/notifier-stderr-XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrToFile() { restore(); }
  // Restores standard error and gives what was written meanwhile.
  std::string restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      close(fd_);
      saved_ = -1;
      std::ifstream in(path_);
      std::stringstream text;
      text << in.rdbuf();
      captured_ = text.str();
      std::remove(path_.c_str());
    }
    return captured_;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_, captured_;
};

// Each notification fails with the same text; standard error carries one line of the
// notifier's own for the whole process (two notifiers here), and none of libnotify's.
TEST(NoNotificationServer, IsAnErrorThatStopsNothingToldOnceOnStderr) {
  StderrToFile err;
  for (int n = 0; n < 2; ++n) {
    Notifier notifier(identity());
    for (int i = 0; i < 3; ++i) {
      const auto status = notifier.notify("Pellora timer", "Server could not connect");
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), "No desktop notification service is running");
    }
  }
  const std::string text = err.restore();
  EXPECT_EQ(text, "notifications: no desktop notification service on the session bus\n");
  EXPECT_EQ(text.find("libnotify"), std::string::npos) << text;
}

// A server that takes the call and never answers: the caller gets an error after the bound
// instead of the bus's 25 s time-out, later calls fail at once, and the notifier's end does
// not wait for the stuck call.
TEST(SilentNotificationServer, CallsEndWithinTheBound) {
  set_method("Notify", "susssasa{sv}i", "u", "import time\ntime.sleep(600)\nret = 1");
  set_method("GetCapabilities", "", "as", "import time\ntime.sleep(600)\nret = []");
  auto notifier = std::make_unique<Notifier>(identity(), 300ms);
  auto status = notifier->notify("Pellora timer", "first");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "The notification service did not answer in time");
  status = notifier->notify("Pellora timer", "second");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "The notification service is not answering");
  notifier.reset();
}

}  // namespace
