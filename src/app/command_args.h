// Reading the named arguments of a page command call, with the texts the page sees when an
// argument is missing or of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace pellora {

// The argument payload of one command call, as the page bridge delivers it.
struct InvokePayload {
  enum class Kind { Json, Bytes };
  Kind kind = Kind::Json;
  // The JSON text of the argument object (an empty object when the page passed none), or the
  // raw bytes of a bytes payload.
  std::string data;

  static InvokePayload json_text(std::string text) { return {Kind::Json, std::move(text)}; }
  static InvokePayload bytes(std::string raw) { return {Kind::Bytes, std::move(raw)}; }
};

struct ArgMember;

// A JSON value that keeps the members of every object in document order, repeated keys
// included, so that record readers can refuse a repeated field.
struct ArgValue {
  enum class Type { Null, Boolean, Signed, Unsigned, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::int64_t signed_number = 0;
  std::uint64_t unsigned_number = 0;
  double float_number = 0;
  std::string string;
  std::vector<ArgValue> items;
  // A struct of our own rather than std::pair: a pair cannot hold the still incomplete
  // ArgValue, which some standard libraries refuse to compile.
  std::vector<ArgMember> members;

  // The value of the key's last occurrence when this is an object; nullptr otherwise.
  const ArgValue* find(std::string_view key) const;
};

// One member of an object: its key and its value.
struct ArgMember {
  std::string key;
  ArgValue value;
};

// Reads JSON text (white space around it allowed, nothing after it, nesting at most 128 deep).
Result<ArgValue> parse_arg_value(std::string_view text);

// What a value is, for type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_found(const ArgValue& value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type_text(const ArgValue& found, std::string_view expected);

// "invalid args `{key}` for command `{command}`: {error}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view error);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);

// Reads the named arguments of one call. Every error is the whole rejection text, already
// framed by invalid_args_text.
class ArgReader {
 public:
  ArgReader(std::string_view command, const InvokePayload& payload);

  // A string under `key`; a missing key (or a payload that is not an object) is an error.
  Result<std::string> required_string(std::string_view key) const;
  // A string under `key`; a missing key or null is none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // The value under `key`, for record readers; a missing key is an error.
  Result<const ArgValue*> required_value(std::string_view key) const;

  // Overwrites every text that was read (keys and strings) with zeros, for arguments that
  // carry a secret. Values taken from the reader before stay as they are.
  void wipe();

 private:
  Result<const ArgValue*> lookup(std::string_view key, bool required) const;

  std::string command_;
  bool bytes_ = false;
  std::optional<ArgValue> args_;
  std::string parse_error_;
};

}  // namespace pellora
