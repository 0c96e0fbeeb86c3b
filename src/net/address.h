// Request addresses: how an address given to the client is parsed, how error
// texts show it, where a redirect leads and what Referer it gets. Pure
// functions over texts (curl's URL parser does the parsing); thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb {

// A request address taken apart: the form sent (credentials included) and
// what the proxy choice needs.
struct Address {
  std::string url;
  std::string shown;   // in error texts: the first address as the caller gave it
  std::string scheme;  // "http" or "https"
  std::string host;    // IPv6 without brackets
  std::string port;    // always present
};

// `url` as texts show it (errors, standard output, the log, the screen):
// without its user information, if any ("http://bob:pw@host/" shows as
// "http://host/"), its query string replaced by "?…" and its fragment by
// "#…" ("http://host/a?…#…": signed addresses carry their tokens there);
// anything else unchanged. Works on the text, so that it also covers an
// address that cannot be parsed.
std::string Shown(const std::string& url);

// A cause in lower case, without trailing spaces and line ends: "Could not
// resolve host" -> "could not resolve host", while an acronym such as "SSL"
// keeps its capitals.
std::string LowerCause(std::string cause);

// The most bytes of a text from a server (a Location, an address it
// redirected to) that an error text shows.
inline constexpr std::size_t kMaxServerTextBytes = 4096;

// `text` when it has at most kMaxServerTextBytes bytes; else its first bytes
// up to that bound, ending before a UTF-8 character it would split, and
// "... (<N> bytes cut)".
std::string CutServerText(std::string_view text);

// The failure `Get "<url>": <cause>`, the address as Shown, cut (see
// CutServerText) and quoted.
Error GetError(const std::string& url, const std::string& cause);

// Parses the first address of a request: `url` is curl's normal form of it,
// `shown` the text as given. Fails with `Get "<url>": unsupported protocol
// scheme "<scheme>"` when its scheme, in lower case, is not http or https (an
// address without a scheme, the empty one included, has the scheme ""), and
// with `parse "<url>": <cause>` when it cannot be parsed otherwise.
Result<Address> ParseRequestUrl(const std::string& url);

// Where a redirect leads: its target in full, for error texts, and the target
// as the next request's address, or the failure `Get "<url>": unsupported
// protocol scheme "<scheme>"` when the target is not http or https.
struct RedirectTarget {
  std::string url;
  Result<Address> address;
};

// The target of the Location header value `location` in a response to
// `from`, taken relative to `from`. Fails with `Get "<from>": failed to parse
// Location header "<location>": <cause>`, both addresses as Shown.
Result<RedirectTarget> ResolveLocation(const Address& from, const std::string& location);

// The Referer of a request that follows `from` to `to`: the previous address
// without user information or fragment (neither belongs in a Referer), and
// "" (none) when going from https to http.
std::string RefererFor(const Address& from, const Address& to);

// "https://host:port": transfers to one origin may share connections.
std::string OriginOf(const Address& a);

}  // namespace tb
