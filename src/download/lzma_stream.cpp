#include "download/lzma_stream.h"

#include <lzma.h>

#include <array>
#include <string>

namespace tb {

struct LzmaStream::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret init = LZMA_PROG_ERROR;  // the code of setting up the decoder
  std::uint64_t memory_limit = 0;
  bool ended = false;  // the stream's end was decoded
};

namespace {

// liblzma's codes in words; the ones that cannot come from decoding name
// themselves by number.
std::string Cause(lzma_ret rc, std::uint64_t memory_limit) {
  switch (rc) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "the stream needs more than " + std::to_string(memory_limit >> 20) + " MiB of memory";
    case LZMA_FORMAT_ERROR:
      return "not a compressed stream";
    case LZMA_OPTIONS_ERROR:
      return "unsupported compression options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "unexpected end of the stream";
    default:
      return "decoder error " + std::to_string(static_cast<int>(rc));
  }
}

Error LzmaError(lzma_ret rc, std::uint64_t memory_limit) {
  return Error("lzma: " + Cause(rc, memory_limit));
}

}  // namespace

LzmaStream::LzmaStream(std::uint64_t memory_limit) : state_(std::make_unique<State>()) {
  state_->memory_limit = memory_limit;
  // One stream, no concatenation: a body holds exactly one file. The
  // check of an .xz stream is verified as it ends.
  state_->init = lzma_auto_decoder(&state_->stream, memory_limit, 0);
}

LzmaStream::~LzmaStream() { lzma_end(&state_->stream); }

Status LzmaStream::Feed(std::string_view in, const std::function<Status(std::string_view)>& sink) {
  State& s = *state_;
  if (s.init != LZMA_OK) return Fail(LzmaError(s.init, s.memory_limit));
  if (in.empty()) return {};
  if (s.ended) return Fail("lzma: data after the end of the stream");
  std::array<std::uint8_t, 64 * 1024> buf;
  s.stream.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  s.stream.avail_in = in.size();
  for (;;) {
    s.stream.next_out = buf.data();
    s.stream.avail_out = buf.size();
    const lzma_ret rc = lzma_code(&s.stream, LZMA_RUN);
    if (rc != LZMA_OK && rc != LZMA_STREAM_END) return Fail(LzmaError(rc, s.memory_limit));
    if (const std::size_t produced = buf.size() - s.stream.avail_out; produced > 0) {
      if (Status st = sink(std::string_view(reinterpret_cast<const char*>(buf.data()), produced));
          !st) {
        return st;
      }
    }
    if (rc == LZMA_STREAM_END) {
      s.ended = true;
      if (s.stream.avail_in > 0) return Fail("lzma: data after the end of the stream");
      return {};
    }
    // All input taken and the output not full: the decoder holds nothing
    // more it could give without more input.
    if (s.stream.avail_in == 0 && s.stream.avail_out > 0) return {};
  }
}

Status LzmaStream::Finish() const {
  if (state_->init != LZMA_OK) return Fail(LzmaError(state_->init, state_->memory_limit));
  if (!state_->ended) return Fail("lzma: unexpected end of the stream");
  return {};
}

std::uint64_t LzmaStream::MemoryUse() const {
  return state_->init == LZMA_OK ? lzma_memusage(&state_->stream) : 0;
}

}  // namespace tb
