/*
 * Serves the pages built into the executable. A PageTable indexes Brotli-compressed records by
 * exact path and decompresses one on each get. resolve_page_request turns the path of an
 * application-protocol request into a table key, then returns the page bytes and a content type.
 * The path is percent-decoded and tried under several names through root_page_key, and the first
 * record that decodes is returned. The file also builds page URLs on the application origin and
 * checks whether a URL belongs to it.
 */
#include "context/page_table.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "context/embedded.h"
#include "core/text.h"

namespace pellora {

namespace {

constexpr std::size_t kWindow = 4096;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares case-insensitively for ASCII letters only; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only a '%' followed by two hex digits is decoded, so "%2E" becomes '.'. "%zz", or a '%' with
// fewer than two characters after it, is kept literally.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

}  // namespace

std::string page_url(std::string_view name) {
  std::string url(kPageScheme);
  url += "://";
  url += kPageHost;
  url += '/';
  url += name;
  return url;
}

bool is_local_page_url(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !iequals(url.substr(0, colon), kPageScheme)) return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  if (rest.substr(0, kPageHost.size()) != kPageHost) return false;
  rest.remove_prefix(kPageHost.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

PageTable::PageTable(std::vector<PageAsset> assets, std::vector<CspHash> script_hashes,
                     std::map<std::string, std::vector<CspHash>, std::less<>> page_hashes)
    : assets_(std::move(assets)),
      script_hashes_(std::move(script_hashes)),
      page_hashes_(std::move(page_hashes)) {
  index_.reserve(assets_.size());
  // The index keys copy the assets' path views, which point at storage outside the table, so
  // moving the table keeps them valid. With duplicate paths, emplace keeps the first.
  for (std::size_t i = 0; i < assets_.size(); ++i) index_.emplace(assets_[i].path, i);
}

PageTable PageTable::embedded() {
  std::vector<PageAsset> assets;
  assets.reserve(embedded::kPageCount);
  for (std::size_t i = 0; i < embedded::kPageCount; ++i) {
    const auto& r = embedded::kPages[i];
    assets.push_back(PageAsset{r.path, {r.data, r.size}});
  }
  std::vector<CspHash> hashes;
  for (std::size_t i = 0; i < embedded::kScriptHashCount; ++i) {
    hashes.push_back(CspHash{HashKind::Script, std::string(embedded::kScriptHashes[i])});
  }
  // No page-specific hashes are passed, so csp_hashes returns the script hashes alone.
  return PageTable(std::move(assets), std::move(hashes));
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  std::array<std::uint8_t, kWindow> window;
  std::size_t offset = 0;
  while (true) {
    // Feed at most one input window at a time.
    std::size_t chunk = std::min(kWindow, data.size() - offset);
    const std::uint8_t* next_in = data.data() + offset;
    std::size_t avail_in = chunk;
    BrotliDecoderResult r;
    do {
      std::uint8_t* next_out = window.data();
      std::size_t avail_out = window.size();
      r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                        nullptr);
      // Whatever the decoder wrote into the window is appended before the next round, so output of
      // any length is gathered 4,096 bytes at a time.
      out.insert(out.end(), window.data(), next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The offset advances only by the bytes the decoder actually consumed; any unconsumed input is
    // offered again in the next round.
    offset += chunk - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: the data ended before the stream did.
    if (offset >= data.size()) return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> PageTable::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Each call decompresses afresh; nothing is cached.
  return brotli_decompress(assets_[it->second].data);
}

std::vector<CspHash> PageTable::csp_hashes(std::string_view key) const {
  // The script hashes come first, followed by any hashes configured for this key.
  std::vector<CspHash> out = script_hashes_;
  if (auto it = page_hashes_.find(key); it != page_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::string root_page_key(std::string_view name) {
  std::string key;
  std::size_t i = 0;
  // The <= lets the component after the last separator be handled too. "./a//b\\c" gives "/a/b/c",
  // and an empty name or "." gives "/".
  while (i <= name.size()) {
    std::size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view part = name.substr(i, j - i);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    i = j + 1;
  }
  return key.empty() ? "/" : key;
}

std::string page_content_type(std::span<const std::uint8_t> bytes, std::string_view name) {
  static constexpr std::array<std::string_view, 17> kHtmlStarts = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t start = text.find_first_not_of("\t\n\f\r ");
  if (start != std::string_view::npos) {
    text.remove_prefix(start);
    for (std::string_view pattern : kHtmlStarts) {
      // The pattern must be followed by a space or '>', so "<abc" is not taken for "<A". Text
      // longer than the pattern is required, so "<p>" matches but a body of exactly "<P" does not.
      if (text.size() > pattern.size() && iequals(text.substr(0, pattern.size()), pattern)) {
        char next = text[pattern.size()];
        if (next == ' ' || next == '>') return "text/html";
      }
    }
  }
  std::size_t dot = name.rfind('.');
  // The extension is whatever follows the last dot, lower-cased, so "UI.CSS" is "text/css". A name
  // with no dot has no extension.
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  return "application/octet-stream";
}

Result<PageResponse> resolve_page_request(const PageTable& table, std::string_view path) {
  // One trailing slash is dropped first, so "/ui.css/" is sought as "ui.css".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  std::string candidate;
  if (decoded.empty()) {
    candidate = "index.html";
  } else if (decoded[0] == '/') {
    // Only one leading slash is removed. Any further slashes or empty components are removed later
    // by root_page_key.
    candidate = decoded.substr(1);
  } else {
    candidate = decoded;
  }

  // The names are tried in this order: the name as asked, then with ".html", then as a directory
  // index, then the root index. "/settings" finds "/settings.html", and any unmatched path falls
  // back to "/index.html". The error therefore appears only when that record is also absent or
  // fails to decode.
  const std::string names[] = {candidate, candidate + ".html", candidate + "/index.html",
                               "index.html"};
  for (const std::string& name : names) {
    if (auto bytes = table.get(root_page_key(name))) {
      // The type uses the requested candidate's extension, not the matched name's. "/settings"
      // served from "/settings.html" is therefore typed by sniffing its bytes alone.
      std::string type = page_content_type(*bytes, candidate);
      return PageResponse{std::move(*bytes), std::move(type)};
    }
  }
  return make_err("asset not found: " + candidate);
}

}  // namespace pellora
