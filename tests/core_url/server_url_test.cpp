/*
 * These tests pin down normalize_server_url: it trims Unicode white space, adds https when no
 * scheme is given, lowercases scheme and host, drops the port only when it is the scheme's
 * default, strips final slashes, converts hosts to ASCII, canonicalises IP addresses and
 * percent-encodes spaces. Refusals return an exact error text, and the second test checks that a
 * result normalises to itself.
 */
#include "core/server_url.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

struct Case {
  const char* input;
  // When ok is false this must match got.error() exactly.
  const char* expected;  // the normalised URL, or the error text
  bool ok;
};

TEST(NormalizeServerUrl, Table) {
  // Final slashes go from the end of the whole text, so "?next=/" loses its slash while the slash
  // before "?" stays; port 443 stays on http because only the scheme's default port is dropped.
  const Case cases[] = {
      // Accepted shapes.
      {"pellora.example", "https://pellora.example", true},
      {"  pellora.example\t\n", "https://pellora.example", true},
      {"\xE3\x80\x80pellora.example\xC2\xA0", "https://pellora.example", true},  // U+3000, U+00A0
      {"HTTPS://Pellora.EXAMPLE:443/", "https://pellora.example", true},
      {"https://pellora.example", "https://pellora.example", true},
      {"HTTP://Pellora.Example:80/", "http://pellora.example", true},
      {"https://pellora.example:8443/", "https://pellora.example:8443", true},
      {"http://pellora.example:443", "http://pellora.example:443", true},
      {"https://pellora.example/team/", "https://pellora.example/team", true},
      {"https://pellora.example/team///", "https://pellora.example/team", true},
      {"pellora.example:8443", "https://pellora.example:8443", true},
      {"localhost:3000", "https://localhost:3000", true},
      {"https://pellora.example/?next=/", "https://pellora.example/?next=", true},
      {"https://pellora.example/#top/", "https://pellora.example/#top", true},
      {"https://user:pw@pellora.example/", "https://user:pw@pellora.example", true},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example", true},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080", true},
      {"http://0x7f.1/", "http://127.0.0.1", true},
      {"https://pellora.example/a b", "https://pellora.example/a%20b", true},
      // Refused.
      {"", "Invalid server URL: empty host", false},
      {" \t ", "Invalid server URL: empty host", false},
      {"pellora.example/?back=https://x", "Invalid server URL: relative URL without a base", false},
      {"pella ora.example", "Invalid server URL: invalid domain character", false},
      {"pellora.example:65536", "Invalid server URL: invalid port number", false},
      {"pellora.example:port", "Invalid server URL: invalid port number", false},
      {"http://[::1", "Invalid server URL: invalid IPv6 address", false},
      {"http://1.2.3.256", "Invalid server URL: invalid IPv4 address", false},
      {"https://xn--a.example", "Invalid server URL: invalid international domain name", false},
      {"ftp://pellora.example", "Server URL must be http(s)", false},
      {"file:///home/me", "Server URL must be http(s)", false},
      {"wss://pellora.example", "Server URL must be http(s)", false},
  };
  for (const auto& c : cases) {
    const auto got = normalize_server_url(c.input);
    if (c.ok) {
      // On an unexpected refusal the error text is printed to show why.
      ASSERT_TRUE(got) << c.input << ": " << got.error();
      EXPECT_EQ(*got, c.expected) << c.input;
    } else {
      ASSERT_FALSE(got) << c.input << " gave " << *got;
      EXPECT_EQ(got.error(), c.expected) << c.input;
    }
  }
}

// A result normalises to itself, so saving the settings twice stores the same text.
TEST(NormalizeServerUrl, ResultIsStable) {
  // The inputs cover a missing scheme, a query ending in a slash, and an IPv6 host with a port.
  for (const char* input : {"Pellora.Example", "https://pellora.example/x/?q=/", "HTTP://[::1]:81/"}) {
    const auto once = normalize_server_url(input);
    ASSERT_TRUE(once) << once.error();
    const auto twice = normalize_server_url(*once);
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(*twice, *once);
  }
}

}  // namespace
}  // namespace pellora
