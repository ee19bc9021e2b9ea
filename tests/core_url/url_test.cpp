#include "core/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace pellora {
namespace {

std::string testdata_path() {
  if (const char* env = std::getenv("PELLORA_URL_TESTDATA"); env != nullptr && *env != '\0') {
    return env;
  }
  return PELLORA_URL_TESTDATA;
}

std::string idna_testdata_path() {
  if (const char* env = std::getenv("PELLORA_IDNA_TESTDATA"); env != nullptr && *env != '\0') {
    return env;
  }
  return PELLORA_IDNA_TESTDATA;
}

// Shows control and non-ASCII bytes of a case's input readably in failure messages.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Compares the readers with the record's URL-API fields that map onto them directly.
std::string reader_mismatch(const Url& url, const nlohmann::json& e) {
  std::ostringstream bad;
  auto check = [&](const char* field, const std::string& got) {
    if (e.contains(field) && e[field].get<std::string>() != got) {
      bad << field << " is \"" << printable(got) << "\", expected \""
          << printable(e[field].get<std::string>()) << "\"; ";
    }
  };
  check("protocol", url.scheme() + ":");
  check("username", url.username());
  check("password", url.password());
  check("hostname", url.host().value_or(""));
  check("port", url.port() ? std::to_string(*url.port()) : "");
  check("pathname", url.path());
  check("search", url.query() && !url.query()->empty() ? "?" + *url.query() : "");
  check("hash", url.fragment() && !url.fragment()->empty() ? "#" + *url.fragment() : "");
  return bad.str();
}

TEST(UrlParser, WebPlatformTestsWithoutBase) {
  const std::string path = testdata_path();
  std::ifstream file(path);
  ASSERT_TRUE(file) << "URL test data not found at " << path
                    << " (it sits in tests/core_url/data; set "
                       "PELLORA_URL_TESTDATA to point elsewhere)";
  const auto data = nlohmann::json::parse(file);
  ASSERT_TRUE(data.is_array());

  int total = 0, passed = 0;
  for (const auto& e : data) {
    if (!e.is_object() || !e.contains("base") || !e["base"].is_null()) continue;
    ++total;
    const std::string input = e["input"].get<std::string>();
    const auto url = parse_url(input);
    std::string problem;
    if (e.value("failure", false)) {
      if (url) problem = "parsed as \"" + printable(url->serialize()) + "\" but must fail";
    } else if (!url) {
      problem = "failed with \"" + url.error() + "\"";
    } else if (const std::string href = url->serialize(); href != e["href"].get<std::string>()) {
      problem = "gave \"" + printable(href) + "\", expected \"" +
                printable(e["href"].get<std::string>()) + "\"";
    } else if (problem = reader_mismatch(*url, e); problem.empty()) {
      // A serialisation must parse back to itself.
      const auto again = parse_url(href);
      if (!again) {
        problem = "serialisation does not re-parse: " + again.error();
      } else if (again->serialize() != href) {
        problem = "re-parse gave \"" + printable(again->serialize()) + "\"";
      }
    }
    if (problem.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "input \"" << printable(input) << "\": " << problem;
    }
  }
  std::cout << "[ URL data ] " << passed << " of " << total << " cases without a base pass\n";
  EXPECT_GT(total, 0) << "no case without a base found in " << path;
}

// The web-platform-tests IDNA cases, each read as the host of "https://" + input + "/x": a
// case with an output gives exactly that host, a case without one fails. Inputs holding "?"
// would end the host early and the empty input names no host; both are left out, as the
// browsers' own run of these cases does.
TEST(UrlParser, WebPlatformTestsIdna) {
  const std::string path = idna_testdata_path();
  std::ifstream file(path);
  ASSERT_TRUE(file) << "IDNA test data not found at " << path
                    << " (set PELLORA_IDNA_TESTDATA to point elsewhere)";
  const auto data = nlohmann::json::parse(file);
  ASSERT_TRUE(data.is_array());

  int total = 0, passed = 0;
  for (const auto& e : data) {
    if (!e.is_object()) continue;  // the file's own comments
    const std::string input = e["input"].get<std::string>();
    if (input.empty() || input.find('?') != std::string::npos) continue;
    ++total;
    const auto url = parse_url("https://" + input + "/x");
    std::string problem;
    if (e["output"].is_null()) {
      if (url) problem = "parsed as \"" + printable(url->serialize()) + "\" but must fail";
    } else {
      const std::string output = e["output"].get<std::string>();
      if (!url) {
        problem = "failed with \"" + url.error() + "\"";
      } else if (url->host() != output || url->serialize() != "https://" + output + "/x") {
        problem = "gave \"" + printable(url->serialize()) + "\", expected host \"" +
                  printable(output) + "\"";
      }
    }
    if (problem.empty()) {
      ++passed;
    } else {
      ADD_FAILURE() << "input \"" << printable(input) << "\"" << " ("
                    << e.value("comment", "") << "): " << problem;
    }
  }
  std::cout << "[ IDNA data ] " << passed << " of " << total << " cases pass\n";
  EXPECT_GT(total, 0) << "no case found in " << path;
}

// Hosts the standard's domain-to-ASCII accepts although IDNA2008 registration rules would not:
// hyphens at the ends of a label or in its third and fourth places, and symbols.
TEST(UrlParser, HyphensAndSymbolsInInternationalHosts) {
  struct Case {
    const char* input;
    const char* host;
  };
  const Case cases[] = {
      {"https://b\xC3\xBC" "cher-.de/", "xn--bcher--3ya.de"},
      {"https://-b\xC3\xBC" "cher.de/", "xn---bcher-4ya.de"},
      {"https://ab--b\xC3\xBC" "cher.de/", "xn--ab--bcher-u9a.de"},
      {"https://xn--bcher--3ya.de/", "xn--bcher--3ya.de"},
      {"https://-x-.example/", "-x-.example"},
      {"https://\xE2\x98\x83-.example/", "xn----0xp.example"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << printable(c.input) << ": " << url.error();
    EXPECT_EQ(url->host(), c.host) << printable(c.input);
  }
}

// The failure texts that callers show to users, one case each.
TEST(UrlParser, FailureTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"https://", "empty host"},
      {"http://user@/path", "empty host"},
      {"http://:80/", "empty host"},
      {"https://xn--/", "invalid international domain name"},
      {"https://\xEF\xBF\xBD/", "invalid international domain name"},
      {"https://\xC3\x28/", "invalid international domain name"},  // malformed UTF-8
      {"http://example.com:65536/", "invalid port number"},
      {"http://example.com:8o/", "invalid port number"},
      {"http://example.com:99999999999999999999/", "invalid port number"},
      {"http://1.2.3.09/", "invalid IPv4 address"},
      {"http://256.256.256.256/", "invalid IPv4 address"},
      {"http://[1:2::3::4]/", "invalid IPv6 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://exa mple.com/", "invalid domain character"},
      {"http://a%25b/", "invalid domain character"},
      {"sc://a b/", "invalid domain character"},
      {"example.com", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"//example.com/", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    if (url) {
      ADD_FAILURE() << printable(c.input) << " parsed as " << url->serialize();
    } else {
      EXPECT_EQ(url.error(), c.error) << printable(c.input);
    }
  }
}

TEST(UrlParser, ReadersOfAParsedUrl) {
  const auto url = parse_url("HTTPS://u:p@[0:0::1]:8443/a/./b/../c?q=1#f");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/c");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");
  EXPECT_FALSE(url->has_opaque_path());
  EXPECT_EQ(url->serialize(), "https://u:p@[::1]:8443/a/c?q=1#f");

  const auto mail = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(mail);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_FALSE(mail->host().has_value());
  EXPECT_EQ(mail->path(), "someone@example.com");
}

TEST(UrlParser, InternationalHostsBothWays) {
  // A host the parser produced parses again to itself, symbols included.
  for (const char* input : {"https://\xE2\x98\x83.example/", "https://fa\xC3\x9F.de/",
                            "https://\xC3\x91" "and\xC3\xBA.example/", "http://xn--n3h/"}) {
    const auto first = parse_url(input);
    ASSERT_TRUE(first) << input << ": " << first.error();
    const auto second = parse_url(first->serialize());
    ASSERT_TRUE(second) << first->serialize() << ": " << second.error();
    EXPECT_EQ(second->serialize(), first->serialize());
  }
  EXPECT_EQ(parse_url("https://\xE2\x98\x83.example/")->host(), "xn--n3h.example");
}

}  // namespace
}  // namespace pellora
