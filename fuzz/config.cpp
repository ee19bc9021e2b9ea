// Feeds arbitrary bytes to the settings-file reader (and the lenient response reader). When
// the bytes are valid UTF-8 and parse, the record must come back unchanged through the
// writer and the reader, and the written text must be stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "store/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto parsed = pellora::parse_config(text);
  if (parsed.ok() && pellora::is_valid_utf8(text)) {
    const std::string written = pellora::serialize_config(*parsed);
    if (!pellora::is_valid_utf8(written)) __builtin_trap();
    const auto again = pellora::parse_config(written);
    if (!again.ok() || !(*again == *parsed)) __builtin_trap();
    if (pellora::serialize_config(*again) != written) __builtin_trap();
  }

  // The same bytes through the lenient reader: whatever it accepts must write out as valid
  // UTF-8 and read back as a value again (a lone non-finite number writes as null).
  const pellora::Json value = pellora::parse_lenient(pellora::utf8_lossy(text));
  const std::string compact = pellora::to_compact(value);
  if (!pellora::is_valid_utf8(compact)) __builtin_trap();
  if (compact != "null" && pellora::parse_lenient(compact).is_null()) __builtin_trap();
  return 0;
}
