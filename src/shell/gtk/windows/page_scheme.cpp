/*
 * Serves the embedded pages over the page scheme, with one handler per web context.
 * register_page_scheme allocates a SchemeData and a Handler, and WebKit's destroy callback frees
 * both when the context drops the handler. The shell keeps the returned SchemeData only so that it
 * can clear its table on shutdown. on_request answers only when the handler serves pages, a table
 * remains and the requesting web view carries mark_local_view's mark. It then resolves the path in
 * the page table and answers with the page or a plain-text error.
 */
#include "shell/gtk/windows/page_scheme.h"

#include <string>
#include <utility>
#include <vector>

namespace pellora::gtk {
namespace {

// Object-data key; only whether it is set matters.
constexpr const char* kLocalViewKey = "pellora-local-view";

struct Handler {
  // Its serves_pages is false for the remote context, so every request there fails.
  SchemeData* data;
  bool serves_pages;
};

void finish_error(WebKitURISchemeRequest* request, const std::string& text) {
  // Every refusal uses the same error code, whatever the text.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish(WebKitURISchemeRequest* request, int status, const char* reason,
            std::vector<std::uint8_t> body, const std::string& content_type) {
  // The body is moved to the heap and handed to GBytes without a copy; the lambda frees it when
  // the last reference to the bytes goes, and the stream keeps its own reference after the unref
  // below.
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // Also as a header, which is what the pages' own fetch() sees.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* handler = static_cast<const Handler*>(user_data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A view without the mark gets this same error whatever address it asks for, before the address
  // is looked at.
  if (!handler->serves_pages || handler->data->table == nullptr || view == nullptr ||
      !is_local_view(view)) {
    finish_error(request, "This page cannot load the desktop program's pages");
    return;
  }
  if (uri == nullptr || !is_local_page_url(uri)) {
    finish_error(request, "Unknown page address");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is resolved as the empty path.
  auto page = resolve_page_request(*handler->data->table, path ? path : "");
  if (!page) {
    // A resolution failure is answered as a response with kPageErrorStatus and the error text as
    // its body, not as a load error.
    const std::string& text = page.error();
    finish(request, kPageErrorStatus, "Internal Server Error",
           std::vector<std::uint8_t>(text.begin(), text.end()), "text/plain; charset=utf-8");
    return;
  }
  finish(request, 200, "OK", std::move(page->body), page->content_type);
}

}  // namespace

SchemeData* register_page_scheme(WebKitWebContext* context, const PageTable* table,
                                 bool serves_pages) {
  // Both objects belong to the registration; the destroy callback deletes the data through the
  // handler, then the handler itself.
  auto* data = new SchemeData{table};
  auto* handler = new Handler{data, serves_pages};
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, handler,
                                         [](gpointer p) {
                                           auto* h = static_cast<Handler*>(p);
                                           delete h->data;
                                           delete h;
                                         });
  // Only the serving context registers the scheme as secure and CORS-enabled.
  if (serves_pages) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  return data;
}

void mark_local_view(WebKitWebView* view) {
  // Any non-null value marks the view; there is no unmarking call.
  g_object_set_data(G_OBJECT(view), kLocalViewKey, GINT_TO_POINTER(1));
}

bool is_local_view(WebKitWebView* view) {
  return g_object_get_data(G_OBJECT(view), kLocalViewKey) != nullptr;
}

}  // namespace pellora::gtk
