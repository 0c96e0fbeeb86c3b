// File digests: SHA-1 and SHA-256 as lower-case hexadecimal text.
//
// One streaming hasher serves both the installation check, which reads files
// back, and the downloads, which hash the bytes while they write them, so that
// both sides compute and encode digests with the same code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// OpenSSL's digest context, kept opaque so that users of this header do not
// pull in OpenSSL's headers.
struct evp_md_ctx_st;

namespace tb {

enum class DigestKind { kSha1, kSha256 };

// Lower-case hexadecimal text of `size` bytes, two characters per byte, no
// separators.
std::string HexEncode(const unsigned char* bytes, std::size_t size);

// Computes one digest from bytes fed in pieces. Movable, not copyable; one
// instance must not be used by two threads at once (distinct instances may).
class StreamingHasher {
 public:
  explicit StreamingHasher(DigestKind kind);
  ~StreamingHasher();
  StreamingHasher(StreamingHasher&& other) noexcept;
  StreamingHasher& operator=(StreamingHasher&& other) noexcept;
  StreamingHasher(const StreamingHasher&) = delete;
  StreamingHasher& operator=(const StreamingHasher&) = delete;

  // Feeds the next `size` bytes.
  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }

  // The digest of every byte fed since construction or the last FinishHex, as
  // lower-case hex (40 characters for SHA-1, 64 for SHA-256). The hasher then
  // starts over with no bytes fed. Returns the empty text if the digest
  // library failed at any point.
  std::string FinishHex();

 private:
  void Start();

  DigestKind kind_;
  evp_md_ctx_st* ctx_ = nullptr;
  bool failed_ = false;
};

// The digest of `bytes` in lower-case hex, as FinishHex gives it.
// Thread-safe.
std::string BytesDigest(std::string_view bytes, DigestKind kind);

// The digest of the whole content of the file at `path`, read through a fixed
// buffer with read(2), so memory does not grow with the file. The empty text
// when the file cannot be opened for reading or a read fails (a directory, for
// instance). The descriptor is closed on every path. Thread-safe.
std::string FileDigest(const std::string& path, DigestKind kind);

// The digest of what remains to be read from the open descriptor `fd`, read
// as FileDigest reads; the empty text when a read fails. `fd` stays open.
// Thread-safe for distinct descriptors.
std::string DescriptorDigest(int fd, DigestKind kind);

}  // namespace tb
