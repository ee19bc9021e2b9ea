// The service client on libcurl.
//
// One HttpClient serves the whole process. libcurl easy handles may only be used by one
// thread at a time, so the client keeps a pool of them: a request takes the most recently
// returned handle (or a new one), and gives it back when done. Each handle keeps its own cache
// of live keep-alive connections, so a returned handle carries its idle connections back into
// the pool and the next request reuses them. The handles share one DNS and TLS-session cache
// through a share object with a lock per kind of data. (libcurl's shared connection cache is
// not safe across concurrent threads, so connections stay with their handle.)
//
// Redirects are followed here rather than by libcurl so that each hop is built from scratch:
// the Authorization header is left off as soon as a hop leaves the first scheme, host or port,
// and a 301/302/303 that turns a POST into a GET drops the body and its Content-Type.

#include "api/client.h"

#include <curl/curl.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/url.h"

namespace pellora {

namespace {

using Clock = std::chrono::steady_clock;

void wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

class HttpClient {
 public:
  explicit HttpClient(const HttpClientOptions& options) : options_(options) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  ~HttpClient() {
    for (auto& idle : idle_) curl_easy_cleanup(idle.easy);
    if (share_ != nullptr) curl_share_cleanup(share_);
    curl_slist_free_all(proxy_headers_);
  }

  bool init() {
    // libcurl adds "Proxy-Connection: Keep-Alive" to a request sent through a plain HTTP proxy
    // (and to a tunnel's CONNECT); a blank proxy header of that name turns it off.
    proxy_headers_ = curl_slist_append(nullptr, "Proxy-Connection:");
    if (proxy_headers_ == nullptr) return false;
    share_ = curl_share_init();
    if (share_ == nullptr) return false;
    return curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  }

  const HttpClientOptions& options() const { return options_; }

  // A handle for one request, with the client's fixed settings; null when libcurl cannot
  // make one. Handles idle for longer than the keep time are closed on the way.
  CURL* acquire() {
    std::vector<CURL*> expired;
    CURL* easy = nullptr;
    {
      std::lock_guard lock(pool_mutex_);
      const auto now = Clock::now();
      auto fresh = idle_.begin();
      while (fresh != idle_.end() && now - fresh->since >= options_.idle_keep) {
        expired.push_back(fresh->easy);
        ++fresh;
      }
      idle_.erase(idle_.begin(), fresh);
      if (!idle_.empty()) {
        easy = idle_.back().easy;
        idle_.pop_back();
      }
    }
    for (CURL* old : expired) curl_easy_cleanup(old);
    if (easy == nullptr) {
      easy = curl_easy_init();
      if (easy != nullptr && !configure(easy)) {
        curl_easy_cleanup(easy);
        easy = nullptr;
      }
    }
    return easy;
  }

  void release(CURL* easy) {
    std::lock_guard lock(pool_mutex_);
    idle_.push_back({easy, Clock::now()});
  }

 private:
  struct Idle {
    CURL* easy;
    Clock::time_point since;
  };

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->share_locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->share_locks_[data].unlock();
  }

  bool configure(CURL* easy) {
    const long keepalive = static_cast<long>(options_.tcp_keepalive.count());
    bool ok = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_SHARE, share_) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
              // The request URL is already in the URL standard's serialised form.
              curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, keepalive) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, keepalive) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                               static_cast<long>(options_.idle_keep.count())) == CURLE_OK &&
              // A proxy tunnel's own response head is not the server's.
              curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              // Our request headers (the token among them) never go into a CONNECT.
              curl_easy_setopt(easy, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxy_headers_) == CURLE_OK;
    if (ok && !options_.ca_file.empty()) {
      ok = curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    return ok;
  }

  HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  curl_slist* proxy_headers_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::mutex pool_mutex_;
  std::vector<Idle> idle_;  // oldest first
};

namespace {

// A handle taken from the pool for the length of one request.
class Lease {
 public:
  explicit Lease(HttpClient& client) : client_(client), easy_(client.acquire()) {}
  ~Lease() {
    if (easy_ != nullptr) client_.release(easy_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return easy_; }

 private:
  HttpClient& client_;
  CURL* easy_;
};

// The request's own header lines; lines that held a secret are wiped before they are freed.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    for (curl_slist* node = list_; node != nullptr; node = node->next) {
      explicit_bzero(node->data, std::strlen(node->data));
    }
    curl_slist_free_all(list_);
  }

  bool add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list_, line.c_str());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }

  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

enum class FailureClass { TimedOut, CouldNotConnect, RequestFailed };

std::string_view class_text(FailureClass c) {
  switch (c) {
    case FailureClass::TimedOut:
      return "timed out";
    case FailureClass::CouldNotConnect:
      return "could not connect";
    case FailureClass::RequestFailed:
      break;
  }
  return "request failed";
}

ApiError network_error(FailureClass c, std::string_view client_text) {
  std::string message = "Server ";
  message += class_text(c);
  message += ": ";
  message += client_text;
  return ApiError{"network", std::move(message), 0};
}

std::string for_url(std::string_view text, std::string_view url) {
  std::string out(text);
  out += " for url (";
  out += url;
  out += ")";
  return out;
}

// Sorts a failed transfer (no response head) into the three classes users see. `os_errno`
// is the system's error behind it (0 when none), `connect_code` the status a proxy gave to
// a tunnel request (0 when there was none).
FailureClass classify(CURLcode code, long os_errno, long connect_code) {
  if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) return FailureClass::TimedOut;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return FailureClass::CouldNotConnect;
    default:
      break;
  }
  // A proxy that refused to open the tunnel.
  if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
    return FailureClass::CouldNotConnect;
  }
  return FailureClass::RequestFailed;
}

// The standard reason phrases of the status registry, in their older wording where it changed.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// The error of a response whose status is not a success, from the service's error body
// {"error": {"code": "...", "message": "..."}} where it gives one.
ApiError http_error(std::uint16_t status, const Json& value) {
  ApiError error{"http_error", "", status};
  bool have_message = false;
  if (value.is_object()) {
    const auto inner = value.find("error");
    if (inner != value.end() && inner->is_object()) {
      const auto code = inner->find("code");
      if (code != inner->end() && code->is_string()) error.code = code->get<std::string>();
      const auto message = inner->find("message");
      if (message != inner->end() && message->is_string()) {
        error.message = message->get<std::string>();
        have_message = true;
      }
    }
  }
  if (!have_message) {
    if (status == 401) {
      error.message = "Token rejected (401)";
    } else {
      error.message = "HTTP " + std::to_string(status) + " ";
      error.message += reason_phrase(status);
    }
  }
  return error;
}

// A header value the protocol can carry: visible ASCII, blanks, tabs and bytes from 0x80 up;
// no other control character.
bool valid_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// libcurl drops a header line whose value is blank; the "name;" form sends it empty.
std::string header_line(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.find_first_not_of(" \t") == std::string_view::npos) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  return line;
}

// Scheme, host and port (the scheme's default when absent) of a URL.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port;
  bool operator==(const Origin&) const = default;
};

Origin origin_of(const Url& url) {
  const std::uint16_t fallback = url.scheme() == "https" ? 443 : 80;
  return Origin{url.scheme(), url.host().value_or(""), url.port().value_or(fallback)};
}

bool http_scheme(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// The host header of a request to `url`: the host, then ":" and the port unless it is the
// scheme's default.
std::string host_header(const Url& url) {
  std::string value = url.host().value_or("");
  if (url.port()) value += ":" + std::to_string(*url.port());
  return value;
}

// The first of two environment variables that is set and not empty.
std::string env_either(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The proxy for a request of `scheme`, from the environment only. The upper-case name wins
// when both spellings are set. HTTP_PROXY (either spelling) is ignored when REQUEST_METHOD is
// set: under CGI it can come from a request's "Proxy" header.
std::string proxy_for(std::string_view scheme) {
  std::string proxy;
  if (scheme == "https") {
    proxy = env_either("HTTPS_PROXY", "https_proxy");
  } else if (std::getenv("REQUEST_METHOD") == nullptr) {
    proxy = env_either("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) proxy = env_either("ALL_PROXY", "all_proxy");
  return proxy;
}

// What one transfer (one hop of a request) gave.
struct Transfer {
  bool post = false;
  int sends = 0;  // times libcurl was about to send the request, counted by on_send
  CURLcode code = CURLE_OK;
  bool head = false;  // a final response head (not an interim 1xx) arrived
  bool location = false;
  std::uint16_t status = 0;
  std::string body;
  long os_errno = 0;
  long connect_code = 0;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->head = false;
    t->location = false;
    t->status = 0;
    t->body.clear();
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned value = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return size * count;  // libcurl rejects such a line itself
        value = value * 10 + static_cast<unsigned>(c - '0');
      }
      t->status = static_cast<std::uint16_t>(value);
    }
  } else if (line == "\r\n" || line == "\n") {
    // 101 Switching Protocols is final, and the connection then speaks another protocol: the
    // head is the whole response, so the transfer stops here instead of reading on. Other
    // 1xx heads are interim; the head after them counts.
    if (t->status == 101) {
      t->head = true;
      return 0;
    }
    t->head = t->status >= 200;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    t->location = true;
  }
  return size * count;
}

// Called each time libcurl is about to send the request on a connection. When a reused
// connection dies before any answer, libcurl sends the request again on a new connection of
// its own accord; a POST is not idempotent (a timer start, a quick add), so a second send is
// refused and the transfer ends as a broken connection.
int on_send(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t == nullptr) return CURL_PREREQFUNC_OK;
  ++t->sends;
  return t->post && t->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

struct Hop {
  const std::string& url;  // as libcurl gets it: without user name and password
  const std::string& host;  // the host header's value: host, and port when not the default
  bool post;
  const std::string* body;  // null: no body
  const std::string* authorization;  // null: no Authorization header
  const std::optional<std::string>& idempotency_key;
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds time_left;
};

// Whether libcurl's own URL parser takes the host of `url`. It refuses some names the URL
// standard allows ("exa!mple.invalid"), which no name server resolves either.
bool curl_takes_host(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return true;  // let the transfer report it
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  return rc != CURLUE_BAD_HOSTNAME;
}

// Runs one transfer on `easy`. Returns false when the request could not be set up.
bool run_hop(CURL* easy, const Hop& hop, Transfer& t) {
  if (!curl_takes_host(hop.url)) {
    // A name that cannot be looked up: it fails as one that does not resolve.
    t.code = CURLE_COULDNT_RESOLVE_HOST;
    return true;
  }
  HeaderList headers;
  bool ok = headers.add("accept: application/json");
  if (ok && hop.authorization != nullptr) ok = headers.add(*hop.authorization);
  if (ok && hop.idempotency_key) {
    ok = headers.add(header_line("idempotency-key", *hop.idempotency_key));
  }
  if (ok && hop.body != nullptr) ok = headers.add("content-type: application/json");
  if (ok) ok = headers.add("user-agent: " + std::string(kUserAgent));
  // Every header name goes out in lower case. libcurl writes its own host line as "Host:"
  // even over a custom one; an empty "Host:" turns that off, and ours then goes as it is.
  // A custom length line likewise replaces libcurl's.
  if (ok) ok = headers.add("Host:");
  if (ok) ok = headers.add("host: " + hop.host);
  if (ok && hop.body != nullptr) ok = headers.add("content-length: " + std::to_string(hop.body->size()));
  if (ok) ok = headers.add("expect:");  // no 100-continue round trip for larger bodies
  if (!ok) return false;

  // Nothing of this request may stay behind in the pooled handle, whatever happens below.
  struct Detach {
    CURL* easy;
    ~Detach() {
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
    }
  } detach{easy};

  const std::string proxy = proxy_for(hop.url.starts_with("https:") ? "https" : "http");
  const std::string no_proxy = env_either("NO_PROXY", "no_proxy");

  // Timeouts of 0 mean "none" to libcurl; the caller never passes less than 1 ms.
  ok = curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str()) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                        static_cast<long>(hop.connect_timeout.count())) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(hop.time_left.count())) ==
           CURLE_OK &&
       // An empty text turns off libcurl's own reading of the environment.
       curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str()) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_send) == CURLE_OK &&
       curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t) == CURLE_OK;
  if (ok && hop.body != nullptr) {
    ok = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(hop.body->size())) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data()) == CURLE_OK;
  } else if (ok) {
    // A POST without a body carries neither Content-Length nor Content-Type.
    ok = curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.post ? "POST" : nullptr) == CURLE_OK;
  }
  if (!ok) return false;

  t.post = hop.post || hop.body != nullptr;  // a body goes out as a POST
  t.code = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &t.os_errno);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &t.connect_code);
  return true;
}

// Where a redirect response sends the request, or none when it is not one to follow.
std::optional<Url> redirect_target(CURL* easy, const Transfer& t) {
  switch (t.status) {
    case 301: case 302: case 303: case 307: case 308:
      break;
    default:
      return std::nullopt;
  }
  if (!t.location) return std::nullopt;
  char* next = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || next == nullptr) {
    return std::nullopt;
  }
  auto parsed = parse_url(next);
  if (!parsed || !parsed->host() || !http_scheme(*parsed)) return std::nullopt;
  return std::move(parsed).value();
}

ApiResult response_result(std::uint16_t status, std::string_view body) {
  Json value = parse_lenient(utf8_lossy(body));
  if (status >= 200 && status <= 299) return value;
  return make_err(http_error(status, value));
}

}  // namespace

std::shared_ptr<HttpClient> make_http_client(const HttpClientOptions& options) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return nullptr;
  auto client = std::make_shared<HttpClient>(options);
  if (!client->init()) return nullptr;
  return client;
}

ApiResult send_request(const ApiRequest& request, std::optional<std::string_view> token) {
  const FailureClass failed = FailureClass::RequestFailed;

  // The URL: the base without its trailing slashes, then the path as it stands.
  std::string_view base = request.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string joined(base);
  joined += request.path;
  auto parsed = parse_url(joined);
  if (!parsed) return make_err(network_error(failed, "builder error"));
  Url url = std::move(parsed).value();
  // Error texts name the URL, but never a password it carries: they reach the tray and pages.
  std::string url_text = url.without_password().serialize();
  if (!url.host()) return make_err(network_error(failed, for_url("builder error", url_text)));

  std::string authorization;
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipe_authorization{authorization};
  if (token) {
    // One allocation, so that no stray copy of the token is left in freed memory.
    authorization.reserve(22 + token->size());
    authorization = "authorization: Bearer ";
    authorization += *token;
    if (!valid_header_value(*token)) return make_err(network_error(failed, "builder error"));
  }
  if (request.idempotency_key && !valid_header_value(*request.idempotency_key)) {
    return make_err(network_error(failed, "builder error"));
  }
  if (!http_scheme(url)) {
    return make_err(network_error(failed, for_url("builder error", url_text)));
  }
  if (!request.client) return make_err(network_error(failed, "builder error"));

  HttpClient& client = *request.client;
  const auto& options = client.options();
  Lease lease(client);
  if (lease.get() == nullptr) return make_err(network_error(failed, "builder error"));

  bool post = request.method == HttpMethod::Post;
  std::optional<std::string> body;
  if (request.body) body = to_compact(*request.body);
  const Origin first = origin_of(url);
  bool send_authorization = token.has_value();
  long redirects = 0;

  // The total time-out covers every hop, from sending until the last body byte.
  const auto deadline = Clock::now() + options.total_timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left < std::chrono::milliseconds(1)) {
      return make_err(
          network_error(FailureClass::TimedOut, for_url("error sending request", url_text)));
    }
    Transfer t;
    const std::string host = host_header(url);
    // User info in the URL is no credential of ours; libcurl would send it as Basic auth.
    const std::string wire_url = url.without_credentials().serialize();
    const Hop hop{wire_url,
                  host,
                  post,
                  body ? &*body : nullptr,
                  send_authorization ? &authorization : nullptr,
                  request.idempotency_key,
                  options.connect_timeout,
                  left};
    if (!run_hop(lease.get(), hop, t)) return make_err(network_error(failed, "builder error"));

    if (!t.head) {
      return make_err(network_error(classify(t.code, t.os_errno, t.connect_code),
                                    for_url("error sending request", url_text)));
    }
    // A body that failed or stalled after the head counts as empty.
    if (t.code != CURLE_OK) t.body.clear();

    auto next = redirect_target(lease.get(), t);
    if (!next) return response_result(t.status, t.body);
    if (redirects >= options.max_redirects) {
      return make_err(network_error(failed, for_url("error following redirect", url_text)));
    }
    ++redirects;
    if (origin_of(*next) != first) send_authorization = false;
    if (t.status == 303 || ((t.status == 301 || t.status == 302) && post)) {
      post = false;
      body.reset();
    }
    url = std::move(*next);
    url_text = url.without_password().serialize();
  }
}

ApiResult api_call(const ApiRequest& request, TokenBackend& tokens) {
  std::optional<std::string> token = read_token(tokens);
  if (!token) {
    return make_err(ApiError{"no_token", "No device token yet. Add one in Settings.", 0});
  }
  ApiResult result = send_request(request, std::string_view(*token));
  wipe(*token);
  return result;
}

std::string api_error_text(const ApiError& error) {
  if (error.status == 0) return error.message;
  return error.message + " (" + error.code + ")";
}

Json text_body(std::string_view text) {
  Json body = Json::object();
  body["text"] = std::string(text);
  return body;
}

}  // namespace pellora
