// The fetch of a document with an offline fallback: the network copy is taken
// whenever it can be had and then kept in a cache file, whose last good copy
// stands in when the network fails. Generic over the three document records
// (LauncherManifest, MainJavaManifest, JavaManifest). With signing keys, a
// fetched document is taken only once verified (see signed_document.h), and a
// cache file only when the trust state records it (see trust_state.h).
// Nothing is kept between calls but the cache file and the trust state (and
// the client's connections). Not meant for concurrent calls on one cache
// file (nothing is locked).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/lines.h"
#include "manifests/manifests.h"
#include "manifests/minisign.h"
#include "manifests/signed_document.h"
#include "manifests/trust_state.h"

namespace tb {

// A document request that, once sent, receives nothing for this long fails,
// and the fetch falls back to the cache like on any network failure.
inline constexpr std::chrono::seconds kDocumentStallLimit{30};

// What every document fetch of a start is given besides its address.
struct FetchOptions {
  std::string user_agent;  // the only User-Agent value sent
  // Gets the reader's error text, as one line, of a cache file that does
  // not decode (and of a trust state file that is ignored).
  LineSink notes;
  // Gets one line per document: where it came from (the network or the
  // cache file), with the address as error texts show it (no password).
  LineSink log;
  std::chrono::seconds stall_limit = kDocumentStallLimit;
  // What the build trusts. Without keys (nullptr, or no keys) documents are
  // taken as today: no signature is asked for, and the trust state file is
  // neither read nor written.
  const SignaturePolicy* signatures = nullptr;
};

// Whether `options` carry keys, so that documents must be verified.
bool Verifies(const FetchOptions& options);

// Cache files longer than this are undecodable copies: the writer's escapes
// can make a document that kept within kMaxDocumentBytes on the wire larger
// on disk, but not twice as large.
inline constexpr std::size_t kMaxCacheFileBytes = 128 << 20;

// Reads the cache file at `filepath`, whose last two elements (the cache
// directory and the file) lie below the launcher directory: opened as an own
// file (see base/own_file.h), never through a link and never blocking.
// - Nothing there: no record and no error.
// - A directory there: "read <path>: is a directory".
// - A link, a FIFO, a socket or a device there, or a regular file longer
//   than kMaxCacheFileBytes: an undecodable copy (below), the line reading
//   "cache file <path> ignored: it is a FIFO" (or "... longer than N bytes").
// - Status or read failure of another kind: the file error ("stat <path>: not
//   a directory" for anything but a directory at the cache directory's
//   place, a link included; "open <path>: ...", "read <path>: ...").
// - Content that does not decode (as a cache file: nothing but whitespace
//   after the value): the reader's error text goes to `notes` as one line
//   (made safe to show: SafeLine), and the result is no record and no error.
// - With `trust`: bytes that it does not record for the file's name count
//   as nothing there (silently).
// The file is never changed.
template <class Doc>
Result<std::optional<Doc>> LoadFromCache(const std::string& filepath, const LineSink& notes,
                                         const TrustState* trust = nullptr);

// Whether LoadFromCache of `filepath` would read it: fails with the same
// file error it would fail with, and succeeds otherwise (nothing there, and
// a copy that it would ignore, included), without decoding the content and
// without blocking. Thread-safe.
Status CheckCacheReadable(const std::string& filepath);

// One answer for a document: the record, or why there is none (the
// request's failure or the reader's), and, for a fetch with keys whose body
// arrived, what the bytes showed, for the checks made where it takes effect.
// Made from a bare record or failure for an answer without keys.
template <class Doc>
struct Fetched {
  Fetched(Result<Doc> record) : doc(std::move(record)) {}  // NOLINT(google-explicit-constructor)
  Fetched(Result<Doc> record, std::optional<DocumentEvidence> seen)
      : doc(std::move(record)), evidence(std::move(seen)) {}

  Result<Doc> doc;
  std::optional<DocumentEvidence> evidence;
};

// One document of a batch, and whether its signature is asked for with it.
struct DocumentRequest {
  std::string url;
  bool with_signature = false;
};

// The request for a `Doc` at `url` under `options`: the launcher manifest
// and the runtime index carry their signature when options verify; runtime
// manifests never (their index pins them).
template <class Doc>
DocumentRequest RequestFor(const FetchOptions& options, std::string url);

// A body as received (after gzip decoding), undecoded, or the failure of its
// request; and the signature file's, when it was asked for.
struct ReceivedDocument {
  Result<std::string> body;
  std::optional<Result<std::string>> signature;
};

// GETs every document of `requests`, and each signature asked for (at
// SignatureUrl of its address, bounded to kMaxSignatureBytes), in one run of
// the client, all on the wire at once, with options.user_agent and
// options.stall_limit. One outcome per request, in order: each failing with
// the client's error (an unparsable or empty address, transport, TLS,
// redirects, a status outside 200 to 299, nothing received for the stall
// limit, a body over its bound).
std::vector<ReceivedDocument> GetDocuments(const FetchOptions& options,
                                           const std::vector<DocumentRequest>& requests);

// Decodes a received body's first JSON value (what follows is ignored), and,
// when options verify and the body arrived, examines the bytes (see Examine:
// the signature when it was asked for). A failed request is returned
// unchanged, without evidence.
template <class Doc>
Fetched<Doc> DecodeReceived(const FetchOptions& options, const ReceivedDocument& received);

// GETs every address of `urls` in one run of the client (RequestFor each)
// and decodes each (DecodeReceived): one answer per address, in order.
template <class Doc>
std::vector<Fetched<Doc>> DoGetRequests(const FetchOptions& options,
                                        const std::vector<std::string>& urls);

// DoGetRequests for one address.
template <class Doc>
Fetched<Doc> DoGetRequest(const FetchOptions& options, const std::string& url);

// Whether `answer`, for a document requested from `url`, takes effect at its
// stage, given the trust state `state` and, for a runtime manifest, `pin`
// (see GetOrCached): success when it does; else the failure that makes it a
// failed fetch: with keys, that of its checks first (`verify "<url as
// shown>": <reason>`), then its own (the request's or the reader's).
template <class Doc>
Status Vet(const FetchOptions& options, const Fetched<Doc>& answer, const std::string& url,
           const TrustState& state, const ManifestPin* pin);

// Hands over what DoGetRequest returned for an address before it was needed
// (a fetch started ahead of its stage), or nothing when no such answer is
// held; then no fetch of the document is in flight any more, so the caller
// may fetch it itself. Each answer is handed over once.
template <class Doc>
using FetchedAhead = std::function<std::optional<Fetched<Doc>>(const std::string& url)>;

// Reads the cache file, removes the temporary files that a killed store of
// `cachePath` left beside it (see RemoveTempsBeside), then takes the answer
// `ahead` holds for `url`, or else fetches `url`:
// - a cache file that cannot be read fails at once, and no request is sent;
// - a received document is stored in `cachePath` (its directory made as
//   needed) and returned; the file is replaced in one step, so a failed store
//   leaves the old copy in place and fails with the file error ("mkdir ...",
//   "open ...", "write ...", "rename ...");
// - a failed fetch returns the cached record when there is one (the file
//   unchanged, nothing noted; the log gets the failure), and otherwise fails
//   with the network error.
// When options verify, the trust state file beside the cache file
// (kTrustStateName; see trust_state.h) is read first, failing as
// ReadTrustState does, and:
// - a cached copy counts only when the state records its bytes (and, for a
//   runtime manifest, the bytes it was written from are those `pin` gives);
// - a received document must pass its checks, or it is a failed fetch whose
//   error reads `verify "<url as shown>": <reason>`: the launcher manifest
//   and the runtime index their signature (Examine) and its claims
//   (CheckClaims, against the state's timestamp for the role, the policy's
//   maximum age and the clock), a runtime manifest `pin` (CheckPinned; none
//   given: refused). These come before a decoding failure of the body;
// - a document that takes effect is stored, then the state records the
//   cache file's digest (and the role's timestamp) and is replaced whole; a
//   failed write of it fails with the file error.
// An answer taken from `ahead` has the effects of a fetch made at this point.
template <class Doc>
Result<Doc> GetOrCached(const FetchOptions& options, const std::string& cachePath,
                        const std::string& url, const FetchedAhead<Doc>& ahead = {},
                        const ManifestPin* pin = nullptr);

// The templates above are instantiated for LauncherManifest, MainJavaManifest
// and JavaManifest.

}  // namespace tb
