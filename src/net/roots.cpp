#include "net/roots.h"

#include <openssl/err.h>

#include <map>
#include <mutex>
#include <utility>

namespace tb {

Result<X509_STORE*> TrustedRoots(const std::string& file, const std::string& dir) {
  // Parsing a system bundle takes about 16 ms; a download run opens dozens
  // of connections, so each pair is parsed once. Stores are never freed: a
  // connection may hold one at any time.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, X509_STORE*> stores;
  std::lock_guard lock(mutex);
  auto key = std::make_pair(file, dir);
  if (auto it = stores.find(key); it != stores.end()) return it->second;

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
  stores.emplace(std::move(key), store);
  return store;
}

}  // namespace tb
