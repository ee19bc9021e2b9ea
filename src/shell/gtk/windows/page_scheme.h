// Our scheme ("pellora://localhost/<page>"): the embedded pages served from the page table to
// the local web views only.
#pragma once

#include <webkit2/webkit2.h>

#include "context/page_table.h"

namespace pellora::gtk {

// What the scheme handler of one web context reads; owned by the context.
struct SchemeData {
  const PageTable* table = nullptr;  // null once the shell is gone: every request fails
};

// Registers the scheme on `context`. With `serves_pages`, the scheme counts as secure (its
// documents are a secure context) and CORS-enabled (so the pages may load the web-font sheet
// and its fonts); requests are answered only for web views marked with mark_local_view.
// Without it, every request is answered with an error. The returned data belongs to the
// context.
SchemeData* register_page_scheme(WebKitWebContext* context, const PageTable* table,
                                 bool serves_pages);

// Marks a web view as one that our scheme serves.
void mark_local_view(WebKitWebView* view);
bool is_local_view(WebKitWebView* view);

}  // namespace pellora::gtk
