/*
 * Sends HTTP requests through libcurl one hop at a time and follows redirects in its own loop. The
 * send and fetch calls, with or without a Session, end in send_impl, which checks the headers once
 * and the address before each hop, then lets perform_hop run the transfer. Meanwhile libcurl calls
 * on_header, on_write and on_progress, which share one Hop record; the status read from the head
 * decides where body bytes go. Afterwards send_impl reads that record to choose between a failure,
 * a finished answer and another hop. fetch_to_file builds on send with handlers that write to a
 * new file.
 */
#include "lib/http_client.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <memory>
#include <mutex>

#include "lib/curl_api.h"
#include "lib/endpoints.h"
#include "lib/file_io.h"
#include "lib/header_value.h"
#include "lib/utf8.h"

namespace velmora::http {

namespace {

// libcurl's entry points. Every call below but parse_url's runs within
// send_impl (or a Session's handle), after the library was found loaded.
const CurlApi& api() { return *curl_api(); }

// Gives a view into the caller's buffer, so it lives no longer than that buffer. On a header line
// it also cuts the CR LF, which turns the line that ends a head into an empty view.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The three parts that same_origin compares; parse_url gives scheme and host in lower case.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Nothing when the address does not parse, or when libcurl cannot be loaded
// (nothing can be sent then either).
std::optional<UrlParts> parse_url(std::string_view url) {
  const CurlApi* api = curl_api();
  if (!api) return std::nullopt;
  const CurlApi& curl = *api;
  // Frees the URL handle on every return below.
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> u(curl.url(), curl.url_cleanup);
  if (!u) return std::nullopt;
  // url_set needs a terminating NUL, which a string_view does not promise.
  std::string text(url);
  if (curl.url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  // url_get allocates the text it hands out, so it is copied and then given back with curl's own
  // free.
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* value = nullptr;
    if (curl.url_get(u.get(), part, &value, flags) != CURLUE_OK || !value) return false;
    out = value;
    curl.free(value);
    return true;
  };
  if (!get(CURLUPART_SCHEME, parts.scheme, 0) || !get(CURLUPART_HOST, parts.host, 0)) return std::nullopt;
  // The flag fills in the scheme's usual port when the address names none, so an https address
  // with :443 and one without have the same origin.
  if (!get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT)) parts.port.clear();
  for (char& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  std::string bare = host;
  // An IPv6 host comes from a URL in brackets, which inet_pton does not accept: "[::1]" becomes
  // "::1".
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The default value means allowed, so callers test the fault and not the text.
struct UrlRefusal {
  Fault fault = Fault::kNone;  // kNone: allowed
  std::string text;
};

// Runs before each hop, so a redirect cannot lead to a scheme or a plain http host that the first
// address would have been refused for.
UrlRefusal check_url(std::string_view url, bool plain_http_any_host = false) {
  auto parts = parse_url(url);
  if (!parts) return {Fault::kBadAddress, "invalid address: " + std::string(url)};
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http") {
    if (plain_http_any_host || loopback_host(parts->host)) return {};
    return {Fault::kPlainHttp, "plain http is allowed only to this computer: " + std::string(url)};
  }
  return {Fault::kBadScheme, "unsupported address scheme: " + parts->scheme};
}

// An address that does not parse matches nothing, not even itself; send_impl then drops the
// credentials.
bool same_origin(const std::string& a, const std::string& b) {
  auto pa = parse_url(a), pb = parse_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

// State of one hop, shared with curl's callbacks.
struct Hop {
  const Request* request = nullptr;
  const Handlers* handlers = nullptr;
  // False on the last hop allowed, whose 3xx then becomes the final answer.
  bool follow_redirects = false;
  Response response;
  bool head_done = false;     // a final (non-1xx) head arrived
  bool is_redirect = false;   // this answer is a 3xx that will be followed
  // Set just before a callback returns 0, so that send_impl can tell this refusal from a network
  // error.
  bool handler_failed = false;
  bool too_large = false;  // the collected body went above its limit
  std::string handler_error;
  std::string* collect = nullptr;  // fetch(): where the 2xx body goes
  size_t collect_limit = 0;
};

// libcurl calls this once per complete header line. Any return other than n ends the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (also after 1xx): start the head afresh.
    hop->response.headers.clear();
    hop->response.content_length.reset();
    hop->response.status = 0;
    hop->head_done = false;
    // In "HTTP/1.1 404 Not Found" the space is at index 8; the digits from index 9 give 404 and
    // the next space stops the loop. Without digits the status is 0.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      size_t i = sp + 1;
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) code = code * 10 + (line[i++] - '0');
      hop->response.status = code;
    }
    return n;
  }
  std::string_view body = trim_ascii(line);
  // A blank line closes the head, so status and headers are complete when on_head sees them.
  if (body.empty()) {
    long status = hop->response.status;
    if (status < 200) return n;  // an interim head; the final one follows
    hop->head_done = true;
    // A 3xx without Location, such as a usual 304, stays an ordinary answer.
    if (status >= 300 && status <= 399 && hop->follow_redirects && hop->response.header("Location"))
      hop->is_redirect = true;
    if (hop->response.ok() && hop->handlers && hop->handlers->on_head) {
      Status s = hop->handlers->on_head(hop->response);
      if (!s) {
        hop->handler_failed = true;
        hop->handler_error = s.error();
        // Stops the transfer before any body byte is taken. libcurl then reports a write error,
        // which send_impl passes over because it looks at handler_failed first.
        return 0;
      }
    }
    return n;
  }
  // Splits at the first colon only: "X: a:80" gives the name "X" and the value "a:80". A line
  // without a colon is skipped.
  auto colon = body.find(':');
  if (colon == std::string_view::npos) return n;
  Header h{std::string(trim_ascii(body.substr(0, colon))), std::string(trim_ascii(body.substr(colon + 1)))};
  if (ascii_iequals(h.name, "Content-Length")) {
    uint64_t v = 0;
    // One character that is not a digit, or an empty value, leaves content_length unset; the
    // header itself is still kept in the list.
    bool digits = !h.value.empty();
    for (char c : h.value) {
      if (!std::isdigit(static_cast<unsigned char>(c))) digits = false;
      else v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (digits) hop->response.content_length = v;
  }
  hop->response.headers.push_back(std::move(h));
  return n;
}

// Called with pieces of any size, after the head. For a piece that is dropped it still returns n,
// since anything less would end the transfer.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  std::string_view chunk(data, n);
  if (!hop->response.ok()) {
    // 1xx/3xx bodies are dropped; the start of a 4xx/5xx body is kept for messages.
    if (hop->response.status >= 400 && !hop->is_redirect) {
      // The inner min keeps the unsigned subtraction from wrapping. With a limit of 4096 and 4000
      // bytes kept, room is 96; once the limit is reached it is 0 and the rest is dropped.
      size_t room = hop->request->error_body_limit - std::min(hop->request->error_body_limit, hop->response.error_body.size());
      hop->response.error_body.append(chunk.substr(0, std::min(room, n)));
    }
    return n;
  }
  if (hop->collect) {
    // Tested before appending, so the string never goes above its limit; a body of exactly that
    // size passes.
    if (hop->collect->size() + n > hop->collect_limit) {
      hop->handler_failed = true;
      hop->too_large = true;
      hop->handler_error = "response body too large";
      return 0;
    }
    hop->collect->append(chunk);
  }
  if (hop->handlers && hop->handlers->on_chunk) {
    Status s = hop->handlers->on_chunk(chunk);
    if (!s) {
      hop->handler_failed = true;
      hop->handler_error = s.error();
      return 0;
    }
  }
  return n;
}

// A non-zero answer makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. It is also called while no
// data moves, so a cancel takes effect on a silent connection too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  return hop->request->cancel.stop_requested() ? 1 : 0;
}

// Adds the certificates to the store already in the context instead of replacing it. A file that
// cannot be loaded fails the connection; it is not skipped.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* ca_file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, ca_file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Owns the header list. libcurl does not copy the list when it is set, so this object must outlive
// easy_perform.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { api().slist_free_all(list); }
  void add(const std::string& line) {
    // On failure slist_append gives null and leaves the old list intact, so the old pointer is
    // kept and still freed.
    if (curl_slist* next = api().slist_append(list, line.c_str())) list = next;
  }
};

// What perform_hop tells send_impl besides the Hop record, which the callbacks fill.
struct HopResult {
  CURLcode code = CURLE_OK;
  std::string message;
  std::string redirect_url;
  bool request_sent = true;  // false: no byte of the request left (no connection, or none written)
  bool upload_unreadable = false;
};

size_t on_read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* file = static_cast<std::FILE*>(user);
  size_t n = std::fread(buffer, 1, size * count, file);
  // Zero alone would mean the end of the file to libcurl, so a read error needs the abort code.
  if (n == 0 && std::ferror(file)) return CURL_READFUNC_ABORT;
  return n;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Sets up and runs exactly one request. The error buffer, hop, ca_file, body, upload file and
// header list reach libcurl as pointers, so all of them must stay alive until easy_perform
// returns.
HopResult perform_hop(const std::string& url, const std::string& method, const std::string& body,
                      const std::optional<std::filesystem::path>& body_file, const std::vector<Header>& headers,
                      const std::string& ca_file, Hop& hop, CURL* reuse) {
  HopResult out;
  const CurlApi& curl = api();
  // Owns a handle only when none was passed in; a Session's handle is left to the Session.
  std::unique_ptr<CURL, decltype(curl.easy_cleanup)> easy(reuse ? nullptr : curl.easy_init(), curl.easy_cleanup);
  // The reset also clears options that still point at locals of the hop before, so every option is
  // set anew below.
  if (reuse) curl.easy_reset(reuse);  // keeps the handle's open connections
  if (!reuse && !easy) {
    out.code = CURLE_FAILED_INIT;
    out.message = "cannot create an HTTP handle";
    return out;
  }
  CURL* h = reuse ? reuse : easy.get();
  const Request& rq = *hop.request;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects come back to send_impl, which checks the next address and removes credentials first.
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Requests to this computer bypass a proxy set in the environment.
  curl.easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Otherwise a proxy's answer to CONNECT would reach on_header and be taken for the server's
  // head.
  curl.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rq.connect_timeout.count()));
  // The limit is set on each hop's transfer, so the clock starts again after a redirect.
  if (rq.total_timeout) curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.total_timeout->count()));
  // Ends a transfer that stays below the given speed for stall_seconds; 0 leaves this check off.
  if (rq.stall_seconds > 0) {
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(rq.stall_bytes_per_second));
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(rq.stall_seconds));
  }
  if (!ca_file.empty()) {
    curl.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca_file);
  }
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  // Without this libcurl never calls on_progress, and a cancel would go unnoticed.
  curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.easy_setopt(h, CURLOPT_XFERINFODATA, &hop);

  std::unique_ptr<std::FILE, FileCloser> upload;
  if (body_file && method != "GET" && method != "HEAD") {
    upload.reset(std::fopen(body_file->c_str(), "rbe"));
    struct stat st {};
    // Only a regular file has a size that can be announced before sending; a pipe or device is
    // refused here.
    if (!upload || fstat(fileno(upload.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
      out.code = CURLE_READ_ERROR;
      out.upload_unreadable = true;
      out.message = "读不了要上传的文件：" + (upload ? std::string("它不是一个普通文件，请选一个普通文件后再试") : files::os_reason_text(errno));
      return out;
    }
    // CUSTOMREQUEST changes just the method word; CURLOPT_POST below is what makes libcurl send a
    // body.
    if (method != "POST") curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl.easy_setopt(h, CURLOPT_POST, 1L);
    curl.easy_setopt(h, CURLOPT_READFUNCTION, on_read_body);
    curl.easy_setopt(h, CURLOPT_READDATA, upload.get());
    // With the size known, libcurl announces a Content-Length instead of sending in chunks.
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  } else if (method == "GET") {
    curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells libcurl to expect no body, whatever length the head announces.
    curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // POST and PUT announce a length even when it is 0. Another method, such as DELETE, gets a
    // body only if there is one.
    if (method == "POST" || method == "PUT" || !body.empty()) {
      // The explicit size lets the body hold NUL bytes. POSTFIELDS keeps the pointer and makes no
      // copy.
      curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
  }
  SList list;
  // A range_from of 500 gives "Range: bytes=500-", everything from byte 500 on.
  if (rq.range_from) list.add("Range: bytes=" + std::to_string(*rq.range_from) + "-");
  for (const Header& hd : headers) list.add(hd.name + ": " + hd.value);
  // A name with nothing after the colon removes a header libcurl would add: here "Expect:
  // 100-continue", with its wait before a larger body.
  list.add("Expect:");
  const bool has_body = method == "POST" || method == "PUT" || !body.empty() || (body_file && method != "GET");
  // Unless the caller named a type, this removes libcurl's default form type, which would
  // misdescribe the body.
  if (has_body &&
      std::none_of(headers.begin(), headers.end(), [](const Header& hd) { return ascii_iequals(hd.name, "Content-Type"); }))
    list.add("Content-Type:");
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, list.list);

  out.code = curl.easy_perform(h);
  if (out.code != CURLE_OK) {
    out.message = curl.easy_strerror(out.code);
    if (errbuf[0]) out.message += std::string(": ") + std::string(trim_ascii(errbuf));
    // Starts at 1 so that the request counts as sent when libcurl cannot say.
    long sent = 1;
    if (curl.easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK) out.request_sent = sent > 0;
  }
  if (hop.is_redirect) {
    // libcurl gives an absolute address even for a relative Location. The text belongs to the
    // handle, so it is copied before the handle is freed.
    char* next = nullptr;
    if (curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) out.redirect_url = next;
  }
  return out;
}

// Runs hops until one fails or gives a final answer. A null collect sends body bytes to the
// handlers only; a null reuse gives every hop its own handle.
Outcome send_impl(const Request& request, const Handlers& handlers, std::string* collect, size_t limit,
                  CURL* reuse = nullptr) {
  Outcome outcome;
  // Comes first because api() dereferences the library pointer without a check.
  if (!curl_api(&outcome.error)) {
    outcome.failure = Failure::kSend;
    outcome.fault = Fault::kNoLibrary;
    return outcome;
  }
  // Copies, because a redirect may change the address, method, body and headers while the request
  // stays as the caller gave it.
  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  std::optional<std::filesystem::path> body_file = request.body_file;
  std::vector<Header> headers = request.headers;
  // A file named in the request wins over the configured one, even when it is empty; perform_hop
  // then adds no certificates.
  const std::string ca_file = request.extra_ca_file ? *request.extra_ca_file : endpoints::extra_ca_file();
  for (const Header& h : headers) {
    if (!header_name_ok(h.name) || !header_value_ok(h.value)) {
      outcome.failure = Failure::kRefused;
      outcome.fault = Fault::kBadHeader;
      // The name appears in the message only if it is well formed itself, and the value never
      // does.
      outcome.error = "header " + (header_name_ok(h.name) ? h.name : std::string("name")) +
                      " holds a control character or is malformed; nothing was sent";
      return outcome;
    }
  }

  for (int hops = 0;; ++hops) {
    if (UrlRefusal refusal = check_url(url, request.plain_http_any_host); refusal.fault != Fault::kNone) {
      outcome.failure = Failure::kRefused;
      outcome.fault = refusal.fault;
      outcome.error = std::move(refusal.text);
      return outcome;
    }
    Hop hop;
    hop.request = &request;
    hop.handlers = &handlers;
    // With max_redirects 2, hops 0 and 1 may be followed and hop 2 is final, so at most three
    // requests go out.
    hop.follow_redirects = hops < request.max_redirects;
    hop.collect = collect;
    hop.collect_limit = limit;
    if (collect) collect->clear();
    HopResult r = perform_hop(url, method, body, body_file, headers, ca_file, hop, reuse);
    hop.response.url = url;
    // Looked at before the curl code, which here only reflects that a callback returned 0.
    if (hop.handler_failed) {
      outcome.response = std::move(hop.response);
      outcome.failure = Failure::kHandler;
      if (hop.too_large) outcome.fault = Fault::kTooLarge;
      outcome.error = hop.handler_error;
      return outcome;
    }
    // Both tests are needed: a read error in on_read_body gives the same curl code without any
    // cancel.
    if (r.code == CURLE_ABORTED_BY_CALLBACK && request.cancel.stop_requested()) {
      outcome.response = std::move(hop.response);
      outcome.failure = Failure::kCancelled;
      outcome.error = "cancelled";
      return outcome;
    }
    if (r.code != CURLE_OK) {
      // Once the final head has arrived the failure lies in the body; before that the request got
      // no answer.
      outcome.failure = hop.head_done ? Failure::kBody : Failure::kSend;
      outcome.curl_code = static_cast<int>(r.code);
      if (r.upload_unreadable) outcome.fault = Fault::kUploadFile;
      outcome.error = r.message;
      // After a redirect an earlier hop has already reached a server, so this is true whatever the
      // last hop did.
      outcome.request_sent = r.request_sent || hops > 0;
      outcome.response = std::move(hop.response);
      return outcome;
    }
    if (!hop.is_redirect || r.redirect_url.empty()) {
      outcome.response = std::move(hop.response);
      return outcome;
    }
    // Follow the redirect ourselves so that every hop passes check_url.
    const long status = hop.response.status;
    // 303 turns any method into GET, 301 and 302 only POST. A PUT answered with 302 stays a PUT,
    // and 307 and 308 keep method and body.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
      body_file.reset();
    }
    if (!same_origin(url, r.redirect_url)) {
      // Removed for good: a later redirect back to the first origin does not bring these headers
      // back.
      std::erase_if(headers, [](const Header& h) {
        return h.sensitive || ascii_iequals(h.name, "Authorization") || ascii_iequals(h.name, "Cookie") ||
               ascii_iequals(h.name, "Proxy-Authorization");
      });
    }
    url = r.redirect_url;
  }
}

}  // namespace

// Ignores ASCII case and gives the first match when a header is repeated.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

Outcome send(const Request& request, const Handlers& handlers) {
  return send_impl(request, handlers, nullptr, 0);
}

Outcome fetch(const Request& request, size_t max_body) {
  std::string body;
  Outcome o = send_impl(request, {}, &body, max_body);
  // The body is handed over only for a complete answer with a good status; a partial one is
  // discarded.
  if (o.ok() && o.response.ok()) o.response.body = std::move(body);
  return o;
}

Session::Session() = default;

Session::~Session() {
  // Freeing the handle also closes the connections it kept open.
  if (handle_) api().easy_cleanup(static_cast<CURL*>(handle_));
}

// Made on first use and then kept. It stays null when the library cannot be loaded, which
// send_impl reports.
void* Session::handle() {
  if (!handle_)
    if (const CurlApi* curl = curl_api()) handle_ = curl->easy_init();
  return handle_;
}

// Passing the same handle each time lets a later request reuse an open connection. A libcurl
// handle serves one thread at a time, and so does a Session.
Outcome Session::send(const Request& request, const Handlers& handlers) {
  return send_impl(request, handlers, nullptr, 0, static_cast<CURL*>(handle()));
}

Outcome Session::fetch(const Request& request, size_t max_body) {
  std::string body;
  Outcome o = send_impl(request, {}, &body, max_body, static_cast<CURL*>(handle()));
  if (o.ok() && o.response.ok()) o.response.body = std::move(body);
  return o;
}

Outcome fetch_to_file(const Request& request, const std::filesystem::path& path, uint64_t max_bytes,
                      const std::function<void(uint64_t)>& on_progress) {
  // O_EXCL refuses a name already taken, so nothing is overwritten. That return comes before any
  // request is sent and leaves the existing file alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Outcome o;
    o.failure = Failure::kHandler;
    o.error = "建不了文件 " + path.string() + "：" + files::os_reason_text(errno);
    return o;
  }
  uint64_t written = 0;
  bool too_large = false;
  Handlers h;
  h.on_head = [&](const Response& head) -> Status {
    // An announced length above the limit ends the transfer before a byte is written.
    if (head.content_length && *head.content_length > max_bytes) {
      too_large = true;
      return fail("response body too large");
    }
    return {};
  };
  h.on_chunk = [&](std::string_view chunk) -> Status {
    // Still needed after the check on the head, since an answer may announce no length.
    if (written + chunk.size() > max_bytes) {
      too_large = true;
      return fail("response body too large");
    }
    size_t off = 0;
    // One write may take only part of the chunk, so off moves on until all of it is written.
    while (off < chunk.size()) {
      ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("写文件失败：" + files::os_reason_text(errno));
      off += static_cast<size_t>(n);
    }
    written += chunk.size();
    if (on_progress) on_progress(written);
    return {};
  };
  // Returns only after the transfer has ended, so the handlers may refer to the locals above.
  Outcome o = send(request, h);
  // send_impl sets this fault only for a body it collects itself, so the handlers' own limit is
  // reported here.
  if (too_large && o.failure == Failure::kHandler) o.fault = Fault::kTooLarge;
  bool keep = o.ok() && o.response.ok();
  // With 1000 bytes announced and 600 written the file is incomplete, even though the transfer
  // reported no error.
  if (keep && o.response.content_length && *o.response.content_length != written) {
    o.failure = Failure::kBody;
    o.fault = Fault::kShortBody;
    o.error = "response body shorter than announced";
    keep = false;
  }
  // A write may fail only when the data reaches the disk, so success is not reported before this.
  if (keep && ::fsync(fd) != 0) {
    o.failure = Failure::kHandler;
    o.error = "写文件失败：" + files::os_reason_text(errno);
    keep = false;
  }
  // close comes first in the condition so that it runs in every case; its error counts only if
  // nothing failed earlier.
  if (::close(fd) != 0 && keep) {
    o.failure = Failure::kHandler;
    o.error = "写文件失败：" + files::os_reason_text(errno);
    keep = false;
  }
  // An answer with an error status leaves no file either, though failure is then not set here.
  if (!keep) ::unlink(path.c_str());
  return o;
}

// The words come from this table, not from the server, whose status line may carry none. The view
// points at a literal and stays valid.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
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
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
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

// 404 gives "HTTP 404 Not Found"; a number not in the table, such as 599, gives "HTTP 599 <unknown
// status code>".
std::string status_text(long status) {
  return "HTTP " + std::to_string(status) + " " + std::string(reason_phrase(status));
}

// Works on bytes, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". "/" and "?" are encoded as well, so it
// suits one part of an address and not a whole one.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three characters per byte is the worst case, so the string does not grow again.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Checks without the any-host exception, so plain http passes only for this computer.
bool url_allowed(std::string_view url) { return check_url(url).fault == Fault::kNone; }

// Compares the host as given: lower-casing is done in parse_url, so a caller passes "localhost" in
// lower case. Brackets around an IPv6 address are accepted.
bool is_loopback_host(std::string_view host) { return loopback_host(std::string(host)); }

}  // namespace velmora::http
