// An absolute-URL parser and serialiser following the WHATWG URL Standard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace pellora {

class Url {
 public:
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host (domain, "[v6]" or dotted IPv4), or none when the URL has no host.
  const std::optional<std::string>& host() const { return host_; }
  // The port, or none when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/a/b" for a list path, the opaque path text otherwise.
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const;

  // The URL serialiser (href).
  std::string serialize() const;

  // The same URL with an empty user name and password.
  Url without_credentials() const;
  // The same URL with its password left out (the user name stays), for texts users see.
  Url without_password() const;

 private:
  friend Result<Url> parse_url(std::string_view input);
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // one element holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as an absolute URL (no base). The error is the parser's failure text,
// e.g. "empty host", "invalid port number", "relative URL without a base".
Result<Url> parse_url(std::string_view input);

}  // namespace pellora
