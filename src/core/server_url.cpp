#include "core/server_url.h"

#include "core/text.h"
#include "core/url.h"

namespace pellora {

Result<std::string> normalize_server_url(std::string_view input) {
  const std::string_view trimmed = trim(input);
  std::string candidate;
  if (trimmed.find("://") == std::string_view::npos) {
    candidate.reserve(trimmed.size() + 8);
    candidate = "https://";
  }
  candidate += trimmed;

  auto url = parse_url(candidate);
  if (!url) return make_err("Invalid server URL: " + url.error());
  if (url->scheme() != "http" && url->scheme() != "https") {
    return make_err("Server URL must be http(s)");
  }
  std::string out = url->serialize();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace pellora
