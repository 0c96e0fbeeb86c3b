// What the download tests share: records served by an in-process server, a
// run into a temporary directory, and an observer that records its reports.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "download/downloads.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb::testing {

// A User-Agent no default would produce.
inline constexpr char kAgent[] = "DownloadsTest/7.3 (agent under test)";
// Retries of a failure that may pass come at once, not after seconds.
inline constexpr std::chrono::milliseconds kRetryDelay{10};

inline Downloadable Record(std::string url, std::string path, std::string sha1 = "",
                           std::string sha256 = "", std::int64_t size = 0) {
  Downloadable d;
  d.Url = std::move(url);
  d.Path = std::move(path);
  d.Sha1 = std::move(sha1);
  d.Sha256 = std::move(sha256);
  d.Size = size;
  return d;
}

// Every name in `dir`, sorted; empty when it cannot be read.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    ::closedir(d);
  }
  std::ranges::sort(found);
  return found;
}

// Names in `dir` that are temporary download files.
inline std::vector<std::string> PartFiles(const std::string& dir) {
  std::vector<std::string> found = Names(dir);
  std::erase_if(found, [](const std::string& name) { return !name.contains(".tb-part-"); });
  return found;
}

// What `path` itself is: 'd' directory, 'l' link, 'f' anything else, '-'
// nothing.
inline char KindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return '-';
  return S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
}

// Each outcome as one comparable text: "ok", or the error's text.
inline std::vector<std::string> Outcomes(const std::vector<Status>& outcomes) {
  std::vector<std::string> texts;
  for (const Status& s : outcomes) texts.push_back(s ? "ok" : s.error().text());
  return texts;
}

// Records every report of a run. The run calls it from its own threads, so
// what it holds is guarded for the test's thread to read.
class Recorder : public DownloadObserver {
 public:
  struct Done {
    Downloadable file;
    std::int64_t bytes;
    std::size_t done, total;
  };

  void FileDone(const Downloadable& file, std::int64_t bytes, std::size_t done,
                std::size_t total) override {
    std::lock_guard lock(mutex_);
    done_.push_back(Done{file, bytes, done, total});
  }
  void FileFailed(const Downloadable& file, const Error& error) override {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(file.Path, error.text());
  }
  void BytesStored(std::int64_t bytes) override {
    std::lock_guard lock(mutex_);
    stored_ += bytes;
  }

  std::vector<Done> done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }
  // The sum of every BytesStored.
  std::int64_t stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  // (Path, error text) of each FileFailed, in call order.
  std::vector<std::pair<std::string, std::string>> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  // (done, total) of each FileDone, in call order.
  std::vector<std::pair<std::size_t, std::size_t>> Counts() const {
    std::vector<std::pair<std::size_t, std::size_t>> counts;
    for (const Done& d : done()) counts.emplace_back(d.done, d.total);
    return counts;
  }
  // The bytes reported for each Path put in place.
  std::map<std::string, std::int64_t> Bytes() const {
    std::map<std::string, std::int64_t> bytes;
    for (const Done& d : done()) bytes[d.file.Path] = d.bytes;
    return bytes;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    done_.clear();
    failures_.clear();
    stored_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Done> done_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::int64_t stored_ = 0;
};

// The reports of `n` files put in place one after another out of `total`:
// (1, total), (2, total) ... (n, total).
inline std::vector<std::pair<std::size_t, std::size_t>> CountedUpTo(std::size_t n,
                                                                    std::size_t total) {
  std::vector<std::pair<std::size_t, std::size_t>> counts;
  for (std::size_t i = 1; i <= n; ++i) counts.emplace_back(i, total);
  return counts;
}

// A server, a directory and a recording observer for download runs.
class Downloads : public ::testing::Test {
 public:
  Downloads() {
    // One answered request proves the accept loop runs: a server stopped
    // before it starts never stops, and some cases send no request at all.
    httplib::Client("127.0.0.1", server_.port()).Get("/ready");
    server_.ClearRequests();
  }

  // A record for `name` served with `body`, verified by SHA-1.
  Downloadable Served(const std::string& name, const std::string& body,
                      std::multimap<std::string, std::string> headers = {}) {
    server_.Route("/" + name, body, 200, std::move(headers));
    return Record(server_.Url("/" + name), dir_ / name, Sha1Hex(body), "",
                  static_cast<std::int64_t>(body.size()));
  }

  // The compressed form is forced: these cases pin what each attempt does
  // in its form, which a choice on a fast loopback link would rarely take.
  std::vector<Status> Run(const std::vector<Downloadable>& files,
                          std::chrono::seconds stall_limit = kDownloadStallLimit,
                          std::int64_t max_unsized_bytes = kMaxUnsizedBytes) {
    return RunDownloads(files,
                        {.user_agent = kAgent,
                         .stall_limit = stall_limit,
                         .retry_delay = kRetryDelay,
                         .max_unsized_bytes = max_unsized_bytes,
                         .form = TransferForm::kCompressed},
                        recorder_);
  }
  std::vector<Status> RunBelow(const std::vector<Downloadable>& files,
                               std::vector<std::string> roots) {
    return RunDownloads(
        files, {.user_agent = kAgent, .roots = std::move(roots), .retry_delay = kRetryDelay},
        recorder_);
  }

  TempDir dir_;
  TestServer server_;
  Recorder recorder_;
};

// The error of a GET of `failing` that ended for `cause`.
inline std::string GetError(const Downloadable& failing, const std::string& cause) {
  return "Get \"" + failing.Url + "\": " + cause;
}

}  // namespace tb::testing
