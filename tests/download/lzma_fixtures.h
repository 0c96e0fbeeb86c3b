// The compressed fixtures of tests/fixtures/lzma (made by make_fixtures.py
// there) and the content they decode to.
#pragma once

#include <string>

#include "support/temp_dir.h"

namespace tb::testing {

// What runtime_file.lzma and runtime_file.xz decode to.
inline std::string RuntimeFileContent() {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i) + " of the runtime file\n";
  return content;
}

// The bytes of fixture `name` ("runtime_file.lzma" or "runtime_file.xz").
inline std::string LzmaFixture(const std::string& name) {
  return ReadFile(std::string(TEST_FIXTURES_DIR) + "/lzma/" + name);
}

}  // namespace tb::testing
