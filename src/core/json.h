// JSON on nlohmann/json: the lenient reader of service responses and compact writing.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pellora {

// Objects keep their keys in ascending byte order (std::map), which is what every
// JSON value the program builds needs.
using Json = nlohmann::json;

// Reads one JSON value from text: white space may surround it, nothing else may follow,
// arrays and objects nest at most 127 levels, a repeated key keeps its last value.
// Anything else (empty text, not JSON, trailing text, deeper nesting) gives null.
Json parse_lenient(std::string_view text);

// Compact serialisation (no white space between tokens), non-ASCII written as UTF-8.
std::string to_compact(const Json& value);

}  // namespace pellora
