// The Secret Service backend against a real gnome-keyring on a private bus.
// Run through with_secret_service.sh, which sets PELLORA_TEST_SECRET_SERVICE to its mode; each
// suite below needs one mode and is skipped in the others.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/token_store.h"

// Last: Xlib defines macros (Status, None, Bool) that would clash with the names above.
#include <X11/Xlib.h>

namespace pellora {
namespace {

using Kind = TokenError::Kind;
using Clock = std::chrono::steady_clock;

bool in_mode(const char* mode) {
  const char* current = std::getenv("PELLORA_TEST_SECRET_SERVICE");
  return current != nullptr && std::string(current) == mode;
}

#define REQUIRE_MODE(mode)                                                         \
  if (!in_mode(mode)) GTEST_SKIP() << "needs with_secret_service.sh " mode; \
  static_assert(true)

// Runs a shell command and returns its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string tool_lookup() { return run("secret-tool lookup service dev.pellora.desktop username device-token"); }

// Stores raw bytes under the device token's attributes, as another program might.
void store_raw(std::string_view bytes, const char* content_type) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("dev.pellora.desktop"));
  g_hash_table_insert(attributes, const_cast<char*>("username"), const_cast<char*>("device-token"));
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
  GError* error = nullptr;
  gboolean stored = secret_service_store_sync(nullptr, nullptr, attributes, SECRET_COLLECTION_DEFAULT,
                                              "written by another program", value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  ASSERT_TRUE(stored) << error->message;
}

class SecretServiceUnlocked : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MODE("unlocked");
    backend_ = make_secret_service_backend(5000);
    auto entry = token_entry(*backend_);
    ASSERT_TRUE(entry.ok());
    entry_.emplace(std::move(entry).value());
    (void)entry_->remove();  // each test starts with nothing stored
  }

  std::unique_ptr<TokenBackend> backend_;
  std::optional<TokenEntry> entry_;
};

TEST_F(SecretServiceUnlocked, SetGetOverwriteRemove) {
  auto missing = entry_->get();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, Kind::NoEntry);
  EXPECT_EQ(missing.error().text, "No matching entry found in secure storage");

  ASSERT_TRUE(entry_->set("tok_first").ok());
  EXPECT_EQ(entry_->get().value(), "tok_first");
  ASSERT_TRUE(entry_->set("tok_second").ok());
  EXPECT_EQ(entry_->get().value(), "tok_second");

  // Other tools see one item, under its target name, holding the token as text.
  EXPECT_EQ(tool_lookup(), "tok_second");
  std::string listing = run("secret-tool search --all service dev.pellora.desktop username device-token 2>&1");
  EXPECT_NE(listing.find("label = device-token.dev.pellora.desktop"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("[/"), listing.rfind("[/")) << "more than one item:\n" << listing;

  ASSERT_TRUE(entry_->remove().ok());
  EXPECT_EQ(entry_->get().error().kind, Kind::NoEntry);
  EXPECT_EQ(tool_lookup(), "");
  auto again = entry_->remove();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text, "No matching entry found in secure storage");
}

TEST_F(SecretServiceUnlocked, ReadTokenKeepsBlanksAtTheEndsAndTreatsBlankAsNone) {
  EXPECT_EQ(read_token(*backend_), std::nullopt);
  ASSERT_TRUE(entry_->set(" \n\xC2\xA0").ok());
  EXPECT_EQ(read_token(*backend_), std::nullopt);
  ASSERT_TRUE(entry_->set(" tok_abc\n").ok());
  EXPECT_EQ(read_token(*backend_), " tok_abc\n");
}

TEST_F(SecretServiceUnlocked, LongestTokenRoundTripsAndOneUnitMoreIsRefused) {
  std::string longest;
  for (int i = 0; i < 640; ++i) longest += "\xF0\x9F\x98\x80";  // 1,280 UTF-16 units
  ASSERT_TRUE(entry_->set(longest).ok());
  EXPECT_EQ(entry_->get().value(), longest);

  auto refused = entry_->set(longest + "a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::TooLong);
  EXPECT_EQ(refused.error().text,
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(entry_->get().value(), longest);
}

TEST_F(SecretServiceUnlocked, SecretThatIsNotUtf8IsABadEncoding) {
  static const char raw[] = "\xFF\xFE" "t\0k";  // not UTF-8, with a zero byte inside
  store_raw(std::string_view(raw, sizeof raw - 1), "application/octet-stream");
  auto got = entry_->get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Kind::BadEncoding);
  EXPECT_EQ(got.error().text, "Data is not UTF-8 encoded");
  EXPECT_EQ(read_token(*backend_), std::nullopt);
  // It is still an entry: it can be replaced and deleted.
  ASSERT_TRUE(entry_->set("tok_fixed").ok());
  EXPECT_EQ(entry_->get().value(), "tok_fixed");
}

TEST_F(SecretServiceUnlocked, ItemWrittenByAnotherToolIsTheSameEntry) {
  run("printf 'tok_from_tool' | secret-tool store --label=other service dev.pellora.desktop "
      "username device-token");
  EXPECT_EQ(entry_->get().value(), "tok_from_tool");
  ASSERT_TRUE(entry_->set("tok_ours").ok());
  std::string listing = run("secret-tool search --all service dev.pellora.desktop username device-token 2>&1");
  EXPECT_EQ(listing.find("[/"), listing.rfind("[/")) << "more than one item:\n" << listing;
  EXPECT_EQ(tool_lookup(), "tok_ours");
}

TEST_F(SecretServiceUnlocked, ConcurrentReadsFromManyThreads) {
  ASSERT_TRUE(entry_->set("tok_shared").ok());
  std::vector<std::thread> threads;
  std::vector<std::optional<std::string>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = read_token(*backend_); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "tok_shared");
}

// Reads, stores and deletes from several threads at once, many times, all through one backend:
// each read sees a whole stored token or no entry, no call fails for want of access, and what
// stays is one item holding the last token stored.
TEST_F(SecretServiceUnlocked, OverlappingReadsStoresAndDeletesKeepOneConsistentItem) {
  const std::vector<std::string> tokens{"tok_writer_0", "tok_writer_1"};
  constexpr int kRounds = 30;
  std::atomic<int> unexpected{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto note = [&](const std::string& what) {
    ++unexpected;
    std::lock_guard lock(failures_mutex);
    if (failures.size() < 10) failures.push_back(what);
  };

  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < tokens.size(); ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        if (auto r = entry_->set(tokens[w]); !r) note("set: " + r.error().text);
        // The other writer may have deleted it first: no entry is the one failure allowed.
        if (auto r = entry_->remove(); !r && r.error().kind != Kind::NoEntry) note("remove: " + r.error().text);
      }
      if (auto r = entry_->set(tokens[w]); !r) note("last set: " + r.error().text);
    });
  }
  for (int reader = 0; reader < 4; ++reader) {
    threads.emplace_back([&] {
      for (int round = 0; round < 2 * kRounds; ++round) {
        auto r = entry_->get();
        if (r.ok()) {
          if (*r != tokens[0] && *r != tokens[1]) note("read a token never stored: " + *r);
        } else if (r.error().kind != Kind::NoEntry) {
          note("get: " + r.error().text);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0) << (failures.empty() ? "" : failures.front());

  const std::string stored = tool_lookup();
  EXPECT_TRUE(stored == tokens[0] || stored == tokens[1]) << stored;
  EXPECT_EQ(entry_->get().value(), stored);
  std::string listing = run("secret-tool search --all service dev.pellora.desktop username device-token 2>&1");
  EXPECT_EQ(listing.find("[/"), listing.rfind("[/")) << "more than one item:\n" << listing;
}

// A keyring daemon that stops answering (SIGSTOP here) must not hold the caller past the time-out.
TEST_F(SecretServiceUnlocked, HungDaemonGivesAccessFailureAtTheTimeOut) {
  const char* pid_text = std::getenv("PELLORA_TEST_KEYRING_PID");
  ASSERT_NE(pid_text, nullptr);
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_text));
  ASSERT_TRUE(entry_->set("tok_kept").ok());

  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{pid};
  ASSERT_EQ(kill(pid, SIGSTOP), 0);

  auto quick = make_secret_service_backend(300);
  TokenEntry entry = token_entry(*quick).value();
  struct Step {
    const char* name;
    std::function<std::optional<TokenError>()> call;
  } steps[] = {
      {"get", [&]() -> std::optional<TokenError> { auto r = entry.get(); if (r) return std::nullopt; return r.error(); }},
      {"set", [&]() -> std::optional<TokenError> { auto r = entry.set("tok_lost"); if (r) return std::nullopt; return r.error(); }},
      {"remove", [&]() -> std::optional<TokenError> { auto r = entry.remove(); if (r) return std::nullopt; return r.error(); }},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto start = Clock::now();
    auto error = step.call();
    auto took = Clock::now() - start;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, Kind::NoStorageAccess);
    EXPECT_EQ(error->text,
              "Couldn't access platform secure storage: The Secret Service did not answer within 300 ms");
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::milliseconds(2000));  // the time-out, plus room for a busy machine
  }
  EXPECT_EQ(read_token(*quick), std::nullopt);

  kill(pid, SIGCONT);
  // Nothing the timed-out calls asked for took effect.
  EXPECT_EQ(entry_->get().value(), "tok_kept");
}

// The backend keeps its connection to the Secret Service between calls: a keyring daemon that
// restarted in between is reached by the next call all the same.
TEST_F(SecretServiceUnlocked, KeyringDaemonRestartedBetweenCallsIsReached) {
  ASSERT_TRUE(entry_->set("tok_before_restart").ok());
  ASSERT_EQ(entry_->get().value(), "tok_before_restart");

  const char* pid_text = std::getenv("PELLORA_TEST_KEYRING_PID");
  ASSERT_NE(pid_text, nullptr);
  ASSERT_EQ(kill(static_cast<pid_t>(std::atoi(pid_text)), SIGTERM), 0);
  const std::string owned =
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
  auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return run(owned).find("boolean false") != std::string::npos; }));

  // The same login keyring, unlocked with its password again; the bus stops it at the end (the
  // daemon leaves when its bus goes), and later tests find it under the new process id.
  const std::string started = run(
      "printf pellora-test-keyring | gnome-keyring-daemon --foreground --unlock --components=secrets "
      ">/dev/null 2>&1 & echo $!");
  ASSERT_FALSE(started.empty());
  setenv("PELLORA_TEST_KEYRING_PID", std::to_string(std::atoi(started.c_str())).c_str(), 1);
  ASSERT_TRUE(wait_until([&] { return tool_lookup() == "tok_before_restart"; }));

  EXPECT_EQ(entry_->get().value(), "tok_before_restart");
  ASSERT_TRUE(entry_->set("tok_after_restart").ok());
  EXPECT_EQ(tool_lookup(), "tok_after_restart");
}

// The login keyring holds a token and is locked: nothing may prompt or wait.
class SecretServiceLocked : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_MODE("locked"); }
};

TEST_F(SecretServiceLocked, EveryOperationIsAnAccessFailureAtOnce) {
  // The texts show that no call ran into the time-out waiting for a prompt.
  auto backend = make_secret_service_backend(1000);
  TokenEntry entry = token_entry(*backend).value();

  auto got = entry.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Kind::NoStorageAccess);
  EXPECT_EQ(got.error().text, "Couldn't access platform secure storage: The keyring holding the entry is locked");

  auto set = entry.set("tok_new");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().kind, Kind::NoStorageAccess);
  EXPECT_EQ(set.error().text, "Couldn't access platform secure storage: The default keyring is locked");

  auto removed = entry.remove();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().kind, Kind::NoStorageAccess);
  EXPECT_EQ(removed.error().text,
            "Couldn't access platform secure storage: The keyring holding the entry is locked");

  EXPECT_EQ(read_token(*backend), std::nullopt);
  // And the stored item is still there.
  EXPECT_NE(run("secret-tool search --all service dev.pellora.desktop 2>&1").find("device-token"),
            std::string::npos);
}

// Storing with no keyring at all makes gnome-keyring ask for a new keyring's password in a
// prompt window that grabs the keyboard. At the time-out the prompt must go away.
class SecretServicePrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MODE("prompt");
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    // The prompter's windows come and go while they are listed: a window gone before its
    // attributes are read is an error to skip, not one that ends the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  int viewable_windows() {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    int viewable = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count) == 0) return 0;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, children[i], &attributes) != 0 && attributes.map_state == IsViewable) {
        ++viewable;
      }
    }
    if (children != nullptr) XFree(children);
    return viewable;
  }

  bool keyboard_free() {
    int status = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync,
                               CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return status == GrabSuccess;
  }

  Display* display_ = nullptr;
};

TEST_F(SecretServicePrompt, TimeOutDismissesThePrompt) {
  ASSERT_EQ(viewable_windows(), 0);
  auto backend = make_secret_service_backend(4000);  // room for the prompter to start
  TokenEntry entry = token_entry(*backend).value();
  auto start = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return entry.set("tok_abc"); });
  bool prompt_seen = false;
  while (pending.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
    if (viewable_windows() > 0) prompt_seen = true;
  }
  auto result = pending.get();
  auto took = Clock::now() - start;
  ASSERT_TRUE(prompt_seen) << "the keyring never showed its prompt; the test proves nothing";
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text,
            "Couldn't access platform secure storage: The Secret Service did not answer within 4000 ms");
  EXPECT_LT(took, std::chrono::milliseconds(5000));

  // The cancelled call dismisses the prompt: the window goes and the keyboard is free again.
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (viewable_windows() > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(viewable_windows(), 0);
  EXPECT_TRUE(keyboard_free());
  EXPECT_EQ(entry.get().error().kind, Kind::NoEntry);  // nothing was stored
}

// A bus on which nothing provides the Secret Service, and no bus at all.
class SecretServiceMissing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_mode("no-service") && !in_mode("no-bus")) GTEST_SKIP() << "needs no-service or no-bus";
  }
};

TEST_F(SecretServiceMissing, EveryOperationIsAnAccessFailureAtOnce) {
  auto backend = make_secret_service_backend(5000);
  TokenEntry entry = token_entry(*backend).value();
  const std::string prefix = "Couldn't access platform secure storage: ";
  std::vector<TokenError> errors;
  if (auto r = entry.get(); !r) errors.push_back(r.error());
  if (auto r = entry.set("tok_abc"); !r) errors.push_back(r.error());
  if (auto r = entry.remove(); !r) errors.push_back(r.error());
  ASSERT_EQ(errors.size(), 3u);
  for (const auto& error : errors) {
    EXPECT_EQ(error.kind, Kind::NoStorageAccess);
    EXPECT_EQ(error.text.rfind(prefix, 0), 0u) << error.text;
    if (in_mode("no-service")) {
      EXPECT_EQ(error.text, prefix + "The name org.freedesktop.secrets was not provided by any .service files");
    }
    EXPECT_EQ(error.text.find("GDBus.Error"), std::string::npos) << error.text;
    EXPECT_EQ(error.text.find("did not answer"), std::string::npos) << "failed at once, not at the time-out";
  }
  EXPECT_EQ(read_token(*backend), std::nullopt);
}

}  // namespace
}  // namespace pellora
