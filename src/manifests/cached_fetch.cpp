#include "manifests/cached_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "base/file.h"
#include "base/fs_error.h"
#include "base/launcher_layout.h"
#include "base/own_file.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/text.h"
#include "net/address.h"
#include "net/http_client.h"

namespace tb {
namespace {

// The role of a signed document kind; none for runtime manifests, which
// their index pins.
template <class Doc>
constexpr std::optional<SignedRole> kRoleOf = std::nullopt;
template <>
constexpr std::optional<SignedRole> kRoleOf<LauncherManifest> = SignedRole::kLauncherManifest;
template <>
constexpr std::optional<SignedRole> kRoleOf<MainJavaManifest> = SignedRole::kRuntimeIndex;

// The cache file's bytes: none when nothing is there, and none, with one
// line to `notes` saying what stands there, when it cannot be a copy (a
// link, a FIFO, a socket, a device, a file longer than kMaxCacheFileBytes):
// the fresh document then replaces it as it replaces an undecodable copy.
// A directory fails as reading one does; other failures with the file error.
Result<std::optional<std::string>> ReadCacheBytes(const std::string& filepath,
                                                  const LineSink& notes) {
  Result<OwnBytes> file = ReadOwnFile(filepath, kCacheFileDepth, kMaxCacheFileBytes);
  if (!file) return Fail(file.error());
  if (file->found == OwnFound::kOther) {
    if (S_ISDIR(file->st.st_mode)) return Fail(FsError("read", filepath, EISDIR));
    if (notes) notes(SafeLine("cache file " + filepath + " ignored: " + file->why));
  }
  if (file->found != OwnFound::kFile) return std::optional<std::string>();
  return std::optional<std::string>(std::move(file->bytes));
}

// The cache file's record: none when the bytes do not decode (the reader's
// error to `notes`).
template <class Doc>
std::optional<Doc> DecodeCache(std::string_view bytes, const LineSink& notes) {
  Result<Doc> doc = DecodeDocument<Doc>(bytes, DocumentSource::kCacheFile);
  if (!doc) {
    if (notes) notes(SafeLine(doc.error().text()));
    return std::nullopt;
  }
  return std::optional<Doc>(std::move(*doc));
}

// Whether `pin`, from the runtime index in effect, gives the bytes from
// which the trusted cache file at `cachePath` was written: a runtime
// manifest's cached copy stands in only for the one its index pins now.
bool PinsCachedCopy(const TrustState& state, const std::string& cachePath, const ManifestPin* pin) {
  if (pin == nullptr || pin->sha1.empty() || !state.caches) return false;
  const auto it = state.caches->find(std::string(BaseName(cachePath)));
  return it != state.caches->end() && EqualsIgnoreAsciiCase(it->second.sha1, pin->sha1);
}

// What a verifying fetch checks in an answer before taking it: the
// signature and its claims, or the pin. Fails with the reason alone.
template <class Doc>
Status CheckEvidence(const FetchOptions& options, const DocumentEvidence& evidence,
                     const std::string& url, const TrustState& state, const ManifestPin* pin) {
  if constexpr (kRoleOf<Doc>.has_value()) {
    if (!evidence.signature) return Fail("no signature was asked for");
    if (!*evidence.signature) return Fail(evidence.signature->error());
    return CheckClaims(**evidence.signature, url, AcceptedTimestamp(state, *kRoleOf<Doc>),
                       options.signatures->max_age_days, std::time(nullptr));
  } else {
    if (pin == nullptr) return Fail("no runtime index pins it");
    return CheckPinned(evidence, *pin);
  }
}

}  // namespace

bool Verifies(const FetchOptions& options) { return HasKeys(options.signatures); }

Status CheckCacheReadable(const std::string& filepath) {
  Result<std::optional<std::string>> bytes = ReadCacheBytes(filepath, {});
  if (!bytes) return Fail(bytes.error());
  return {};
}

template <class Doc>
Result<std::optional<Doc>> LoadFromCache(const std::string& filepath, const LineSink& notes,
                                         const TrustState* trust) {
  Result<std::optional<std::string>> bytes = ReadCacheBytes(filepath, notes);
  if (!bytes) return Fail(bytes.error());
  if (!*bytes) return std::optional<Doc>();
  if (trust != nullptr && TrustedCacheOf(*trust, BaseName(filepath), **bytes) == nullptr) {
    return std::optional<Doc>();
  }
  return DecodeCache<Doc>(**bytes, notes);
}

template <class Doc>
DocumentRequest RequestFor(const FetchOptions& options, std::string url) {
  return {std::move(url), kRoleOf<Doc>.has_value() && Verifies(options)};
}

std::vector<ReceivedDocument> GetDocuments(const FetchOptions& options,
                                           const std::vector<DocumentRequest>& requests) {
  // Each document's request, then its signature's right after it.
  std::vector<HttpGet> gets;
  std::vector<std::string> bodies;
  gets.reserve(2 * requests.size());
  for (const DocumentRequest& request : requests) {
    auto add = [&](std::string url, std::size_t max_bytes) {
      HttpGet& get = gets.emplace_back();
      get.url = std::move(url);
      get.user_agent = options.user_agent;
      get.stall_limit = options.stall_limit;
      get.max_body_bytes = max_bytes;
    };
    add(request.url, kMaxDocumentBytes);
    if (request.with_signature) add(SignatureUrl(request.url), kMaxSignatureBytes);
  }
  bodies.resize(gets.size());
  for (std::size_t i = 0; i < gets.size(); ++i) {
    gets[i].on_body = [&body = bodies[i]](std::string_view piece) -> Status {
      body.append(piece);
      return {};
    };
  }
  const std::vector<Status> outcomes = RunGets(gets);
  auto take = [&](std::size_t i) -> Result<std::string> {
    if (!outcomes[i]) return std::unexpected(outcomes[i].error());
    return std::move(bodies[i]);
  };
  std::vector<ReceivedDocument> out;
  out.reserve(requests.size());
  std::size_t next = 0;
  for (const DocumentRequest& request : requests) {
    ReceivedDocument& received = out.emplace_back(ReceivedDocument{take(next++), std::nullopt});
    if (request.with_signature) received.signature = take(next++);
  }
  return out;
}

template <class Doc>
Fetched<Doc> DecodeReceived(const FetchOptions& options, const ReceivedDocument& received) {
  if (!received.body) return Fetched<Doc>(Fail(received.body.error()));
  std::optional<DocumentEvidence> evidence;
  if (Verifies(options)) {
    const Result<std::string>* signature = received.signature ? &*received.signature : nullptr;
    evidence = Examine(*received.body, signature, options.signatures->keys);
  }
  return Fetched<Doc>(DecodeDocument<Doc>(*received.body, DocumentSource::kNetwork),
                      std::move(evidence));
}

template <class Doc>
std::vector<Fetched<Doc>> DoGetRequests(const FetchOptions& options,
                                        const std::vector<std::string>& urls) {
  std::vector<DocumentRequest> requests;
  requests.reserve(urls.size());
  for (const std::string& url : urls) requests.push_back(RequestFor<Doc>(options, url));
  std::vector<Fetched<Doc>> docs;
  docs.reserve(urls.size());
  for (const ReceivedDocument& received : GetDocuments(options, requests)) {
    docs.push_back(DecodeReceived<Doc>(options, received));
  }
  return docs;
}

template <class Doc>
Fetched<Doc> DoGetRequest(const FetchOptions& options, const std::string& url) {
  return std::move(DoGetRequests<Doc>(options, {url}).front());
}

template <class Doc>
Status Vet(const FetchOptions& options, const Fetched<Doc>& answer, const std::string& url,
           const TrustState& state, const ManifestPin* pin) {
  // The checks of the bytes come before their decoding's outcome; a failed
  // request has nothing to check.
  if (Verifies(options) && (answer.doc || answer.evidence)) {
    Status checked = answer.evidence
                         ? CheckEvidence<Doc>(options, *answer.evidence, url, state, pin)
                         : Status(Fail("the document was not examined"));
    if (!checked) return Fail("verify " + QuoteText(Shown(url)) + ": " + checked.error().text());
  }
  if (!answer.doc) return Fail(answer.doc.error());
  return {};
}

template <class Doc>
Result<Doc> GetOrCached(const FetchOptions& options, const std::string& cachePath,
                        const std::string& url, const FetchedAhead<Doc>& ahead,
                        const ManifestPin* pin) {
  const bool verifies = Verifies(options);
  const std::string state_path = TrustStateFor(cachePath);
  TrustState state;
  if (verifies) {
    Result<TrustState> read = ReadTrustState(state_path, options.notes);
    if (!read) return Fail(read.error());
    state = std::move(*read);
  }
  Result<std::optional<Doc>> loaded =
      LoadFromCache<Doc>(cachePath, options.notes, verifies ? &state : nullptr);
  if (!loaded) return Fail(loaded.error());
  std::optional<Doc>& cached = *loaded;
  // A start killed while it stored this document left its temporary file;
  // nothing else would ever remove it. Each fetch clears its own file's
  // leftovers: it knows that name, and the launcher directory's lock keeps
  // other starts from storing it meanwhile. Only once the cache file was
  // read: a cache directory that is a link is never listed through.
  RemoveTempsBeside(AT_FDCWD, cachePath);
  if constexpr (!kRoleOf<Doc>.has_value()) {
    if (verifies && cached && !PinsCachedCopy(state, cachePath, pin)) cached.reset();
  }

  auto log = [&](const std::string& line) {
    if (options.log) options.log(line);
  };
  std::optional<Fetched<Doc>> early = ahead ? ahead(url) : std::nullopt;
  Fetched<Doc> live = early ? std::move(*early) : DoGetRequest<Doc>(options, url);
  if (Status vetted = Vet(options, live, url, state, pin); !vetted) {
    live.doc = Fail(vetted.error());
  }
  Result<Doc>& doc = live.doc;
  if (!doc) {
    if (cached) {
      log("document " + QuoteText(Shown(url)) + " from the cache " + cachePath + " (" +
          SafeLine(doc.error().text()) + ")");
      return std::move(*cached);
    }
    return Fail(doc.error());
  }

  if (Status made = MakeDirs(ParentDir(cachePath)); !made) return Fail(made.error());
  const std::string encoded = EncodeDocument(*doc);
  if (Status stored = ReplaceFile(AT_FDCWD, cachePath, encoded); !stored) {
    return Fail(stored.error());
  }
  if (verifies) {
    const TrustState before = state;
    if constexpr (kRoleOf<Doc>.has_value()) {
      Accept(state, *kRoleOf<Doc>, (*live.evidence->signature)->timestamp);
    }
    RecordCache(state, BaseName(cachePath), encoded, live.evidence->sha1);
    // An intact start fetches the same documents every time: the state it
    // would write is the one on disk, and a flushed write of it would only
    // cost the start time.
    if (state != before) {
      if (Status written = WriteTrustState(state_path, state); !written) {
        return Fail(written.error());
      }
    }
  }
  log("document " + QuoteText(Shown(url)) + " fetched");
  return std::move(*doc);
}

#define TB_INSTANTIATE_CACHED_FETCH(Doc)                                                        \
  template Result<std::optional<Doc>> LoadFromCache(const std::string&, const LineSink&,        \
                                                    const TrustState*);                         \
  template DocumentRequest RequestFor<Doc>(const FetchOptions&, std::string);                   \
  template Fetched<Doc> DecodeReceived(const FetchOptions&, const ReceivedDocument&);           \
  template std::vector<Fetched<Doc>> DoGetRequests(const FetchOptions&,                         \
                                                   const std::vector<std::string>&);            \
  template Fetched<Doc> DoGetRequest(const FetchOptions&, const std::string&);                  \
  template Status Vet(const FetchOptions&, const Fetched<Doc>&, const std::string&,             \
                      const TrustState&, const ManifestPin*);                                   \
  template Result<Doc> GetOrCached(const FetchOptions&, const std::string&, const std::string&, \
                                   const FetchedAhead<Doc>&, const ManifestPin*);
TB_INSTANTIATE_CACHED_FETCH(LauncherManifest)
TB_INSTANTIATE_CACHED_FETCH(MainJavaManifest)
TB_INSTANTIATE_CACHED_FETCH(JavaManifest)
#undef TB_INSTANTIATE_CACHED_FETCH

}  // namespace tb
