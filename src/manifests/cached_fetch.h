// The fetch of a document with an offline fallback: the network copy is taken
// whenever it can be had and then kept in a cache file, whose last good copy
// stands in when the network fails. Generic over the three document records
// (LauncherManifest, MainJavaManifest, JavaManifest). Each call uses a fresh
// client; nothing is kept between calls but the cache file. Not meant for
// concurrent calls on one cache file (nothing is locked).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "manifests/manifests.h"
#include "net/http_client.h"
#include "startup/settings.h"

namespace tb {

// A document request that, once sent, receives nothing for this long fails,
// and the fetch falls back to the cache like on any network failure.
inline constexpr std::chrono::seconds kDocumentStallLimit{30};

// The User-Agent of document requests: Brand + " (TarvolinBootstrap v" +
// the build's version text + ", linux, amd64)".
std::string UserAgent(const BootstrapSettings& bs);

// Sets `req`'s User-Agent to UserAgent(bs), replacing any value it had.
void SetUserAgent(const BootstrapSettings& bs, HttpGet& req);

// Reads the cache file at `filepath`.
// - Nothing there: no record and no error.
// - Status or read failure of another kind: the file error ("stat <path>: not
//   a directory", "read <path>: is a directory", "open <path>: ...").
// - Content that does not decode (as a cache file: nothing but whitespace
//   after the value): the reader's error text is printed as one line on
//   standard output, and the result is no record and no error.
// The file is never changed.
template <class Doc>
Result<std::optional<Doc>> LoadFromCache(const std::string& filepath);

// GETs `url` with the document User-Agent and decodes the first JSON value of
// the body (what follows it is ignored). Fails with the client's error (an
// unparsable or empty address, transport, TLS, redirects, a status outside
// 200 to 299, nothing received for `stall_limit`) or the reader's error.
template <class Doc>
Result<Doc> DoGetRequest(const BootstrapSettings& bs, const std::string& url,
                         std::chrono::seconds stall_limit = kDocumentStallLimit);

// Reads the cache file, then fetches `url`:
// - a cache file that cannot be read fails at once, and no request is sent;
// - a received document is stored in `cachePath` (its directory made as
//   needed) and returned; the file is replaced in one step, so a failed store
//   leaves the old copy in place and fails with the file error ("mkdir ...",
//   "open ...", "write ...", "rename ...");
// - a failed fetch returns the cached record when there is one (the file
//   unchanged, nothing printed), and otherwise fails with the network error.
template <class Doc>
Result<Doc> GetOrCached(const BootstrapSettings& bs, const std::string& cachePath,
                        const std::string& url,
                        std::chrono::seconds stall_limit = kDocumentStallLimit);

extern template Result<std::optional<LauncherManifest>> LoadFromCache(const std::string&);
extern template Result<std::optional<MainJavaManifest>> LoadFromCache(const std::string&);
extern template Result<std::optional<JavaManifest>> LoadFromCache(const std::string&);
extern template Result<LauncherManifest> DoGetRequest(const BootstrapSettings&, const std::string&,
                                                      std::chrono::seconds);
extern template Result<MainJavaManifest> DoGetRequest(const BootstrapSettings&, const std::string&,
                                                      std::chrono::seconds);
extern template Result<JavaManifest> DoGetRequest(const BootstrapSettings&, const std::string&,
                                                  std::chrono::seconds);
extern template Result<LauncherManifest> GetOrCached(const BootstrapSettings&, const std::string&,
                                                     const std::string&, std::chrono::seconds);
extern template Result<MainJavaManifest> GetOrCached(const BootstrapSettings&, const std::string&,
                                                     const std::string&, std::chrono::seconds);
extern template Result<JavaManifest> GetOrCached(const BootstrapSettings&, const std::string&,
                                                 const std::string&, std::chrono::seconds);

}  // namespace tb
