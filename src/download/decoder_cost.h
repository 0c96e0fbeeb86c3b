// What the writing threads' work costs, per byte: decoding a compressed body
// (per compressed byte, the decoded bytes' hashing and writing included) and
// storing a plain one (per byte, hashed and written). Measured from the CPU
// time of the decoding lanes and of the disk thread as they work, and
// calibrated on a small built-in sample before anything was measured.
// Internal to src/download.
#pragma once

#include <atomic>
#include <cstdint>

namespace tb {

// Seconds of one core per byte of disk work.
struct DiskCostRates {
  double per_compressed_byte = 0;  // decoded, the output hashed and written
  double per_plain_byte = 0;       // hashed and written
};

// The rates assumed before any calibration: about 25 MB/s of compressed
// input and 500 MB/s of plain bytes on one core.
inline constexpr DiskCostRates kAssumedDiskCosts{1 / 25e6, 1 / 500e6};

// The rates measured on a built-in sample: 128 KiB made and compressed
// here, then decoded and hashed on the calling thread, timed by its CPU
// clock. Takes about 15 ms of one core and a few MiB of memory for the
// encoder. Thread-safe.
DiskCostRates CalibrateDiskCosts();

// The measured costs and the decoders' memory, written by the disk thread
// and the decoding lanes and read by the transfer loop. Every operation is
// thread-safe.
class DiskCosts {
 public:
  // Until bytes are measured, the rates are `prior`; measured bytes outweigh
  // it as they pass kPriorBytes.
  explicit DiskCosts(DiskCostRates prior = kAssumedDiskCosts) { SetPrior(prior); }

  // Replaces the prior (a calibration that finished after the run began).
  void SetPrior(DiskCostRates prior);

  // `bytes` compressed bytes were decoded (and their output stored) in
  // `cpu_seconds` of a decoding lane's time.
  void Decoded(std::int64_t bytes, double cpu_seconds);
  // `bytes` plain bytes were hashed and written in `cpu_seconds`.
  void Stored(std::int64_t bytes, double cpu_seconds);
  // A decoder's memory went from `before` to `after` bytes (made: from 0,
  // let go: to 0).
  void DecoderMemory(std::int64_t before, std::int64_t after);
  // A decoder was made for a compressed body.
  void DecoderMade() { decoders_made_.fetch_add(1, std::memory_order_relaxed); }

  // The rates: the prior blended with what was measured.
  DiskCostRates Rates() const;
  // Compressed bytes decoded and plain bytes stored so far.
  std::int64_t decoded_bytes() const { return decoded_bytes_.load(std::memory_order_relaxed); }
  std::int64_t stored_bytes() const { return stored_bytes_.load(std::memory_order_relaxed); }
  // CPU seconds spent decoding so far.
  double decode_seconds() const {
    return static_cast<double>(decode_ns_.load(std::memory_order_relaxed)) * 1e-9;
  }
  // The memory the live decoders hold, and the most one decoder held.
  std::int64_t decoder_memory() const { return decoder_memory_.load(std::memory_order_relaxed); }
  std::int64_t largest_decoder() const { return largest_decoder_.load(std::memory_order_relaxed); }
  std::int64_t decoders_made() const { return decoders_made_.load(std::memory_order_relaxed); }

  // Bytes of measurement that weigh as much as the prior.
  static constexpr std::int64_t kPriorBytes = 1 << 20;

 private:
  std::atomic<double> prior_compressed_{0};
  std::atomic<double> prior_plain_{0};
  std::atomic<std::int64_t> decoded_bytes_{0};
  std::atomic<std::int64_t> decode_ns_{0};
  std::atomic<std::int64_t> stored_bytes_{0};
  std::atomic<std::int64_t> store_ns_{0};
  std::atomic<std::int64_t> decoder_memory_{0};
  std::atomic<std::int64_t> largest_decoder_{0};
  std::atomic<std::int64_t> decoders_made_{0};
};

// The CPU time the calling thread has used, in seconds.
double ThreadCpuSeconds();

}  // namespace tb
