// The field tables of the documents: the one description of each record,
// from which its reading and its cache-file form follow.
#include "manifests/manifests.h"

#include "manifests/json_codec.h"

namespace tb {

// The strings are the JSON keys and the pointers are the members they bind, so a member can be
// renamed without touching the documents. The order of kFields is the order in the cache file;
// moving an entry changes the bytes written.
template <>
struct RecordFields<ManifestFile> {
  static constexpr std::string_view kName = "ManifestFile";
  static constexpr std::tuple kFields{
      Field{"type", &ManifestFile::Type}, Field{"path", &ManifestFile::Path},
      Field{"hash", &ManifestFile::Hash}, Field{"url", &ManifestFile::Url},
      Field{"size", &ManifestFile::Size}};
};

// The key and member names differ here: "manifest" binds ManifestURL, a plain string, while the
// same key in MainJavaManifestVersion binds a whole download record.
template <>
struct RecordFields<LauncherJavaManifest> {
  static constexpr std::string_view kName = "LauncherJavaManifest";
  static constexpr std::tuple kFields{
      Field{"manifest", &LauncherJavaManifest::ManifestURL},
      Field{"component", &LauncherJavaManifest::Component},
      Field{"componentLegacy", &LauncherJavaManifest::ComponentLegacy}};
};

// "files" and "jre" hold records that have tables of their own above; "files" and "args" are lists
// that keep null apart from empty.
template <>
struct RecordFields<LauncherManifest> {
  static constexpr std::string_view kName = "LauncherManifest";
  static constexpr std::tuple kFields{
      Field{"version", &LauncherManifest::Version}, Field{"files", &LauncherManifest::Files},
      Field{"main_class", &LauncherManifest::MainClass}, Field{"args", &LauncherManifest::Args},
      Field{"jre", &LauncherManifest::Java}};
};

// Used in two documents, for the files of a runtime manifest and for the manifest entry of the
// runtime index, so a change here alters both forms.
template <>
struct RecordFields<JavaManifestFileDownload> {
  static constexpr std::string_view kName = "JavaManifestFileDownload";
  static constexpr std::tuple kFields{Field{"sha1", &JavaManifestFileDownload::Hash},
                                      Field{"size", &JavaManifestFileDownload::Size},
                                      Field{"url", &JavaManifestFileDownload::Url}};
};

// Both members are plain records, not optionals, so the record itself has no mark for a download
// that is absent.
template <>
struct RecordFields<JavaManifestFileDownloads> {
  static constexpr std::string_view kName = "JavaManifestFileDownloads";
  static constexpr std::tuple kFields{Field{"lzma", &JavaManifestFileDownloads::LZMA},
                                      Field{"raw", &JavaManifestFileDownloads::Raw}};
};

template <>
struct RecordFields<JavaManifestFile> {
  static constexpr std::string_view kName = "JavaManifestFile";
  static constexpr std::tuple kFields{Field{"type", &JavaManifestFile::Type},
                                      Field{"executable", &JavaManifestFile::Executable},
                                      Field{"downloads", &JavaManifestFile::Downloads}};
};

// Files is a map sorted by key, so the order in which a document lists its entries is not kept
// when it is written again.
template <>
struct RecordFields<JavaManifest> {
  static constexpr std::string_view kName = "JavaManifest";
  static constexpr std::tuple kFields{Field{"files", &JavaManifest::Files}};
};

template <>
struct RecordFields<MainJavaManifestAvailability> {
  static constexpr std::string_view kName = "MainJavaManifestAvailability";
  static constexpr std::tuple kFields{Field{"group", &MainJavaManifestAvailability::Group},
                                      Field{"progress", &MainJavaManifestAvailability::Progress}};
};

template <>
struct RecordFields<MainJavaManifestVersionName> {
  static constexpr std::string_view kName = "MainJavaManifestVersionName";
  static constexpr std::tuple kFields{Field{"name", &MainJavaManifestVersionName::Name},
                                      Field{"released", &MainJavaManifestVersionName::Released}};
};

// Availability, Manifest and Version are each described by a separate table above; this one only
// names the keys they sit under.
template <>
struct RecordFields<MainJavaManifestVersion> {
  static constexpr std::string_view kName = "MainJavaManifestVersion";
  static constexpr std::tuple kFields{Field{"availability", &MainJavaManifestVersion::Availability},
                                      Field{"manifest", &MainJavaManifestVersion::Manifest},
                                      Field{"version", &MainJavaManifestVersion::Version}};
};

// The index is the top-level value itself, not an object holding it.
template <>
struct RecordFields<MainJavaManifest> {
  static constexpr std::string_view kName = "MainJavaManifest";
  // A single member pointer in place of a kFields tuple: the value of Index is read and written
  // directly, with no key around it.
  static constexpr auto kValue = &MainJavaManifest::Index;
};

// The bodies stay in this source file, beside the tables they depend on. Another document type
// therefore needs an instantiation below and a matching extern declaration in the header, or its
// callers will not link.
template <class Doc>
Result<Doc> DecodeDocument(std::string_view bytes, DocumentSource source) {
  return DecodeRecord<Doc>(bytes, source);
}

template <class Doc>
std::string EncodeDocument(const Doc& doc) {
  return EncodeRecord(doc);
}

// These must stay below every RecordFields specialization: a specialization declared after the
// point where it would be implicitly instantiated is ill-formed.
template Result<LauncherManifest> DecodeDocument(std::string_view, DocumentSource);
template Result<MainJavaManifest> DecodeDocument(std::string_view, DocumentSource);
template Result<JavaManifest> DecodeDocument(std::string_view, DocumentSource);
template std::string EncodeDocument(const LauncherManifest&);
template std::string EncodeDocument(const MainJavaManifest&);
template std::string EncodeDocument(const JavaManifest&);

}  // namespace tb
