// Runs the download run on a list of files, without a window, for the
// download benchmark, on a thread as the program does.
//
//   download_driver [--time-left] <list> [<root>...]
//
// Each line of <list> is "<url>\t<path>\t<sha1>\t<size>", optionally
// followed by "\t<lzma url>\t<lzma sha1>\t<lzma size>" for a file offered
// compressed; the files are written below the roots given, as the program
// writes its trees. Exits 0 when every file arrived verified; otherwise
// prints the first failures and exits 1.
//
// With --time-left, it also prints how far the time left that the download
// screen would show (what the run foretells, else the installed bytes' rate
// as the window estimates it) strayed from the time the run then took, from a fifth of the bytes
// on: "time left: within X% from a fifth of the bytes on (N readings, worst at Y% of the bytes);
// within Z% with a second or more to go (M readings)". Readings once every
// byte is in do not count: what remains then is the closing of the last
// files. With TARVOLIN_BENCH_READINGS set, each time left the run foretold
// and each reading go to stderr beside the time the run then took.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "download/downloads.h"
#include "net/http_client.h"
#include "net/open_files.h"
#include "ui/download_detail.h"

int main(int argc, char** argv) {
  const bool time_left = argc > 1 && std::string(argv[1]) == "--time-left";
  if (time_left) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::cerr << "usage: download_driver [--time-left] <list> [<root>...]\n";
    return 2;
  }
  const std::vector<std::string> roots(argv + 2, argv + argc);
  tb::ReserveThreadHeaps();  // as the program does first
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 2;
  }
  std::vector<tb::Downloadable> files;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    tb::Downloadable d;
    std::string size;
    std::getline(fields, d.Url, '\t');
    std::getline(fields, d.Path, '\t');
    std::getline(fields, d.Sha1, '\t');
    std::getline(fields, size, '\t');
    d.Size = size.empty() ? 0 : std::stoll(size);
    tb::CompressedDownload lzma;
    std::string lzma_size;
    if (std::getline(fields, lzma.Url, '\t') && std::getline(fields, lzma.Sha1, '\t') &&
        std::getline(fields, lzma_size, '\t')) {
      lzma.Size = lzma_size.empty() ? 0 : std::stoll(lzma_size);
      d.Lzma = std::move(lzma);
    }
    files.push_back(std::move(d));
  }

  tb::RaiseOpenFileLimit();
  std::uint64_t total = 0;
  for (const tb::Downloadable& d : files) total += static_cast<std::uint64_t>(d.Size);
  // The outcomes tell what arrived; with --time-left, the bytes stored are
  // read as the download screen reads them, once a second.
  struct Reading {
    std::chrono::steady_clock::time_point at;
    std::uint64_t done;
    double left;  // seconds, as the screen would show them
  };
  struct Observer : tb::DownloadObserver {
    bool watch = false;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    tb::RateEstimator rate;
    std::vector<Reading> readings;
    std::chrono::steady_clock::time_point next{};
    void BytesStored(std::int64_t bytes) override {
      done += static_cast<std::uint64_t>(bytes);
      const auto now = std::chrono::steady_clock::now();
      if (!watch || now < next) return;
      next = now + std::chrono::seconds(1);
      const std::uint64_t shown = std::min(done, total);
      rate.Add(now, shown);
      if (std::optional<double> left =
              tb::SecondsLeft(shown, total, rate.Rate(), rate.Foretold(now))) {
        readings.push_back({now, shown, *left});
      }
    }
    void TimeLeft(double seconds) override {
      if (!watch) return;
      const auto now = std::chrono::steady_clock::now();
      rate.Foretell(now, seconds);
      foretold.push_back({now, done, seconds});
    }
    std::vector<Reading> foretold;
    void FileDone(const tb::Downloadable&, std::int64_t, std::size_t, std::size_t) override {}
    void FileFailed(const tb::Downloadable&, const tb::Error&) override {}
  } observer;
  observer.watch = time_left;
  observer.total = total;
  std::vector<tb::Status> outcomes;
  // On a thread of its own, as in the program, where the window has the
  // main thread: a thread's memory comes from an arena of its own.
  std::thread([&] {
    outcomes = tb::RunDownloads(files,
                                {.user_agent = "TarvolinBootstrap/1",
                                 .roots = roots,
                                 .form = tb::TransferFormFromEnvironment()},
                                observer);
  }).join();

  if (time_left) {
    const auto end = std::chrono::steady_clock::now();
    double worst = 0;
    double worst_at = 0;
    int counted = 0;
    // The same over the readings with a second or more still to go: the
    // screen shows whole seconds, so a few hundredths off on the last
    // tenths of a second are a large share but nothing a player sees.
    double worst_long = 0;
    int counted_long = 0;
    const bool print_readings = std::getenv("TARVOLIN_BENCH_READINGS") != nullptr;
    if (print_readings) {
      for (const Reading& r : observer.foretold) {
        std::fprintf(stderr, "foretold: %.0f%% of the bytes, %.2f s, took %.2f s\n",
                     100.0 * static_cast<double>(r.done) / static_cast<double>(total), r.left,
                     std::chrono::duration<double>(end - r.at).count());
      }
    }
    for (const Reading& r : observer.readings) {
      // From a fifth of the bytes on, while bytes are left: once every byte
      // is in, what remains is the run's closing of its last files.
      if (r.done * 5 < total || r.done >= total) continue;
      const double actual = std::chrono::duration<double>(end - r.at).count();
      const double error = std::abs(r.left - actual) / actual;
      ++counted;
      if (error > worst) {
        worst = error;
        worst_at = static_cast<double>(r.done) / static_cast<double>(total);
      }
      if (print_readings) {
        std::fprintf(stderr, "reading: %.0f%% of the bytes, shown %.2f s, took %.2f s\n",
                     100.0 * static_cast<double>(r.done) / static_cast<double>(total), r.left,
                     actual);
      }
      if (actual >= 1) {
        ++counted_long;
        worst_long = std::max(worst_long, error);
      }
    }
    std::printf(
        "time left: within %.0f%% from a fifth of the bytes on (%d readings, worst at %.0f%% "
        "of the bytes); within %.0f%% with a second or more to go (%d readings)\n",
        worst * 100, counted, worst_at * 100, worst_long * 100, counted_long);
  }
  int failed = 0;
  for (const tb::Status& outcome : outcomes) {
    if (outcome) continue;
    if (++failed <= 10) std::cerr << outcome.error().text() << "\n";
  }
  if (failed == 0) {
    std::printf("%zu files downloaded and verified\n", files.size());
    return 0;
  }
  std::fprintf(stderr, "%d of %zu files failed\n", failed, files.size());
  return 1;
}
