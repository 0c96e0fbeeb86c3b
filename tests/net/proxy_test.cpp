/*
 * Runs ProxyFor over a table of made-up environments and URLs and compares the proxy it picks with
 * the expected one. Each row carries its own variables, which reach ProxyFor through a lookup
 * callback, so the real process environment plays no part in what that callback returns. Rows
 * share no state and can be added or reordered freely. Many come in pairs that differ in one
 * detail, so that both sides of a rule are pinned down.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tb {
namespace {

// Rows fill the fields by position, so reordering the three strings declared together would still
// compile but silently swap scheme, host and port.
struct Case {
  // A variable missing from the map is unset, while one mapped to "" is set but empty; the lookup
  // keeps the two apart.
  std::map<std::string, std::string> env;
  std::string url_scheme, host, port;
  std::string proxy;  // expected; "" for direct
};

TEST(ProxyFor, ChoosesByVariablePrecedenceAndExceptions) {
  const std::string P = "http://p:3128";
  const Case cases[] = {
      // Scheme decides the variable; upper case first, lower case when unset or empty.
      {{{"HTTPS_PROXY", P}}, "https", "example.com", "443", P},
      {{{"https_proxy", P}}, "https", "example.com", "443", P},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "https",
       "example.com",
       "443",
       "http://upper:1"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}},
       "https",
       "example.com",
       "443",
       "http://lower:1"},
      {{{"HTTP_PROXY", P}}, "https", "example.com", "443", ""},
      {{{"HTTPS_PROXY", P}}, "http", "example.com", "80", ""},
      {{{"HTTP_PROXY", P}}, "http", "example.com", "80", P},
      {{{"http_proxy", P}}, "HTTP", "example.com", "80", P},
      {{{"HTTP_PROXY", P}}, "ftp", "example.com", "21", ""},
      {{}, "https", "example.com", "443", ""},
      // A bare host:port is an http proxy.
      {{{"HTTPS_PROXY", "p:3128"}}, "https", "example.com", "443", "http://p:3128"},
      {{{"HTTPS_PROXY", "socks5://p:1080"}}, "https", "example.com", "443", "socks5://p:1080"},
      // Loopback is never proxied, whatever the lists say.
      {{{"HTTP_PROXY", P}}, "http", "localhost", "80", ""},
      {{{"HTTP_PROXY", P}}, "http", "LocalHost", "80", ""},
      {{{"HTTP_PROXY", P}}, "http", "127.0.0.1", "80", ""},
      {{{"HTTP_PROXY", P}}, "http", "127.200.3.4", "80", ""},
      {{{"HTTP_PROXY", P}}, "http", "::1", "80", ""},
      {{{"HTTP_PROXY", P}}, "http", "[::1]", "80", ""},
      {{{"HTTP_PROXY", P}}, "http", "128.0.0.1", "80", P},
      {{{"HTTP_PROXY", P}}, "http", "localhost.example.com", "80", P},
      // Exceptions: NO_PROXY before no_proxy.
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "*"}}, "http", "example.com", "80", ""},
      {{{"HTTP_PROXY", P}, {"no_proxy", "example.com"}}, "http", "example.com", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.com"}},
       "http",
       "example.com",
       "80",
       P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "http", "cdn.example.com", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com"}}, "http", "badexample.com", "80", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", ".example.com"}}, "http", "example.com", "80", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", ".example.com"}}, "http", "a.example.com", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "*.example.com"}}, "http", "a.example.com", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", " Example.COM , x.org"}}, "http", "EXAMPLE.com", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "x.org, example.com"}}, "http", "example.com", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "http", "example.com", "80", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "example.com:8080"}}, "http", "example.com", "8080", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "10.1.2.3", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "11.1.2.3", "80", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "10.0.0.0/8"}}, "http", "10.example.com", "80", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.5"}}, "http", "192.168.1.5", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "192.168.1.5:81"}}, "http", "192.168.1.5", "80", P},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "2001:db8::/32"}}, "http", "2001:db8::7", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", "[2001:db8::7]:80"}}, "http", "2001:db8::7", "80", ""},
      {{{"HTTP_PROXY", P}, {"NO_PROXY", ":80,,"}}, "http", "example.com", "80", P},
  };
  for (const Case& c : cases) {
    std::string where = c.url_scheme + "://" + c.host + ":" + c.port;
    for (const auto& [k, v] : c.env) where += " " + k + "=" + v;
    SCOPED_TRACE(where);
    // The pointer handed out refers to the string inside this row's map, so it stays valid through
    // the ProxyFor call because the table is const and outlives the loop body.
    EnvLookup env = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      // Null stands for unset, as with getenv, and an empty value comes back as "".
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    // A mismatch is recorded without ending the test, so one run reports every failing row.
    EXPECT_EQ(ProxyFor(c.url_scheme, c.host, c.port, env), c.proxy);
  }
}

}  // namespace
}  // namespace tb
