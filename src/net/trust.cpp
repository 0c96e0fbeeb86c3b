#include "net/trust.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "net/address.h"
#include "net/roots.h"

namespace tb {
namespace {

// A new share of TLS sessions and resolved names, and of connections when
// `connections` is set, that takes `locks` (CURL_LOCK_DATA_LAST of them).
// Fails with curl's text of the option it refused.
Result<CURLSH*> NewShare(bool connections, std::mutex* locks) {
  CURLSH* s = curl_share_init();
  if (s == nullptr) return Fail("curl_share_init failed");
  CURLSHcode rc = curl_share_setopt(s, CURLSHOPT_USERDATA, locks);
  auto set = [&](CURLSHoption option, auto value) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(s, option, value);
  };
  set(
      CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<std::mutex*>(user)[data].lock();
      });
  set(
      CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<std::mutex*>(user)[data].unlock();
      });
  if (connections) set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc != CURLSHE_OK) {
    curl_share_cleanup(s);
    return Fail("curl_share_setopt: " + LowerCause(curl_share_strerror(rc)));
  }
  return s;
}

// What curl was built to trust, or nullopt when it cannot be told.
std::optional<TrustSetting> BuiltInTrust() {
  CURL* e = curl_easy_init();
  if (e == nullptr) return std::nullopt;
  TrustSetting t;
  // A curl that cannot tell one (too old, or built without it) has none.
  char* value = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
    t.file = value;
  }
  value = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
    t.dir = value;
  }
  curl_easy_cleanup(e);
  return t;
}

// Every record made so far, by its setting, and the lock that guards the map.
std::map<TrustSetting, std::unique_ptr<Trust>>& AllTrusts(std::unique_lock<std::mutex>& lock) {
  static std::mutex mutex;
  static std::map<TrustSetting, std::unique_ptr<Trust>> all;
  lock = std::unique_lock(mutex);
  return all;
}

}  // namespace

Status CurlGlobalInit() {
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard lock(mutex);
  if (done) return {};
  // A failure is not kept: curl may be set up by a later call.
  CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Fail("curl_global_init: " + LowerCause(curl_easy_strerror(rc)));
  done = true;
  return {};
}

const char* EnvOrNull(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

Result<TrustSetting> CurrentTrust() {
  static std::mutex mutex;
  static std::optional<TrustSetting> built_in;
  {
    std::lock_guard lock(mutex);
    if (!built_in) {
      if (Status init = CurlGlobalInit(); !init) return Fail(init.error());
      built_in = BuiltInTrust();
      if (!built_in) return Fail("curl_easy_init failed");
    }
  }
  TrustSetting t = *built_in;
  if (const char* file = EnvOrNull("SSL_CERT_FILE")) t.file = file;
  if (const char* dir = EnvOrNull("SSL_CERT_DIR")) t.dir = dir;
  return t;
}

Result<Trust*> Trust::Of(const TrustSetting& setting) {
  std::unique_lock<std::mutex> lock;
  std::unique_ptr<Trust>& trust = AllTrusts(lock)[setting];
  if (!trust) {
    if (Status init = CurlGlobalInit(); !init) return Fail(init.error());
    std::unique_ptr<Trust> made(new Trust(setting));
    Result<CURLSH*> connections = NewShare(true, made->connection_locks_.data());
    if (!connections) return Fail(connections.error());
    Result<CURLSH*> names = NewShare(false, made->name_locks_.data());
    if (!names) {
      curl_share_cleanup(*connections);
      return Fail(names.error());
    }
    made->connections_ = *connections;
    made->names_ = *names;
    trust = std::move(made);
  }
  return trust.get();
}

Status Trust::CloseConnections() {
  std::unique_lock<std::mutex> lock;
  for (auto& [setting, trust] : AllTrusts(lock)) {
    if (!trust) continue;  // a record whose making failed
    // The new share first: a failure leaves the old one as it was.
    Result<CURLSH*> fresh = NewShare(true, trust->connection_locks_.data());
    if (!fresh) return Fail(fresh.error());
    // Cleaning the share up closes the connections it keeps.
    if (CURLSHcode rc = curl_share_cleanup(trust->connections_); rc != CURLSHE_OK) {
      curl_share_cleanup(*fresh);
      return Fail("curl_share_cleanup: " + LowerCause(curl_share_strerror(rc)));
    }
    trust->connections_ = *fresh;
  }
  return {};
}

Result<X509_STORE*> Trust::Roots() {
  std::lock_guard lock(mutex_);
  if (roots_ == nullptr) {
    Result<X509_STORE*> loaded = LoadRoots(setting_.file, setting_.dir);
    if (!loaded) return loaded;
    roots_ = *loaded;
  }
  return roots_;
}

}  // namespace tb
