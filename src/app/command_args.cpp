/*
 * Parses a command's JSON argument text into an ArgValue tree through the JSON library's
 * event-driven parser, then reads named keys from that tree with rejection texts framed for the
 * page. ArgBuilder receives one event per token and places each value in the slot chosen by its
 * stack of open containers. ArgReader parses once in its constructor and keeps either the tree or
 * the parse error text, which every lookup then reports. wipe_value zeroes every string and key in
 * a tree.
 */
#include "app/command_args.h"

#include <cstddef>
#include <exception>

#include "core/json.h"
#include "store/token_store.h"

namespace pellora {
namespace {

// Checked in open(): the 128th nested container still opens, and the 129th sets too_deep_ and
// stops the parse.
constexpr std::size_t kMaxDepth = 128;

// Builds an ArgValue from the parser's events, keeping repeated keys.
class ArgBuilder : public JsonSaxTypes {
 public:
  explicit ArgBuilder(ArgValue& root) : root_(root) {}

  // A null needs no fields set: slot() creates the array element or reaches the keyed member,
  // whose type is already Null, and slot() never returns null.
  bool null() { return slot() != nullptr; }
  bool boolean(bool v) {
    ArgValue* s = slot();
    s->type = ArgValue::Type::Boolean;
    s->boolean = v;
    return true;
  }
  bool number_integer(number_integer_t v) {
    ArgValue* s = slot();
    s->type = ArgValue::Type::Signed;
    s->signed_number = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    ArgValue* s = slot();
    s->type = ArgValue::Type::Unsigned;
    s->unsigned_number = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    ArgValue* s = slot();
    s->type = ArgValue::Type::Float;
    s->float_number = v;
    return true;
  }
  bool string(string_t& v) {
    ArgValue* s = slot();
    s->type = ArgValue::Type::String;
    s->string = std::move(v);
    return true;
  }
  // Returning false stops the parse on a binary value.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(ArgValue::Type::Object); }
  bool start_array(std::size_t) { return open(ArgValue::Type::Array); }
  // Pops the innermost open container, so the next value goes to its parent, or to nothing after
  // the root closes.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Appends a new member with a Null value for the next value event to fill through slot(); a
  // repeated key gets a member of its own.
  bool key(string_t& k) {
    stack_.back()->members.push_back(ArgMember{std::move(k), ArgValue{}});
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception&) {
    // Only the byte position is kept; parse_arg_value builds its message from it.
    error_position_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  std::size_t error_position() const { return error_position_; }

 private:
  // Where the next value goes: the root, a new array element, or the member just keyed.
  ArgValue* slot() {
    // An empty stack means the value is the whole document; otherwise an array gets a new element
    // and an object's value goes into the member that the last key() added.
    if (stack_.empty()) return &root_;
    ArgValue* top = stack_.back();
    if (top->type == ArgValue::Type::Array) return &top->items.emplace_back();
    return &top->members.back().value;
  }

  bool open(ArgValue::Type type) {
    if (stack_.size() >= kMaxDepth) {
      // Lets parse_arg_value report the nesting limit instead of a byte position.
      too_deep_ = true;
      return false;
    }
    ArgValue* s = slot();
    s->type = type;
    stack_.push_back(s);
    return true;
  }

  ArgValue& root_;
  // The open containers, outermost first. Only the innermost one grows, so the pointers to
  // its ancestors stay valid.
  std::vector<ArgValue*> stack_;
  bool too_deep_ = false;
  std::size_t error_position_ = 0;
};

// Recurses through array items and object members, so every key and string in the tree is zeroed;
// numbers are left as they are.
void wipe_value(ArgValue& value) {
  wipe_secret(value.string);
  for (ArgValue& item : value.items) wipe_value(item);
  for (ArgMember& member : value.members) {
    wipe_secret(member.key);
    wipe_value(member.value);
  }
}

}  // namespace

const ArgValue* ArgValue::find(std::string_view key) const {
  if (type != Type::Object) return nullptr;
  // Walks backwards so the last occurrence of a repeated key wins: for {"a":1,"a":2}, find("a")
  // yields the value 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Result<ArgValue> parse_arg_value(std::string_view text) {
  ArgValue root;
  ArgBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  // Checked before ok, because stopping at the depth limit also makes the parse return false.
  if (builder.too_deep()) return make_err("JSON nested too deeply");
  if (!ok) {
    return make_err("malformed JSON at byte " + std::to_string(builder.error_position()));
  }
  return root;
}

std::string describe_found(const ArgValue& value) {
  switch (value.type) {
    case ArgValue::Type::Null:
      return "null";
    case ArgValue::Type::Boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case ArgValue::Type::Signed:
      return "integer `" + std::to_string(value.signed_number) + "`";
    case ArgValue::Type::Unsigned:
      return "integer `" + std::to_string(value.unsigned_number) + "`";
    case ArgValue::Type::Float:
      return "floating point `" + Json(value.float_number).dump() + "`";
    case ArgValue::Type::String:
      // The string is quoted and escaped as JSON; replace puts the replacement character in place
      // of invalid UTF-8 rather than throwing.
      return "string " + Json(value.string).dump(-1, ' ', false, Json::error_handler_t::replace);
    case ArgValue::Type::Array:
      return "sequence";
    case ArgValue::Type::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type_text(const ArgValue& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view error) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += error;
  return out;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

// A bytes payload is never parsed, and lookups report it instead. Otherwise the text is parsed
// once here, and on failure the error text is kept for every later lookup.
ArgReader::ArgReader(std::string_view command, const InvokePayload& payload)
    : command_(command), bytes_(payload.kind == InvokePayload::Kind::Bytes) {
  if (bytes_) return;
  auto parsed = parse_arg_value(payload.data);
  if (parsed) {
    args_ = std::move(parsed).value();
  } else {
    parse_error_ = parsed.error();
  }
}

Result<const ArgValue*> ArgReader::lookup(std::string_view key, bool required) const {
  // The checks run in this order: a bytes payload first, then a failed parse, then a missing key.
  if (bytes_) return make_err(invalid_args_text(key, command_, bytes_payload_text(command_, key)));
  if (!args_) return make_err(invalid_args_text(key, command_, parse_error_));
  // find returns nullptr for a root that is not an object, so a payload such as [] reads as a
  // missing key.
  const ArgValue* value = args_->find(key);
  if (!value && required) {
    return make_err(invalid_args_text(key, command_, missing_key_text(command_, key)));
  }
  // For an optional key, a missing value comes back as a successful nullptr.
  return value;
}

Result<const ArgValue*> ArgReader::required_value(std::string_view key) const {
  return lookup(key, true);
}

Result<std::string> ArgReader::required_string(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return make_err(found.error());
  const ArgValue* value = *found;
  if (value->type != ArgValue::Type::String) {
    return make_err(invalid_args_text(key, command_, invalid_type_text(*value, "a string")));
  }
  return value->string;
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return make_err(found.error());
  const ArgValue* value = *found;
  // A missing key and an explicit null both read as none; any other non-string is an error, e.g.
  // "key": 5 gives invalid type: integer `5`, expected a string.
  if (!value || value->type == ArgValue::Type::Null) return std::optional<std::string>();
  if (value->type != ArgValue::Type::String) {
    return make_err(invalid_args_text(key, command_, invalid_type_text(*value, "a string")));
  }
  return std::optional<std::string>(value->string);
}

// Only the parsed tree is zeroed; the payload's own text is not touched here, and a failed parse
// leaves nothing to wipe.
void ArgReader::wipe() {
  if (args_) wipe_value(*args_);
}

}  // namespace pellora
