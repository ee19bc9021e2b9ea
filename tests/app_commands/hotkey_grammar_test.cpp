/*
 * Exercises the hotkey text grammar through parse_shortcut. Accepted spellings must yield a
 * modifier bitmask and exactly one Key, and rejected texts must yield exact error strings. Every
 * key_name, and every describe_shortcut output with all modifiers set, must parse back to the same
 * value. The error-message builders used when registration fails are pinned too.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/hotkey.h"

namespace pellora {
namespace {

// One accepted text and the result it must give; modifiers is an OR of kMod* flags, and zero means
// a bare key with no modifier.
struct ParseCase {
  std::string text;
  std::uint8_t modifiers;
  Key key;
};

// Modifier aliases collapse to one flag, so "cmd+command" is just kModSuper and "CmdOrCtrl" maps
// to kModControl. Repeated modifiers are allowed, and names are matched without regard to case
// after blanks are trimmed.
TEST(ShortcutGrammar, ParsesModifiersAndOneKey) {
  const ParseCase cases[] = {
      {"Ctrl+Alt+Space", kModControl | kModAlt, Key::Space},
      {"Ctrl+Shift+K", kModControl | kModShift, Key::K},
      {"Alt+F1", kModAlt, Key::F1},
      {" ctrl + shift + k ", kModControl | kModShift, Key::K},
      {"CONTROL+OPTION+f24", kModControl | kModAlt, Key::F24},
      {"Super+7", kModSuper, Key::Digit7},
      {"cmd+command+Up", kModSuper, Key::ArrowUp},
      {"CmdOrCtrl+PageDown", kModControl, Key::PageDown},
      {"CommandOrControl+Shift+Delete", kModControl | kModShift, Key::Delete},
      {"commandorctrl+cmdorcontrol+Home", kModControl, Key::Home},
      {"Ctrl+/", kModControl, Key::Slash},
      {"Alt+`", kModAlt, Key::Backquote},
      {"Shift+Escape", kModShift, Key::Escape},
      {"Enter", 0, Key::Enter},
      {"  q  ", 0, Key::Q},
      {"Ctrl+Ctrl+Tab", kModControl, Key::Tab},
      {"Alt+Insert", kModAlt, Key::Insert},
      {"Alt+End", kModAlt, Key::End},
      {"Alt+ArrowLeft", kModAlt, Key::ArrowLeft},
      {"Ctrl+\u00a0Space\u3000", kModControl, Key::Space},  // Unicode white space is trimmed
      // Letter case beyond ASCII: the long s is a lower-case s, the Kelvin sign an upper-case K.
      {"Ctrl+\u017Fpace", kModControl, Key::Space},
      {"\u017Fhift+Alt+\u212A", kModShift | kModAlt, Key::K},
      {"CTRL+\u017F", kModControl, Key::S},
  };
  // The ASSERT ends the test at the first text that fails, so the dereferences below never run on
  // an error result.
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
  }
}

TEST(ShortcutGrammar, LowerCaseWithBlanksEqualsCanonical) {
  // Both results are dereferenced, which assumes both parse; the comparison is of whole Shortcut
  // values.
  EXPECT_EQ(*parse_shortcut("ctrl + shift + k"), *parse_shortcut("Ctrl+Shift+K"));
}

TEST(ShortcutGrammar, Failures) {
  // Every "Invalid hotkey format" error quotes the raw input and then ends with this fixed tail.
  const std::string invalid_tail =
      "\", an hotkey should have the modifiers first and only one main key, for example: "
      "\"Shift + Alt + K\"";
  // The error echoes the input unchanged, so "   " reports three blanks after the colon even
  // though a blank text counts as one empty token.
  const std::pair<std::string, std::string> cases[] = {
      {"Ctrl+", "Found empty token while parsing hotkey: Ctrl+"},
      {"Ctrl++K", "Found empty token while parsing hotkey: Ctrl++K"},
      {"", "Found empty token while parsing hotkey: "},
      {"   ", "Found empty token while parsing hotkey:    "},
      {"+K", "Found empty token while parsing hotkey: +K"},
      {"Ctrl+Alt", "Invalid hotkey format: \"Ctrl+Alt" + invalid_tail},
      {"K+Ctrl", "Invalid hotkey format: \"K+Ctrl" + invalid_tail},
      {"Ctrl+K+J", "Invalid hotkey format: \"Ctrl+K+J" + invalid_tail},
      // The first problem from the left decides.
      {"K+Ctrl+", "Invalid hotkey format: \"K+Ctrl+" + invalid_tail},
  };
  // Each text must fail, and its error text must match in full.
  for (const auto& [text, error] : cases) {
    auto parsed = parse_shortcut(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), error);
  }
}

TEST(ShortcutGrammar, UnknownKeyQuotesThePart) {
  // A lone "Ctrl" is looked up as the main key and fails there, unlike "Ctrl+Alt", which is a
  // format error. Non-ASCII letters such as é, ß and the full-width S do not fold to ASCII keys,
  // and a byte that is not valid UTF-8 gives the same kind of error.
  for (const char* text : {"Ctrl+Foo", "Hyper+K", "F25", "Ctrl", "Ctrl+é", "Ctrl+\u00DF",
                           "Ctrl+\uFF33pace", "Ctrl+\xFF"}) {
    auto parsed = parse_shortcut(text);
    ASSERT_FALSE(parsed.ok()) << text;
    // rfind(prefix, 0) == 0 is a starts-with test.
    EXPECT_EQ(parsed.error().rfind("Unknown key \"", 0), 0u) << parsed.error();
  }
  // The quoted part is the token after trimming, so " Foo " is quoted as "Foo".
  EXPECT_NE(parse_shortcut("Ctrl+ Foo ").error().find("\"Foo\""), std::string::npos);
}

TEST(ShortcutGrammar, EveryKeyNameParsesBackToItsKey) {
  // This walks every enumerator from 0 through NumpadEnter, so it relies on Key values being
  // contiguous from 0 with NumpadEnter last; a key added after it would go untested.
  for (int k = 0; k <= static_cast<int>(Key::NumpadEnter); ++k) {
    const Key key = static_cast<Key>(k);
    auto parsed = parse_shortcut(std::string(key_name(key)));
    ASSERT_TRUE(parsed.ok()) << key_name(key);
    EXPECT_EQ(parsed->key, key);
    // With all four modifiers set, the round trip covers every modifier name and the order
    // describe_shortcut writes them in.
    const Shortcut all{kModAlt | kModControl | kModShift | kModSuper, key};
    EXPECT_EQ(*parse_shortcut(describe_shortcut(all)), all);
  }
}

TEST(ShortcutGrammar, FailureTexts) {
  // The wrapper reads "Could not register hotkey <input>: <reason>", with the input left as given.
  EXPECT_EQ(hotkey_failure_text("Ctrl+", "Found empty token while parsing hotkey: Ctrl+"),
            "Could not register hotkey Ctrl+: Found empty token while parsing hotkey: Ctrl+");
  // The canonical form joins the parts with "+" and no blanks.
  EXPECT_EQ(describe_shortcut({kModControl | kModAlt, Key::Space}), "Ctrl+Alt+Space");
  EXPECT_EQ(already_registered_error({kModControl | kModShift, Key::K}),
            "HotKey already registered: Ctrl+Shift+K");
  // Only the prefix and the presence of the key's name are pinned for this message.
  EXPECT_EQ(unmapped_key_error(Key::F24).rfind("Unable to register hotkey: ", 0), 0u);
  EXPECT_NE(unmapped_key_error(Key::F24).find("F24"), std::string::npos);
}

}  // namespace
}  // namespace pellora
