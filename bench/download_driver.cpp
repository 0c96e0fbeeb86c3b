// Runs the download run on a list of files, without a window, for the
// download benchmark, on a thread as the program does.
//
//   download_driver <list> [<root>...]
//
// Each line of <list> is "<url>\t<path>\t<sha1>\t<size>", optionally
// followed by "\t<lzma url>\t<lzma sha1>\t<lzma size>" for a file offered
// compressed; the files are written below the roots given, as the program
// writes its trees. Exits 0 when every file arrived verified; otherwise
// prints the first failures and exits 1.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "download/downloads.h"
#include "net/http_client.h"
#include "net/open_files.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: download_driver <list> [<root>...]\n";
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
  // Counts nothing itself: the outcomes tell what arrived.
  struct : tb::DownloadObserver {
    void FileDone(const tb::Downloadable&, std::int64_t, std::size_t, std::size_t) override {}
    void FileFailed(const tb::Downloadable&, const tb::Error&) override {}
  } quiet;
  std::vector<tb::Status> outcomes;
  // On a thread of its own, as in the program, where the window has the
  // main thread: a thread's memory comes from an arena of its own.
  std::thread([&] {
    outcomes =
        tb::RunDownloads(files, {.user_agent = "TarvolinBootstrap/1", .roots = roots}, quiet);
  }).join();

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
