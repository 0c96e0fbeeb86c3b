/*
 * Weighs the link, the decoders and the disk thread against each other to pick the form each file
 * is fetched in and to tell how long the run still takes. The free functions turn a set of loads
 * into times and a split; FormPolicy builds those loads from running totals of what it gave out,
 * less what the link and the disk report as done. Ready tells whether an offer may go and Decide
 * then fixes its form, both from the plan cached in planned_. Decide moves the offer out of the
 * undecided set into the totals, so calling it twice would count the bytes twice.
 */
#include "download/form_policy.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "download/decode_lanes.h"
#include "download/disk_thread.h"

namespace tb {

double FinishTime(const FormLoads& loads, double compressed, double plain) {
  const double store_share = loads.store_share > 0 ? loads.store_share : 1;
  const double decode_share = loads.decode_share > 0 ? loads.decode_share : 1;
  // Both forms cross the link, but each then loads just one of the other two, and the slowest of
  // the three sets the result. With no backlogs, a rate of 10, 20 compressed and 30 plain bytes
  // the link takes 5 s; at 0.6 s per compressed byte over 2 cores decoding takes 6 s and wins over
  // it. The rate must be above zero.
  const double link = loads.link_backlog + (compressed + plain) / loads.link_rate;
  const double decode =
      loads.decode_backlog + loads.disk.per_compressed_byte * compressed / decode_share;
  const double store = loads.store_backlog + loads.disk.per_plain_byte * plain / store_share;
  return std::max({link, decode, store});
}

double DecodeAfterArrival(const FormLoads& loads, double compressed, double plain, double share,
                          double last_piece) {
  if (compressed <= 0 || loads.link_rate <= 0) return 0;
  const double decode_share = loads.decode_share > 0 ? loads.decode_share : 1;
  const double per_byte = loads.disk.per_compressed_byte / decode_share;
  const double link = loads.link_rate;
  share = std::clamp(share, 0.0, 1.0);
  // When the last compressed byte comes; and, when it comes after the
  // plain ones, how many are still to come once those are in.
  double last_in = compressed / link;
  double plain_in = 0;
  double rest = 0;
  // Skipped at a share of 1, where the division by 1 - share would fail. At a rate of 10 and a
  // share of 0.5, 20 plain bytes are in after 4 s; of 60 compressed ones 40 are then left, so the
  // last comes at 8 s.
  if (plain > 0 && share < 1) {
    plain_in = plain / ((1 - share) * link);
    rest = compressed - share * link * plain_in;
    // A share of 0 leaves rest equal to compressed, which is above zero here, so the division by
    // share * link is not reached.
    last_in = rest > 0 ? plain_in + rest / link : compressed / (share * link);
  }
  // What has not come by the time the plain bytes are in is decoded after,
  // no faster than it comes.
  const double after_plain = rest > 0 ? plain_in + rest * std::max(per_byte, 1 / link) : 0;
  // The last piece cannot be decoded before it is in, and a total smaller than one piece counts at
  // its own size. In the example above, at 0.2 s a byte and pieces of 5, this gives max(8 + 1, 4 +
  // 40 * 0.2) = 12 s.
  return std::max(last_in + std::min(last_piece, compressed) * per_byte, after_plain);
}

std::size_t CompressedPrefix(std::span<const FormOffer> ranked, const FormLoads& loads) {
  if (loads.link_rate <= 0) return ranked.size();
  double plain_rest = 0;
  for (const FormOffer& o : ranked) plain_rest += static_cast<double>(o.plain);
  // With the first j compressed: the link carries their compressed bytes
  // and the others' plain ones; the decoders decode the first, the disk
  // thread stores the others.
  double compressed = 0;
  // Captures the two sums by reference, so each call sees the split as the loop has moved it.
  auto finish = [&] { return FinishTime(loads, compressed, plain_rest); };
  std::size_t best = 0;
  double best_finish = finish();
  for (std::size_t j = 0; j < ranked.size(); ++j) {
    compressed += static_cast<double>(ranked[j].compressed);
    plain_rest -= static_cast<double>(ranked[j].plain);
    // The strict comparison keeps the shorter prefix on a tie, and the scan goes on past a worse
    // split. At a rate of 10 and 0.2 s per compressed byte, with storing free, offers of 40 plain
    // / 10 compressed and 20 / 10 finish at 6, 3 and 4 s for prefixes of 0, 1 and 2, so 1 is
    // returned.
    if (const double t = finish(); t < best_finish) {
      best_finish = t;
      best = j + 1;
    }
  }
  return best;
}

// offers_ is declared before decided_ and planned_, so it is already filled when their sizes are
// read from it.
FormPolicy::FormPolicy(std::vector<FormOffer> offers, std::size_t cores,
                       std::int64_t decoder_budget)
    : offers_(std::move(offers)),
      decided_(offers_.size(), false),
      planned_(offers_.size(), false),
      // The transfer loop takes a core of its own when there are two; on
      // one, the disk thread and the decoding lane share it.
      store_share_(cores >= 2 ? 1.0 : 0.5),
      decode_share_(cores >= 2 ? static_cast<double>(DecodeLanesFor(cores)) : 0.5),
      decoder_budget_(decoder_budget) {
  order_.reserve(offers_.size());
  for (std::size_t i = 0; i < offers_.size(); ++i) {
    if (offers_[i].compressed <= 0) order_.push_back(i);
  }
  for (std::size_t i = 0; i < offers_.size(); ++i) {
    if (offers_[i].compressed > 0) ranked_.push_back(i);
  }
  // A copy, because ranked_ is sorted by saving below while the request order goes by size.
  std::vector<std::size_t> by_size = ranked_;
  std::ranges::stable_sort(by_size, [this](std::size_t a, std::size_t b) {
    return offers_[a].compressed < offers_[b].compressed;
  });
  order_.insert(order_.end(), by_size.begin(), by_size.end());
  // Bytes saved per compressed byte, best first: plain / compressed.
  std::ranges::stable_sort(ranked_, [this](std::size_t a, std::size_t b) {
    // Cross-multiplied to compare the ratios without dividing; this keeps the direction because
    // ranked_ holds only offers with compressed above zero. For 100/20 against 90/30 it compares
    // 3000 with 1800, so the first goes ahead.
    return static_cast<double>(offers_[a].plain) * static_cast<double>(offers_[b].compressed) >
           static_cast<double>(offers_[b].plain) * static_cast<double>(offers_[a].compressed);
  });
}

void FormPolicy::Plan(Clock::time_point now, double rate, const LinkRate& link,
                      const DiskCosts& disk) {
  // A Decide that follows Ready with the same `now` returns here and so uses the very plan Ready
  // judged by.
  if (planned_once_ && now - planned_at_ < kReplanInterval) return;
  planned_once_ = true;
  planned_at_ = now;
  const FormLoads loads = Loads(rate, disk.Rates(), link, disk);
  scratch_.clear();
  for (std::size_t i : ranked_) {
    // Decided offers are already in the backlogs, and planning them again would count their work
    // twice.
    if (!decided_[i]) scratch_.push_back(offers_[i]);
  }
  std::size_t take = CompressedPrefix(scratch_, loads);
  // Must walk ranked_ with the same filter as above, since `take` counts positions in scratch_.
  // With ranked_ 4, 1, 7, 3, offer 1 decided and take 2, offers 4 and 7 are planned compressed and
  // 3 plain.
  for (std::size_t i : ranked_) {
    if (decided_[i]) continue;
    planned_[i] = take > 0;
    if (take > 0) --take;
  }
}

FormLoads FormPolicy::Loads(double rate, const DiskCostRates& costs, const LinkRate& link,
                            const DiskCosts& disk) const {
  // With 4 lanes, 0.1 spare cores count as 0.5 and 6 count as 4. The same share divides the decode
  // backlog below.
  const double decode_share = spare_cores_ < 0
                                  ? decode_share_
                                  : std::min(decode_share_, std::max(spare_cores_, kLeastShare));
  return FormLoads{
      .link_rate = rate,
      .disk = costs,
      .store_share = store_share_,
      .decode_share = decode_share,
      .link_backlog = static_cast<double>(link.outstanding()) / rate,
      .store_backlog =
          costs.per_plain_byte *
          static_cast<double>(std::max<std::int64_t>(0, plain_bytes_ - disk.stored_bytes())) /
          store_share_,
      .decode_backlog =
          costs.per_compressed_byte *
          static_cast<double>(std::max<std::int64_t>(0, compressed_bytes_ - disk.decoded_bytes())) /
          decode_share,
  };
}

std::optional<double> FormPolicy::TimeLeft(Clock::time_point now, const LinkRate& link,
                                           const DiskCosts& disk) {
  const std::optional<double> rate = link.BytesPerSecond();
  if (!rate) return std::nullopt;
  // Plans at the fastest rate kept, whereas the time itself is worked out below at the median one.
  Plan(now, *rate, link, disk);
  double compressed = 0;
  double plain = 0;
  for (std::size_t i = 0; i < offers_.size(); ++i) {
    if (decided_[i]) continue;
    if (planned_[i]) {
      compressed += static_cast<double>(offers_[i].compressed);
    } else {
      plain += static_cast<double>(offers_[i].plain);
    }
  }
  DiskCostRates costs = disk.Rates();
  const RecentCounts::Values decoded{static_cast<double>(disk.decoded_bytes()),
                                     disk.decode_seconds()};
  decoded_.Sample(now, decoded);
  if (const std::optional<RecentCounts::Values> growth =
          decoded_.GrowthOver(now, kRecentCostSpan, decoded);
      growth && (*growth)[0] >= static_cast<double>(kRecentCostBytes)) {
    // Only the local copy of the costs changes, so the plan keeps the rates from disk.Rates(). 2
    // MiB decoded in 0.5 CPU seconds within the span gives 0.25 s per MiB.
    costs.per_compressed_byte = (*growth)[1] / (*growth)[0];
  }
  // Holds a value whenever BytesPerSecond does, which was checked on entry.
  const FormLoads l = Loads(*link.DeliveredBytesPerSecond(), costs, link, disk);
  // The compressed bodies asked for and still to come; the disk thread
  // hands their bytes over in pieces of up to kWakeBytes.
  const double to_come = static_cast<double>(
      std::max<std::int64_t>(0, compressed_bytes_ - link.compressed_received()));
  // What is outstanding beyond to_come belongs to plain bodies, and the undecided plain ones will
  // compete for the link too. Without a measured share the compressed bodies get the whole link.
  const double after = DecodeAfterArrival(
      l, to_come, std::max(0.0, static_cast<double>(link.outstanding()) - to_come) + plain,
      link.CompressedShare().value_or(1), static_cast<double>(kWakeBytes));
  return std::max(FinishTime(l, compressed, plain), after);
}

bool FormPolicy::Ready(std::size_t i, Clock::time_point now, const LinkRate& link,
                       const DiskCosts& disk) {
  const FormOffer& o = offers_[i];
  if (o.compressed <= 0) return true;
  const std::optional<double> rate = link.BytesPerSecond();
  // A file too big for the probe still goes when nothing is outstanding, or the link would never
  // be measured.
  if (!rate) return link.outstanding() == 0 || link.outstanding() + o.plain <= kProbeBytes;
  // A large file's form is not chosen on the open window alone, whose
  // first burst may outrun the link.
  if (o.plain >= kLargeBytes && link.windows() <= std::max(windows_at_large_, 0)) return false;
  Plan(now, *rate, link, disk);
  if (!planned_[i]) return true;
  const std::int64_t each = std::max(disk.largest_decoder(), kDecoderPrior);
  // Decoders given out but not yet made are missing from decoder_memory(), so each is reserved at
  // the larger of the prior and the biggest seen. With 20 MiB held, one pending and 9 MiB each,
  // this offer needs a budget of 38 MiB.
  const std::int64_t pending = std::max<std::int64_t>(0, decoders_ - disk.decoders_made());
  return disk.decoder_memory() + (pending + 1) * each <= decoder_budget_;
}

bool FormPolicy::Decide(std::size_t i, Clock::time_point now, LinkRate& link,
                        const DiskCosts& disk) {
  const FormOffer& o = offers_[i];
  bool compressed = false;
  if (o.compressed > 0) {
    if (const std::optional<double> rate = link.BytesPerSecond()) {
      // Has to run before decided_[i] is set, or a new plan would leave this offer out.
      Plan(now, *rate, link, disk);
      compressed = planned_[i];
    }
  }
  decided_[i] = true;
  if (o.compressed > 0 && o.plain >= kLargeBytes && windows_at_large_ < 0) {
    windows_at_large_ = link.windows();
  }
  // From here on the bytes count in the link's backlog instead of among the undecided.
  link.Asked(compressed ? o.compressed : o.plain);
  (compressed ? compressed_bytes_ : plain_bytes_) += compressed ? o.compressed : o.plain;
  if (compressed) ++decoders_;
  return compressed;
}

}  // namespace tb
