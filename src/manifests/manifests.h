// The three documents served by the distributor, as records. Each record is
// described once by a field table (see json_codec.h) that drives both its
// reading and its cache-file writing; no record has parse or print code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manifests/json_shapes.h"

namespace tb {

// One element of the launcher manifest's "files".
struct ManifestFile {
  std::string Type;       // "type": "directory", "file", "classpath", or other
  std::string Path;       // "path"
  std::string Hash;       // "hash": SHA-256, lower-case hex
  std::string Url;        // "url"
  std::int64_t Size = 0;  // "size"
};

// The launcher manifest's "jre" block.
struct LauncherJavaManifest {
  std::string ManifestURL;      // "manifest": address of the runtime index
  std::string Component;        // "component"
  std::string ComponentLegacy;  // "componentLegacy"
};

struct LauncherManifest {
  std::string Version;        // "version"
  List<ManifestFile> Files;   // "files"
  std::string MainClass;      // "main_class"
  List<std::string> Args;     // "args"
  LauncherJavaManifest Java;  // "jre"
};

// A download reference: runtime file contents and the index's manifest link.
struct JavaManifestFileDownload {
  std::string Hash;       // "sha1"
  std::int64_t Size = 0;  // "size"
  std::string Url;        // "url"
};

struct JavaManifestFileDownloads {
  JavaManifestFileDownload LZMA;  // "lzma"
  JavaManifestFileDownload Raw;   // "raw"
};

struct JavaManifestFile {
  std::string Type;                     // "type"
  bool Executable = false;              // "executable"
  JavaManifestFileDownloads Downloads;  // "downloads"
};

// A runtime manifest: every entry of one runtime tree.
struct JavaManifest {
  Map<JavaManifestFile> Files;  // "files"
};

struct MainJavaManifestAvailability {
  std::int64_t Group = 0;     // "group"
  std::int64_t Progress = 0;  // "progress"
};

struct MainJavaManifestVersionName {
  std::string Name;      // "name"
  std::string Released;  // "released"
};

struct MainJavaManifestVersion {
  MainJavaManifestAvailability Availability;  // "availability"
  JavaManifestFileDownload Manifest;          // "manifest"
  MainJavaManifestVersionName Version;        // "version"
};

// The runtime index: OS name -> component name -> versions. A document whose
// top level is null gives an absent index (`Index` empty), written "null".
struct MainJavaManifest {
  Map<Map<List<MainJavaManifestVersion>>> Index;
};

// Reads a document into a new record by the strict reading rules. Fails with
// the reader's error text on a syntax error or any type mismatch.
template <class Doc>
Result<Doc> DecodeDocument(std::string_view bytes, DocumentSource source);

// The record in the byte-exact cache-file form (two-space layout, field
// order, sorted map keys, HTML-safe escapes, no final line feed).
template <class Doc>
std::string EncodeDocument(const Doc& doc);

// Instantiated for LauncherManifest, MainJavaManifest and JavaManifest.
extern template Result<LauncherManifest> DecodeDocument(std::string_view, DocumentSource);
extern template Result<MainJavaManifest> DecodeDocument(std::string_view, DocumentSource);
extern template Result<JavaManifest> DecodeDocument(std::string_view, DocumentSource);
extern template std::string EncodeDocument(const LauncherManifest&);
extern template std::string EncodeDocument(const MainJavaManifest&);
extern template std::string EncodeDocument(const JavaManifest&);

}  // namespace tb
