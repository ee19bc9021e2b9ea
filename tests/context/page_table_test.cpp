/*
 * Checks the table of embedded web pages and the helpers around it. PageTable stores each page as
 * a Brotli stream under a rooted key and decompresses it on every get, and brotli_decompress turns
 * a damaged or cut stream into no value. resolve_page_request turns a raw request path into a body
 * and content type: the path is percent-decoded, loses a trailing slash and is rooted, then up to
 * three keys are tried (the candidate, the candidate plus ".html", and the candidate's folder
 * index). page_content_type sniffs HTML from the bytes before falling back to the extension. The
 * tests compare served bytes with the files under ui-dist in the source tree, and also check the
 * CSP hash lists and which URLs count as the local page origin.
 */
#include "context/page_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <sstream>

namespace pellora {
namespace {

// Reads a page file byte for byte from the ui-dist folder of the source tree; a file that cannot
// be opened yields an empty string, which the callers assert against.
std::string read_page_file(const std::string& name) {
  std::ifstream in(std::string(PELLORA_SOURCE_DIR) + "/ui-dist/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Views stored or decoded bytes as a string, so gtest can compare them as text.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> brotli_compress(const std::string& data) {
  // Sizes the output for the worst case Brotli allows at this input length; size is both the
  // capacity passed in and the written length passed back, so the resize trims the buffer to the
  // real stream.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
  std::size_t size = out.size();
  // Quality 5, default window, generic mode; a failed encode is recorded as a test failure without
  // stopping the caller.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Builds the CSP source expression the table is expected to hold: SHA-256 of the bytes, Base64
// without line breaks, wrapped as 'sha256-<base64>' in single quotes.
std::string expected_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 Base64 characters plus the NUL that EVP_EncodeBlock writes, so
  // 64 bytes leave room.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Expected order of the six pages; the first test indexes this by record position, so it must
// follow the order PageTable::iter() returns.
const char* const kPageFiles[] = {"settings.html", "settings.js", "ui.css",
                                  "capture.js",    "capture.html", "tokens.css"};

TEST(PageTable, HoldsTheSixPagesInTableOrderAndEachDecodesToItsFile) {
  PageTable table = PageTable::embedded();
  auto records = table.iter();
  ASSERT_EQ(records.size(), 6u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(kPageFiles[i]);
    // Keys are the file name with a leading "/": "settings.html" is stored as "/settings.html".
    EXPECT_EQ(records[i].path, std::string("/") + kPageFiles[i]);
    const std::string file = read_page_file(kPageFiles[i]);
    ASSERT_FALSE(file.empty());
    // Stored compressed: the stored bytes are a Brotli stream of the file, not the file.
    EXPECT_TRUE(as_text(*brotli_decompress(records[i].data)) == file);
    // get must give the same bytes as decompressing the record by hand, so it decodes rather than
    // returning the stored stream.
    auto got = table.get(records[i].path);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(as_text(*got) == file) << "the record differs from the file";
  }
}

TEST(PageTable, KeysMatchWholeBytesOnly) {
  PageTable table = PageTable::embedded();
  // get compares the key byte for byte, with no case folding, trimming, extension guessing or
  // index page, so each of these misses even though a similar key exists.
  for (const char* key : {"/Settings.html", "settings.html", "/settings.html ", "/settings",
                          "/index.html", "/", ""}) {
    EXPECT_FALSE(table.get(key).has_value()) << key;
  }
}

TEST(PageTable, EveryGetDecompressesIntoAFreshBuffer) {
  PageTable table = PageTable::embedded();
  auto a = table.get("/capture.js");
  auto b = table.get("/capture.js");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Different data pointers show that each get fills its own vector instead of handing out a
  // shared one.
  EXPECT_NE(a->data(), b->data());
}

TEST(PageTable, ScriptHashesAreSha256OfTheTwoScripts) {
  PageTable table = PageTable::embedded();
  const std::vector<CspHash> want = {
      {HashKind::Script, expected_hash(as_text(*table.get("/settings.js")))},
      {HashKind::Script, expected_hash(as_text(*table.get("/capture.js")))}};
  // script_hashes keeps the order settings.js, then capture.js.
  EXPECT_EQ(table.script_hashes(), want);
  // 53 characters: 8 for the opening quote and "sha256-", 44 of Base64 for the 32-byte digest, and
  // 1 for the closing quote.
  for (const auto& h : want) EXPECT_EQ(h.text.size(), 53u);
  // No page hashes are configured: every key yields exactly the two script hashes.
  for (const char* key : {"/settings.html", "/capture.html", "/nothing"}) {
    EXPECT_EQ(table.csp_hashes(key), want) << key;
  }
}

TEST(PageTable, CspHashesAppendTheHashesOfThePage) {
  // Three-argument form: records (none here), the script hashes, and the page hashes by key.
  PageTable table({}, {{HashKind::Script, "'sha256-a'"}},
                  {{"/p.html", {{HashKind::Style, "'sha256-b'"}}}});
  // The page's hashes follow the script hashes.
  EXPECT_EQ(table.csp_hashes("/p.html"),
            (std::vector<CspHash>{{HashKind::Script, "'sha256-a'"}, {HashKind::Style, "'sha256-b'"}}));
  // A key without page hashes gets the script hash alone.
  EXPECT_EQ(table.csp_hashes("/q.html").size(), 1u);
}

TEST(BrotliDecompress, DecodesStreamsLongerThanOneWindow) {
  // Incompressible data, so the stream spans many 4,096-byte input windows.
  std::mt19937 rng(7);
  // 200,000 bytes from a generator with a fixed seed, so every run sees the same data.
  std::string data(200000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  auto packed = brotli_compress(data);
  // Guards the premise: the stream must be longer than three windows, or the multi-window path is
  // not exercised.
  ASSERT_GT(packed.size(), 3u * 4096);
  auto out = brotli_decompress(packed);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(as_text(*out), data);
}

TEST(BrotliDecompress, IncompleteOrCorruptStreamsGiveNothing) {
  std::string text(50000, 'x');
  // Every seventh byte is changed, so the text is not a single repeated byte.
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto packed = brotli_compress(text);

  // Cut in half: the decoder runs out of input before the stream ends.
  auto truncated = packed;
  truncated.resize(packed.size() / 2);
  EXPECT_FALSE(brotli_decompress(truncated).has_value());

  // Only the last byte is gone: the decoder must report an unfinished stream rather than return
  // what it has decoded so far.
  auto last_byte_missing = packed;
  last_byte_missing.pop_back();
  EXPECT_FALSE(brotli_decompress(last_byte_missing).has_value());

  // Empty input is not a valid stream and gives nothing.
  EXPECT_FALSE(brotli_decompress({}).has_value());
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(brotli_decompress(garbage).has_value());
}

// One row of the serving table: the request path, the file whose bytes must be served, and the
// expected content type or, for a failure, the exact error text.
struct ServeCase {
  const char* path;
  const char* file;  // served file, or nullptr when the request fails
  const char* type_or_error;
};

TEST(ResolvePageRequest, ServesByPathWithFallbacksAndTheNotFoundText) {
  PageTable table = PageTable::embedded();
  // A failure reports "asset not found: " plus the candidate after decoding and removing the
  // leading "/", with "index.html" when that candidate is empty, as for "/" and "".
  // "/../settings.html" keeps its ".." because rooting does not collapse it (see RootPageKey), so
  // no record matches.
  const ServeCase cases[] = {
      {"/settings.html", "settings.html", "text/html"},
      {"/capture.html", "capture.html", "text/html"},
      {"/settings.js", "settings.js", "text/javascript"},
      {"/capture.js", "capture.js", "text/javascript"},
      {"/ui.css", "ui.css", "text/css"},
      {"/tokens.css", "tokens.css", "text/css"},
      // One trailing slash is dropped; rooting drops a further trailing separator.
      {"/ui.css/", "ui.css", "text/css"},
      {"/settings.html//", "settings.html", "text/html"},
      // Second try: the candidate + ".html"; typed from the bytes, as the name has no extension.
      {"/settings", "settings.html", "text/html"},
      {"/capture", "capture.html", "text/html"},
      // Percent-decoding.
      {"/settings%2Ehtml", "settings.html", "text/html"},
      {"/settings%2ehtml", "settings.html", "text/html"},
      {"/ui%2Ecss", "ui.css", "text/css"},
      {"/settings.htm%6C", "settings.html", "text/html"},  // an escape that ends the path
      {"%2Fcapture.js", "capture.js", "text/javascript"},   // decoded before the "/" is removed
      // Rooting: doubled separators, "\" as a separator, "." components.
      {"//settings.html", "settings.html", "text/html"},
      {"/./settings.js", "settings.js", "text/javascript"},
      {"/%5Csettings.js", "settings.js", "text/javascript"},
      {"settings.js", "settings.js", "text/javascript"},
      // Failures name the candidate of the request.
      {"/", nullptr, "asset not found: index.html"},
      {"", nullptr, "asset not found: index.html"},
      {"/favicon.ico", nullptr, "asset not found: favicon.ico"},
      {"/Settings.html", nullptr, "asset not found: Settings.html"},
      {"/index.html", nullptr, "asset not found: index.html"},
      {"/../settings.html", nullptr, "asset not found: ../settings.html"},
      {"/%zz%4", nullptr, "asset not found: %zz%4"},
      {"/%C3%28", nullptr, "asset not found: \xEF\xBF\xBD("},
      {"/ui", nullptr, "asset not found: ui"},
      {"/settings.html%", nullptr, "asset not found: settings.html%"},
      {"/settings.html%6", nullptr, "asset not found: settings.html%6"},
      {"/%2F", nullptr, "asset not found: /"},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve_page_request(table, c.path);
    if (c.file == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.type_or_error);
    } else {
      // On failure, prints the error so that a wrong fallback shows up.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(as_text(r->body) == read_page_file(c.file)) << "served bytes differ from " << c.file;
      EXPECT_EQ(r->content_type, c.type_or_error);
    }
  }
}

TEST(ResolvePageRequest, ARecordThatDoesNotDecodeCountsAsAbsent) {
  // A valid HTML stream, stored under "/a.html" and reached only through the ".html" fallback.
  const auto good = brotli_compress("<!DOCTYPE html><p>fallback</p>");
  const std::vector<std::uint8_t> broken = {0x1b, 0xff, 0x00};
  // The two-argument constructor takes records and script hashes; "/a" and "/b" hold bytes that do
  // not decode.
  PageTable table({{"/a", broken}, {"/a.html", good}, {"/b", broken}}, {});
  // The record at "/a" fails to decode, so the lookup goes on to "/a.html"; the type comes from
  // the "<!DOCTYPE html>" bytes.
  auto r = resolve_page_request(table, "/a");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_text(r->body), "<!DOCTYPE html><p>fallback</p>");
  EXPECT_EQ(r->content_type, "text/html");
  // "/b" fails to decode, and neither "/b.html" nor "/b/index.html" exists, so the request fails
  // just as it would for a missing key.
  EXPECT_EQ(resolve_page_request(table, "/b").error(), "asset not found: b");
}

TEST(ResolvePageRequest, ThirdTryIsTheCandidateFolderIndex) {
  const auto hello = brotli_compress("hello");
  PageTable table({{"/docs/index.html", hello}}, {});
  // Dropping the trailing slash gives candidate "docs"; "/docs" and "/docs.html" are absent, so
  // the third lookup finds "/docs/index.html".
  auto r = resolve_page_request(table, "/docs/");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(as_text(r->body), "hello");
  // Not HTML by its bytes and no extension on the candidate.
  EXPECT_EQ(r->content_type, "application/octet-stream");
}

TEST(RootPageKey, SeparatorsAndDotComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"settings.html", "/settings.html"},
      {"/settings.html", "/settings.html"},
      {"a//b", "/a/b"},
      {"a\\b\\c.css", "/a/b/c.css"},
      {"./a/./b/.", "/a/b"},
      {"a/../b", "/a/../b"},
      {"..", "/.."},
      {"a/", "/a"},
      {"a\\", "/a"},
      {"", "/"},
      {"/", "/"},
      {"//\\.", "/"},
      {"a/.b/c.", "/a/.b/c."},
  };
  // Rooting turns "\" into "/", collapses repeated separators, drops "." components and a trailing
  // separator, keeps ".." and names such as ".b" or "c.", and puts a "/" at the front.
  for (const auto& [name, key] : cases) EXPECT_EQ(root_page_key(name), key) << name;
}

TEST(PageContentType, SniffsHtmlThenFallsBackToTheExtension) {
  // Wraps a string as the byte span that page_content_type takes.
  auto type = [](std::string_view bytes, std::string_view name) {
    return page_content_type({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                             name);
  };
  // Leading whitespace is skipped and case is ignored, so "<!doctype" and "<HTML" both count as
  // HTML.
  EXPECT_EQ(type("\n\t <!doctype html>\n<html>", "x"), "text/html");
  EXPECT_EQ(type("<HTML lang=en>", "x.css"), "text/html");
  // The sniff wins over the name: HTML bytes are text/html even under a .js or .css name.
  EXPECT_EQ(type("<p>text</p>", "x.js"), "text/html");
  EXPECT_EQ(type("<!-- note -->", "x"), "text/html");
  EXPECT_EQ(type("<b>", "x"), "text/html");
  // A tag name must end in a space or ">".
  EXPECT_EQ(type("<pre>", "x.css"), "text/css");
  // A tag name cut off at the end of the input is not enough, so the ".js" extension decides.
  EXPECT_EQ(type("<a", "x.js"), "text/javascript");
  EXPECT_EQ(type("@import url(./tokens.css);", "ui.css"), "text/css");
  EXPECT_EQ(type("(function(){})();", "settings.js"), "text/javascript");
  // Bytes that are not HTML fall back to the extension, matched without regard to case; an unknown
  // or missing extension gives application/octet-stream.
  EXPECT_EQ(type("plain", "page.html"), "text/html");
  EXPECT_EQ(type("plain", "ui.CSS"), "text/css");
  EXPECT_EQ(type("plain", "favicon.ico"), "application/octet-stream");
  EXPECT_EQ(type("", "settings"), "application/octet-stream");
}

TEST(PageUrls, TheEmbeddedPagesOriginIsLocalAndNothingElseIs) {
  // Local pages live under the pellora scheme on host localhost.
  EXPECT_EQ(page_url("settings.html"), "pellora://localhost/settings.html");
  for (const char* url : {"pellora://localhost/settings.html", "pellora://localhost",
                          "PELLORA://localhost/capture.html", "pellora://localhost?x",
                          "pellora://localhost#top"}) {
    // The scheme is matched without regard to case, and the host may end the URL or be followed by
    // a path, a query or a fragment.
    EXPECT_TRUE(is_local_page_url(url)) << url;
  }
  for (const char* url : {"https://my.pellora-workspace.app/", "http://localhost/settings.html",
                          "pellora://localhost.evil.example/x", "pellora://evil/settings.html",
                          "pellora:/localhost/x", "pellora://LOCALHOST/x", "about:blank", "",
                          "pellorax://localhost/"}) {
    // The host is compared exactly, so "LOCALHOST", a longer host that starts with "localhost",
    // and a single slash after the scheme are all rejected, as are other schemes and plain http on
    // localhost.
    EXPECT_FALSE(is_local_page_url(url)) << url;
  }
}

}  // namespace
}  // namespace pellora
