/*
 * Reads a SettingsIn from a command argument that is either an object keyed by field name or an
 * array in field order. Both shapes send each element through read_field, which picks the reader
 * by the element's index in kFields and writes the matching member; the first type error ends the
 * read. The object path records which indices it has seen, so it can refuse repeats and demand the
 * first four fields. The array path reads up to six elements before it checks the length.
 */
#include "app/settings_in.h"

#include <array>
#include <string_view>

namespace pellora {
namespace {

// This order is the array order and the index that read_field switches on, and the object path
// looks keys up here too, so any reordering must be matched in read_field's cases.
constexpr std::array<std::string_view, 6> kFields = {
    "server_url", "hotkey", "notifications", "autostart", "token", "clear_token",
};
constexpr std::string_view kExpectedRecord = "struct SettingsIn";
constexpr std::string_view kExpectedSix = "struct SettingsIn with 6 elements";

Result<std::string> read_string(const ArgValue& v) {
  if (v.type != ArgValue::Type::String) return make_err(invalid_type_text(v, "a string"));
  return v.string;
}

Result<bool> read_bool(const ArgValue& v) {
  if (v.type != ArgValue::Type::Boolean) return make_err(invalid_type_text(v, "a boolean"));
  return v.boolean;
}

// Null gives an empty optional. Every other non-string type fails with the same error text as
// read_string.
Result<std::optional<std::string>> read_optional_string(const ArgValue& v) {
  if (v.type == ArgValue::Type::Null) return std::optional<std::string>();
  auto s = read_string(v);
  if (!s) return make_err(s.error());
  return std::optional<std::string>(std::move(s).value());
}

// Reads field number `index` from `v` into `out`.
Status read_field(std::size_t index, const ArgValue& v, SettingsIn& out) {
  switch (index) {
    case 0:
    case 1: {
      auto s = read_string(v);
      if (!s) return make_err(s.error());
      (index == 0 ? out.server_url : out.hotkey) = std::move(s).value();
      return ok_status();
    }
    case 2:
    case 3:
    case 5: {
      auto b = read_bool(v);
      if (!b) return make_err(b.error());
      (index == 2 ? out.notifications : index == 3 ? out.autostart : out.clear_token) = *b;
      return ok_status();
    }
    case 4: {
      auto t = read_optional_string(v);
      if (!t) return make_err(t.error());
      out.token = std::move(t).value();
      return ok_status();
    }
    default:
      return ok_status();
  }
}

Result<SettingsIn> read_object(const ArgValue& value) {
  SettingsIn out;
  // One flag per kFields entry, set on the first matching key. A second match is reported as a
  // duplicate before its value is read.
  std::array<bool, 6> seen{};
  for (const auto& [key, member] : value.members) {
    std::size_t index = kFields.size();
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == key) index = i;
    }
    if (index == kFields.size()) continue;  // not ours: skipped with its value
    if (seen[index]) return make_err("duplicate field `" + std::string(key) + "`");
    seen[index] = true;
    if (auto st = read_field(index, member, out); !st) return make_err(st.error());
  }
  // Only server_url, hotkey, notifications and autostart are required. token and clear_token keep
  // their defaults (none and false) when absent.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return make_err("missing field `" + std::string(kFields[i]) + "`");
  }
  return out;
}

Result<SettingsIn> read_array(const ArgValue& value) {
  SettingsIn out;
  const std::size_t n = value.items.size();
  // The elements are read before the length is checked, so a type error wins. For example, a
  // three-element array whose first item is 5 reports the string type error, not "invalid length
  // 3".
  for (std::size_t i = 0; i < kFields.size() && i < n; ++i) {
    if (auto st = read_field(i, value.items[i], out); !st) return make_err(st.error());
  }
  // Five elements are accepted and leave clear_token false. Fewer than five still names the
  // six-element form in the error.
  if (n < 5) {
    return make_err("invalid length " + std::to_string(n) + ", expected " +
                    std::string(kExpectedSix));
  }
  if (n > 6) {
    return make_err("invalid length " + std::to_string(n) + ", expected fewer elements in array");
  }
  return out;
}

}  // namespace

Result<SettingsIn> read_settings_in(const ArgValue& value) {
  switch (value.type) {
    case ArgValue::Type::Object:
      return read_object(value);
    case ArgValue::Type::Array:
      return read_array(value);
    default:
      return make_err(invalid_type_text(value, kExpectedRecord));
  }
}

}  // namespace pellora
