/*
 * These tests cover the UTF-8 helpers. is_valid_utf8 rejects overlong forms, surrogates, values
 * above U+10FFFF, stray continuation bytes and truncation, including faults after a long ASCII
 * run. utf8_lossy replaces each maximal ill-formed subpart with one U+FFFD. trim and is_blank
 * treat the listed white-space code points as blank but keep format characters and broken
 * sequences. char_count and take_chars work in scalar values, and utf16_length counts UTF-16 code
 * units.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora {
namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Valid, AcceptsWellFormedAndRejectsEachKindOfFault) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The last two cases put the fault just past a 16-byte prefix, the second with a two-byte
  // character inside that prefix, so faults beyond the first block are caught too.
  const Case cases[] = {
      {"", true},
      {"plain ascii text, long enough for the word-at-a-time path", true},
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // a é € 😀
      {"\xED\x9F\xBF\xEE\x80\x80", true},              // U+D7FF, U+E000
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                             // overlong
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},
      {"\xF0\x80\x80\xAF", false},
      {"\xED\xA0\x80", false},  // surrogate U+D800
      {"\xED\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},  // lone continuation
      {"abc\xE2\x82", false},  // truncated at the end
      {"0123456789abcdef\xC3", false},
      {"01234567\xC3\xA9" "89abcdef\xBF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = kFffd;
  // Traced example: F1 80 80 stops at E1, giving one U+FFFD; E1 80 stops at C2, giving one; C2
  // stops at 'b', giving one; the lone 80 gives one; 80 BF gives two. E0 80 AF gives three,
  // because E0 may only be followed by A0 to BF.
  const Case cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      // The worked example of the Unicode standard's U+FFFD substitution practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF", r + r},
      {"\xE0\x80\xAF", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98", r},        // truncated at the end: one replacement
      {"\xF0\x9F\x98" "A", r + "A"},
      {"\xE2\x82" "\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"\xFE\xFF", r + r},
      {"long valid prefix before the fault\xFF and after", "long valid prefix before the fault" + r + " and after"},
  };
  for (const auto& c : cases) {
    const std::string got = utf8_lossy(c.in);
    EXPECT_EQ(got, c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(Trim, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
  const char* spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0",
                          "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
                          "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                          "\xE3\x80\x80"};
  for (const char* s : spaces) {
    // The text holds s twice at the start, once inside and once at the end; only the ends are
    // trimmed, and the inner one stays.
    const std::string text = std::string(s) + s + "a " + s + "b" + s;
    EXPECT_EQ(trim(text), "a " + std::string(s) + "b") << testing::PrintToString(s);
    // A text made only of these code points counts as blank.
    EXPECT_TRUE(is_blank(std::string(s) + s));
  }
}

TEST(Trim, KeepsLookAlikesThatAreNotWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"\xE2\x80\x8B" "x\xE2\x80\x8B", "\xE2\x80\x8B" "x\xE2\x80\x8B"},  // U+200B zero width space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                              // U+FEFF
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                              // U+180E
      {"\xC2\xA1x\xC2\xA1", "\xC2\xA1x\xC2\xA1"},                      // U+00A1
      {"\xE2\x80\x8C", "\xE2\x80\x8C"},                                // U+200C
      {"", ""},
      {" \xE2\x80", "\xE2\x80"},  // a cut-off sequence is left alone
      {"\x80 ", "\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
  EXPECT_TRUE(is_blank(""));
}

TEST(Chars, CountAndCutByScalarValues) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  // Five scalar values take 1+2+3+4+1 = 11 bytes.
  EXPECT_EQ(char_count(text), 5u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(take_chars(text, 0), "");
  EXPECT_EQ(take_chars(text, 2), "a\xC3\xA9");
  // Taking four values keeps the whole four-byte emoji and stops before 'z'.
  EXPECT_EQ(take_chars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(take_chars(text, 5), text);
  EXPECT_EQ(take_chars(text, 99), text);
  // The four values in the BMP take one unit each and the emoji takes two, so the length is 6.
  EXPECT_EQ(utf16_length(text), 6u);  // the emoji takes a surrogate pair
}

}  // namespace
}  // namespace pellora
