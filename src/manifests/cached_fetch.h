// The fetch of a document with an offline fallback: the network copy is taken
// whenever it can be had and then kept in a cache file, whose last good copy
// stands in when the network fails. Generic over the three document records
// (LauncherManifest, MainJavaManifest, JavaManifest). Nothing is kept between
// calls but the cache file (and the client's connections). Not meant for
// concurrent calls on one cache file (nothing is locked).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "manifests/manifests.h"

namespace tb {

// A document request that, once sent, receives nothing for this long fails,
// and the fetch falls back to the cache like on any network failure.
inline constexpr std::chrono::seconds kDocumentStallLimit{30};

// What every document fetch of a start is given besides its address.
struct FetchOptions {
  std::string user_agent;  // the only User-Agent value sent
  // Gets the reader's error text, as one line, of a cache file that does
  // not decode.
  LineSink notes;
  // Gets one line per document: where it came from (the network or the
  // cache file), with the address as error texts show it (no password).
  LineSink log;
  std::chrono::seconds stall_limit = kDocumentStallLimit;
};

// Reads the cache file at `filepath`.
// - Nothing there: no record and no error.
// - Status or read failure of another kind: the file error ("stat <path>: not
//   a directory", "read <path>: is a directory", "open <path>: ...").
// - Content that does not decode (as a cache file: nothing but whitespace
//   after the value): the reader's error text goes to `notes` as one line
//   (line breaks made spaces), and the result is no record and no error.
// The file is never changed.
template <class Doc>
Result<std::optional<Doc>> LoadFromCache(const std::string& filepath, const LineSink& notes);

// GETs `url` with options.user_agent and decodes the first JSON value of the
// body (what follows it is ignored). Fails with the client's error (an
// unparsable or empty address, transport, TLS, redirects, a status outside
// 200 to 299, nothing received for options.stall_limit) or the reader's error.
template <class Doc>
Result<Doc> DoGetRequest(const FetchOptions& options, const std::string& url);

// GETs every address of `urls` in one run of the client, all of them on the
// wire at once, and decodes each body as DoGetRequest does. One outcome per
// address, in order, each failing as DoGetRequest would.
template <class Doc>
std::vector<Result<Doc>> DoGetRequests(const FetchOptions& options,
                                       const std::vector<std::string>& urls);

// GETs every address of `urls` in one run of the client, all of them on the
// wire at once, and returns each body as received, undecoded, or the failure
// DoGetRequest would give for its request: for a batch of documents of
// different kinds, each then decoded with DecodeFetched.
std::vector<Result<std::string>> GetDocumentBodies(const FetchOptions& options,
                                                   const std::vector<std::string>& urls);

// Decodes a body that GetDocumentBodies returned as DoGetRequest does; a
// failed request is returned unchanged.
template <class Doc>
Result<Doc> DecodeFetched(const Result<std::string>& body);

// Hands over what DoGetRequest returned for an address before it was needed
// (a fetch started ahead of its stage), or nothing when no such answer is
// held; then no fetch of the document is in flight any more, so the caller
// may fetch it itself. Each answer is handed over once.
template <class Doc>
using FetchedAhead = std::function<std::optional<Result<Doc>>(const std::string& url)>;

// Removes the temporary files that a killed store of `cachePath` left beside
// it (see RemoveTempsBeside), reads the cache file, then takes the answer
// `ahead` holds for `url`, or else fetches `url`:
// - a cache file that cannot be read fails at once, and no request is sent;
// - a received document is stored in `cachePath` (its directory made as
//   needed) and returned; the file is replaced in one step, so a failed store
//   leaves the old copy in place and fails with the file error ("mkdir ...",
//   "open ...", "write ...", "rename ...");
// - a failed fetch returns the cached record when there is one (the file
//   unchanged, nothing noted), and otherwise fails with the network error.
// An answer taken from `ahead` has the effects of a fetch made at this point.
template <class Doc>
Result<Doc> GetOrCached(const FetchOptions& options, const std::string& cachePath,
                        const std::string& url, const FetchedAhead<Doc>& ahead = {});

extern template Result<std::optional<LauncherManifest>> LoadFromCache(const std::string&,
                                                                      const LineSink&);
extern template Result<std::optional<MainJavaManifest>> LoadFromCache(const std::string&,
                                                                      const LineSink&);
extern template Result<std::optional<JavaManifest>> LoadFromCache(const std::string&,
                                                                  const LineSink&);
extern template Result<LauncherManifest> DoGetRequest(const FetchOptions&, const std::string&);
extern template Result<MainJavaManifest> DoGetRequest(const FetchOptions&, const std::string&);
extern template Result<JavaManifest> DoGetRequest(const FetchOptions&, const std::string&);
extern template Result<LauncherManifest> DecodeFetched(const Result<std::string>&);
extern template Result<MainJavaManifest> DecodeFetched(const Result<std::string>&);
extern template Result<JavaManifest> DecodeFetched(const Result<std::string>&);
extern template std::vector<Result<LauncherManifest>> DoGetRequests(
    const FetchOptions&, const std::vector<std::string>&);
extern template std::vector<Result<MainJavaManifest>> DoGetRequests(
    const FetchOptions&, const std::vector<std::string>&);
extern template std::vector<Result<JavaManifest>> DoGetRequests(const FetchOptions&,
                                                                const std::vector<std::string>&);
extern template Result<LauncherManifest> GetOrCached(const FetchOptions&, const std::string&,
                                                     const std::string&,
                                                     const FetchedAhead<LauncherManifest>&);
extern template Result<MainJavaManifest> GetOrCached(const FetchOptions&, const std::string&,
                                                     const std::string&,
                                                     const FetchedAhead<MainJavaManifest>&);
extern template Result<JavaManifest> GetOrCached(const FetchOptions&, const std::string&,
                                                 const std::string&,
                                                 const FetchedAhead<JavaManifest>&);

}  // namespace tb
