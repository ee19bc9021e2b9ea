// Feeds arbitrary bytes to the URL parser and to the server-URL normalisation. A parsed URL's
// serialisation must parse again to the same serialisation, and a normalised server URL
// must normalise to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/server_url.h"
#include "core/url.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto url = pellora::parse_url(text)) {
    const std::string href = url->serialize();
    // The readers must agree with the serialisation.
    if (href.compare(0, url->scheme().size() + 1, url->scheme() + ":") != 0) {
      fail("scheme reader disagrees", href, url->scheme());
    }
    if (url->host() && href.find(*url->host()) == std::string::npos) {
      fail("host reader disagrees", href, *url->host());
    }
    if (href.find(url->path()) == std::string::npos) fail("path reader disagrees", href, url->path());
    const auto again = pellora::parse_url(href);
    if (!again) fail("serialisation does not parse", href, again.error());
    if (again->serialize() != href) fail("serialisation is not stable", href, again->serialize());
  }

  if (const auto normalized = pellora::normalize_server_url(text)) {
    const auto again = pellora::normalize_server_url(*normalized);
    if (!again) fail("normalised URL is refused", *normalized, again.error());
    if (*again != *normalized) fail("normalisation is not stable", *normalized, *again);
  }
  return 0;
}
