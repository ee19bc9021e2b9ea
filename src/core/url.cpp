// Absolute-URL parsing and serialisation by the WHATWG URL Standard's basic URL parser
// (no base URL, no state override).
//
// The parser works on the UTF-8 bytes of the input. Every code point above U+007E is
// percent-encoded byte by byte wherever it is kept, which gives the standard's result for
// well-formed UTF-8 and keeps stray bytes of malformed input instead of losing them. Hosts
// are the exception: a special URL's host must decode to well-formed UTF-8.

#include "core/url.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "core/text.h"

namespace pellora {

namespace {

// Error texts returned inside Result errors; normalize_server_url puts its own prefix in front of
// them.
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadIdn = "invalid international domain name";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";
// Every input without a scheme ends with this error, because parse_url never takes a base URL.
constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kTooLong = "URLs more than 4 GB are not supported";

// ---- Character classes --------------------------------------------------------------------

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects is_hex(c) to hold already; any other byte falls through to the upper-case branch and
// yields a meaningless value.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// ASCII-only lower-casing; bytes at or above 0x80 pass unchanged, so UTF-8 sequences are never
// altered.
char to_lower(unsigned char c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Bytes that fail any host, opaque or not; the opaque-host branch of parse_host checks only these.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse every C0 control, '%' and DEL; this runs on the percent-decoded text, so
// "%25" in a special host fails too.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- Percent-encoding ---------------------------------------------------------------------

enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Every set holds the C0 controls and all bytes above 0x7E, DEL included, so each byte of a UTF-8
// sequence is encoded on its own; kSpecialQuery adds the apostrophe to kQuery, and kUserinfo
// extends kPath.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
             c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
             c == '^' || c == '`' || c == '{' || c == '}' || c == '/' || c == ':' ||
             c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' ||
             c == '|';
  }
  return false;
}

// Writes c as it is or as '%' and two upper-case hex digits; byte 0xE9 becomes "%E9", and a space
// in the path set becomes "%20".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Decodes each '%' followed by two hex digits; a '%' without them stays literal, so "%4" and "%zz"
// pass through unchanged.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// True for labels starting with "xn--" in any letter case; such labels force the full UTS #46
// processing even on ASCII input, so the Punycode gets checked.
bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && to_lower(static_cast<unsigned char>(label[0])) == 'x' &&
         to_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// ---- Domain to ASCII --------------------------------------------------------------------

// UTS #46 processing as the standard runs it: non-transitional, CheckBidi and CheckJoiners
// on, UseSTD3ASCIIRules off (the host parser's forbidden code points stand in for them).
// CheckHyphens and VerifyDnsLength are off too; the library has no switch for those, so their
// errors are dropped from its report instead. The processor is immutable and thread-safe, and
// lives for the whole process.
const UIDNA* uts46() {
  // Opened once on first use; a failed open is kept as null, and uts46_to_ascii then refuses every
  // domain that needs the full processing.
  static const UIDNA* const processor = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return processor;
}

// These error bits belong to the hyphen and DNS length checks that are switched off; any other
// reported error refuses the domain.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Runs UTS #46 ToASCII over a whole domain; false when it reports an error that counts.
bool uts46_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* processor = uts46();
  // The length cap keeps both the input length and the grown output size inside ICU's signed
  // 32-bit arguments.
  if (processor == nullptr || domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
    return false;
  }
  const auto length = static_cast<std::int32_t>(domain.size());
  // The first try allows the input length plus 16 bytes; on U_BUFFER_OVERFLOW_ERROR the returned
  // length gives the size needed, and the second try allocates that plus one.
  out.assign(domain.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t written =
        uidna_nameToASCII_UTF8(processor, domain.data(), length, out.data(),
                               static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(written) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    // On success the buffer is cut to the length ICU reports as written.
    out.resize(static_cast<std::size_t>(written));
    return true;
  }
  return false;
}

// Domain to ASCII with beStrict false.
Result<std::string> domain_to_ascii(std::string_view domain) {
  // An ASCII domain without an "xn--" label only needs lower-casing (the standard's own
  // shortcut, which gives what the full processing would).
  bool plain = is_ascii(domain);
  // Walks the labels between dots; for the last label dot is npos, so dot - start wraps around and
  // substr takes the rest of the text.
  for (std::size_t start = 0; plain;) {
    const std::size_t dot = domain.find('.', start);
    if (starts_with_ace_prefix(domain.substr(start, dot - start))) plain = false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string result;
  if (plain) {
    result.reserve(domain.size());
    for (char c : domain) result.push_back(to_lower(static_cast<unsigned char>(c)));
  } else {
    // Malformed UTF-8 decodes to U+FFFD, which UTS #46 never allows.
    if (!is_valid_utf8(domain) || !uts46_to_ascii(domain, result)) {
      return make_err(kBadIdn);
    }
  }
  // An empty ASCII form, such as an empty domain gives, is refused.
  if (result.empty()) return make_err(kBadIdn);
  return result;
}

// ---- IPv4 -----------------------------------------------------------------------------------

// Parses one dotted part; nullopt on failure. Values past 2^32 saturate (they fail later).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  // "0x" selects hex and any other leading zero octal; "0x" alone leaves no digits and reads as 0,
  // while "08" fails because 8 is not an octal digit.
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    unsigned char c = static_cast<unsigned char>(ch);
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Saturating at 2^40 keeps the multiplication from overflowing 64 bits on long digit runs
    // while staying above every limit parse_ipv4 allows.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a domain must be parsed as IPv4: the last dotted part is all decimal digits or a
// valid hex or octal number, so "example.0x1f" qualifies and "example.com" does not.
bool ends_in_number(std::string_view host) {
  if (host.empty()) return false;
  std::string_view rest = host;
  if (rest.back() == '.') rest.remove_suffix(1);  // one trailing empty part is ignored
  std::size_t dot = rest.rfind('.');
  std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                      : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "1.2.3.4." drops its empty last part; any other empty part
  // fails the number parse.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return make_err(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return make_err(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
    if (numbers[k] > 255) return make_err(kBadIpv4);
  }
  // The last number fills every byte the earlier ones leave: below 2^8 with four numbers, below
  // 2^32 with one. "1.65535" gives limit 2^24 and address 1.0.255.255.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return make_err(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
    address += numbers[k] << (8 * (3 - k));
  }
  std::string out;
  for (int k = 3; k >= 0; --k) {
    out += std::to_string((address >> (8 * k)) & 0xFF);
    if (k > 0) out.push_back('.');
  }
  return out;
}

// ---- IPv6 -----------------------------------------------------------------------------------

Result<std::string> parse_ipv6(std::string_view in) {
  // Eight 16-bit pieces; piece is the next one to fill and compress the piece index recorded at
  // "::", if any.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t k) -> int {
    return k < in.size() ? static_cast<unsigned char>(in[k]) : -1;
  };
  // A leading colon must be part of "::", which sets piece and compress to 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return make_err(kBadIpv6);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return make_err(kBadIpv6);
    // A ':' at the top of the loop follows one already consumed after a piece, so together they
    // form "::"; a second "::" fails.
    if (at(p) == ':') {
      if (compress) return make_err(kBadIpv6);
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // Up to four hex digits per piece; a fifth is left for the checks below, which refuse it.
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    // A '.' after digits starts an embedded IPv4 tail: the digits are read again as decimal, and
    // the tail must start at piece 6 or earlier so its two pieces fit.
    if (at(p) == '.') {
      if (length == 0) return make_err(kBadIpv6);
      p -= length;
      if (piece > 6) return make_err(kBadIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return make_err(kBadIpv6);
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) {
          return make_err(kBadIpv6);
        }
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            return make_err(kBadIpv6);
          } else {
            *v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) return make_err(kBadIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return make_err(kBadIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A ':' that ends the input, as in "1::2:", is refused.
      if (at(p) == -1) return make_err(kBadIpv6);
    } else if (at(p) != -1) {
      return make_err(kBadIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end; for "1::2" compress is 2 and piece 3, so the 2
  // moves from piece 2 to piece 7 and zeros fill between.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return make_err(kBadIpv6);
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> run_start;
  std::size_t run_len = 0;
  for (std::size_t k = 0; k < 8;) {
    if (address[k] != 0) {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e < 8 && address[e] == 0) ++e;
    // The strict comparison keeps the first of runs of equal length.
    if (e - k > run_len && e - k >= 2) {
      run_start = k;
      run_len = e - k;
    }
    k = e;
  }
  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string out = "[";
  // After the run's marker its remaining zero pieces are skipped until a nonzero piece; a run at
  // piece 0 writes "::", elsewhere one ':' joins the one the previous piece wrote, giving
  // "[1::2]".
  bool ignore0 = false;
  for (std::size_t k = 0; k < 8; ++k) {
    if (ignore0 && address[k] == 0) continue;
    ignore0 = false;
    if (run_start && *run_start == k) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    std::uint16_t v = address[k];
    // Lower-case hex without leading zeros; the do-while writes "0" for a zero piece.
    do {
      hex.insert(hex.begin(), kHexLower[v & 0xF]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += hex;
    if (k != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- Host parser ------------------------------------------------------------------------------

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  // A bracketed host can only be IPv6; the brackets are stripped here and parse_ipv6 puts them
  // back in its output.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return make_err(kBadIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Opaque hosts of non-special URLs keep their case and bytes, with only controls and non-ASCII
  // bytes encoded; an existing "%XX" stays as written.
  if (is_opaque) {
    std::string out;
    for (char ch : input) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (is_forbidden_host_char(c)) return make_err(kBadDomainChar);
      append_encoded(out, c, EncodeSet::kC0Control);
    }
    return out;
  }
  // Special hosts are percent-decoded first, so "ex%41mple.com" is checked and lower-cased as
  // "example.com".
  std::string domain = percent_decode(input);
  // ASCII code points pass the mapping unchanged (or lower-cased), so a forbidden one fails
  // the host whatever the rest does; say so rather than blame the international part.
  for (char c : domain) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return make_err(kBadDomainChar);
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Checked again after mapping, because UTS #46 can turn non-ASCII input into ASCII.
  for (char c : *ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return make_err(kBadDomainChar);
  }
  // A domain whose last label is numeric must be a valid IPv4 address, or the whole host fails.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Schemes and paths ------------------------------------------------------------------------

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Only these schemes have a default port; a port equal to it is dropped from the URL.
std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// A letter followed by ':' or '|', such as "C|"; the normalised form requires ':'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (to_lower(static_cast<unsigned char>(a[k])) != to_lower(static_cast<unsigned char>(b[k]))) {
      return false;
    }
  }
  return true;
}

// Dot segments also match their percent-encoded spellings in either case, such as "%2E" or ".%2e".
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// ---- The state machine ------------------------------------------------------------------------

class UrlParser {
 public:
  explicit UrlParser(std::string input) : in_(std::move(input)) {}

  Result<Url> run();

 private:
  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes, kPathOrAuthority, kAuthority, kHost, kPort, kFile,
    kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
  };

  static constexpr int kEof = -1;

  // Gives kEof for any index outside the input, including -1 after a state steps back before the
  // start.
  int at(std::ptrdiff_t k) const {
    return k >= 0 && static_cast<std::size_t>(k) < in_.size()
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(k)])
               : kEof;
  }
  // The text after the current byte; empty when the pointer is at the end or past it.
  std::string_view remaining() const {
    std::size_t from = static_cast<std::size_t>(ptr_ + 1);
    return from <= in_.size() ? std::string_view(in_).substr(from) : std::string_view();
  }
  // Drops the last segment for "..", except that a file URL whose only segment is a drive letter
  // such as "C:" keeps it.
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  std::string in_;
  // Signed because states step back with --ptr_ and the scheme state rewinds it to -1 before the
  // loop's increment.
  std::ptrdiff_t ptr_ = 0;
  Url url_;
};

Result<Url> UrlParser::run() {
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  bool special = false;

  // Each state reads c at ptr_; a state that wants the next state to handle the same byte
  // decrements ptr_ so the increment lands on it again. The loop stops once ptr_ reaches the end,
  // after one pass with c == kEof.
  for (ptr_ = 0;; ++ptr_) {
    const int c = at(ptr_);
    switch (state) {
      case State::kSchemeStart:
        if (c != kEof && is_alpha(static_cast<unsigned char>(c))) {
          buffer.push_back(to_lower(static_cast<unsigned char>(c)));
          state = State::kScheme;
        } else {
          // Input that does not start with a letter has no scheme, which always ends in kNoBase.
          state = State::kNoScheme;
          --ptr_;
        }
        break;

      case State::kScheme:
        if (c != kEof && (is_alpha(static_cast<unsigned char>(c)) ||
                          is_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                          c == '.')) {
          buffer.push_back(to_lower(static_cast<unsigned char>(c)));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer);
          buffer.clear();
          special = special_scheme(url_.scheme_);
          if (url_.scheme_ == "file") {
            state = State::kFile;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining().starts_with('/')) {
            state = State::kPathOrAuthority;
            ++ptr_;
          } else {
            // Anything else is an opaque path kept in one segment, as in "mailto:a@b".
            url_.opaque_path_ = true;
            url_.path_.assign(1, std::string());
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // A byte outside the scheme characters before any ':' means no scheme; ptr_ = -1
          // restarts from the first byte, and kNoScheme then fails.
          ptr_ = -1;
        }
        break;

      case State::kNoScheme:
        return make_err(kNoBase);

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        // Consumes a "//" pair, or else steps back; the next state skips any number of '/' and
        // '\', so "http:example.com" still gets the host example.com.
        if (c == '/' && remaining().starts_with('/')) {
          ++ptr_;
        } else {
          --ptr_;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --ptr_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --ptr_;
        }
        break;

      case State::kAuthority:
        // On each '@' the buffer so far is userinfo: the first ':' splits username from password
        // and bytes take the userinfo set. A later '@' puts "%40" in front, so "a@b@host" gives
        // the username "a%40b".
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(ch), EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // Userinfo with nothing after it means an empty host; otherwise ptr_ rewinds to the
          // start of the buffered text so kHost reads it again.
          if (at_sign_seen && buffer.empty()) return make_err(kEmptyHost);
          ptr_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        // Only a ':' outside brackets starts the port, so the colons of an IPv6 address stay in
        // the host.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return make_err(kEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return make_err(std::move(host).error());
          url_.host_ = std::move(host.value());
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --ptr_;
          if (special && buffer.empty()) return make_err(kEmptyHost);
          auto host = parse_host(buffer, !special);
          if (!host) return make_err(std::move(host).error());
          url_.host_ = std::move(host.value());
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (c != kEof && is_digit(static_cast<unsigned char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return make_err(kBadPort);
            }
            auto def = default_port(url_.scheme_);
            if (def && *def == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --ptr_;
        } else {
          // Any other byte, such as a letter, fails the port.
          return make_err(kBadPort);
        }
        break;

      case State::kFile:
        url_.scheme_ = "file";
        url_.host_ = std::string();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else {
          state = State::kPath;
          --ptr_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --ptr_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --ptr_;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::kPath;
          } else if (buffer.empty()) {
            url_.host_ = std::string();
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return make_err(std::move(host).error());
            // "localhost" is stored as the empty host.
            if (*host == "localhost") host.value().clear();
            url_.host_ = std::move(host.value());
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        // For special URLs one leading '/' or '\' is consumed and the path always starts; a
        // non-special URL at its end gets no path segments at all.
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --ptr_;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --ptr_;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // Segments close at a separator or at the end: ".." drops the previous segment and "."
          // adds none, but where either ends the path an empty segment keeps the trailing slash,
          // so "/a/b/.." gives "/a/".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url_.path_.emplace_back();
          } else {
            // A drive letter as the first segment of a file URL is normalised, "C|" to "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url_.path_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          // '%' is outside the path set, so "%2e" stays as written and is_single_dot or
          // is_double_dot can recognise it.
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::kFragment;
        } else if (c == ' ') {
          std::string_view rest = remaining();
          if (rest.starts_with('?') || rest.starts_with('#')) {
            url_.path_[0] += "%20";
          } else {
            url_.path_[0].push_back(' ');
          }
        } else if (c != kEof) {
          append_encoded(url_.path_[0], static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        // The query is buffered whole and encoded at '#' or at the end; special URLs also encode
        // the apostrophe.
        if (c == '#' || c == kEof) {
          const EncodeSet set = special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          for (char ch : buffer) append_encoded(*url_.query_, static_cast<unsigned char>(ch), set);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::kFragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          // Everything after the first '#' belongs to the fragment, later '#' bytes included,
          // since '#' is outside the fragment set.
          append_encoded(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::kFragment);
        }
        break;
    }
    if (ptr_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return std::move(url_);
}

Result<Url> parse_url(std::string_view input) {
  // Inputs longer than 2^32 - 1 bytes are refused before any copy is made.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) return make_err(kTooLong);
  // Leading and trailing C0 controls and spaces go; so does every tab and newline.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string cleaned;
  cleaned.reserve(e - b);
  for (std::size_t k = b; k < e; ++k) {
    char c = input[k];
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  return UrlParser(std::move(cleaned)).run();
}

// ---- Readers and serialisation ---------------------------------------------------------------

bool Url::is_special() const { return special_scheme(scheme_); }

// An opaque path is its single raw segment; otherwise each segment gets a '/' before it, so ["a",
// ""] gives "/a/" and no segments give "".
std::string Url::path() const {
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// Copies with the userinfo cleared, so serialize writes no '@'.
Url Url::without_credentials() const {
  Url copy = *this;
  copy.username_.clear();
  copy.password_.clear();
  return copy;
}

Url Url::without_password() const {
  Url copy = *this;
  copy.password_.clear();
  return copy;
}

std::string Url::serialize() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    // Userinfo is written only when one of its parts is non-empty, and the ':' only with a
    // password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

}  // namespace pellora
