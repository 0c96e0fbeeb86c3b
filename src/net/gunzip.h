// Undoing a gzip body as it arrives.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

struct z_stream_s;  // zlib's stream state, as <zlib.h> declares it

namespace tb {

// Undoes a gzip body piece by piece; several members in a row make one body,
// as gzip readers take them. One object per body; not thread-safe.
class Gunzip {
 public:
  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Decodes the next piece `in` of the body and hands the decoded bytes to
  // `sink`, in order, in pieces of at most 64 KiB. Fails with "gzip: <cause>"
  // on data that is not gzip or is damaged (or when the decoder could not be
  // set up), or with the sink's error, unchanged; nothing more may be fed
  // after a failure.
  Status Feed(std::string_view in, const std::function<Status(std::string_view)>& sink);

  // Called once the body has ended: fails with "gzip: unexpected EOF" when it
  // ended inside a member.
  Status Finish() const;

 private:
  std::unique_ptr<z_stream_s> z_;
  int init_ = 0;  // zlib's code of setting up the decoder
  bool in_member_ = false;
};

}  // namespace tb
