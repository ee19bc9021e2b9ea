#include "core/json.h"

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

namespace pellora {
namespace {

constexpr std::size_t kMaxDepth = 127;

// Builds the value from the parser's events, refusing to open a 128th level of nesting.
// The parser itself is iterative, so depth costs heap, not stack.
class LenientBuilder : public JsonSaxTypes {
 public:
  explicit LenientBuilder(Json& root) : root_(root) { stack_.reserve(16); }

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  // The lexer clears its buffer before the next token, so the text can be moved out.
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    // operator[] finds an existing member, so a repeated key overwrites: the last one wins.
    slot_ = &(*stack_.back())[std::move(k)];
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  template <class V>
  Json* put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }

  bool open(Json::value_t type) {
    if (stack_.size() >= kMaxDepth) return false;
    stack_.push_back(put(type));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
};

// Bytes the JSON library reads differently from the JSON grammar: it skips a leading
// byte-order mark and takes a NUL byte between tokens for the end of the input, so
// "1<NUL>junk" would pass as 1. Neither byte can appear in a JSON text.
bool has_foreign_bytes(std::string_view text) {
  if (text.size() >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF') return true;
  return text.find('\0') != std::string_view::npos;
}

}  // namespace

Json parse_lenient(std::string_view text) {
  if (has_foreign_bytes(text)) return nullptr;
  Json result;
  try {
    LenientBuilder builder(result);
    const char* begin = text.data();
    const bool ok = Json::sax_parse(begin, begin + text.size(), &builder,
                                    Json::input_format_t::json, /*strict=*/true,
                                    /*ignore_comments=*/false);
    if (!ok) return nullptr;
  } catch (const Json::exception&) {
    return nullptr;
  }
  return result;
}

std::string to_compact(const Json& value) {
  try {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    return "null";
  }
}

}  // namespace pellora
