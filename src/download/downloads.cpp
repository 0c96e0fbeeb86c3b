#include "download/downloads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/heap.h"
#include "base/usable_cores.h"
#include "download/decode_lanes.h"
#include "download/decoder_cost.h"
#include "download/disk_thread.h"
#include "download/file_transfer.h"
#include "download/form_policy.h"
#include "download/link_rate.h"
#include "download/partials.h"
#include "download/tree_dirs.h"
#include "net/http_client.h"

namespace tb {
namespace {

// The choice of forms over a run's first round: the plan, the link's rate
// measured on the transfer loop, the disk thread's costs measured where it
// works. `offer[k]` is the plan's index of the round's k-th file.
struct FormChoice {
  FormPolicy policy;
  std::vector<std::size_t> offer;
  LinkRate link;
  DiskCosts costs;
  IdleCores idle;
  double decoded_at = 0;  // the decoders' CPU seconds at the last sample

  // Tells the policy the cores its decoders may have, at most once per
  // IdleCores::kInterval.
  void SampleCores(IdleCores::Clock::time_point now) {
    // The first call, which only starts the count, comes before anything
    // was decoded.
    const std::optional<IdleCores::Sample> sample = idle.Measure(now);
    if (!sample) return;
    const double decoded = costs.decode_seconds();
    policy.SetSpareCores(sample->idle_cores + (decoded - decoded_at) / sample->seconds);
    decoded_at = decoded;
  }

  // Reports the plan's time left to `ends`, at most once per kForetellInterval,
  // the first once kForetellWindows of the link were measured: the first
  // milliseconds of a link may come in a burst (twice its rate behind the
  // benchmarks' shaping proxy), and a time left told from them is counted
  // down for a second. The cores are sampled anew first: once every file
  // has left the queue, nothing else samples them, and the decoders' share
  // of the cores is what their backlog takes.
  void Foretell(LinkRate::Clock::time_point now, FileEnds& ends) {
    if (now < next_foretold || link.windows() < kForetellWindows) return;
    SampleCores(now);
    const std::optional<double> left = policy.TimeLeft(now, link, costs);
    if (!left) return;
    next_foretold = now + kForetellInterval;
    ends.ReportTimeLeft(*left);
  }
  // The screen reads the time left at moments of its own, once a second:
  // told this often, what it reads is at most this old, not a second old,
  // when the plan has just changed its mind.
  static constexpr std::chrono::milliseconds kForetellInterval{200};
  static constexpr int kForetellWindows = 3;
  // How often the wait for the files' ends looks whether a time left is due.
  static constexpr std::chrono::milliseconds kTailPoll{100};
  LinkRate::Clock::time_point next_foretold{};
};

// Fetches the files of `round` in one transfer loop, their bytes written on
// a disk thread of the round's own, and returns once each has ended (or is
// marked to be fetched again). Each file's attempt stays where it is until
// then: the callbacks and the disk thread hold its address.
//
// With `choice`, each file's attempt is plain until its request leaves the
// queue, where the choice may make it compressed; the loop measures the
// link and the disk thread its costs meanwhile.
void FetchRound(const std::vector<FileTransfer*>& round, const DownloadOptions& options,
                FileEnds& ends, TreeDirs& dirs, PartialDir& partials, FormChoice* choice,
                std::size_t cores) {
  DiskThread disk(ends, dirs, partials, choice ? &choice->costs : nullptr, DecodeLanesFor(cores));
  std::vector<HttpGet> requests;
  requests.reserve(round.size());
  for (std::size_t k = 0; k < round.size(); ++k) {
    FileTransfer* fp = round[k];
    const Downloadable& r = *fp->record;
    const FileAttempt& a = *fp->attempt;
    requests.push_back(HttpGet{
        .url = a.compressed ? r.Lzma->Url : r.Url,
        .user_agent = options.user_agent,
        .stall_limit = options.stall_limit,
        .on_body = [fp, &disk, &ends, choice](std::string_view piece) -> Status {
          FileAttempt& a = *fp->attempt;
          // The disk thread keeps its own error (the file's creation or a
          // write) for the file's end.
          if (a.write_failed.load(std::memory_order_relaxed)) return Fail("write failed");
          a.received += static_cast<std::int64_t>(piece.size());
          // A Size, or the bound of a body without one, bounds the body: a
          // server that sends more (an endless stream) is cut off here,
          // not read to its end.
          const Downloadable& r = *fp->record;
          const std::int64_t size = a.compressed ? r.Lzma->Size : r.Size;
          if (Status within = WithinSize(*fp, size, a.received); !within) return within;
          if (choice) {
            const LinkRate::Clock::time_point now = LinkRate::Clock::now();
            choice->link.Received(now, static_cast<std::int64_t>(piece.size()), a.compressed);
            choice->Foretell(now, ends);
          }
          if (disk.Write(*fp, piece) && choice) choice->link.HeldBack(LinkRate::Clock::now());
          return {};
        },
        .retry_transient = true,
        .retry_delay = options.retry_delay,
        .resume_from = a.resume_from,
        .on_start = [fp, &disk](std::uint64_t offset) -> Status {
          FileAttempt& a = *fp->attempt;
          if (a.write_failed.load(std::memory_order_relaxed)) return Fail("write failed");
          a.received = static_cast<std::int64_t>(offset);
          a.interrupted = false;
          disk.Start(*fp, offset);
          return {};
        },
        .on_interrupted =
            [fp, &disk] {
              fp->attempt->interrupted = true;
              disk.Pause(*fp);
            },
        .heavy = a.compressed,
        .favoured = a.compressed,
        .expected_bytes = static_cast<std::uint64_t>(
            std::max<std::int64_t>(a.compressed ? r.Lzma->Size : r.Size, 0)),
    });
    if (!choice) continue;
    const std::size_t i = choice->offer[k];
    HttpGet& get = requests.back();
    get.ready = [choice, i] {
      const FormPolicy::Clock::time_point now = FormPolicy::Clock::now();
      choice->SampleCores(now);
      return choice->policy.Ready(i, now, choice->link, choice->costs);
    };
    get.on_leaving_queue = [choice, i, fp](HttpGet& chosen) {
      if (!choice->policy.Decide(i, FormPolicy::Clock::now(), choice->link, choice->costs)) {
        return;
      }
      // Nothing holds the plain attempt yet: the request has not started.
      fp->BeginAttempt(true, 0);
      chosen.url = fp->record->Lzma->Url;
      chosen.favoured = true;
    };
  }

  std::vector<Status> outcomes = RunGets(
      requests, [&](std::size_t i, const Status& outcome) { disk.End(*round[i], outcome); });
  if (choice) {
    // The decoders may be at work well after the last byte came in: the
    // time left is told meanwhile, as the screen counts it down.
    while (!disk.WaitEnded(
        std::max(choice->next_foretold, LinkRate::Clock::now() + FormChoice::kTailPoll))) {
      choice->Foretell(LinkRate::Clock::now(), ends);
    }
  }
  disk.Close();
  // Every transfer is ended by now; this only guards against an outcome that
  // was returned without being reported, so that no file stays open.
  for (std::size_t i = 0; i < round.size() && i < outcomes.size(); ++i) {
    ends.EndAttempt(*round[i], std::move(outcomes[i]));
  }
}

}  // namespace

std::vector<Status> RunDownloads(const std::vector<Downloadable>& files,
                                 const DownloadOptions& options, DownloadObserver& observer) {
  // One transfer per destination: two writers of one file would corrupt it.
  // A deque: the transfers stay where they are (the loop and the disk thread
  // hold their addresses).
  std::deque<FileTransfer> transfers;
  // For each record, the transfer that fetches its Path.
  std::vector<FileTransfer*> transfer_of;
  transfer_of.reserve(files.size());
  {
    std::unordered_map<std::string_view, FileTransfer*> by_path;
    by_path.reserve(files.size());
    for (const Downloadable& record : files) {
      auto [it, added] = by_path.try_emplace(record.Path, nullptr);
      if (added) {
        it->second = &transfers.emplace_back(record);
        it->second->unsized_bound = options.max_unsized_bytes;
      }
      transfer_of.push_back(it->second);
    }
  }
  auto outcomes = [&] {
    std::vector<Status> out;
    out.reserve(files.size());
    for (const FileTransfer* f : transfer_of) out.push_back(f->outcome);
    return out;
  };

  // Every transfer's state is made at once on this thread.
  HugePageHeap huge_pages;
  TreeDirs dirs(options.roots);
  // Large files are written in the partial directory, continued from what
  // an earlier start kept there.
  for (FileTransfer& f : transfers) f.partial = PartialName(*f.record);
  const bool any_partial =
      std::ranges::any_of(transfers, [](const FileTransfer& f) { return !f.partial.empty(); });
  PartialDir partials(options.partial_dir, any_partial);
  for (FileTransfer& f : transfers) {
    if (!partials.Usable()) f.partial.clear();
    if (f.partial.empty()) continue;
    const std::optional<std::uint64_t> kept = partials.KeptBytes(f.partial, f.record->Size);
    if (kept) {
      f.partial_bytes = *kept;
    } else {
      f.partial.clear();  // what stands at its name stays, unused
    }
  }
  FileEnds ends(observer, dirs, partials, transfers.size());

  // The directories first: a file whose directory cannot be made is not
  // asked for.
  std::vector<FileTransfer*> round;
  round.reserve(transfers.size());
  for (FileTransfer& f : transfers) {
    if (Status made = dirs.MakeParent(f.record->Path); !made) {
      ends.EndUnfetched(f, std::move(made));
      continue;
    }
    round.push_back(&f);
  }
  // A file offered compressed may come so, unless it continues a kept
  // partial: those bytes are the file's own, continued from its Url.
  auto offers_variant = [](const FileTransfer* f) {
    return f->record->Lzma && f->partial_bytes == 0;
  };
  const bool chosen =
      options.form == TransferForm::kChosen && std::ranges::any_of(round, offers_variant);
  for (FileTransfer* f : round) {
    const bool compressed = options.form == TransferForm::kCompressed && offers_variant(f);
    f->BeginAttempt(compressed, f->partial_bytes);
  }
  const std::size_t cores = UsableCores();
  std::unique_ptr<FormChoice> choice;
  std::jthread calibration;
  if (chosen) {
    std::vector<FormOffer> offers;
    offers.reserve(round.size());
    for (const FileTransfer* f : round) {
      offers.push_back({f->record->Size, offers_variant(f) ? f->record->Lzma->Size : 0});
    }
    choice =
        std::make_unique<FormChoice>(FormPolicy(std::move(offers), cores, kDecoderMemoryBudget));
    // The files go in the plan's order.
    std::vector<FileTransfer*> ordered;
    ordered.reserve(round.size());
    for (std::size_t i : choice->policy.Order()) ordered.push_back(round[i]);
    choice->offer = choice->policy.Order();
    round = std::move(ordered);
    // Calibrated beside the first requests, which go plain while the link
    // is measured.
    calibration = std::jthread([costs = &choice->costs] { costs->SetPrior(CalibrateDiskCosts()); });
  }
  if (!round.empty()) FetchRound(round, options, ends, dirs, partials, choice.get(), cores);
  if (calibration.joinable()) calibration.join();
  // Files whose compressed attempt failed or whose kept bytes turned out
  // wrong, fetched whole from their Url in a fresh attempt: no thread holds
  // the first one any more.
  std::erase_if(round, [](const FileTransfer* f) { return !f->again; });
  for (FileTransfer* f : round) f->BeginAttempt(false, 0);
  if (!round.empty()) FetchRound(round, options, ends, dirs, partials, nullptr, cores);

  // Only the partials of this run's files that failed in a way that may
  // pass stay for the next start.
  std::unordered_set<std::string> keep;
  for (const FileTransfer& f : transfers) {
    if (f.keep_partial) keep.insert(f.partial);
  }
  partials.Clean(keep);
  return outcomes();
}

}  // namespace tb
