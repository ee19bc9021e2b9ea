// JSON on nlohmann/json: the lenient reader of service responses and compact writing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pellora {

// Objects keep their keys in ascending byte order (std::map), which is what every
// JSON value the program builds needs.
using Json = nlohmann::json;

// The type names that nlohmann's SAX interface asks of an event handler; the program's own
// readers (lenient responses, config.json, command arguments) derive from this.
struct JsonSaxTypes {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
};

// Reads one JSON value from text: white space may surround it, nothing else may follow,
// arrays and objects nest at most 127 levels, a repeated key keeps its last value.
// Anything else (empty text, not JSON, trailing text, deeper nesting) gives null.
Json parse_lenient(std::string_view text);

// Compact serialisation (no white space between tokens), non-ASCII written as UTF-8.
std::string to_compact(const Json& value);

}  // namespace pellora
