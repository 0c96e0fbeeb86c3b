// The choice of each file's form, compressed or plain, as its request
// leaves the queue: a plan that splits the files still undecided between
// the link and the decoders so that the last of them finishes first, from
// the link's measured rate and the measured costs of decoding and storing.
// Internal to src/download.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "download/decoder_cost.h"
#include "download/link_rate.h"
#include "download/recent_counts.h"

namespace tb {

// One file of a run as the choice sees it.
struct FormOffer {
  std::int64_t plain = 0;       // bytes of its plain body
  std::int64_t compressed = 0;  // bytes of its compressed variant; 0: none to choose
};

// What a plan is made from: rates, and the work already given out. The
// plain bodies are stored on the disk thread, the compressed ones decoded
// on the decoding lanes beside it: each finishes on its own.
struct FormLoads {
  double link_rate = 0;       // bytes a second
  DiskCostRates disk;         // seconds of one core per byte
  double store_share = 1;     // the part of a core the disk thread gets
  double decode_share = 1;    // the cores the decoding lanes get together
  double link_backlog = 0;    // seconds of bodies asked for and not yet received
  double store_backlog = 0;   // seconds of plain bodies given out and not yet stored
  double decode_backlog = 0;  // seconds of compressed bodies given out and not yet decoded
};

// When the last of the link, the decoders and the disk thread is done, in
// seconds from now, with `compressed` more bytes to fetch and decode and
// `plain` more to fetch and store, on top of the backlogs of `loads`. Pure.
double FinishTime(const FormLoads& loads, double compressed, double plain);

// When the decoders are done at the earliest, in seconds from now, when
// `compressed` bytes of compressed bodies and `plain` of plain ones are
// still to come, the compressed ones at `share` of the link's rate until
// the plain ones are in and at its whole rate after: the decoders wait for
// the bytes they lack, and get them in pieces of up to `last_piece` bytes,
// the last of which they decode once it has come. 0 with nothing
// compressed to come. Pure.
double DecodeAfterArrival(const FormLoads& loads, double compressed, double plain, double share,
                          double last_piece);

// Of the undecided offers `ranked` (best first by bytes saved per compressed
// byte), how many from the front to fetch compressed so that the last of
// the link (every chosen body's bytes at link_rate), the decoders (the
// compressed ones) and the disk thread (the plain ones) is done earliest.
// Pure.
std::size_t CompressedPrefix(std::span<const FormOffer> ranked, const FormLoads& loads);

// The choice over one run's files, made on the transfer loop's thread.
//
// Offers without a variant go first, in their order, then the others from
// the smallest compressed body up. While the link's rate is not known, the
// files go plain, the smallest first, as long as fewer than kProbeBytes are
// outstanding on the link: enough to keep it busy while it is measured, so
// that a slow link is known after a few hundred KiB and a fast one, for
// which plain is right, after more. Then each file
// takes the form of the current plan (CompressedPrefix over the undecided
// ones). Small files tell little of a fast link (their requests, not the
// link, bound them), so the first file of kLargeBytes or more goes in the
// plan's form as soon as a window was measured, and the later ones wait
// until another was measured while it ran: a large file in the wrong form is the expensive
// mistake, and the first one measures the link, or shows, by filling the
// disk thread's ring, that the link outruns the decoder. A file planned compressed waits while the
// decoders' summed memory, with one more, would pass the budget.
class FormPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::int64_t kProbeBytes = 2 << 20;
  static constexpr std::int64_t kLargeBytes = 4 << 20;
  // The memory of a decoder before one was measured: a dictionary of 8 MiB
  // and the decoder's own state.
  static constexpr std::int64_t kDecoderPrior = 9 << 20;
  static constexpr std::chrono::milliseconds kReplanInterval{5};

  // `offers` in the run's order; `cores` the process may use;
  // `decoder_budget` bytes for the decoders together.
  FormPolicy(std::vector<FormOffer> offers, std::size_t cores, std::int64_t decoder_budget);

  // The offers' indices in the order their requests should go.
  const std::vector<std::size_t>& Order() const { return order_; }

  // Whether offer `i` may leave the queue at `now` (see above).
  bool Ready(std::size_t i, Clock::time_point now, const LinkRate& link, const DiskCosts& disk);

  // The cores the decoders may have now: those that stood idle lately and
  // those the decoders took meanwhile. Until it is called, every lane is
  // counted as a core of its own. The decoders are never counted at less
  // than kLeastShare: on a busy machine the scheduler still gives a lane
  // its share among the few threads that move the bytes.
  void SetSpareCores(double cores) { spare_cores_ = cores; }
  static constexpr double kLeastShare = 0.5;

  // The seconds the run's files still take as planned at `now`
  // (FinishTime of what was given out and not yet done, and of the
  // undecided files in their planned forms, or, when later, when the
  // decoders are done as the compressed bodies arrive at their share of the
  // link: DecodeAfterArrival); none while the link's rate is not known.
  // The link counts at the rate it delivers as a rule, and decoding at
  // its cost over the last kRecentCostSpan once kRecentCostBytes were
  // decoded in it: a decoder's cost per byte moves with the file and with
  // what else runs on the cores (the link's own work ends before the
  // decoders' does).
  static constexpr std::chrono::milliseconds kRecentCostSpan{500};
  static constexpr std::int64_t kRecentCostBytes = 1 << 20;
  std::optional<double> TimeLeft(Clock::time_point now, const LinkRate& link,
                                 const DiskCosts& disk);

  // The form of offer `i` as it leaves the queue (true: compressed), whose
  // bytes it counts as asked for on `link`; once per offer. Without a known
  // rate, plain.
  bool Decide(std::size_t i, Clock::time_point now, LinkRate& link, const DiskCosts& disk);

 private:
  // Plans the undecided offers anew when the plan is older than
  // kReplanInterval.
  void Plan(Clock::time_point now, double rate, const LinkRate& link, const DiskCosts& disk);
  // The rates and the backlogs now, with the link at `rate` and the disk
  // work at `costs`.
  FormLoads Loads(double rate, const DiskCostRates& costs, const LinkRate& link,
                  const DiskCosts& disk) const;

  std::vector<FormOffer> offers_;
  std::vector<std::size_t> order_;
  std::vector<std::size_t> ranked_;  // offers with a variant, best saving first
  std::vector<bool> decided_;
  std::vector<bool> planned_;  // compressed in the current plan
  std::vector<FormOffer> scratch_;
  double store_share_;
  double decode_share_;      // the lanes, each a core (half a core on one)
  double spare_cores_ = -1;  // not yet known
  std::int64_t decoder_budget_;
  Clock::time_point planned_at_{};
  bool planned_once_ = false;
  // Work given out: plain bytes to store, compressed bytes to decode,
  // decoders asked for.
  std::int64_t plain_bytes_ = 0;
  int windows_at_large_ = -1;  // the link's windows when the first large file left
  std::int64_t compressed_bytes_ = 0;
  std::int64_t decoders_ = 0;
  // Compressed bytes decoded and the decoders' CPU seconds, as they grew.
  RecentCounts decoded_{std::chrono::milliseconds(25), kRecentCostSpan};
};

}  // namespace tb
