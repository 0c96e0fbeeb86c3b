// The certificate roots the transfers trust, and what transfers that trust
// the same roots share. Internal to src/net.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace tb {

// curl's global set-up, done once for the process by the first call that
// succeeds. Fails with "curl_global_init: <cause>". Thread-safe.
Status CurlGlobalInit();

// The process environment as an EnvLookup (see net/proxy.h): the value of
// `name`, or nullptr when it is unset or empty.
const char* EnvOrNull(const char* name);

// The roots that verify servers and https proxies: a PEM bundle and a hashed
// directory, either of which may be empty.
struct TrustSetting {
  std::string file;
  std::string dir;
  auto operator<=>(const TrustSetting&) const = default;
};

// The roots in force now: the bundle and directory curl was built to use,
// unless SSL_CERT_FILE / SSL_CERT_DIR name others (as OpenSSL itself reads
// them). Fails with "curl_global_init: <cause>" or "curl_easy_init failed"
// when curl cannot tell its own; a failure is not kept. Thread-safe, as long
// as no other thread changes the environment.
Result<TrustSetting> CurrentTrust();

// What the transfers of the process that trust the same roots share. Nothing
// a server could tell apart as the same client (cookies, credentials) is
// shared, and a connection is only reused for a request with the same TLS
// and proxy settings; a connection or TLS session made under other roots is
// never reused (curl cannot tell them apart, as the roots are given to each
// connection by the transfer loop, not named to curl).
class Trust {
 public:
  // The one record of `setting`, made on first use and alive for the
  // process. Fails with "curl_global_init: <cause>", "curl_share_init failed"
  // or "curl_share_setopt: <cause>" when the shares cannot be made; a failure
  // is not kept. Thread-safe.
  static Result<Trust*> Of(const TrustSetting& setting);

  // Connections, TLS sessions and resolved names: the document fetches of a
  // start, one after another, reuse one connection to the distributor
  // instead of each paying for a new TLS handshake.
  CURLSH* connections() const { return connections_; }
  // Closes the connections kept in connections() of every record made so
  // far, each share then replaced by a new, empty one. Fails with
  // "curl_share_cleanup: <cause>" (or as Of fails) and keeps that share.
  // Must not be called while a transfer uses a share; thread-safe otherwise.
  static Status CloseConnections();
  // TLS sessions and resolved names only, for transfers that keep a pool of
  // connections of their own.
  CURLSH* names() const { return names_; }

  // The roots, read on the first call that succeeds and kept: parsing a
  // system bundle takes about 16 ms, and a download run opens dozens of
  // connections. Fails as LoadRoots (net/roots.h) does; a failure is not
  // kept. Never freed: a connection may hold the store at any time.
  // Thread-safe.
  Result<X509_STORE*> Roots();

 private:
  explicit Trust(TrustSetting setting) : setting_(std::move(setting)) {}

  const TrustSetting setting_;
  // The locks of each share, alive as long as the share (the process).
  std::array<std::mutex, CURL_LOCK_DATA_LAST> connection_locks_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> name_locks_;
  CURLSH* connections_ = nullptr;
  CURLSH* names_ = nullptr;
  std::mutex mutex_;
  X509_STORE* roots_ = nullptr;
};

}  // namespace tb
