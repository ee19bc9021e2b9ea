// The embedded pages: six Brotli records looked up by exact path, and how a page request of the
// application protocol is turned into bytes and a content type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace pellora {

// The application protocol on which the web-view shell serves the embedded pages, e.g.
// "pellora://localhost/settings.html". Pages on this origin are the program's local pages.
inline constexpr std::string_view kPageScheme = "pellora";
inline constexpr std::string_view kPageHost = "localhost";

// The URL of an embedded page, from its name: "settings.html" -> "pellora://localhost/settings.html".
std::string page_url(std::string_view name);

// True when `url` lies on the origin of the embedded pages (scheme "pellora", host "localhost";
// the scheme is compared without regard to case, as URL schemes are).
bool is_local_page_url(std::string_view url);

// One record: the lookup key and one complete Brotli stream of the file's exact bytes.
// Both are constants built into the executable (or, in tests, kept alive by the caller).
struct PageAsset {
  std::string_view path;  // "/settings.html"
  std::span<const std::uint8_t> data;
};

enum class HashKind { Script, Style };

// A content-security-policy source hash: "'sha256-" + Base64 of the SHA-256 digest + "'".
struct CspHash {
  HashKind kind = HashKind::Script;
  std::string text;
  bool operator==(const CspHash&) const = default;
};

class PageTable {
 public:
  PageTable(std::vector<PageAsset> assets, std::vector<CspHash> script_hashes,
            std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes = {});

  // The six pages built into the executable, with the hashes of settings.js and capture.js.
  static PageTable embedded();

  // Start hook; does nothing.
  void setup() const {}

  // The record whose path equals `key` byte for byte, decompressed into a new buffer. Nothing
  // when no record matches or its stream does not decode completely.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every record with its stored (compressed) bytes, in table order.
  std::span<const PageAsset> iter() const { return assets_; }

  // The script hashes in their order, then the hashes of the page `key` (none are configured).
  std::vector<CspHash> csp_hashes(std::string_view key) const;

  const std::vector<CspHash>& script_hashes() const { return script_hashes_; }

 private:
  std::vector<PageAsset> assets_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<CspHash> script_hashes_;
  std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes_;
};

// Decodes one complete Brotli stream with 4,096-byte input and output windows. Nothing when the
// decoder reports an error or the data ends before the stream does.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

// A page served by the application protocol.
struct PageResponse {
  std::vector<std::uint8_t> body;
  std::string content_type;  // "text/html", "text/javascript", "text/css", ...
};

// The status of the response that carries a failed resolution's text as its body.
inline constexpr int kPageErrorStatus = 500;

// Resolves the path part of a request URL ("/settings.html", "/ui.css/", "/settings%2Ehtml")
// against the table: the request's file with its content type, or the error text
// "asset not found: " + the name that was sought.
Result<PageResponse> resolve_page_request(const PageTable& table, std::string_view path);

// The table key of a name: "/" + its components joined with "/" ("/" and "\" separate; empty
// and "." components drop out; ".." stays).
std::string root_page_key(std::string_view name);

// The content type of served bytes: "text/html" when the bytes look like an HTML document,
// else by the extension of `name` (html, js, css); "application/octet-stream" otherwise.
std::string page_content_type(std::span<const std::uint8_t> bytes, std::string_view name);

}  // namespace pellora
