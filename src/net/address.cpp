#include "net/address.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string_view>

#include "base/quote.h"
#include "base/text.h"

namespace tb {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// The cause of a failed URL operation, as error texts word it.
std::string UrlCause(CURLUcode rc) { return LowerCause(curl_url_strerror(rc)); }

// Whether an absolute address holds a byte that it may not hold as it is: a
// control character, a space or DEL. libcurl 8 refuses such an address as
// malformed before looking at its parts, older ones name the part it is in
// ("bad hostname"); it is refused here, in libcurl 8's words, so that the
// text is the same whichever libcurl runs.
bool HasRawControlOrSpace(std::string_view url) {
  return std::ranges::any_of(url, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

// A new URL handle parsed from `url` (with `flags`), or the parser's code.
std::pair<CurlUrl, CURLUcode> ParsedUrl(const std::string& url, unsigned flags = 0) {
  CurlUrl u(curl_url());
  if (!u) return {nullptr, CURLUE_OUT_OF_MEMORY};
  if (HasRawControlOrSpace(url)) return {std::move(u), CURLUE_MALFORMED_INPUT};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags);
  return {std::move(u), rc};
}

// One part of a parsed address, or "" when it has none.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out = value;
  curl_free(value);
  return out;
}

Result<Address> FromCurlUrl(CURLU* u) {
  std::string url = Part(u, CURLUPART_URL);
  Address a{url, url, ToLowerAscii(Part(u, CURLUPART_SCHEME)), Part(u, CURLUPART_HOST),
            Part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if (a.host.size() >= 2 && a.host.front() == '[') a.host = a.host.substr(1, a.host.size() - 2);
  if (a.scheme != "http" && a.scheme != "https") {
    return Fail(GetError(a.url, "unsupported protocol scheme " + QuoteText(a.scheme)));
  }
  return a;
}

// The scheme of `url` per RFC 3986 (letter, then letters, digits, "+-."), in
// lower case, or nullopt when it has none.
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
    scheme.push_back(ToLowerAscii(c));
  }
  return scheme;
}

}  // namespace

std::string Shown(const std::string& url) {
  // The first "?" or "#" ends the authority and the path, wherever the
  // address is malformed: what follows it is hidden.
  const std::size_t tail = std::min(url.find_first_of("?#"), url.size());
  std::string hidden;
  for (std::size_t at = tail; at < url.size(); at = url.find('#', at + 1)) {
    hidden += url[at];
    hidden += "\u2026";
    if (url[at] == '#') break;
  }
  const std::string head = url.substr(0, tail);
  auto scheme_end = head.find("://");
  if (scheme_end == std::string::npos) return head + hidden;
  std::size_t start = scheme_end + 3;
  std::size_t end = std::min(head.find('/', start), head.size());
  auto at = head.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return head + hidden;
  return head.substr(0, start) + head.substr(at + 1) + hidden;
}

std::string LowerCause(std::string cause) {
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
  if (cause.size() >= 2 && std::isupper(static_cast<unsigned char>(cause[0])) &&
      !std::isupper(static_cast<unsigned char>(cause[1]))) {
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  }
  return cause;
}

std::string CutServerText(std::string_view text) {
  if (text.size() <= kMaxServerTextBytes) return std::string(text);
  std::size_t kept = kMaxServerTextBytes;
  // Back to the lead byte of the character the bound falls in.
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  return std::string(text.substr(0, kept)) + "... (" + std::to_string(text.size() - kept) +
         " bytes cut)";
}

Error GetError(const std::string& url, const std::string& cause) {
  return Error("Get " + QuoteText(CutServerText(Shown(url))) + ": " + cause);
}

Result<Address> ParseRequestUrl(const std::string& url) {
  if (url.starts_with(":")) {
    return Fail("parse " + QuoteText(Shown(url)) + ": missing protocol scheme");
  }
  std::optional<std::string> scheme = SchemeOf(url);
  if (!scheme) return Fail(GetError(url, "unsupported protocol scheme \"\""));
  if (*scheme != "http" && *scheme != "https") {
    return Fail(GetError(url, "unsupported protocol scheme " + QuoteText(*scheme)));
  }
  auto [u, rc] = ParsedUrl(url);
  if (rc != CURLUE_OK) return Fail("parse " + QuoteText(Shown(url)) + ": " + UrlCause(rc));
  Result<Address> address = FromCurlUrl(u.get());
  if (address) address->shown = url;
  return address;
}

Result<RedirectTarget> ResolveLocation(const Address& from, const std::string& location) {
  auto [u, rc] = ParsedUrl(from.url);
  // A relative location is completed (its spaces escaped) by curl alike in
  // every version; an absolute one is parsed as a whole.
  if (rc == CURLUE_OK && SchemeOf(location) && HasRawControlOrSpace(location)) {
    rc = CURLUE_MALFORMED_INPUT;
  }
  if (rc == CURLUE_OK)
    rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail(GetError(from.shown, "failed to parse Location header " +
                                         QuoteText(CutServerText(Shown(location))) + ": " +
                                         UrlCause(rc)));
  }
  return RedirectTarget{Part(u.get(), CURLUPART_URL), FromCurlUrl(u.get())};
}

std::string RefererFor(const Address& from, const Address& to) {
  if (from.scheme == "https" && to.scheme == "http") return "";
  auto [u, rc] = ParsedUrl(from.url);
  // Each part that must not be sent is cleared; when one cannot be, no
  // Referer is safer than one that carries it.
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
    if (rc == CURLUE_OK) rc = curl_url_set(u.get(), part, nullptr, 0);
  }
  return rc == CURLUE_OK ? Part(u.get(), CURLUPART_URL) : "";
}

std::string OriginOf(const Address& a) { return a.scheme + "://" + a.host + ":" + a.port; }

}  // namespace tb
