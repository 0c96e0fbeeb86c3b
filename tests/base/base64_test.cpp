#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tb {
namespace {

TEST(DecodeBase64, DecodesEachPaddingLength) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"", ""},        {"Zg==", "f"},          {"Zm8=", "fo"},
      {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"}, {"AP+/", std::string("\x00\xff\xbf", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), std::optional<std::string>(c.bytes)) << c.text;
  }
}

// Each of these has another, canonical spelling or none: a signature that
// could be spelt two ways would let a changed file pass as the same one.
TEST(DecodeBase64, RefusesAnythingButTheCanonicalSpelling) {
  for (const char* text : {"Zg=", "Zm9vY", "Zh==", "Zm9=", "Zg=a", "Z===", "====", "Zm9v\n",
                           " Zm9v", "Zm-v", "Zm_v", "Zm9v====", "Zg==Zg=="}) {
    EXPECT_EQ(DecodeBase64(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tb
