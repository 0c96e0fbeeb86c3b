// What the HTTP client tests share: a clean proxy and trust environment for
// each test, and short ways to fetch a body and read a request.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "support/test_server.h"

namespace tb::testing {

// Every test starts without proxies and with the test CA trusted.
class HttpClient : public ::testing::Test {
 protected:
  ScopedEnv env_[9] = {
      {"HTTP_PROXY", std::nullopt},
      {"http_proxy", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"https_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},
      {"no_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"SSL_CERT_DIR", std::nullopt},
      {"SSL_CERT_FILE", TestCa::Get().ca_file},
  };
};

// The body of one GET, or its error text prefixed with "error: ".
inline std::string Fetch(const std::string& url,
                         std::chrono::seconds stall = std::chrono::seconds(0),
                         const std::string& user_agent = "TestAgent/1") {
  Result<std::string> body = GetBody(url, user_agent, stall);
  return body ? *body : "error: " + body.error().text();
}

// A body sink that appends every piece to `body`.
inline std::function<Status(std::string_view)> AppendTo(std::string& body) {
  return [&body](std::string_view piece) -> Status {
    body.append(piece);
    return {};
  };
}

inline std::string Header(const testing::ReceivedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// A port on 127.0.0.1 that nothing listens on: bound, then closed.
inline int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tb::testing
