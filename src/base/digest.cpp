#include "base/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/file.h"

namespace tb {

namespace {

// Large enough that the per-call overhead of read(2) and the digest vanishes
// next to the hashing itself, small enough to stay in the L2 cache.
constexpr std::size_t kReadBufferSize = 256 * 1024;

const EVP_MD* Algorithm(DigestKind kind) {
  return kind == DigestKind::kSha1 ? EVP_sha1() : EVP_sha256();
}

// One buffer per thread, reused for every file that thread hashes: the check
// hashes hundreds of files and would otherwise map and fault in a fresh
// buffer for each.
unsigned char* ReadBuffer() {
  thread_local std::unique_ptr<unsigned char[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadBufferSize);
  return buffer.get();
}

}  // namespace

std::string HexEncode(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

StreamingHasher::StreamingHasher(DigestKind kind) : kind_(kind), ctx_(EVP_MD_CTX_new()) { Start(); }

StreamingHasher::~StreamingHasher() { EVP_MD_CTX_free(ctx_); }

StreamingHasher::StreamingHasher(StreamingHasher&& other) noexcept
    : kind_(other.kind_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      failed_(std::exchange(other.failed_, true)) {}

StreamingHasher& StreamingHasher::operator=(StreamingHasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    kind_ = other.kind_;
    ctx_ = std::exchange(other.ctx_, nullptr);
    failed_ = std::exchange(other.failed_, true);
  }
  return *this;
}

void StreamingHasher::Start() {
  failed_ = ctx_ == nullptr || EVP_DigestInit_ex(ctx_, Algorithm(kind_), nullptr) != 1;
}

void StreamingHasher::Update(const void* data, std::size_t size) {
  if (failed_ || size == 0) return;
  if (EVP_DigestUpdate(ctx_, data, size) != 1) failed_ = true;
}

std::string StreamingHasher::FinishHex() {
  std::string hex;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!failed_ && EVP_DigestFinal_ex(ctx_, digest, &length) == 1) hex = HexEncode(digest, length);
  Start();
  return hex;
}

std::string BytesDigest(std::string_view bytes, DigestKind kind) {
  StreamingHasher hasher(kind);
  hasher.Update(bytes);
  return hasher.FinishHex();
}

std::string FileDigest(const std::string& path, DigestKind kind) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return "";
  return DescriptorDigest(file.get(), kind);
}

std::string DescriptorDigest(int fd, DigestKind kind) {
  // The whole file is read once, front to back: ask for aggressive read-ahead.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  StreamingHasher hasher(kind);
  unsigned char* buffer = ReadBuffer();
  for (;;) {
    ssize_t n = ::read(fd, buffer, kReadBufferSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    hasher.Update(buffer, static_cast<std::size_t>(n));
  }
  return hasher.FinishHex();
}

}  // namespace tb
