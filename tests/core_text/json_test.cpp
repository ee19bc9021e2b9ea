/*
 * These tests pin down parse_lenient: null unless the text is exactly one JSON value in JSON white
 * space, nesting capped at 127 levels of arrays and objects combined, the last of repeated keys
 * kept, and keys ordered by bytes. They also check that to_compact writes valid UTF-8 as is,
 * escapes quotes, backslashes and control characters, and replaces invalid bytes, even in keys,
 * with U+FFFD.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace pellora {
namespace {

// For example, depth 3 gives "[[[]]]", an array nested three levels deep.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// For example, depth 2 gives {"k":{"k":1}}, one object per level around the number.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

TEST(ParseLenient, NestingStopsAfter127Levels) {
  EXPECT_TRUE(parse_lenient(nested_arrays(127)).is_array());
  EXPECT_TRUE(parse_lenient(nested_arrays(128)).is_null());
  EXPECT_TRUE(parse_lenient(nested_objects(127)).is_object());
  EXPECT_TRUE(parse_lenient(nested_objects(128)).is_null());
  // Mixed: 63 objects around 64 arrays is 127 levels; one more array is too deep.
  std::string a, b;
  // a gets 63 object levels plus 64 array levels, 127 in all. b shares the prefix but has 65
  // arrays, 128 in all. Both then close the 63 objects.
  for (int i = 0; i < 63; ++i) a += "{\"k\":";
  b = a + nested_arrays(65);
  a += nested_arrays(64);
  for (int i = 0; i < 63; ++i) a += "}", b += "}";
  EXPECT_TRUE(parse_lenient(a).is_object());
  EXPECT_TRUE(parse_lenient(b).is_null());
  // Far deeper than any stack could recurse: still just null.
  EXPECT_TRUE(parse_lenient(std::string(1'000'000, '[')).is_null());
  EXPECT_TRUE(parse_lenient(nested_arrays(200'000)).is_null());
}

TEST(ParseLenient, AnythingButOneValueInWhiteSpaceIsNull) {
  // Each entry is either trailing content, a non-JSON extension, white space JSON does not allow,
  // a bad escape or byte, or an embedded NUL; every one must give null.
  const std::string cases[] = {
      "",
      " \t\r\n",
      "{} x",
      "{}{}",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "{'a':1}",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "\f1",             // form feed is not JSON white space
      "\xC2\xA0" "1",    // nor is U+00A0
      "1\xE2\x80\x80",
      "NaN",
      "01",
      "+1",
      "/* note */ 1",
      "\"\\ud800\"",  // lone surrogate escape
      "\"tab\there\"",
      "\"bad \xFF byte\"",
      "<html><body>Bad gateway</body></html>",
      std::string("1\0", 2),  // the JSON library alone would stop reading at a NUL byte
      std::string("{}\0{}", 5),
      std::string("\0", 1),
  };
  for (const auto& text : cases) {
    // PrintToString shows the escaped bytes, so a failing case with NUL or invalid UTF-8 is
    // readable.
    EXPECT_TRUE(parse_lenient(text).is_null()) << testing::PrintToString(text);
  }
}

TEST(ParseLenient, ReadsValuesWithSurroundingWhiteSpace) {
  const Json v = parse_lenient(" \r\n\t{\"timer\":{\"id\":\"t1\",\"mine\":true},\"tasks\":[1,-2,2.5,null]} \n");
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["timer"]["id"], "t1");
  EXPECT_EQ(v["timer"]["mine"], true);
  EXPECT_EQ(v["tasks"], Json::parse("[1,-2,2.5,null]"));
  EXPECT_EQ(parse_lenient("\"caf\xC3\xA9\""), "caf\xC3\xA9");
  EXPECT_EQ(parse_lenient("\"\\u00e9\\ud83d\\ude00\""), "\xC3\xA9\xF0\x9F\x98\x80");
  // The largest 64-bit unsigned value must come back exact, not rounded through a double.
  EXPECT_EQ(parse_lenient("18446744073709551615").get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(parse_lenient("true"), true);
  EXPECT_TRUE(parse_lenient(" null ").is_null());
}

TEST(ParseLenient, RepeatedKeyKeepsLastValueAndKeysSortByBytes) {
  EXPECT_EQ(parse_lenient("{\"a\":1,\"b\":2,\"a\":3}"), Json::parse("{\"a\":3,\"b\":2}"));
  EXPECT_EQ(parse_lenient("{\"a\":[1,2],\"a\":{\"x\":[]}}"), Json::parse("{\"a\":{\"x\":[]}}"));
  // Byte order puts "" before "B" (0x42), then "a", then "b", and last é, whose lead byte 0xC3 is
  // above every ASCII byte.
  EXPECT_EQ(to_compact(parse_lenient("{\"b\":1,\"\xC3\xA9\":4,\"a\":2,\"B\":3,\"\":0}")),
            "{\"\":0,\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}");
}

TEST(ToCompact, WritesUtf8UnchangedAndNeverThrows) {
  EXPECT_EQ(to_compact(Json::object()), "{}");
  EXPECT_EQ(to_compact(Json{{"text", " caf\xC3\xA9 \xF0\x9F\x98\x80 "}, {"n", 1}}),
            "{\"n\":1,\"text\":\" caf\xC3\xA9 \xF0\x9F\x98\x80 \"}");
  EXPECT_EQ(to_compact(Json("q\"\\\n\x01\x7F")), "\"q\\\"\\\\\\n\\u0001\x7F\"");
  EXPECT_EQ(to_compact(Json("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  // The key's truncated lead byte 0xC3 is replaced just as it would be in a string value.
  EXPECT_EQ(to_compact(Json{{"k\xC3", 1}}), "{\"k\xEF\xBF\xBD\":1}");
  EXPECT_EQ(to_compact(Json::parse("[1,[2,{\"a\":null}],false,0.5]")), "[1,[2,{\"a\":null}],false,0.5]");
}

}  // namespace
}  // namespace pellora
