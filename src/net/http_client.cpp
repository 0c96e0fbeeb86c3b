#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/quote.h"
#include "net/proxy.h"
#include "net/roots.h"

namespace tb {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A redirect chain holds at most this many requests.
constexpr int kMaxRequestsPerChain = 10;
constexpr auto kConnectLimit = 30s;
constexpr auto kTlsHandshakeLimit = 10s;
constexpr long kKeepAliveSeconds = 30;
// How often the loop looks at handshakes and stalls; the precision of both.
constexpr auto kWatchInterval = 250ms;
// Transfers per group of a run (see Loop). HTTP/2 asks servers to allow at
// least 100 streams at once on a connection (RFC 9113, 6.5.2), so a group
// fits on one connection of most servers.
constexpr std::size_t kTransfersPerGroup = 100;
// What curl reads from a connection at once (see Configure).
constexpr long kReceiveBufferBytes = 256 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The roots that verify servers: the bundle and directory curl was built to
// use, unless SSL_CERT_FILE / SSL_CERT_DIR name others (as OpenSSL itself
// reads them). The same roots check an https proxy.
struct TrustSetting {
  std::string file;
  std::string dir;
  auto operator<=>(const TrustSetting&) const = default;
};

TrustSetting CurrentTrust() {
  static const TrustSetting built_in = [] {
    GlobalInit();
    TrustSetting t;
    CURL* e = curl_easy_init();
    char* value = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
      t.file = value;
    }
    value = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
      t.dir = value;
    }
    curl_easy_cleanup(e);
    return t;
  }();
  TrustSetting t = built_in;
  if (const char* file = EnvOrNull("SSL_CERT_FILE")) t.file = file;
  if (const char* dir = EnvOrNull("SSL_CERT_DIR")) t.dir = dir;
  return t;
}

// What the transfers of the process that trust the same roots share. Nothing
// a server could tell apart as the same client (cookies, credentials) is
// shared, and a connection is only reused for a request with the same TLS
// and proxy settings; a connection or TLS session made under other roots is
// never reused (curl cannot tell them apart, as the roots are given to each
// connection here, see OnTlsContext).
class Trust {
 public:
  explicit Trust(TrustSetting setting)
      : setting_(std::move(setting)), connections_(NewShare(true)), names_(NewShare(false)) {}

  // Connections, TLS sessions and resolved names: the document fetches of a
  // start, one after another, reuse one connection to the distributor
  // instead of each paying for a new TLS handshake.
  CURLSH* connections() const { return connections_; }
  // TLS sessions and resolved names only, for transfers that keep a pool of
  // connections of their own (see Loop).
  CURLSH* names() const { return names_; }

  // The roots, read on the first call that succeeds and kept: parsing a
  // system bundle takes about 16 ms, and a download run opens dozens of
  // connections. A failure is not kept. Never freed: a connection may hold
  // the store at any time.
  Result<X509_STORE*> Roots() {
    std::lock_guard lock(mutex_);
    if (roots_ == nullptr) {
      Result<X509_STORE*> loaded = LoadRoots(setting_.file, setting_.dir);
      if (!loaded) return loaded;
      roots_ = *loaded;
    }
    return roots_;
  }

  // The one record of `setting`, made on first use and alive for the process.
  static Trust& Of(const TrustSetting& setting) {
    static std::mutex mutex;
    static std::map<TrustSetting, std::unique_ptr<Trust>> all;
    std::lock_guard lock(mutex);
    std::unique_ptr<Trust>& trust = all[setting];
    if (!trust) {
      GlobalInit();
      trust = std::make_unique<Trust>(setting);
    }
    return *trust;
  }

 private:
  static CURLSH* NewShare(bool connections) {
    // Each share has locks of its own, alive as long as the share (the process).
    auto* locks = new std::mutex[CURL_LOCK_DATA_LAST];
    CURLSH* s = curl_share_init();
    curl_share_setopt(s, CURLSHOPT_USERDATA, locks);
    curl_share_setopt(
        s, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<std::mutex*>(user)[data].lock();
        });
    curl_share_setopt(
        s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
          static_cast<std::mutex*>(user)[data].unlock();
        });
    if (connections) curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return s;
  }

  const TrustSetting setting_;
  CURLSH* const connections_;
  CURLSH* const names_;
  std::mutex mutex_;
  X509_STORE* roots_ = nullptr;
};

// ---- error texts --------------------------------------------------------

// A cause in lower case: "Could not resolve host" -> "could not resolve
// host", while an acronym such as "SSL" keeps its capitals.
std::string LowerCause(std::string cause) {
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
  if (cause.size() >= 2 && std::isupper(static_cast<unsigned char>(cause[0])) &&
      !std::isupper(static_cast<unsigned char>(cause[1]))) {
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  }
  return cause;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// One part of a parsed address, or "" when it has none.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out = value;
  curl_free(value);
  return out;
}

// The address as shown in error texts: a password in it never appears in
// clear ("user:***@host"). Works on the text, so that it also covers an
// address that cannot be parsed.
std::string Shown(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  std::size_t start = scheme_end + 3;
  std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

Error GetError(const std::string& url, const std::string& cause) {
  return Error("Get " + QuoteText(Shown(url)) + ": " + cause);
}

const char* StatusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return nullptr;
  }
}

// "500 Internal Server Error", or "599" for a status without a known name.
std::string StatusCause(long code) {
  std::string out = std::to_string(code);
  if (const char* text = StatusText(code)) out += std::string(" ") + text;
  return out;
}

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// ---- addresses ----------------------------------------------------------

// A request address taken apart: the form sent (credentials included) and
// what the proxy choice needs.
struct Address {
  std::string url;
  std::string shown;   // in error texts: the first address as the caller gave it
  std::string scheme;  // lower case
  std::string host;    // IPv6 without brackets
  std::string port;    // always present
};

Result<Address> FromCurlUrl(CURLU* u) {
  std::string url = Part(u, CURLUPART_URL);
  Address a{url, url, Part(u, CURLUPART_SCHEME), Part(u, CURLUPART_HOST),
            Part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  for (char& c : a.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (a.host.size() >= 2 && a.host.front() == '[') a.host = a.host.substr(1, a.host.size() - 2);
  if (a.scheme != "http" && a.scheme != "https") {
    return Fail(GetError(a.url, "unsupported protocol scheme " + QuoteText(a.scheme)));
  }
  return a;
}

// The scheme of `url` per RFC 3986 (letter, then letters, digits, "+-."),
// or nullopt when it has none.
std::optional<std::string> SchemeOf(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return scheme;
}

// Parses the first address of a request. Fails with `parse "<url>": ...`
// when it cannot be parsed, and with `Get "<url>": unsupported protocol
// scheme ...` when it is not an http or https address (the empty address
// included).
Result<Address> ParseRequestUrl(const std::string& url) {
  if (url.starts_with(":")) return Fail("parse " + QuoteText(url) + ": missing protocol scheme");
  std::optional<std::string> scheme = SchemeOf(url);
  if (!scheme) return Fail(GetError(url, "unsupported protocol scheme \"\""));
  if (*scheme != "http" && *scheme != "https") {
    return Fail(GetError(url, "unsupported protocol scheme " + QuoteText(*scheme)));
  }
  CurlUrl u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return Fail("parse " + QuoteText(Shown(url)) + ": " + LowerCause(curl_url_strerror(rc)));
  }
  Result<Address> address = FromCurlUrl(u.get());
  if (address) address->shown = url;
  return address;
}

// The Referer of a request that follows `from` to `to`: the previous address
// without user information or fragment (neither belongs in a Referer), and
// none at all when going from https to http.
std::string RefererFor(const Address& from, const Address& to) {
  if (from.scheme == "https" && to.scheme == "http") return "";
  CurlUrl u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, from.url.c_str(), 0) != CURLUE_OK) return "";
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return Part(u.get(), CURLUPART_URL);
}

// ---- gzip ---------------------------------------------------------------

// Undoes a gzip body piece by piece (several members in a row allowed, as
// gzip readers do).
class Gunzip {
 public:
  Gunzip() { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~Gunzip() { inflateEnd(&z_); }
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Decodes `in` and hands the decoded bytes to `sink`; fails on corrupt
  // data or with the sink's error.
  Status Feed(std::string_view in, const std::function<Status(std::string_view)>& sink) {
    std::array<char, 64 * 1024> buf;
    while (!in.empty()) {
      if (!in_member_) {
        inflateReset(&z_);
        in_member_ = true;
      }
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(in.size());
      int rc = Z_OK;
      do {
        z_.next_out = reinterpret_cast<Bytef*>(buf.data());
        z_.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z_, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          return Fail(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid data"));
        }
        std::size_t produced = buf.size() - z_.avail_out;
        if (produced > 0) {
          if (auto st = sink(std::string_view(buf.data(), produced)); !st) return st;
        }
      } while (rc == Z_OK && (z_.avail_in > 0 || z_.avail_out == 0));
      in.remove_prefix(in.size() - z_.avail_in);
      if (rc == Z_STREAM_END) in_member_ = false;
      if (rc == Z_BUF_ERROR && z_.avail_in == 0) break;
    }
    return {};
  }

  // Fails when the body ended inside a member.
  Status Finish() const {
    if (in_member_) return Fail("gzip: unexpected EOF");
    return {};
  }

 private:
  z_stream z_{};
  bool in_member_ = false;
};

// ---- transfers ----------------------------------------------------------

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Transfers of a run that may share connections: a multi handle with a pool
// of connections of its own, driven by the run's one event loop.
struct Group {
  CURLM* multi = nullptr;
  std::uint32_t index = 0;  // in the run, as the loop's events name it
  int epoll = -1;           // the loop's
  std::optional<Clock::time_point> timer;
  Trust* trust = nullptr;   // the run's roots
  CURLSH* share = nullptr;  // what its transfers share with the rest of the process
};

// One request and the redirect chain it may become: one curl transfer per
// request of the chain, made one after another.
struct Chain {
  HttpGet* get = nullptr;
  std::size_t index = 0;
  Group* group = nullptr;
  Address address;      // of the current request
  std::string referer;  // sent with the current request
  int requests = 0;     // made so far in this chain, the current one included
  bool ended = false;

  // The current transfer.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::string location;
  std::string content_encoding;
  bool redirect = false;         // the final response is a redirect to follow
  bool deliver = false;          // the final response's body goes to on_body
  std::optional<Error> failure;  // decided by a callback; wins over curl's code
  std::unique_ptr<Gunzip> gunzip;

  // Watched by the loop.
  Clock::time_point started;
  Clock::time_point last_progress;
  std::uint64_t received = 0;  // header and body bytes of this transfer
  std::uint64_t received_seen = 0;
  std::optional<Clock::time_point> handshake_started;
  bool request_sent = false;

  // Whether this transfer waits for a connection that may carry it beside
  // others (HTTP/2) rather than opening one of its own.
  bool pipewait = false;
  bool connected = false;  // its connection stands; the request goes out next
  // Where the transfer reports that its origin answered over a connection
  // that carries one request at a time.
  std::vector<Chain*>* single_stream_news = nullptr;
};

// "https://host:port": transfers to one origin may share connections.
std::string OriginOf(const Address& a) { return a.scheme + "://" + a.host + ":" + a.port; }

Status Deliver(Chain& c, std::string_view piece) {
  if (!c.get->on_body) return {};
  return c.get->on_body(piece);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Chain*>(user);
  std::size_t n = size * count;
  c.received += n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one): forget the last one.
    c.location.clear();
    c.content_encoding.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return n;  // an interim head; the final one follows
    if (IsRedirect(code) && !c.location.empty()) {
      c.redirect = true;
      return n;
    }
    if (code > 299) {
      // An error page is never a document nor a file: stop reading it.
      c.failure = GetError(c.address.shown, StatusCause(code));
      return 0;
    }
    c.deliver = true;
    if (EqualsIgnoreCase(c.content_encoding, "gzip")) c.gunzip = std::make_unique<Gunzip>();
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    if (EqualsIgnoreCase(name, "Location") && c.location.empty()) {
      c.location = Trim(line.substr(colon + 1));
    } else if (EqualsIgnoreCase(name, "Content-Encoding")) {
      c.content_encoding = Trim(line.substr(colon + 1));
    }
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Chain*>(user);
  std::size_t n = size * count;
  c.received += n;
  if (!c.deliver) return n;  // the body of a redirect
  std::string_view piece(data, n);
  // The sink's own error is passed on unchanged; a decoding error is the
  // transfer's.
  std::optional<Error> sink_error;
  auto sink = [&](std::string_view out) -> Status {
    Status st = Deliver(c, out);
    if (!st) sink_error = st.error();
    return st;
  };
  Status st = c.gunzip ? c.gunzip->Feed(piece, sink) : sink(piece);
  if (!st) {
    c.failure = sink_error ? std::move(*sink_error) : GetError(c.address.shown, st.error().text());
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// curl makes the TLS context of a new connection (to the server or to an
// https proxy) once the TCP connection stands, just before the handshake: it
// gets the run's roots here, and the handshake's clock starts.
CURLcode OnTlsContext(CURL*, void* ssl_ctx, void* user) {
  auto& c = *static_cast<Chain*>(user);
  if (!c.handshake_started) c.handshake_started = Clock::now();
  Result<X509_STORE*> roots = c.group->trust->Roots();
  if (!roots) {
    c.failure = GetError(c.address.shown, roots.error().text());
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), *roots);
  return CURLE_OK;
}

// Called once the transfer's connection stands, before its request is sent.
// A transfer that waited for a shared connection and got one that does not
// multiplex (the server chose HTTP/1.1 or offered no protocol) reports it:
// the other transfers to that origin must then stop waiting, see
// Loop::StopWaitingForMultiplex.
int OnConnected(void* user, char*, char*, int, int) {
  auto& c = *static_cast<Chain*>(user);
  c.connected = true;
  if (!c.pipewait) return CURL_PREREQFUNC_OK;
  const curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(c.easy, CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK || tls == nullptr ||
      tls->backend != CURLSSLBACKEND_OPENSSL || tls->internals == nullptr) {
    return CURL_PREREQFUNC_OK;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<const SSL*>(tls->internals), &protocol, &length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) != "h2") {
    c.single_stream_news->push_back(&c);
  }
  return CURL_PREREQFUNC_OK;
}

// Every option of a transfer, for documents and downloads alike.
void Configure(Chain& c) {
  CURL* e = c.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &c);
  curl_easy_setopt(e, CURLOPT_SHARE, c.group->share);
  curl_easy_setopt(e, CURLOPT_URL, c.address.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c.error_buffer.data());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &c);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
  // curl reads a connection's bytes for one transfer per pass and then
  // looks whether more wait (a poll); with many HTTP/2 streams on one
  // connection its default of 16 KiB made 33,000 such passes for 272 MB,
  // 256 KiB makes 2,400. The buffer is the multi handle's, not per transfer.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);

  // Redirects are followed here, not by curl, so that the limit, its error
  // text and the Referer rule are exactly ours; curl is still told to speak
  // nothing but http and https.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  // gzip is asked for and undone here rather than by curl, which would also
  // undo deflate, br and zstd: any other encoding reaches the reader as is.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  c.headers = curl_slist_append(c.headers, "Accept-Encoding: gzip");
  c.headers = curl_slist_append(c.headers, "Accept:");  // curl's own default, not ours
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, c.headers);
  if (!c.get->user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, c.get->user_agent.c_str());
  if (!c.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, c.referer.c_str());
  // User information in the address goes out as Basic authorization.
  curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));

  // The proxy is chosen here from the environment (curl's own reading of it
  // differs); "" makes curl connect directly, and an empty exception list
  // keeps curl from applying its own.
  std::string proxy = ProxyFor(c.address.scheme, c.address.host, c.address.port, EnvOrNull);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // curl bounds the whole connection phase (resolve, TCP, proxy tunnel and
  // TLS) by one limit and has no limit of the handshake alone. So the
  // handshake's start is noted when curl asks for its TLS context, and the
  // loop ends a handshake that has not finished 10 s later (see Watch),
  // within its watch interval.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &c);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &c);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);

  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // curl would read its roots again for every connection; OnTlsContext
  // gives each the run's roots, read once per process instead.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);

  // Many transfers to one host share one HTTP/2 connection where the server
  // offers it: they wait for it rather than open a connection each (see
  // Loop::Start for which transfers wait).
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, c.pipewait ? 1L : 0L);
  // No cookie engine is ever switched on: no cookies are stored or sent.
}

// The event loop over every chain: curl's socket interface driven by epoll,
// so that each wake-up touches only the transfers that have work.
//
// The chains are spread over groups of kTransfersPerGroup, each a multi
// handle with its own pool of connections. curl lets a transfer that waits
// for a stream of a shared connection run its whole connection set-up again
// each time a stream of its multi handle is sent or ends; with thousands of
// transfers waiting in one multi handle that costs more than the downloads.
// In groups, a transfer waits at most for its group's connection to stand.
// Every transfer still starts at once: the groups only tell which transfers
// look for a connection together.
class Loop {
 public:
  // curl's global set-up is done by the time trust_ is made (Trust::Of).
  Loop() : trust_(Trust::Of(CurrentTrust())) { epoll_ = epoll_create1(EPOLL_CLOEXEC); }
  ~Loop() {
    for (auto& g : groups_) curl_multi_cleanup(g->multi);
    if (epoll_ >= 0) ::close(epoll_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  std::vector<Status> Run(std::vector<HttpGet>& requests,
                          const std::function<void(std::size_t, const Status&)>& on_end) {
    outcomes_.assign(requests.size(), Status{});
    on_end_ = on_end;
    chains_.resize(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Chain& c = chains_[i];
      c.get = &requests[i];
      c.index = i;
      c.group = GroupFor(i);
      Result<Address> address = ParseRequestUrl(requests[i].url);
      if (!address) {
        End(c, Fail(address.error()));
        continue;
      }
      Start(c, std::move(*address), "");
    }

    std::array<epoll_event, 256> events;
    auto next_watch = Clock::now() + kWatchInterval;
    while (running_ > 0) {
      auto now = Clock::now();
      auto wake = next_watch;
      for (auto& g : groups_) {
        if (g->timer && *g->timer < wake) wake = *g->timer;
      }
      int wait_ms = static_cast<int>(
          std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
      int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms);
      int still_running = 0;
      for (int i = 0; i < n; ++i) {
        int flags = 0;
        if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        const std::uint64_t tag = events[i].data.u64;
        curl_multi_socket_action(groups_[tag >> 32]->multi,
                                 static_cast<curl_socket_t>(tag & 0xffffffffu), flags,
                                 &still_running);
      }
      now = Clock::now();
      for (auto& g : groups_) {
        if (g->timer && now >= *g->timer) {
          g->timer.reset();
          curl_multi_socket_action(g->multi, CURL_SOCKET_TIMEOUT, 0, &still_running);
        }
      }
      if (!single_stream_news_.empty()) StopWaitingForMultiplex();
      Collect();
      if (Clock::now() >= next_watch) {
        Watch();
        next_watch = Clock::now() + kWatchInterval;
      }
    }
    return std::move(outcomes_);
  }

 private:
  // The group of the `i`th chain, made when its first chain comes. The first
  // group shares its connections with the rest of the process, so that a run
  // of one request reuses the connection of the one before.
  Group* GroupFor(std::size_t i) {
    std::size_t index = i / kTransfersPerGroup;
    if (index < groups_.size()) return groups_[index].get();
    auto g = std::make_unique<Group>();
    g->index = static_cast<std::uint32_t>(index);
    g->epoll = epoll_;
    g->trust = &trust_;
    g->share = index == 0 ? trust_.connections() : trust_.names();
    g->multi = curl_multi_init();
    // HTTP/2 multiplexing wherever the server offers it, with no limit of
    // our own: curl's default of 100 streams per connection is lifted, so
    // the server's own stream limit decides. Beyond it curl opens further
    // connections.
    curl_multi_setopt(g->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(g->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 2147483647L);
    curl_multi_setopt(g->multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(g->multi, CURLMOPT_SOCKETDATA, g.get());
    curl_multi_setopt(g->multi, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(g->multi, CURLMOPT_TIMERDATA, g.get());
    groups_.push_back(std::move(g));
    return groups_.back().get();
  }

  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* group = static_cast<Group*>(user);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(group->epoll, EPOLL_CTL_DEL, s, nullptr);
      return 0;
    }
    epoll_event ev{};
    // The group and the socket: which multi handle the event is for.
    ev.data.u64 = (std::uint64_t{group->index} << 32) | static_cast<std::uint32_t>(s);
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    if (epoll_ctl(group->epoll, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      epoll_ctl(group->epoll, EPOLL_CTL_ADD, s, &ev);
    }
    return 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* user) {
    auto* group = static_cast<Group*>(user);
    if (timeout_ms < 0) {
      group->timer.reset();
    } else {
      group->timer = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  // Starts the next request of chain `c`, to `address`.
  void Start(Chain& c, Address address, std::string referer) {
    c.address = std::move(address);
    c.referer = std::move(referer);
    ++c.requests;
    c.easy = curl_easy_init();
    c.headers = nullptr;
    c.error_buffer[0] = '\0';
    c.location.clear();
    c.content_encoding.clear();
    c.redirect = false;
    c.deliver = false;
    c.failure.reset();
    c.gunzip.reset();
    c.started = c.last_progress = Clock::now();
    c.received = c.received_seen = 0;
    c.request_sent = false;
    c.handshake_started.reset();
    // Only https can offer HTTP/2 (through ALPN); over plain http, or to an
    // origin already seen to answer one request per connection, waiting
    // would send the transfers one after another.
    c.pipewait =
        c.address.scheme == "https" &&
        (single_stream_origins_.empty() || !single_stream_origins_.contains(OriginOf(c.address)));
    c.connected = false;
    c.single_stream_news = &single_stream_news_;
    Configure(c);
    ++running_;
    curl_multi_add_handle(c.group->multi, c.easy);
  }

  // Handles the origins that transfers found to answer one request per
  // connection. curl lets the transfers that wait for a shared connection go
  // on only when a transfer ends, so against such a server they would run
  // one after another; instead, each one still waiting is put back without
  // waiting and opens a connection of its own at once.
  void StopWaitingForMultiplex() {
    std::unordered_set<std::string> learned;
    for (Chain* c : single_stream_news_) {
      std::string origin = OriginOf(c->address);
      if (single_stream_origins_.insert(origin).second) learned.insert(std::move(origin));
    }
    single_stream_news_.clear();
    if (learned.empty()) return;
    for (Chain& c : chains_) {
      if (c.ended || c.easy == nullptr || !c.pipewait || c.connected) continue;
      if (!learned.contains(OriginOf(c.address))) continue;
      // Nothing of this transfer has gone out yet: taking it out and adding
      // it again loses nothing.
      curl_multi_remove_handle(c.group->multi, c.easy);
      c.pipewait = false;
      c.handshake_started.reset();
      curl_easy_setopt(c.easy, CURLOPT_PIPEWAIT, 0L);
      curl_multi_add_handle(c.group->multi, c.easy);
    }
  }

  // Ends the current transfer of `c` (its outcome already read).
  void Release(Chain& c) {
    curl_multi_remove_handle(c.group->multi, c.easy);
    curl_easy_cleanup(c.easy);
    curl_slist_free_all(c.headers);
    c.easy = nullptr;
    c.headers = nullptr;
    c.gunzip.reset();
    --running_;
  }

  void End(Chain& c, Status outcome) {
    c.ended = true;
    outcomes_[c.index] = std::move(outcome);
    if (on_end_) on_end_(c.index, outcomes_[c.index]);
  }

  void Collect() {
    for (auto& g : groups_) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(g->multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Chain* c = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &c);
        Finish(*c, msg->data.result);
      }
    }
  }

  void Finish(Chain& c, CURLcode result) {
    if (c.failure) {
      Error failure = std::move(*c.failure);
      Release(c);
      End(c, Fail(std::move(failure)));
      return;
    }
    if (result != CURLE_OK) {
      std::string cause =
          c.error_buffer[0] != '\0' ? c.error_buffer.data() : curl_easy_strerror(result);
      std::string url = c.address.shown;
      Release(c);
      End(c, Fail(GetError(url, LowerCause(cause))));
      return;
    }
    if (c.redirect) {
      Follow(c);
      return;
    }
    Status outcome = c.gunzip ? c.gunzip->Finish() : Status{};
    if (!outcome) outcome = Fail(GetError(c.address.shown, outcome.error().text()));
    Release(c);
    End(c, std::move(outcome));
  }

  // Follows the redirect that ended the current request of `c`.
  void Follow(Chain& c) {
    Address from = c.address;
    std::string location = c.location;
    Release(c);
    CurlUrl u(curl_url());
    curl_url_set(u.get(), CURLUPART_URL, from.url.c_str(), 0);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      End(c, Fail(GetError(from.shown, "failed to parse Location header " + QuoteText(location) +
                                           ": " + LowerCause(curl_url_strerror(rc)))));
      return;
    }
    if (c.requests >= kMaxRequestsPerChain) {
      End(c, Fail(GetError(Part(u.get(), CURLUPART_URL), "stopped after 10 redirects")));
      return;
    }
    Result<Address> to = FromCurlUrl(u.get());
    if (!to) {
      End(c, Fail(to.error()));
      return;
    }
    std::string referer = RefererFor(from, *to);
    Start(c, std::move(*to), std::move(referer));
  }

  // Bounds what curl does not: the TLS handshake, and a transfer that has
  // sent its request and then receives nothing for its stall limit.
  void Watch() {
    auto now = Clock::now();
    for (Chain& c : chains_) {
      if (c.ended || c.easy == nullptr) continue;
      if (!c.request_sent) {
        curl_off_t sent_at = 0;
        curl_easy_getinfo(c.easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
        if (sent_at > 0) {
          c.request_sent = true;
          // Counted from when the request is seen sent, not from curl's
          // pre-transfer time: curl measures that from when the transfer left
          // its own waiting queue, which can be long after `started`.
          c.last_progress = now;
          c.received_seen = c.received;
        } else if (c.handshake_started && now - *c.handshake_started >= kTlsHandshakeLimit) {
          curl_off_t secured_at = 0;
          curl_easy_getinfo(c.easy, CURLINFO_APPCONNECT_TIME_T, &secured_at);
          if (secured_at == 0) {
            Abort(c, "TLS handshake timeout");
            continue;
          }
        }
      }
      if (c.request_sent && c.get->stall_limit.count() > 0) {
        if (c.received != c.received_seen) {
          c.received_seen = c.received;
          c.last_progress = now;
        } else if (now - c.last_progress >= c.get->stall_limit) {
          Abort(c, "nothing received for " + std::to_string(c.get->stall_limit.count()) + "s");
        }
      }
    }
  }

  void Abort(Chain& c, const std::string& cause) {
    std::string url = c.address.shown;
    Release(c);
    End(c, Fail(GetError(url, cause)));
  }

  Trust& trust_;
  int epoll_ = -1;
  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<Chain> chains_;
  std::vector<Status> outcomes_;
  std::function<void(std::size_t, const Status&)> on_end_;
  int running_ = 0;  // transfers in the multi handle
  std::vector<Chain*> single_stream_news_;
  std::unordered_set<std::string> single_stream_origins_;
};

}  // namespace

std::vector<Status> RunGets(std::vector<HttpGet>& requests,
                            const std::function<void(std::size_t, const Status&)>& on_end) {
  Loop loop;
  return loop.Run(requests, on_end);
}

Result<std::string> GetBody(const std::string& url, const std::string& user_agent,
                            std::chrono::seconds stall_limit) {
  std::string body;
  std::vector<HttpGet> requests(1);
  requests[0].url = url;
  requests[0].user_agent = user_agent;
  requests[0].stall_limit = stall_limit;
  requests[0].on_body = [&body](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  };
  std::vector<Status> outcomes = RunGets(requests);
  if (!outcomes[0]) return Fail(outcomes[0].error());
  return body;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the default still works
}

}  // namespace tb
