// Reads each input as one kind of document (FUZZ_DOCUMENT), from the network
// and as a cache file, and checks the promises that the cache depends on:
// - the reader never crashes, and refuses with a one-line text;
// - a cache-file reading accepts nothing that a network reading refuses, and
//   both give the same record;
// - what the writer makes reads back as a cache file into a record that is
//   written to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "manifests/manifests.h"

namespace {

using Document = tb::FUZZ_DOCUMENT;

[[noreturn]] void Broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void CheckRefusal(const tb::Error& error) {
  const std::string& text = error.text();
  if (text.empty()) Broken("empty error text", text);
  if (text.find('\n') != std::string::npos) Broken("error text spans lines", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tb::Result<Document> network = tb::DecodeDocument<Document>(bytes, tb::DocumentSource::kNetwork);
  tb::Result<Document> cache = tb::DecodeDocument<Document>(bytes, tb::DocumentSource::kCacheFile);
  if (!cache) CheckRefusal(cache.error());
  if (!network) {
    CheckRefusal(network.error());
    if (cache) Broken("cache-file reading accepted what the network reading refused", "");
    return 0;
  }

  const std::string written = tb::EncodeDocument(*network);
  if (cache && tb::EncodeDocument(*cache) != written) {
    Broken("cache-file and network readings differ", written);
  }
  tb::Result<Document> again =
      tb::DecodeDocument<Document>(written, tb::DocumentSource::kCacheFile);
  if (!again) Broken("written document does not read back", again.error().text());
  if (tb::EncodeDocument(*again) != written) Broken("second writing differs", written);
  return 0;
}
