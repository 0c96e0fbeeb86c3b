#include "download/decoder_cost.h"

#include <lzma.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "download/lzma_stream.h"

namespace tb {
namespace {

// The sample: text-like runs of a small vocabulary with random bytes mixed
// in, which compresses about as well as a runtime's class and module files
// (three to four times).
constexpr std::size_t kSampleBytes = 128 << 10;

std::string MakeSample() {
  static constexpr std::string_view kWords[] = {"java/lang/Object",
                                                "getClass",
                                                "<init>",
                                                "LineNumberTable",
                                                "StackMapTable",
                                                "Ljava/lang/String;",
                                                "()V",
                                                "Code",
                                                "this",
                                                "value",
                                                "java/util/List",
                                                "hashCode",
                                                "SourceFile",
                                                "toString",
                                                "equals",
                                                "(Ljava/lang/Object;)Z",
                                                "RuntimeVisibleAnnotations"};
  std::string sample;
  sample.reserve(kSampleBytes + 64);
  std::uint32_t x = 2463534242u;  // xorshift: the same sample on every run
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  while (sample.size() < kSampleBytes) {
    const std::uint32_t r = next();
    if (r % 4 == 0) {
      for (int i = 0; i < 6; ++i) sample.push_back(static_cast<char>(next() & 0xff));
    } else {
      sample.append(kWords[r % std::size(kWords)]);
      sample.push_back(static_cast<char>(r >> 24));
    }
  }
  return sample;
}

// `sample` as an .xz stream made with the fast preset and a dictionary of
// 64 KiB, so that making it takes milliseconds and little memory (decoding
// costs about the same per compressed byte whatever the preset; the
// sample's repeats lie within 64 KiB, so a larger dictionary packs it no
// smaller and took the encoder twice as long, 16-21 ms against 10, beside
// a start's first requests); none when the encoder fails.
std::string Compress(const std::string& sample) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 1) != 0) return {};
  options.dict_size = 64 << 10;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string out(lzma_stream_buffer_bound(sample.size()), '\0');
  std::size_t written = 0;
  if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr,
                                reinterpret_cast<const std::uint8_t*>(sample.data()), sample.size(),
                                reinterpret_cast<std::uint8_t*>(out.data()), &written,
                                out.size()) != LZMA_OK) {
    return {};
  }
  out.resize(written);
  return out;
}

}  // namespace

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

DiskCostRates CalibrateDiskCosts() {
  const std::string sample = MakeSample();
  const std::string packed = Compress(sample);
  if (packed.empty()) return kAssumedDiskCosts;
  // Decoding, its output hashed as the disk thread does; then the plain
  // bytes hashed alone.
  StreamingHasher decoded_digest(DigestKind::kSha1);
  LzmaStream decoder;
  const double t0 = ThreadCpuSeconds();
  Status fed = decoder.Feed(packed, [&decoded_digest](std::string_view out) -> Status {
    decoded_digest.Update(out);
    return {};
  });
  const double t1 = ThreadCpuSeconds();
  StreamingHasher plain_digest(DigestKind::kSha1);
  plain_digest.Update(sample);
  const double t2 = ThreadCpuSeconds();
  if (!fed || t1 <= t0) return kAssumedDiskCosts;
  const double plain =
      t2 > t1 ? (t2 - t1) / static_cast<double>(sample.size()) : kAssumedDiskCosts.per_plain_byte;
  // Writing costs about as much again as hashing: the sample is not written.
  return {(t1 - t0) / static_cast<double>(packed.size()) +
              plain * static_cast<double>(sample.size()) / static_cast<double>(packed.size()),
          2 * plain};
}

void DiskCosts::SetPrior(DiskCostRates prior) {
  prior_compressed_.store(prior.per_compressed_byte, std::memory_order_relaxed);
  prior_plain_.store(prior.per_plain_byte, std::memory_order_relaxed);
}

void DiskCosts::Decoded(std::int64_t bytes, double cpu_seconds) {
  decode_ns_.fetch_add(static_cast<std::int64_t>(cpu_seconds * 1e9), std::memory_order_relaxed);
  decoded_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void DiskCosts::Stored(std::int64_t bytes, double cpu_seconds) {
  store_ns_.fetch_add(static_cast<std::int64_t>(cpu_seconds * 1e9), std::memory_order_relaxed);
  stored_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void DiskCosts::DecoderMemory(std::int64_t before, std::int64_t after) {
  decoder_memory_.fetch_add(after - before, std::memory_order_relaxed);
  std::int64_t largest = largest_decoder_.load(std::memory_order_relaxed);
  while (after > largest &&
         !largest_decoder_.compare_exchange_weak(largest, after, std::memory_order_relaxed)) {
  }
}

DiskCostRates DiskCosts::Rates() const {
  // The prior counts as kPriorBytes measured at its rate.
  auto blend = [](double prior, std::int64_t bytes, std::int64_t ns) {
    return (prior * kPriorBytes + static_cast<double>(ns) * 1e-9) /
           static_cast<double>(kPriorBytes + bytes);
  };
  return {blend(prior_compressed_.load(std::memory_order_relaxed), decoded_bytes(),
                decode_ns_.load(std::memory_order_relaxed)),
          blend(prior_plain_.load(std::memory_order_relaxed), stored_bytes(),
                store_ns_.load(std::memory_order_relaxed))};
}

}  // namespace tb
