#include "net/roots.h"

#include <openssl/err.h>

namespace tb {

Result<X509_STORE*> LoadRoots(const std::string& file, const std::string& dir) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return Fail("out of memory for the certificate store");
  // As curl sets its own store: a chain ends at the first certificate found
  // in the store, and any certificate placed there, an intermediate or a
  // server's own, is trusted as the end of a chain.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  if (!file.empty() && X509_STORE_load_file(store, file.c_str()) != 1) {
    X509_STORE_free(store);
    ERR_clear_error();  // the text says it; nothing else may read OpenSSL's queue
    return Fail("error setting certificate file: " + file);
  }
  if (!dir.empty() && X509_STORE_load_path(store, dir.c_str()) != 1) {
    X509_STORE_free(store);
    ERR_clear_error();
    return Fail("error setting certificate path: " + dir);
  }
  return store;
}

}  // namespace tb
