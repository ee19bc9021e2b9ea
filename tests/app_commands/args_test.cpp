/*
 * Tests for ArgReader, which pulls named arguments out of an IPC payload given as JSON text or raw
 * bytes, and for read_settings_in, which turns one parsed argument value into a SettingsIn.
 * Failures are checked against their full error text: ArgReader errors start with "invalid args
 * `key` for command `name`: " and end with the cause. The cases cover missing keys, wrong types,
 * bytes payloads, duplicates, nesting depth and the object and array forms of settings. The wipe
 * test shows that values borrowed from the reader's parsed tree are emptied in place, while copies
 * made earlier survive.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/command_args.h"
#include "app/settings_in.h"

namespace pellora {
namespace {

// Parse failures are reported with the JSON text, so every case passes well-formed JSON and the
// errors compared come from read_settings_in alone.
Result<SettingsIn> read_settings(std::string_view json) {
  auto value = parse_arg_value(json);
  EXPECT_TRUE(value.ok()) << json;
  return read_settings_in(*value);
}

// For optional_string, a null value and an absent key both give an empty optional, while an empty
// string counts as present. required_string keeps the surrounding spaces of " a ".
TEST(ArgReader, RequiredAndOptionalStrings) {
  const ArgReader reader("quick_add", InvokePayload::json_text(R"({"text":" a ","key":null})"));
  EXPECT_EQ(*reader.required_string("text"), " a ");
  EXPECT_EQ(*reader.optional_string("key"), std::nullopt);
  EXPECT_EQ(*reader.optional_string("token"), std::nullopt);

  const ArgReader with_key("quick_add", InvokePayload::json_text(R"({"text":"x","key":""})"));
  EXPECT_EQ(*with_key.optional_string("key"), std::optional<std::string>(""));
}

// Each row gives the command, payload, key and exact error; optional selects optional_string and
// bytes sends the payload as bytes. Keys match case-sensitively ("Text" leaves text missing), and
// a top-level array reads as a missing key rather than a type error. A wrongly typed value is
// named by its JSON kind: integer, floating point, boolean, null, sequence or map.
TEST(ArgReader, ErrorTexts) {
  struct Case {
    std::string command, payload, key, error;
    bool optional = false;
    bool bytes = false;
  };
  const Case cases[] = {
      {"quick_add", "{}", "text",
       "invalid args `text` for command `quick_add`: command quick_add missing required key text"},
      {"parse_text", R"({"Text":"x"})", "text",
       "invalid args `text` for command `parse_text`: command parse_text missing required key "
       "text"},
      {"parse_text", "[\"x\"]", "text",
       "invalid args `text` for command `parse_text`: command parse_text missing required key "
       "text"},
      {"parse_text", R"({"text":5})", "text",
       "invalid args `text` for command `parse_text`: invalid type: integer `5`, expected a "
       "string"},
      {"parse_text", R"({"text":null})", "text",
       "invalid args `text` for command `parse_text`: invalid type: null, expected a string"},
      {"test_connection", R"({"serverUrl":"x","token":false})", "token",
       "invalid args `token` for command `test_connection`: invalid type: boolean `false`, "
       "expected a string",
       true},
      {"quick_add", R"({"text":"x","key":-3})", "key",
       "invalid args `key` for command `quick_add`: invalid type: integer `-3`, expected a string",
       true},
      {"quick_add", R"({"text":"x","key":1.5})", "key",
       "invalid args `key` for command `quick_add`: invalid type: floating point `1.5`, expected "
       "a string",
       true},
      {"quick_add", R"({"text":"x","key":[1]})", "key",
       "invalid args `key` for command `quick_add`: invalid type: sequence, expected a string",
       true},
      {"quick_add", R"({"text":"x","key":{}})", "key",
       "invalid args `key` for command `quick_add`: invalid type: map, expected a string", true},
      {"quick_add", "text=x", "text",
       "invalid args `text` for command `quick_add`: command quick_add expected a value for key "
       "text but the IPC call used a bytes payload",
       false, true},
      {"quick_add", "text=x", "key",
       "invalid args `key` for command `quick_add`: command quick_add expected a value for key "
       "key but the IPC call used a bytes payload",
       true, true},
  };
  for (const auto& c : cases) {
    // The same text "text=x" is sent as bytes. A bytes payload has no keys, so even an optional
    // key is refused rather than read as missing.
    const auto payload =
        c.bytes ? InvokePayload::bytes(c.payload) : InvokePayload::json_text(c.payload);
    const ArgReader reader(c.command, payload);
    if (c.optional) {
      auto r = reader.optional_string(c.key);
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error(), c.error);
    } else {
      auto r = reader.required_string(c.key);
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The parsed tree stays inside the reader, so wipe empties every key and string in it, including
// the string nested in the array.
TEST(ArgReader, WipeClearsEveryTextThatWasRead) {
  ArgReader reader("save_settings",
                   InvokePayload::json_text(R"({"settings":{"token":"plr_secret","n":["plr_y"]}})"));
  auto found = reader.required_value("settings");
  ASSERT_TRUE(found.ok());
  // This is a reference into the reader's tree, so the later wipe shows through it.
  const ArgValue& settings = **found;
  // This copy is made before the wipe and must keep its text afterwards.
  const std::string taken = settings.find("token")->string;
  reader.wipe();
  // Every key and text is emptied (so nothing is found any more); what was taken stays.
  EXPECT_FALSE(reader.required_value("settings").ok());
  ASSERT_EQ(settings.members.size(), 2u);
  for (const ArgMember& member : settings.members) EXPECT_EQ(member.key, "");
  EXPECT_EQ(settings.members[0].value.string, "");
  EXPECT_EQ(settings.members[1].value.items.at(0).string, "");
  EXPECT_EQ(taken, "plr_secret");
}

// ArgReader accepts a duplicate key, and the later value replaces the earlier one. The integer 1
// is never type-checked, so the read succeeds.
TEST(ArgReader, LastOccurrenceOfAnArgumentWins) {
  const ArgReader reader("parse_text", InvokePayload::json_text(R"({"text":1,"text":"b"})"));
  EXPECT_EQ(*reader.required_string("text"), "b");
}

TEST(ArgReader, MalformedOrTooDeepJsonIsAnArgumentError) {
  const ArgReader broken("parse_text", InvokePayload::json_text(R"({"text":)"));
  auto r = broken.required_string("text");
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 only checks that the error starts with the prefix; the parser's own
  // message is not pinned.
  EXPECT_EQ(r.error().rfind("invalid args `text` for command `parse_text`: ", 0), 0u);

  // 200 nested arrays are refused and 128 are accepted, so the depth limit lies somewhere from 128
  // to 199.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(parse_arg_value(deep).ok());
  const std::string ok_depth = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_arg_value(ok_depth).ok());
}

// Unknown fields such as extra are skipped along with everything nested in them. The SettingsIn
// order is server_url, hotkey, notifications, autostart, token, clear_token. A null token gives an
// empty optional, and a missing clear_token defaults to false.
TEST(SettingsInReader, ReadsAnObject) {
  auto s = read_settings(
      R"({"server_url":"u","hotkey":"h","notifications":false,"autostart":true,
          "extra":{"nested":[1,2]},"token":"plr_x","clear_token":true})");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (SettingsIn{"u", "h", false, true, std::string("plr_x"), true}));

  auto minimal = read_settings(
      R"({"server_url":"u","hotkey":"h","notifications":true,"autostart":false,"token":null})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->token, std::nullopt);
  EXPECT_FALSE(minimal->clear_token);
}

// The array form is positional in that same order. Five elements leave clear_token false; a sixth
// sets it.
TEST(SettingsInReader, ReadsAnArrayOfFiveOrSix) {
  auto five = read_settings(R"(["u","h",true,false,null])");
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(*five, (SettingsIn{"u", "h", true, false, std::nullopt, false}));
  auto six = read_settings(R"(["u","h",true,false,"t",true])");
  ASSERT_TRUE(six.ok());
  EXPECT_EQ(*six, (SettingsIn{"u", "h", true, false, std::string("t"), true}));
}

// Unlike ArgReader, this reader refuses duplicate keys, even before it reports missing fields.
// Names match case-sensitively. An array of three or zero elements fails against six expected,
// although five is accepted above. Seven elements get a different message. A value that is neither
// object nor array is named by its kind.
TEST(SettingsInReader, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"hotkey":"h","notifications":true,"autostart":true})", "missing field `server_url`"},
      {R"({"server_url":"u","notifications":true})", "missing field `hotkey`"},
      {R"({"server_url":"u","hotkey":"h","autostart":true})", "missing field `notifications`"},
      {R"({"server_url":"u","hotkey":"h","notifications":true})", "missing field `autostart`"},
      {R"({"server_url":"u","Hotkey":"h","notifications":true,"autostart":true})",
       "missing field `hotkey`"},
      {R"({"token":null,"token":"x"})", "duplicate field `token`"},
      {R"({"server_url":"u","hotkey":"h","notifications":true,"autostart":true,
           "clear_token":false,"clear_token":false})",
       "duplicate field `clear_token`"},
      // Fields are read in document order: a repeated key is refused before its value is read.
      {R"({"hotkey":"h","hotkey":5})", "duplicate field `hotkey`"},
      {R"({"hotkey":5,"hotkey":"h"})", "invalid type: integer `5`, expected a string"},
      {R"({"server_url":"u","hotkey":"h","notifications":true,"autostart":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"server_url":"u","hotkey":"h","notifications":true,"autostart":true,"token":7})",
       "invalid type: integer `7`, expected a string"},
      {R"(["u","h",true])", "invalid length 3, expected struct SettingsIn with 6 elements"},
      {"[]", "invalid length 0, expected struct SettingsIn with 6 elements"},
      {R"(["u","h",true,false,null,false,1])",
       "invalid length 7, expected fewer elements in array"},
      {R"(["u",1])", "invalid type: integer `1`, expected a string"},
      {R"("settings")", "invalid type: string \"settings\", expected struct SettingsIn"},
      {"null", "invalid type: null, expected struct SettingsIn"},
      {"true", "invalid type: boolean `true`, expected struct SettingsIn"},
      {"12", "invalid type: integer `12`, expected struct SettingsIn"},
  };
  for (const auto& [json, error] : cases) {
    auto s = read_settings(json);
    ASSERT_FALSE(s.ok()) << json;
    EXPECT_EQ(s.error(), error) << json;
  }
}

}  // namespace
}  // namespace pellora
