// The certificate authorities that verify servers and https proxies.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "base/error.h"

namespace tb {

// A new store of the roots of the PEM bundle `file` and the hashed directory
// (or colon-separated directories) `dir`, either of which may be empty; the
// caller owns it. A directory is only read when a connection needs a
// certificate of it. Any certificate in them ends a chain, as with curl's
// own store. Fails with "error setting certificate file: <file>" when the
// bundle cannot be read and "error setting certificate path: <dir>" when the
// directory cannot be used.
Result<X509_STORE*> LoadRoots(const std::string& file, const std::string& dir);

}  // namespace tb
