/*
 * Inflates a gzip body into a stack buffer and passes each filled part to the sink. The decoder
 * and in_member_ keep their state between calls, so a member may span pieces and a piece may hold
 * several members. Finish, called last, reads only that flag.
 */
#include "net/gunzip.h"

#include <zlib.h>

#include <array>
#include <string>

namespace tb {
namespace {

Error GzipError(const z_stream& z, const char* otherwise) {
  return Error(std::string("gzip: ") + (z.msg != nullptr ? z.msg : otherwise));
}

}  // namespace

Gunzip::Gunzip() : z_(std::make_unique<z_stream>()) {
  // 16 + MAX_WBITS: a gzip header and trailer, never raw deflate or zlib.
  init_ = inflateInit2(z_.get(), 16 + MAX_WBITS);
}

Gunzip::~Gunzip() {
  if (init_ == Z_OK) inflateEnd(z_.get());
}

Status Gunzip::Feed(std::string_view in, const std::function<Status(std::string_view)>& sink) {
  if (init_ != Z_OK) return Fail(GzipError(*z_, "cannot set up the decoder"));
  std::array<char, 64 * 1024> buf;
  while (!in.empty()) {
    if (!in_member_) {
      if (inflateReset(z_.get()) != Z_OK) return Fail(GzipError(*z_, "cannot reset the decoder"));
      in_member_ = true;
    }
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_->avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    do {
      z_->next_out = reinterpret_cast<Bytef*>(buf.data());
      z_->avail_out = static_cast<uInt>(buf.size());
      rc = inflate(z_.get(), Z_NO_FLUSH);
      // Z_BUF_ERROR means no progress, not damage: after the last input exactly fills the buffer,
      // one more round looks for held-back output and may find none.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Fail(GzipError(*z_, "invalid data"));
      }
      std::size_t produced = buf.size() - z_->avail_out;
      if (produced > 0) {
        if (auto st = sink(std::string_view(buf.data(), produced)); !st) return st;
      }
    } while (rc == Z_OK && (z_->avail_in > 0 || z_->avail_out == 0));
    // Bytes left after a member's end open the next one: with 30 of 100 unread, the outer loop
    // resets the decoder and goes on with those 30.
    in.remove_prefix(in.size() - z_->avail_in);
    if (rc == Z_STREAM_END) in_member_ = false;
    if (rc == Z_BUF_ERROR && z_->avail_in == 0) break;
  }
  return {};
}

Status Gunzip::Finish() const {
  if (in_member_) return Fail("gzip: unexpected EOF");
  return {};
}

}  // namespace tb
