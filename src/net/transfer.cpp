#include "net/transfer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "net/http_status.h"
#include "net/poller.h"
#include "net/proxy.h"
#include "net/trust.h"

namespace tb {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 30s;
constexpr long kKeepAliveSeconds = 30;
// What curl reads from a connection at once (see Configure).
constexpr long kReceiveBufferBytes = 256 * 1024;
// The same with a libcurl that gives each transfer a buffer of its own
// (older than kCurlWithSharedReceiveBuffer), for a body not known to be
// larger than kLargeBodyBytes. At 256 KiB, more than malloc serves from its
// heap (128 KiB), each buffer was a mapping of its own: 30,000 small files
// made 16,403 mmap and munmap calls and took 1.5x the CPU of 8.14. At 64
// KiB they come from the heap and are reused. A large body still gets 256
// KiB: at 64 KiB the runtime's large files took 1.35x the time.
constexpr long kOwnReceiveBufferBytes = 64 * 1024;
constexpr std::uint64_t kLargeBodyBytes = 1 << 20;

// A receive-speed limit of 1 GiB/s per transfer, for its stream window (see
// Configure).
constexpr curl_off_t kStreamWindowBytes = curl_off_t{1} << 30;

// The receive buffer to ask of the libcurl in use for a body expected to
// be `expected_bytes` long (0: unknown).
long ReceiveBufferBytes(std::uint64_t expected_bytes) {
  static const bool shared = SharesReceiveBuffer(CurlInUse());
  return shared || expected_bytes > kLargeBodyBytes ? kReceiveBufferBytes : kOwnReceiveBufferBytes;
}

Status Deliver(Chain& c, std::string_view piece) {
  c.request.reached += piece.size();
  if (const std::uint64_t most = c.get->max_body_bytes; most > 0 && c.request.reached > most) {
    return Fail(GetError(c.address.shown, "body longer than " + std::to_string(most) + " bytes"));
  }
  if (!c.get->on_body) return {};
  const Clock::time_point entered = Clock::now();
  Status st = c.get->on_body(piece);
  *c.time_in_sinks += Clock::now() - entered;
  return st;
}

// The first byte of a Content-Range value "bytes <first>-<last>/<length>",
// or nullopt when it is not of that form.
std::optional<std::uint64_t> RangeStart(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() || end == value.data() + value.size() ||
      *end != '-') {
    return std::nullopt;
  }
  return first;
}

// Decides, at the head of a final 2xx response, the offset in the file its
// body starts at: the Range asked for when the server continues from there
// with the file's own bytes, else 0. A 206 that does not continue the file
// makes the request go again from 0 (nullopt).
std::optional<std::uint64_t> BodyStart(Chain& c, long code) {
  if (c.attempt.from == 0 || code != 206) return 0;
  if (RangeStart(c.request.head.content_range) != c.attempt.from) return std::nullopt;
  if (!c.request.head.content_encoding.empty() &&
      !EqualsIgnoreAsciiCase(c.request.head.content_encoding, "identity")) {
    return std::nullopt;
  }
  return c.attempt.from;
}

// Makes the request go again from its first byte, at once.
std::size_t Restart(Chain& c) {
  c.request.restart = true;
  c.request.failure =
      GetError(c.address.shown, "the answer to the range request does not continue the file");
  return 0;
}

bool IsTransientStatus(long code) { return code == 408 || code == 429 || code >= 500; }

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Chain*>(user);
  std::size_t n = size * count;
  c.request.received += n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one): forget the last one.
    c.request.head = {};
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    if (CURLcode rc = curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &code); rc != CURLE_OK) {
      c.request.failure = GetError(c.address.shown, LowerCause(curl_easy_strerror(rc)));
      return 0;
    }
    if (code < 200) return n;  // an interim head; the final one follows
    if (IsRedirect(code) && !c.request.head.location.empty()) {
      c.request.redirect = true;
      return n;
    }
    // The server cannot continue from the offset asked for.
    if (code == 416 && c.attempt.from > 0) return Restart(c);
    if (code > 299) {
      // An error page is never a document nor a file: stop reading it.
      c.request.failure = GetError(c.address.shown, StatusCause(code));
      c.request.transient = IsTransientStatus(code);
      if (code != 429 && code != 503) c.request.head.retry_after.clear();
      return 0;
    }
    const std::optional<std::uint64_t> start = BodyStart(c, code);
    if (!start) return Restart(c);
    c.request.deliver = true;
    c.request.reached = *start;
    if (*start == 0) {
      // A whole body: a retry continues it on this response's validator.
      c.attempt.validator =
          c.request.head.etag.starts_with('"') ? c.request.head.etag : c.request.head.last_modified;
      if (EqualsIgnoreAsciiCase(c.request.head.content_encoding, "gzip"))
        c.request.gunzip = std::make_unique<Gunzip>();
    }
    if (c.get->on_start) {
      if (Status st = c.get->on_start(*start); !st) {
        c.request.failure = st.error();
        return 0;
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    if (EqualsIgnoreAsciiCase(name, "Location") && c.request.head.location.empty()) {
      c.request.head.location = Trim(line.substr(colon + 1));
    } else if (EqualsIgnoreAsciiCase(name, "Content-Encoding")) {
      c.request.head.content_encoding = Trim(line.substr(colon + 1));
    } else if (EqualsIgnoreAsciiCase(name, "ETag")) {
      c.request.head.etag = Trim(line.substr(colon + 1));
    } else if (EqualsIgnoreAsciiCase(name, "Last-Modified")) {
      c.request.head.last_modified = Trim(line.substr(colon + 1));
    } else if (EqualsIgnoreAsciiCase(name, "Content-Range")) {
      c.request.head.content_range = Trim(line.substr(colon + 1));
    } else if (EqualsIgnoreAsciiCase(name, "Retry-After")) {
      c.request.head.retry_after = Trim(line.substr(colon + 1));
    }
  }
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Chain*>(user);
  std::size_t n = size * count;
  c.request.received += n;
  if (!c.request.deliver) return n;  // the body of a redirect
  std::string_view piece(data, n);
  // The sink's own error is passed on unchanged; a decoding error is the
  // transfer's.
  std::optional<Error> sink_error;
  auto sink = [&](std::string_view out) -> Status {
    Status st = Deliver(c, out);
    if (!st) sink_error = st.error();
    return st;
  };
  Status st = c.request.gunzip ? c.request.gunzip->Feed(piece, sink) : sink(piece);
  if (!st) {
    c.request.failure =
        sink_error ? std::move(*sink_error) : GetError(c.address.shown, st.error().text());
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// curl makes the TLS context of a new connection (to the server or to an
// https proxy) once the TCP connection stands, just before the handshake: it
// gets the run's roots here, and the handshake's clock starts.
CURLcode OnTlsContext(CURL*, void* ssl_ctx, void* user) {
  auto& c = *static_cast<Chain*>(user);
  if (!c.request.handshake_started) c.request.handshake_started = Clock::now();
  Result<X509_STORE*> roots = c.group->trust->Roots();
  if (!roots) {
    c.request.failure = GetError(c.address.shown, roots.error().text());
    return CURLE_SSL_CACERT_BADFILE;
  }
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), *roots);
  return CURLE_OK;
}

// Called once the transfer's connection stands, before its request is sent.
// A transfer that waited for a shared connection and got one that does not
// multiplex (the server chose HTTP/1.1 or offered no protocol) reports it:
// the other transfers to that origin must then stop waiting, see
// ChainRunner::StopWaitingForMultiplex.
int OnConnected(void* user, char*, char*, int, int) {
  auto& c = *static_cast<Chain*>(user);
  c.request.connected = true;
  if (!c.request.pipewait) return CURL_PREREQFUNC_OK;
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

// Opens the transfer's sockets as curl would, but close-on-exec, so that no
// connection of ours is inherited by the launcher; curl still closes them
// itself. Why a socket could not be opened is kept for the transfer's error:
// curl would only say that it could not connect.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& c = *static_cast<Chain*>(user);
  const int s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (s < 0) {
    c.request.socket_errno = errno;
    return CURL_SOCKET_BAD;
  }
  return s;
}

}  // namespace

int ResourceErrno(Chain& c, CURLcode result) {
  if (result == CURLE_COULDNT_CONNECT && c.request.socket_errno != 0) return c.request.socket_errno;
  long errnum = 0;
  if (curl_easy_getinfo(c.easy, CURLINFO_OS_ERRNO, &errnum) != CURLE_OK) return 0;
  switch (errnum) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:
      return static_cast<int>(errnum);
    default:
      return 0;
  }
}

bool IsTransient(Chain& c, CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OPERATION_TIMEDOUT:
      return ResourceErrno(c, result) == 0;
    default:
      return false;
  }
}

std::optional<Clock::duration> RetryAfter(const Chain& c) {
  const std::string& value = c.request.head.retry_after;
  if (value.empty()) return std::nullopt;
  if (std::ranges::all_of(value, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec != std::errc()) return std::chrono::years(1);  // beyond any limit
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, 1u << 30));
  }
  const std::time_t at = curl_getdate(value.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(at) - std::chrono::system_clock::now();
  return std::max<Clock::duration>(Clock::duration::zero(),
                                   std::chrono::duration_cast<Clock::duration>(wait));
}

CURLcode Configure(Chain& c) {
  CURL* e = c.easy;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_PRIVATE, &c);
  set(CURLOPT_SHARE, c.group->share);
  set(CURLOPT_URL, c.address.url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, c.error_buffer.data());
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &c);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, &c);
  // curl reads a connection's bytes for one transfer per pass and then
  // looks whether more wait (a poll); with many HTTP/2 streams on one
  // connection its default of 16 KiB made 33,000 such passes for 272 MB,
  // 256 KiB makes 2,400. The buffer is the multi handle's, not per transfer
  // (before 8.14 it is each transfer's: see kOwnReceiveBufferBytes).
  set(CURLOPT_BUFFERSIZE, ReceiveBufferBytes(c.get->expected_bytes));
  if (c.get->favoured) set(CURLOPT_STREAM_WEIGHT, kFavouredWeight);

  // Redirects are followed here, not by curl, so that the limit, its error
  // text and the Referer rule are exactly ours; curl is still told to speak
  // nothing but http and https.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  // gzip is asked for and undone here rather than by curl, which would also
  // undo deflate, br and zstd: any other encoding reaches the reader as is.
  set(CURLOPT_ACCEPT_ENCODING, nullptr);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // "Accept:" takes away curl's own default, which is not ours. A Range
  // asks for the file's own bytes, so that its offset counts them.
  std::vector<std::string> headers = {"Accept:"};
  if (c.attempt.from == 0) {
    headers.emplace_back("Accept-Encoding: gzip");
  } else {
    headers.emplace_back("Accept-Encoding: identity");
    headers.push_back("Range: bytes=" + std::to_string(c.attempt.from) + "-");
    if (!c.attempt.validator.empty()) headers.push_back("If-Range: " + c.attempt.validator);
  }
  for (const std::string& header : headers) {
    curl_slist* longer = curl_slist_append(c.headers, header.c_str());
    if (longer == nullptr) return CURLE_OUT_OF_MEMORY;
    c.headers = longer;
  }
  set(CURLOPT_HTTPHEADER, c.headers);
  if (!c.get->user_agent.empty()) set(CURLOPT_USERAGENT, c.get->user_agent.c_str());
  if (!c.referer.empty()) set(CURLOPT_REFERER, c.referer.c_str());
  // User information in the address goes out as Basic authorization.
  set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));

  // The proxy is chosen here from the environment (curl's own reading of it
  // differs); "" makes curl connect directly, and an empty exception list
  // keeps curl from applying its own.
  std::string proxy = ProxyFor(c.address.scheme, c.address.host, c.address.port, EnvOrNull);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // curl bounds the whole connection phase (resolve, TCP, proxy tunnel and
  // TLS) by one limit and has no limit of the handshake alone. So the
  // handshake's start is noted when curl asks for its TLS context, and the
  // watchdog (net/watchdog.h) ends a handshake that has not finished 10 s
  // later, within its watch interval.
  set(CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
  set(CURLOPT_SSL_CTX_DATA, &c);
  set(CURLOPT_PREREQFUNCTION, OnConnected);
  set(CURLOPT_PREREQDATA, &c);
  set(CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, &c);
  set(CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);

  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // curl would read its roots again for every connection; OnTlsContext
  // gives each the run's roots, read once per process instead.
  set(CURLOPT_CAINFO, nullptr);
  set(CURLOPT_CAPATH, nullptr);
  set(CURLOPT_PROXY_CAINFO, nullptr);
  set(CURLOPT_PROXY_CAPATH, nullptr);

  // Many transfers to one host share one HTTP/2 connection where the server
  // offers it: they wait for it rather than open a connection each (see
  // ChainRunner::Start for which transfers wait).
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_PIPEWAIT, c.request.pipewait ? 1L : 0L);
  // curl gives an HTTP/2 stream a receive window of 10 MiB unless the
  // transfer has a receive-speed limit, which then sizes the window too. 10
  // MiB in flight bounds one stream to 100 MB/s at a 100 ms round trip, so a
  // runtime's 70 MB file took 0.7 s on a link that carries it in 0.3 s. A
  // limit far above what one transfer reaches opens the window to match and
  // never slows a transfer. It holds no more bytes in memory: a body is
  // handed on as it arrives, and when the disk falls behind, the loop stops
  // reading the socket.
  set(CURLOPT_MAX_RECV_SPEED_LARGE, kStreamWindowBytes);
  // No cookie engine is ever switched on: no cookies are stored or sent.
  return rc;
}

}  // namespace tb
