// The token entry, read_token and the in-memory backend.
#include <gtest/gtest.h>

#include <string>

#include "store/memory_token_backend.h"
#include "store/token_store.h"

namespace pellora {
namespace {

using Kind = TokenError::Kind;
using Op = MemoryTokenBackend::Op;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Runs one entry through set, get and remove against the in-memory backend. It checks that the
// item is stored under service dev.pellora.desktop and user device-token. A second remove must
// report NoEntry with the same text the Secret Service suite expects.
TEST(TokenEntry, NamesTheDeviceTokenAndPassesCallsToTheBackend) {
  MemoryTokenBackend backend;
  auto entry = token_entry(backend);
  ASSERT_TRUE(entry.ok()) << entry.error();
  ASSERT_TRUE(entry->set("tok_abc").ok());
  EXPECT_EQ(backend.stored("dev.pellora.desktop", "device-token"), "tok_abc");
  ASSERT_EQ(entry->get().value(), "tok_abc");
  ASSERT_TRUE(entry->remove().ok());
  EXPECT_EQ(backend.stored(), std::nullopt);
  auto again = entry->remove();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, Kind::NoEntry);
  EXPECT_EQ(again.error().text, "No matching entry found in secure storage");
}

// The limit is 2,560 bytes of UTF-16: 1,280 code units, whatever the UTF-8 length.
TEST(TokenEntry, RefusesTokensOverTheUtf16Limit) {
  // For example, 640 copies make 2,560 UTF-8 bytes but exactly 1,280 UTF-16 units, which is the
  // limit; the check has to count UTF-16 units, not bytes or code points.
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units, four UTF-8 bytes
  // 1,280 euro signs make 3,840 UTF-8 bytes yet only 1,280 units, so that case must fit even
  // though its byte length is far past 2,560.
  const std::string euro = "\xE2\x82\xAC";       // U+20AC, one UTF-16 unit, three UTF-8 bytes
  struct Case {
    const char* name;
    std::string token;
    bool fits;
  } cases[] = {
      {"1280 ASCII", std::string(1280, 'a'), true},
      {"1281 ASCII", std::string(1281, 'a'), false},
      {"640 astral (1280 units)", repeat(emoji, 640), true},
      {"640 astral + 1 (1281 units)", repeat(emoji, 640) + "a", false},
      {"641 astral (1282 units)", repeat(emoji, 641), false},
      {"1280 three-byte (3840 UTF-8 bytes)", repeat(euro, 1280), true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh, preloaded backend, so a refused set can be shown to leave the
    // earlier token in place.
    MemoryTokenBackend backend;
    backend.preload("tok_before");
    auto result = token_entry(backend)->set(c.token);
    if (c.fits) {
      EXPECT_TRUE(result.ok());
      EXPECT_EQ(backend.stored(), c.token);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, Kind::TooLong);
      EXPECT_EQ(result.error().text,
                "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
      // A too-long token is refused before the backend is reached, so no Set call is recorded at
      // all.
      EXPECT_EQ(backend.call_count(Op::Set), 0u);  // nothing written
      EXPECT_EQ(backend.stored(), "tok_before");
    }
  }
}

// A stored value that is only white space, or empty, reads as none. Any other value comes back
// byte for byte, with the blanks at its ends kept.
TEST(ReadToken, BlankIsNoneAndAnythingElseComesBackAsStored) {
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> expected;
  } cases[] = {
      {"spaces", "   ", std::nullopt},
      {"line feeds", "\n\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"Unicode blanks only", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\t", std::nullopt},  // NBSP, ideographic, LS
      {"blank at both ends kept", " tok_abc\n", " tok_abc\n"},
      {"Unicode blank at the end kept", "tok_abc\xC2\xA0", "tok_abc\xC2\xA0"},
      {"plain", "tok_abc", "tok_abc"},
      {"zero-width space is not white space", "\xE2\x80\x8B", "\xE2\x80\x8B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTokenBackend backend;
    // The preloaded value goes in directly, skipping the entry's own checks, so read_token alone
    // decides the result.
    backend.preload(c.stored);
    EXPECT_EQ(read_token(backend), c.expected);
  }
}

TEST(ReadToken, EveryErrorIsNone) {
  MemoryTokenBackend backend;
  EXPECT_EQ(read_token(backend), std::nullopt);  // nothing stored

  // The bytes FF FE are not valid UTF-8. get reports BadEncoding for them, while read_token turns
  // that error into none.
  backend.preload("\xFF\xFEtok");
  auto got = token_entry(backend)->get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, Kind::BadEncoding);
  EXPECT_EQ(got.error().text, "Data is not UTF-8 encoded");
  EXPECT_EQ(read_token(backend), std::nullopt);

  backend.preload("tok_abc");
  // fail_next fails the next Get only, so the read right after it sees the preloaded token again.
  backend.fail_next(Op::Get, no_storage_access_error("The keyring is locked"));
  EXPECT_EQ(read_token(backend), std::nullopt);
  EXPECT_EQ(read_token(backend), "tok_abc");  // the failure was for one call only
}

// Each helper puts a fixed prefix in front of its detail. too_long_error also quotes the attribute
// name and gives the limit as a number.
TEST(StoreErrors, Texts) {
  EXPECT_EQ(no_storage_access_error("no bus").text, "Couldn't access platform secure storage: no bus");
  EXPECT_EQ(no_storage_access_error("no bus").kind, Kind::NoStorageAccess);
  EXPECT_EQ(platform_failure_error("boom").text, "Platform secure storage failure: boom");
  EXPECT_EQ(platform_failure_error("boom").kind, Kind::PlatformFailure);
  EXPECT_EQ(invalid_error("target", "cannot be empty").text, "Attribute target is invalid: cannot be empty");
  EXPECT_EQ(too_long_error("comment", 256).text, "Attribute 'comment' is longer than platform limit of 256 chars");
}

// Queued failures are used one per call, in the order they were queued, and a failed call leaves
// the stored token as it was.
TEST(MemoryTokenBackend, InjectedFailuresAreUsedInOrderAndChangeNothing) {
  MemoryTokenBackend backend;
  backend.preload("tok_old");
  backend.fail_next(Op::Set, platform_failure_error("first"));
  // This failure names no op, so it hits whichever call comes after the Set failure is used up;
  // here that is the get.
  backend.fail_next(platform_failure_error("any op"));
  auto entry = token_entry(backend).value();

  auto first = entry.set("tok_new");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text, "Platform secure storage failure: first");
  EXPECT_EQ(backend.stored(), "tok_old");

  auto second = entry.get();  // the any-op failure
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "Platform secure storage failure: any op");

  ASSERT_TRUE(entry.set("tok_new").ok());
  EXPECT_EQ(entry.get().value(), "tok_new");

  // fail_always keeps failing every Remove until clear_failures is called, unlike the one-shot
  // fail_next.
  backend.fail_always(Op::Remove, no_storage_access_error("locked"));
  EXPECT_FALSE(entry.remove().ok());
  EXPECT_FALSE(entry.remove().ok());
  EXPECT_EQ(backend.stored(), "tok_new");
  backend.clear_failures();
  EXPECT_TRUE(entry.remove().ok());

  auto calls = backend.calls();
  // The seven calls are set, get, set, get, remove, remove, remove. Failed calls are recorded too,
  // which is why three removes are counted.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].op, Op::Set);
  EXPECT_EQ(calls[0].service, "dev.pellora.desktop");
  EXPECT_EQ(calls[0].user, "device-token");
  EXPECT_EQ(backend.call_count(Op::Remove), 3u);
}

}  // namespace
}  // namespace pellora
