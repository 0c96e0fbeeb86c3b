// Undoing a compressed runtime file as it arrives: the ".lzma" and ".xz"
// formats, with a bound on the decoder's memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace tb {

// The most memory one decoder may use. A stream's header names the
// dictionary it needs (up to 4 GiB), and a decoder holds that much: a stream
// that needs more fails rather than taking it.
inline constexpr std::uint64_t kLzmaMemoryLimit = 128 << 20;

// Decodes one ".lzma" or ".xz" stream piece by piece, the format told by its
// first bytes. One object per stream; not thread-safe.
class LzmaStream {
 public:
  explicit LzmaStream(std::uint64_t memory_limit = kLzmaMemoryLimit);
  ~LzmaStream();
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;

  // Decodes the next piece `in` of the stream and hands every decoded byte
  // it yields to `sink`, in order, in pieces of at most 64 KiB. Fails with
  // "lzma: <cause>" on data that is neither format or is damaged, a stream
  // that needs more memory than the limit, or bytes after the stream's end
  // ("lzma: data after the end of the stream"), or with the sink's error,
  // unchanged; nothing more may be fed after a failure.
  Status Feed(std::string_view in, const std::function<Status(std::string_view)>& sink);

  // Called once all input was fed: fails with "lzma: unexpected end of the
  // stream" unless the stream ended.
  Status Finish() const;

  // The memory the decoder holds now (its dictionary once the stream's
  // header was read), as liblzma counts it.
  std::uint64_t MemoryUse() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tb
