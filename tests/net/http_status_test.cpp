#include "net/http_status.h"

#include <gtest/gtest.h>

#include <string>

namespace tb {
namespace {

// The ends of the table, codes between and beside its entries.
TEST(HttpStatus, NamesKnownCodesOnly) {
  const struct {
    long code;
    std::string cause;
  } cases[] = {
      {100, "100 Continue"},
      {101, "101 Switching Protocols"},
      {200, "200 OK"},
      {302, "302 Found"},
      {306, "306"},
      {308, "308 Permanent Redirect"},
      {418, "418 I'm a teapot"},
      {420, "420"},
      {511, "511 Network Authentication Required"},
      {512, "512"},
      {599, "599"},
      {99, "99"},
      {0, "0"},
      {-1, "-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusCause(c.code), c.cause) << c.code;
}

}  // namespace
}  // namespace tb
