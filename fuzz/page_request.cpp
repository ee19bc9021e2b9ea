// Any request path against the embedded page table: a response or the not-found text, never a
// crash; a served response always carries bytes of a known page and a content type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "context/page_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const pellora::PageTable table = pellora::PageTable::embedded();
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  auto response = pellora::resolve_page_request(table, path);
  if (response.ok()) {
    if (response->content_type.empty()) std::abort();
  } else if (response.error().rfind("asset not found: ", 0) != 0) {
    std::abort();
  }
  (void)pellora::root_page_key(path);
  return 0;
}
