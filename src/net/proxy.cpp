/*
 * Picks a proxy by scheme, then drops it when the host is loopback or an entry of the exception
 * list covers it. ProxyFor lower-cases the host and tries to parse it as an address once; Excepted
 * then tests the entries in turn, and the first match ends the search. Addresses of both families
 * compare as 16 bytes, while names compare as text and are not resolved.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"

namespace tb {
namespace {

// An address in its 16-byte form; IPv4 addresses are kept IPv4-mapped so that
// both families compare alike.
using Ip = std::array<std::uint8_t, 16>;

std::optional<Ip> ParseIp(std::string_view text) {
  // inet_pton reads up to a terminating NUL, which a string_view need not have.
  std::string s(text);
  Ip ip{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4), 4, ip.begin() + 12);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsV4(const Ip& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix, kPrefix + 12, ip.begin());
}

bool IsLoopback(const Ip& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  Ip one{};
  one[15] = 1;
  return ip == one;
}

bool InBlock(const Ip& ip, const Ip& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// "addr/bits" as an address and a prefix length over the 16-byte form.
std::optional<std::pair<Ip, int>> ParseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  // Three digits at most keep the sum below from overflowing.
  if (!ip || digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  int max = IsV4(*ip) && text.substr(0, slash).find(':') == std::string_view::npos ? 32 : 128;
  if (bits > max) return std::nullopt;
  return std::pair{*ip, max == 32 ? bits + 96 : bits};
}

// Splits "host:port" or "[v6]:port"; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  auto colon = s.rfind(':');
  // A second colon means a bare IPv6 address such as "::1", whose last group must not be taken for
  // a port.
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// The first of two variables that is set and not empty, or "".
std::string FirstSet(const EnvLookup& getenv, const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// True when one entry of the exception list covers host:port.
bool Excepted(std::string_view entry_text, const std::string& host, const std::optional<Ip>& ip,
              std::string_view port) {
  std::string entry = ToLowerAscii(Trim(entry_text));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  // A block decides the entry alone, so a host given by name never matches one.
  if (auto cidr = ParseCidr(entry)) return ip && InBlock(*ip, cidr->first, cidr->second);

  std::string entry_host = entry;
  std::string entry_port;
  if (auto split = SplitHostPort(entry)) {
    if (split->first.empty()) return false;  // ":80" names no host
    entry_host = split->first;
    entry_port = split->second;
  }
  if (!entry_port.empty() && entry_port != port) return false;
  if (auto entry_ip = ParseIp(entry_host)) return ip && *ip == *entry_ip;

  // "example.com" matches itself and its subdomains; ".example.com" and
  // "*.example.com" only the subdomains.
  if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
  // The entry is not empty here, as empty entries and empty hosts have returned already, so
  // front() is valid.
  bool match_self = entry_host.front() != '.';
  // The leading dot keeps the suffix test on a label boundary: "example.com" covers
  // "a.example.com" but not "badexample.com".
  if (match_self) entry_host.insert(entry_host.begin(), '.');
  return host.ends_with(entry_host) || (match_self && host == entry_host.substr(1));
}

}  // namespace

std::string ProxyFor(std::string_view scheme_text, std::string_view host_text,
                     std::string_view port, const EnvLookup& getenv) {
  std::string scheme = ToLowerAscii(scheme_text);
  std::string proxy;
  if (scheme == "https") {
    proxy = FirstSet(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (scheme == "http") {
    proxy = FirstSet(getenv, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";

  std::string host = ToLowerAscii(host_text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::optional<Ip> ip = ParseIp(host);
  if (host == "localhost" || (ip && IsLoopback(*ip))) return "";

  std::string no_proxy = FirstSet(getenv, "NO_PROXY", "no_proxy");
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Without a comma the count is npos, so substr yields the whole rest as the last entry.
    if (Excepted(rest.substr(0, comma), host, ip, port)) return "";
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
  return proxy;
}

}  // namespace tb
