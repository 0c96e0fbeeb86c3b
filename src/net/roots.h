// The certificate authorities that verify servers and https proxies, read
// once per process instead of once per connection.
#pragma once

#include <openssl/x509.h>

#include <string>

#include "base/error.h"

namespace tb {

// The roots of the PEM bundle `file` and the hashed directory (or
// colon-separated directories) `dir`, either of which may be empty. Loaded
// on the first call for each pair and shared after that; a directory is only
// read when a connection needs a certificate of it. Any certificate in them
// ends a chain, as with curl's own store. The store stays alive for
// the whole process. Fails, without remembering the failure, with
// "error setting certificate file: <file>" when the bundle cannot be read and
// "error setting certificate path: <dir>" when the directory cannot be used.
Result<X509_STORE*> TrustedRoots(const std::string& file, const std::string& dir);

}  // namespace tb
