// save_settings through the dispatcher: its steps' side effects and its rejections in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/hotkey.h"
#include "app/settings_save.h"
#include "fixture.h"
#include "tray/agent_events.h"
#include "tray/refresh.h"

namespace pellora {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Each test starts with an event mark and a cached actor id already set, so a test can see whether
// a save clears them.
class SaveSettings : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app->current_config.with([](Config& c) { c.last_event_id = "evt-9"; });
    app->cached_actor_id.set(std::string("actor-1"));
  }

  // The settings argument as the page sends it.
  static std::string args(const std::string& server_url, const std::string& hotkey,
                          const std::string& extra = R"("notifications":false,"autostart":true)") {
    // Both strings are quoted and escaped through Json, but extra is pasted in raw, so it must be
    // valid JSON members without a leading comma.
    return R"({"settings":{"server_url":)" + Json(server_url).dump() + R"(,"hotkey":)" +
           Json(hotkey).dump() + "," + extra + "}}";
  }
  // The answer is flattened to "ok " or "rejected " followed by the string value or the compact
  // JSON, so each test compares a single string.
  std::string save(const std::string& json) {
    const CommandAnswer answer = invoke("save_settings", json);
    return (answer.resolved ? "ok " : "rejected ") +
           (answer.value.is_string() ? answer.value.get<std::string>() : compact(answer.value));
  }
  std::string config_file() const {
    std::ifstream in(paths().config_dir.value() / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // True only if no registration, autostart, window, show or tray action was recorded, and the
  // actor id set in SetUp is still there. A save that gets as far as applying settings clears that
  // id.
  bool nothing_applied() const {
    for (const auto& line : platform.actions()) {
      if (line.rfind("register_shortcut", 0) == 0 || line.rfind("autostart", 0) == 0 ||
          line.rfind("build_window", 0) == 0 || line.rfind("show", 0) == 0 ||
          line.rfind("tray_menu", 0) == 0) {
        return false;
      }
    }
    return app->cached_actor_id.get().has_value();
  }
};

// The trailing slash is dropped from the stored URL and the hotkey is trimmed. The event mark is
// cleared because the server changed, and the file must be exactly serialize_config of the
// settings in force.
TEST_F(SaveSettings, ASuccessfulSaveAppliesEverything) {
  const std::string url = "http://localhost:" + std::to_string(service.port()) + "/";
  EXPECT_EQ(save(args(url, "  Ctrl+Shift+K \t")), R"(ok {"hotkey_error":null,"ok":true})");

  const Config config = app->current_config.get();
  EXPECT_EQ(config.server_url, "http://localhost:" + std::to_string(service.port()));
  EXPECT_EQ(config.hotkey, "Ctrl+Shift+K");
  EXPECT_FALSE(config.notifications);
  EXPECT_EQ(config.last_event_id, std::nullopt);  // the server changed
  EXPECT_EQ(config_file(), serialize_config(config));
  EXPECT_EQ(app->cached_actor_id.get(), std::nullopt);
  EXPECT_TRUE(platform.autostart());
  EXPECT_THAT(platform.registered_shortcuts(), ElementsAre(Shortcut{kModControl | kModShift, Key::K}));
  EXPECT_EQ(app->hotkey_error.get(), std::nullopt);
  // The main window did not exist: it is built at the new URL and brought up.
  EXPECT_THAT(platform.actions(),
              ElementsAre("autostart_enable", "unregister_all_shortcuts",
                          "register_shortcut Ctrl+Shift+K", "build_window main",
                          "dark_title_bar main", "unminimize main", "show main", "focus main",
                          "tray_menu pellora", "tray_tooltip pellora Pellora"));
  // The window is built at the URL as typed, slash included, while the stored server_url has none.
  EXPECT_EQ(platform.built_windows()[0].url, "http://localhost:" + std::to_string(service.port()) + "/");
  // One tray refresh; with no token stored it asks the service nothing.
  EXPECT_EQ(platform.tray_menu_count(), 1u);
  EXPECT_EQ(service.request_count(), 0u);
}

// With a token stored, the one refresh asks /api/v1/now once and must also ask for the owner
// again.
TEST_F(SaveSettings, OneTrayRefreshPerSave) {
  tokens.preload("plr_abc");
  service.set_response("GET", "/api/auth/me", 200, R"({"actor":{"id":"a1"}})");
  service.set_response("GET", "/api/v1/now", 200, R"({"items":[]})");
  service.set_response("GET", "/api/v1/tasks", 200, R"({"items":[]})");
  EXPECT_EQ(save(args(service.base_url(), "Ctrl+Alt+Space")), R"(ok {"hotkey_error":null,"ok":true})");
  settle();
  EXPECT_EQ(platform.tray_menu_count(), 1u);
  EXPECT_EQ(service.requests_to("/api/v1/now").size(), 1u);
  // The actor id was forgotten by the save and learnt again by the refresh.
  EXPECT_EQ(service.requests_to("/api/auth/me").size(), 1u);
}

// Only white space, including U+3000, counts as no hotkey; the default "Ctrl+Alt+Space" is then
// both stored and registered.
TEST_F(SaveSettings, HotkeyOfOnlySpacesBecomesTheDefault) {
  EXPECT_EQ(save(args(service.base_url(), " \u3000 ")), R"(ok {"hotkey_error":null,"ok":true})");
  EXPECT_EQ(app->current_config.get().hotkey, "Ctrl+Alt+Space");
  EXPECT_THAT(platform.actions(), Contains("register_shortcut Ctrl+Alt+Space"));
}

// A hotkey that cannot be parsed is still saved as typed. The answer carries the failure text, and
// get_settings keeps reporting it afterwards.
TEST_F(SaveSettings, AHotkeyThatFailsStillSaves) {
  EXPECT_EQ(save(args(service.base_url(), "Ctrl+Alt")),
            "ok " + compact(Json{{"hotkey_error", hotkey_failure_text(
                                                      "Ctrl+Alt", invalid_format_error("Ctrl+Alt"))},
                                 {"ok", true}}));
  EXPECT_EQ(app->current_config.get().hotkey, "Ctrl+Alt");
  EXPECT_EQ(invoke("get_settings").value["hotkey_error"],
            hotkey_failure_text("Ctrl+Alt", invalid_format_error("Ctrl+Alt")));
}

TEST_F(SaveSettings, AnUnchangedServerUrlKeepsTheEventMarkAndDoesNotReload) {
  // A main window already exists, so the save must reuse it rather than build one.
  platform.add_window("main", false);
  // The URL differs from the stored one only in the case of the scheme, outer blanks and trailing
  // slashes, so it counts as unchanged.
  const std::string same = "  HTTP://127.0.0.1:" + std::to_string(service.port()) + "//";
  EXPECT_EQ(save(args(same, "Ctrl+Alt+Space")), R"(ok {"hotkey_error":null,"ok":true})");
  EXPECT_EQ(app->current_config.get().last_event_id, "evt-9");
  EXPECT_EQ(app->cached_actor_id.get(), std::nullopt);  // forgotten on every save
  EXPECT_THAT(platform.actions(), Not(Contains(::testing::StartsWith("load_url"))));
  EXPECT_THAT(platform.actions(), Contains("show main"));
}

TEST_F(SaveSettings, AChangedServerUrlIsLoadedInTheExistingMainWindow) {
  platform.add_window("main", false);
  EXPECT_EQ(save(args("Example.TEST/app/", "Ctrl+Alt+Space")),
            R"(ok {"hotkey_error":null,"ok":true})");
  EXPECT_EQ(app->current_config.get().server_url, "https://example.test/app");
  EXPECT_EQ(app->current_config.get().last_event_id, std::nullopt);
  EXPECT_THAT(platform.actions(),
              ::testing::IsSupersetOf({"load_url main https://example.test/app", "show main"}));
  EXPECT_TRUE(platform.built_windows().empty());
}

TEST_F(SaveSettings, StartAtSignInFollowsTheSetting) {
  // Autostart is enabled first so that the save turning it off is visible.
  platform.set_autostart(true);
  EXPECT_EQ(save(args(service.base_url(), "Ctrl+Alt+Space", R"("notifications":true,"autostart":false)")),
            R"(ok {"hotkey_error":null,"ok":true})");
  EXPECT_FALSE(platform.autostart());
  // Its failure is ignored.
  platform.fail("autostart_enable", "cannot write the autostart file");
  EXPECT_EQ(save(args(service.base_url(), "Ctrl+Alt+Space")), R"(ok {"hotkey_error":null,"ok":true})");
}

// The token is trimmed ("  plr_new\n" is stored as "plr_new"). With clear_token also set, the
// store sees Remove, then Set, then a Get that reads the value back.
TEST_F(SaveSettings, TokensAreTrimmedStoredAndReadBack) {
  tokens.preload("plr_old");
  EXPECT_EQ(save(args(service.base_url(), "Ctrl+Alt+Space",
                      R"("notifications":true,"autostart":false,"token":"  plr_new\n","clear_token":true)")),
            R"(ok {"hotkey_error":null,"ok":true})");
  EXPECT_EQ(tokens.stored(), "plr_new");
  // At least three calls are required, because later reads may follow the three the save makes.
  EXPECT_THAT(tokens.calls(), ::testing::SizeIs(::testing::Ge(3u)));
  EXPECT_EQ(tokens.calls()[0].op, MemoryTokenBackend::Op::Remove);
  EXPECT_EQ(tokens.calls()[1].op, MemoryTokenBackend::Op::Set);
  EXPECT_EQ(tokens.calls()[2].op, MemoryTokenBackend::Op::Get);
}

// A blank, null or missing token keeps the stored one, and no Set happens even once background
// work has settled.
TEST_F(SaveSettings, EmptyOrMissingTokenLeavesTheStoredOne) {
  tokens.preload("plr_keep");
  for (const char* extra : {R"("notifications":true,"autostart":false,"token":"  ")",
                            R"("notifications":true,"autostart":false,"token":null)",
                            R"("notifications":true,"autostart":false)"}) {
    EXPECT_EQ(save(args(service.base_url(), "Ctrl+Alt+Space", extra)),
              R"(ok {"hotkey_error":null,"ok":true})");
    EXPECT_EQ(tokens.stored(), "plr_keep");
  }
  settle();
  EXPECT_EQ(tokens.call_count(MemoryTokenBackend::Op::Set), 0u);
}

// Clearing when nothing is stored succeeds.
TEST_F(SaveSettings, ClearingWithNothingStoredCompletes) {
  EXPECT_EQ(save(args(service.base_url(), "Ctrl+Alt+Space",
                      R"("notifications":true,"autostart":false,"clear_token":true)")),
            R"(ok {"hotkey_error":null,"ok":true})");
  EXPECT_EQ(tokens.stored(), std::nullopt);
  // Nor does a store that refuses the removal stop the save.
  tokens.preload("plr_x");
  tokens.fail_next(MemoryTokenBackend::Op::Remove, platform_failure_error("busy"));
  EXPECT_EQ(save(args(service.base_url(), "Ctrl+Alt+Space",
                      R"("notifications":true,"autostart":false,"clear_token":true)")),
            R"(ok {"hotkey_error":null,"ok":true})");
}

TEST_F(SaveSettings, PrefixText) {
  // The text is 83 bytes because the arrow U+2192 takes 3 bytes in UTF-8; it is 81 characters.
  EXPECT_EQ(token_prefix_error(),
            "Device tokens start with plr_ (create one in the web app under Settings \u2192 Tokens)");
  EXPECT_EQ(token_prefix_error().size(), 83u);
}

// Both URL checks come before anything touches the token, and the prefix check is case-sensitive.
// " plr " is trimmed to "plr", which lacks the full prefix. The hotkey "K" never gets far enough
// to be registered.
TEST_F(SaveSettings, RejectionsInStepOrder) {
  tokens.preload("plr_keep");
  // A usable URL other than the stored one, so that a settings update before the token's
  // checks would show.
  const std::string url = "https://other.test";
  const std::string old_url = app->current_config.get().server_url;
  struct Case {
    std::string name;
    std::string json;
    std::string answer;
  };
  const Case cases[] = {
      // Step 1 comes before the token is even looked at.
      {"bad scheme", args("ftp://x.test", "K", R"("notifications":true,"autostart":true,"token":"bad")"),
       "rejected Server URL must be http(s)"},
      {"bad url", args("   ", "K"), "rejected Invalid server URL: empty host"},
      // Nor is the stored token deleted before the URL is checked.
      {"bad url, clear", args("ftp://x.test", "K", R"("notifications":true,"autostart":true,"clear_token":true)"),
       "rejected Server URL must be http(s)"},
      {"no prefix", args(url, "K", R"("notifications":true,"autostart":true,"token":"abc_123")"),
       "rejected " + token_prefix_error()},
      {"capitals", args(url, "K", R"("notifications":true,"autostart":true,"token":"PLR_123")"),
       "rejected " + token_prefix_error()},
      {"short", args(url, "K", R"("notifications":true,"autostart":true,"token":" plr ")"),
       "rejected " + token_prefix_error()},
  };
  // After every rejection the stored URL is unchanged, config.json was never created, and the
  // store saw no Set or Remove.
  for (const auto& c : cases) {
    EXPECT_EQ(save(c.json), c.answer) << c.name;
  }
  settle();
  EXPECT_EQ(app->current_config.get().server_url, old_url);
  EXPECT_EQ(app->current_config.get().hotkey, "Ctrl+Alt+Space");
  EXPECT_FALSE(std::filesystem::exists(paths().config_dir.value() / "config.json"));
  EXPECT_TRUE(nothing_applied());
  EXPECT_EQ(tokens.call_count(MemoryTokenBackend::Op::Set), 0u);
  EXPECT_EQ(tokens.call_count(MemoryTokenBackend::Op::Remove), 0u);
  EXPECT_EQ(tokens.stored(), "plr_keep");
}

// Clearing runs before the token's prefix check, so the stored token is gone even though the save
// is rejected, and nothing else is applied.
TEST_F(SaveSettings, ClearingHappensBeforeAPrefixRejection) {
  tokens.preload("plr_old");
  EXPECT_EQ(save(args(service.base_url(), "K",
                      R"("notifications":true,"autostart":true,"token":"old","clear_token":true)")),
            "rejected " + token_prefix_error());
  EXPECT_EQ(tokens.stored(), std::nullopt);
  EXPECT_TRUE(nothing_applied());
}

// A failed Set is reported as "keyring: " plus the store's text and leaves the old token in place.
// A failed read-back comes after the Set has succeeded, so the new token stays stored while the
// config is neither written nor applied.
TEST_F(SaveSettings, KeyringFailures) {
  const std::string extra = R"("notifications":true,"autostart":true,"token":"plr_new")";
  tokens.preload("plr_old");

  tokens.fail_next(MemoryTokenBackend::Op::Set, no_storage_access_error("no session"));
  EXPECT_EQ(save(args(service.base_url(), "K", extra)),
            "rejected keyring: " + no_storage_access_error("no session").text);
  EXPECT_EQ(tokens.stored(), "plr_old");

  tokens.fail_next(MemoryTokenBackend::Op::Get, platform_failure_error("locked"));
  EXPECT_EQ(save(args(service.base_url(), "K", extra)),
            "rejected keyring read-back failed: " + platform_failure_error("locked").text);
  // The new token is stored; nothing else changed.
  EXPECT_EQ(tokens.stored(), "plr_new");
  EXPECT_EQ(app->current_config.get().hotkey, "Ctrl+Alt+Space");
  EXPECT_FALSE(std::filesystem::exists(paths().config_dir.value() / "config.json"));
  EXPECT_TRUE(nothing_applied());

  // Too long for the store: 1,281 UTF-16 code units.
  const std::string long_token = "plr_" + std::string(1277, 'x');
  EXPECT_EQ(long_token.size(), 1281u);
  const std::string answer = save(args(service.base_url(), "K",
      R"("notifications":true,"autostart":true,"token":")" + long_token + "\""));
  EXPECT_EQ(answer.rfind("rejected keyring: ", 0), 0u) << answer;
  EXPECT_EQ(tokens.stored(), "plr_new");
}

// A store that keeps something other than what it was given.
class GarblingBackend : public TokenBackend {
 public:
  Result<Unit, TokenError> set(std::string_view, std::string_view, std::string_view) override {
    return Unit{};
  }
  Result<std::string, TokenError> get(std::string_view, std::string_view) override {
    return std::string("plr_other");
  }
  Result<Unit, TokenError> remove(std::string_view, std::string_view) override { return Unit{}; }
};

TEST_F(SaveSettings, ATokenThatReadsBackDifferentlyIsRefused) {
  GarblingBackend garbling;
  // A second AppState shares the fixture's client, paths, platform and runtime but uses the
  // garbling store; save_settings is then called directly and returns a Result.
  AppState other(app->client, app->current_config.get(), garbling, paths(), platform, *runtime);
  SettingsIn in{service.base_url(), "K", true, true, std::string("plr_mine"), false};
  auto result = save_settings(other, in);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "keyring: stored token did not read back");
}

// A store whose writes wait at a gate until the test opens it.
class GatedBackend : public TokenBackend {
 public:
  // Each write counts itself and wakes any waiter, then blocks until open() is called; get and
  // remove pass straight through to inner.
  Result<Unit, TokenError> set(std::string_view service, std::string_view user,
                               std::string_view secret) override {
    {
      std::unique_lock lock(mu_);
      // The count is raised before blocking, so wait_for_sets can see a write that is still held
      // at the gate.
      ++sets_;
      cv_.notify_all();
      // The predicate covers spurious wake-ups and an open() that happens before the write
      // arrives.
      cv_.wait(lock, [this] { return open_; });
    }
    return inner.set(service, user, secret);
  }
  Result<std::string, TokenError> get(std::string_view service, std::string_view user) override {
    return inner.get(service, user);
  }
  Result<Unit, TokenError> remove(std::string_view service, std::string_view user) override {
    return inner.remove(service, user);
  }
  // Waits until `n` writes have reached the gate; false after `timeout`.
  bool wait_for_sets(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sets_ >= n; });
  }
  int sets() {
    std::lock_guard lock(mu_);
    return sets_;
  }
  // Opening is one-way: every later set passes without waiting.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

  // Public, so the test can read what was finally stored.
  MemoryTokenBackend inner;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sets_ = 0;
  bool open_ = false;
};

// The first save is held inside the store's set. The second save must not reach the store within
// 200 ms, which shows saves are serialised as a whole and not just at the store write. After
// opening, the later save wins in every place.
TEST_F(SaveSettings, OverlappingSavesRunOneAfterTheOther) {
  GatedBackend gated;
  AppState other(app->client, app->current_config.get(), gated, paths(), platform, *runtime);
  std::mutex mu;
  std::vector<std::string> answers;
  // Each save is dispatched through handle_invoke. Its answer arrives through a callback, so
  // answers is guarded by a mutex.
  const auto start = [&](const std::string& hotkey, const std::string& token) {
    CommandCall call{"save_settings",
                     InvokePayload::json_text(args(service.base_url(), hotkey,
                                                   R"("notifications":true,"autostart":false,)"
                                                   R"("token":")" + token + "\"")),
                     "settings", [&](CommandAnswer a) {
                       std::lock_guard lock(mu);
                       answers.push_back(compact(a.value));
                     }};
    ASSERT_TRUE(handle_invoke(other, std::move(call)));
  };
  start("Alt+F1", "plr_first");
  // Waiting fixes the order: the first save holds the gate before the second is started.
  ASSERT_TRUE(gated.wait_for_sets(1, std::chrono::seconds(10)));
  start("Ctrl+Shift+K", "plr_second");
  // The second save waits for the first as a whole: it has not reached the store.
  EXPECT_FALSE(gated.wait_for_sets(2, std::chrono::milliseconds(200)));
  EXPECT_EQ(gated.sets(), 1);
  gated.open();
  settle();
  ASSERT_EQ(answers.size(), 2u);
  // Everything ends up from the later save.
  EXPECT_EQ(gated.inner.stored(), "plr_second");
  EXPECT_EQ(other.current_config.get().hotkey, "Ctrl+Shift+K");
  EXPECT_THAT(platform.registered_shortcuts(),
              ElementsAre(Shortcut{kModControl | kModShift, Key::K}));
  EXPECT_EQ(parse_config(config_file())->hotkey, "Ctrl+Shift+K");
}

// The two writers of config.json overlap: in each round an event pass records a newer event id
// while a save changes the hotkey, the save starting just as the service answers the pass (a
// little later each round, so the two writes meet in every order). After each round the file
// must hold exactly the settings in force.
TEST_F(SaveSettings, SavesAndEventPassesLeaveTheFileWithTheSettingsInForce) {
  tokens.preload("plr_abc");
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::atomic<int> round{0};
  // Fixed-width ids, so round 42 gives "e000042".
  const auto event_id = [](int n) {
    char id[16];
    std::snprintf(id, sizeof id, "e%06d", n);
    return std::string(id);
  };
  // The handler flags that the service has answered, then returns one event whose id belongs to
  // the current round.
  service.set_handler("GET", "/api/v1/events", [&](const pellora::testing::RecordedRequest&) {
    const std::string id = event_id(round.load());
    {
      std::lock_guard lock(mu);
      answered = true;
    }
    cv.notify_all();
    pellora::testing::FakeResponse response;
    response.body = R"({"items":[{"id":")" + id + R"(","type":"comment"}]})";
    return response;
  });

  constexpr int kRounds = 600;
  int mismatches = 0;
  std::string first_mismatch;
  for (int i = 0; i < kRounds; ++i) {
    // The round number is set before the pass starts, so the handler reports this round's id.
    round = i;
    {
      std::lock_guard lock(mu);
      answered = false;
    }
    std::thread pass([&] { poll_agent_events_pass(*app); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return answered; }));
    }
    // Shifts the save against the pass by 0 to ~300 microseconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i * 7) % 300);
    // A busy wait is used, since microsecond offsets are finer than a sleep reliably gives; for
    // example, round 50 waits (50 × 7) % 300 = 50 µs.
    while (std::chrono::steady_clock::now() < until) {
    }
    // The hotkey alternates, so every save really changes it.
    SettingsIn in{service.base_url(), i % 2 == 0 ? "Alt+F1" : "Alt+F2", true, false,
                  std::nullopt, false};
    const Result<Json> saved = save_settings(*app, in);
    pass.join();
    ASSERT_TRUE(saved.ok()) << saved.error();
    const Config in_force = app->current_config.get();
    // The settings in force must hold both the save's hotkey and the pass's event id, so neither
    // writer dropped the other's change.
    ASSERT_EQ(in_force.hotkey, in.hotkey);
    ASSERT_EQ(in_force.last_event_id, event_id(i));
    const std::string file = config_file();
    // Mismatches are counted and the first one is kept, so all rounds run and the report names the
    // first bad round.
    if (file != serialize_config(in_force)) {
      if (mismatches++ == 0) first_mismatch = "round " + std::to_string(i) + ": " + file;
    }
  }
  settle();
  EXPECT_EQ(mismatches, 0) << first_mismatch;
}

// A look-up of the token owner asked with the old token that answers only after a save has
// replaced the token must not be remembered: the new token's owner would otherwise see another
// client's timer as theirs until the next save.
TEST_F(SaveSettings, AnOwnerAskedWithTheOldTokenIsNotRememberedAfterASave) {
  tokens.preload("plr_old");
  app->cached_actor_id.set(std::nullopt);
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, open = false;
  // Only requests carrying the old token are held until the test opens the gate; the new token's
  // owner is answered at once.
  service.set_handler("GET", "/api/auth/me", [&](const pellora::testing::RecordedRequest& r) {
    const bool old = r.header("Authorization") == "Bearer plr_old";
    if (old) {
      std::unique_lock lock(mu);
      arrived = true;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }
    pellora::testing::FakeResponse response;
    response.body = old ? R"({"actor":{"id":"actor-old"}})" : R"({"actor":{"id":"actor-new"}})";
    return response;
  });
  std::optional<std::string> asked;
  std::thread lookup([&] { asked = my_actor_id(*app); });
  {
    std::unique_lock lock(mu);
    // The look-up with the old token has reached the service before the save replaces the token.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived; }));
  }
  SettingsIn in{service.base_url(), "Ctrl+Alt+Space", true, false, std::string("plr_new"), false};
  ASSERT_TRUE(save_settings(*app, in).ok());
  settle();  // the save's tray refresh has asked the new token's owner
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  lookup.join();
  EXPECT_EQ(asked, std::nullopt);  // stale: not used for the refresh it was asked for either
  // The cache holds the owner learnt by the save's refresh with the new token, and asking again
  // returns it.
  EXPECT_EQ(app->cached_actor_id.get(), "actor-new");
  EXPECT_EQ(my_actor_id(*app), "actor-new");
}

// The same overlap many times over: each round a tray refresh asks for the owner, and while
// the service takes a little longer each round to answer, a save switches to the other of two
// tokens. Afterwards the remembered owner is none or the current token's.
TEST_F(SaveSettings, RefreshesAndTokenChangesNeverLeaveAnotherTokensOwner) {
  tokens.preload("plr_a");
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false;
  std::string replaced = "plr_a";
  int stall_us = 0;
  service.set_handler("GET", "/api/auth/me", [&](const pellora::testing::RecordedRequest& r) {
    // Strips the "Bearer " prefix to get the raw token.
    const std::string token = r.header("Authorization").value_or("").substr(7);  // "Bearer "
    int stall = 0;
    {
      std::lock_guard lock(mu);
      // Only the token being replaced this round is stalled, by this round's delay, and its
      // arrival wakes the test.
      if (token == replaced) {
        stall = stall_us;
        asked = true;
        cv.notify_all();
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(stall));
    pellora::testing::FakeResponse response;
    response.body = R"({"actor":{"id":"owner-)" + token + R"("}})";
    return response;
  });
  constexpr int kRounds = 200;
  int stale = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Tokens alternate between rounds: the one replaced is the one stored at the start of the
    // round.
    const std::string next = i % 2 == 0 ? "plr_b" : "plr_a";
    {
      std::lock_guard lock(mu);
      replaced = i % 2 == 0 ? "plr_a" : "plr_b";
      // The stall grows each round and wraps at 3 ms: round 100 stalls (100 × 37) % 3000 = 700 µs.
      stall_us = (i * 37) % 3000;
      asked = false;
    }
    // The cache is cleared, so the refresh must ask the service for the owner.
    app->cached_actor_id.set(std::nullopt);
    std::thread refresh([&] { refresh_tray(*app); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked; }));
    }
    SettingsIn in{service.base_url(), "Ctrl+Alt+Space", true, false, next, false};
    ASSERT_TRUE(save_settings(*app, in).ok());
    refresh.join();
    settle();
    const auto owner = app->cached_actor_id.get();
    // An empty cache is acceptable; a remembered owner must belong to the token in force.
    if (owner && *owner != "owner-" + next) ++stale;
  }
  EXPECT_EQ(stale, 0) << "rounds that left another token's owner remembered";
}

TEST_F(SaveSettings, AnUnwritableSettingsFolder) {
  // A shortcut is registered first and the recorded calls are cleared, so only the save's own
  // actions are checked afterwards.
  ASSERT_EQ(apply_hotkey(*app, "Ctrl+Alt+Space"), std::nullopt);
  platform.clear_calls();
  // The settings folder's parent is a plain file.
  std::filesystem::create_directories(dir / "config");
  std::ofstream(dir / "config" / "dev.pellora.desktop") << "not a folder";
  tokens.preload("plr_old");
  const std::string answer = save(args("https://new.test", "Ctrl+Shift+K",
                                       R"("notifications":false,"autostart":true,"token":"plr_new")"));
  EXPECT_EQ(answer.rfind("rejected ", 0), 0u);
  // The filesystem failure shows up in the rejection text with its "(os error " part.
  EXPECT_NE(answer.find("(os error "), std::string::npos) << answer;
  // The settings in force have the new values; nothing after the write ran.
  const Json settings = invoke("get_settings").value;
  EXPECT_EQ(settings["server_url"], "https://new.test");
  EXPECT_EQ(settings["hotkey"], "Ctrl+Shift+K");
  // The shortcut is still the one registered before the save, and autostart was not enabled.
  EXPECT_THAT(platform.registered_shortcuts(), ElementsAre(Shortcut{kModControl | kModAlt, Key::Space}));
  EXPECT_FALSE(platform.autostart());
  EXPECT_TRUE(nothing_applied());
  // The token stored before the write stays stored.
  EXPECT_EQ(tokens.stored(), "plr_new");
}

}  // namespace
}  // namespace pellora
