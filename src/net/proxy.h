// The choice of proxy for one address, from the usual environment variables.
// Pure: the environment is read through the given lookup, so the rules can be
// checked without touching the process environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tb {

// Looks up an environment variable: its value, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char* name)>;

// The proxy to use for a request to `scheme`://`host`:`port` (host without
// brackets, port always given), or "" to connect directly.
//
// - https addresses use HTTPS_PROXY, else https_proxy; http addresses use
//   HTTP_PROXY, else http_proxy (an empty value counts as unset); other
//   schemes get no proxy.
// - "localhost" and loopback addresses (127.0.0.0/8, ::1) are never proxied.
// - NO_PROXY, else no_proxy, is a comma-separated list of exceptions: "*" (all
//   hosts), an IP address or CIDR block, or a domain that matches itself and
//   its subdomains (".example.com" and "*.example.com" match subdomains
//   only); any entry may end in ":port" to match that port only. Matching
//   ignores letter case.
// - A proxy value without a scheme ("proxy:3128") is taken as http://.
std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                     const EnvLookup& getenv);

}  // namespace tb
