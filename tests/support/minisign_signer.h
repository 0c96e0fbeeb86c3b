// A fresh minisign key pair made by the minisign program for one test, and
// signatures made with it by the same program (scripts/setup installs it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tb::testing {

class MinisignSigner {
 public:
  // Makes a key pair without a password (`minisign -G -W`) in a temporary
  // folder; fails the test when the program is missing or fails.
  MinisignSigner();

  // The public key line ("RW..."), as the settings would list it.
  const std::string& PublicKey() const { return public_key_; }

  // The .minisig file of `document` signed as a file named `name`, with
  // minisign's default trusted comment ("timestamp:<now>\tfile:<name>\thashed").
  std::string Sign(std::string_view document, const std::string& name) const;

  // The same with the trusted comment "timestamp:<timestamp>\tfile:<name>".
  std::string Sign(std::string_view document, const std::string& name,
                   std::int64_t timestamp) const;

 private:
  std::string SignWith(std::string_view document, const std::string& name,
                       const std::string* comment) const;

  TempDir dir_;
  std::string public_key_;
};

}  // namespace tb::testing
