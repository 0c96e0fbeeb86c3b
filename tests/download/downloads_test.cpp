#include "download/downloads.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "install/digest.h"
#include "net/http_client.h"
#include "startup/settings.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace tb {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::Sha1Hex;
using testing::Sha256Hex;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestServer;
using testing::WriteFile;

constexpr char kCaption[] = "Failed to download new launcher:";

// The localizer reads the environment once, on the first render: make sure
// the captions compared below are the English ones whatever the caller's
// locale.
class EnglishEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("LANG", "C", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("LANGUAGE");
    // Every file is a descriptor and, over HTTP/1.1, so is every transfer.
    RaiseOpenFileLimit();
  }
};
const auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new EnglishEnvironment);

Downloadable Record(std::string url, std::string path, std::string sha1 = "",
                    std::string sha256 = "", std::int64_t size = 0) {
  Downloadable d;
  d.Url = std::move(url);
  d.Path = std::move(path);
  d.Sha1 = std::move(sha1);
  d.Sha256 = std::move(sha256);
  d.Size = size;
  return d;
}

// Names in `dir` that are temporary download files.
std::vector<std::string> PartFiles(const std::string& dir) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.find(".tb-part-") != std::string::npos) found.push_back(name);
    }
    ::closedir(d);
  }
  return found;
}

// A download screen on a real window model, a server and a directory.
class Downloads : public ::testing::Test {
 protected:
  Downloads() : window_("TarvolinBootstrap"), bars_(window_.ShowDownloadScreen()) {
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

  void Run(const std::vector<Downloadable>& files,
           std::chrono::seconds stall_limit = kDownloadStallLimit) {
    RunDownloads(window_, bars_, files, stall_limit);
  }

  // The text of the label with `id` on the current screen, or "<none>".
  std::string Label(const std::string& id) const {
    for (const Widget& w : window_.Snapshot().content) {
      if (w.kind == Widget::Kind::kLabel && w.id == id) return w.text;
    }
    return "<none>";
  }

  // The error screen's two texts, or empty texts when it is not shown.
  std::pair<std::string, std::string> ErrorScreen() const {
    auto content = window_.Snapshot().content;
    if (content.size() != 2) return {};
    return {content[0].text, content[1].text};
  }

  double MainBar() const { return bars_.main->Value(); }
  double FileBar() const { return bars_.file->Value(); }

  TempDir dir_;
  TestServer server_;
  StatusWindow window_;
  DownloadBars bars_;
};

TEST_F(Downloads, AllFilesArriveVerifiedAndTheOverallBarEndsFull) {
  std::string launcher = "launcher jar bytes";
  server_.Route("/launcher.jar", launcher);
  std::vector<Downloadable> files = {
      Served("runtime/bin/java", "#!/bin/sh\necho java\n"),
      Served("runtime/lib/modules", std::string(300000, 'm')),
      Record(server_.Url("/launcher.jar"), dir_ / "launcher/launcher.jar", "", Sha256Hex(launcher),
             static_cast<std::int64_t>(launcher.size())),
      Record(server_.Url("/runtime/release"), dir_ / "runtime/release"),  // no digest
  };
  server_.Route("/runtime/release", "JAVA_VERSION=17\n");

  Run(files);

  EXPECT_EQ(ReadFile(dir_ / "runtime/bin/java"), "#!/bin/sh\necho java\n");
  EXPECT_EQ(ReadFile(dir_ / "runtime/lib/modules"), std::string(300000, 'm'));
  EXPECT_EQ(ReadFile(dir_ / "launcher/launcher.jar"), launcher);
  EXPECT_EQ(ReadFile(dir_ / "runtime/release"), "JAVA_VERSION=17\n");
  EXPECT_EQ(MainBar(), 1.0);
  EXPECT_EQ(FileBar(), 1.0);
  EXPECT_THAT(Label("filenameLabel"),
              ::testing::AnyOf("java", "modules", "launcher.jar", "release"));
  EXPECT_THAT(PartFiles(dir_ / "runtime/bin"), ::testing::IsEmpty());
  EXPECT_THAT(PartFiles(dir_ / "launcher"), ::testing::IsEmpty());
  // Every request carries the program's own User-Agent, once.
  for (const auto& request : server_.Requests()) {
    EXPECT_EQ(request.headers.count("User-Agent"), 1u);
    EXPECT_EQ(request.headers.find("User-Agent")->second,
              "TarvolinBootstrap/" + std::string(BootstrapVersionText()));
  }
}

// More bytes than the buffer between the network and the disk holds, in
// files of distinct content: every byte must reach its own file in its place
// as the buffer wraps around and the disk thread takes it in batches.
TEST_F(Downloads, FilesLargerThanTheBytesInFlightArriveWhole) {
  std::vector<std::string> bodies;
  std::vector<Downloadable> files;
  std::uint32_t x = 12345;
  for (int f = 0; f < 3; ++f) {
    std::string body(6 << 20, '\0');
    for (char& c : body) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    files.push_back(Served("big" + std::to_string(f), body));
    bodies.push_back(std::move(body));
  }

  Run(files);

  EXPECT_EQ(ErrorScreen().first, "");
  EXPECT_EQ(MainBar(), 1.0);
  for (int f = 0; f < 3; ++f) {
    EXPECT_TRUE(ReadFile(dir_ / ("big" + std::to_string(f))) == bodies[f]) << f;
  }
}

TEST_F(Downloads, OneFailureAmongFourShowsTheErrorAndLeavesTheBarAtThreeQuarters) {
  std::vector<Downloadable> files = {Served("a", "A"), Served("b", "B"), Served("c", "C"),
                                     Served("d", "D")};
  server_.Route("/c", "gone", 404);

  Run(files);

  EXPECT_EQ(MainBar(), 0.75);
  auto [caption, text] = ErrorScreen();
  EXPECT_EQ(caption, kCaption);
  EXPECT_THAT(text, StartsWith("Get \"" + server_.Url("/c") + "\": "));
  EXPECT_THAT(text, HasSubstr("404"));
  EXPECT_FALSE(Exists(dir_ / "c"));
  EXPECT_EQ(ReadFile(dir_ / "d"), "D");
}

// An error page is never installed, whether or not a digest would catch it,
// and whatever stood at the destination stays as it was.
TEST_F(Downloads, ErrorStatusFailsAndLeavesTheOldFile) {
  struct Case {
    std::string name;
    bool with_digest;
    int status;
  };
  for (const Case& c : {Case{"with-digest", true, 404}, Case{"without-digest", false, 404},
                        Case{"server-error", false, 500}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / c.name;
    WriteFile(path, "old content");
    server_.Route("/" + c.name, "<html>not here</html>", c.status);
    Downloadable record = Record(server_.Url("/" + c.name), path, "", "", 7);
    if (c.with_digest) record.Sha1 = Sha1Hex("new content");

    Run({record});

    EXPECT_EQ(ReadFile(path), "old content");
    EXPECT_THAT(PartFiles(dir_.path()), ::testing::IsEmpty());
    EXPECT_EQ(ErrorScreen().first, kCaption);
    EXPECT_THAT(ErrorScreen().second, HasSubstr(std::to_string(c.status)));
    EXPECT_EQ(MainBar(), 0.0);
  }
}

TEST_F(Downloads, DigestMismatchKeepsTheOldFileAndNamesThePath) {
  struct Case {
    std::string name;
    std::string sha1, sha256;
    std::string kind;
  };
  for (const Case& c : {Case{"by-sha1", Sha1Hex("expected"), "", "sha1"},
                        Case{"by-sha256", "", Sha256Hex("expected"), "sha256"},
                        // SHA-1 wins when both are given, even if SHA-256 matches.
                        Case{"both", Sha1Hex("expected"), Sha256Hex("served"), "sha1"},
                        // Digests compare as exact texts.
                        Case{"upper-case", "",
                             [] {
                               std::string d = Sha256Hex("served");
                               for (char& ch : d) ch = static_cast<char>(std::toupper(ch));
                               return d;
                             }(),
                             "sha256"}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ / c.name;
    WriteFile(path, "old content");
    server_.Route("/" + c.name, "served");

    Run({Record(server_.Url("/" + c.name), path, c.sha1, c.sha256)});

    EXPECT_EQ(ReadFile(path), "old content");
    EXPECT_THAT(PartFiles(dir_.path()), ::testing::IsEmpty());
    EXPECT_EQ(ErrorScreen(),
              std::pair(std::string(kCaption), path +
                                                   ": downloaded file does not match the "
                                                   "expected " +
                                                   c.kind + " digest"));
    EXPECT_EQ(MainBar(), 0.0);
  }
}

TEST_F(Downloads, BodyCutShortFails) {
  std::string path = dir_ / "short";
  WriteFile(path, "old content");
  server_.CutShort("/short", std::string(1000, 'x'), 5000);

  Run({Record(server_.Url("/short"), path, "", "", 5000)});

  EXPECT_EQ(ReadFile(path), "old content");
  EXPECT_THAT(PartFiles(dir_.path()), ::testing::IsEmpty());
  EXPECT_EQ(ErrorScreen().first, kCaption);
  EXPECT_THAT(ErrorScreen().second, StartsWith("Get \"" + server_.Url("/short") + "\": "));
  EXPECT_EQ(MainBar(), 0.0);
  EXPECT_EQ(FileBar(), 0.0);  // a file that never completed is never shown
}

// The files are written by a thread of their own: a write that fails there
// still ends its file with the write's error, and only that file.
TEST_F(Downloads, FailedWriteEndsItsFileOnlyWithTheWriteError) {
  std::string big_path = dir_ / "big";
  WriteFile(big_path, "old content");
  Downloadable big = Served("big", std::string(4 << 20, 'b'));
  big.Path = big_path;
  Downloadable small = Served("small", "small body");

  // No file of this process may grow beyond 1 MiB: the big one cannot be
  // written whole. The signal for it would end the process; the write
  // fails with EFBIG instead.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Run({big, small});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(ReadFile(big_path), "old content");
  EXPECT_EQ(ReadFile(dir_ / "small"), "small body");
  EXPECT_THAT(PartFiles(dir_.path()), ::testing::IsEmpty());
  EXPECT_EQ(ErrorScreen(),
            std::pair(std::string(kCaption), "write " + big_path + ": file too large"));
  EXPECT_EQ(MainBar(), 0.5);
}

TEST_F(Downloads, StalledTransferFailsAfterTheStallLimit) {
  server_.Stall("/stall");
  std::vector<Downloadable> files = {Served("ok", "fine"),
                                     Record(server_.Url("/stall"), dir_ / "stall")};

  Run(files, std::chrono::seconds(2));

  EXPECT_EQ(MainBar(), 0.5);
  EXPECT_EQ(ErrorScreen().first, kCaption);
  EXPECT_THAT(ErrorScreen().second, StartsWith("Get \"" + server_.Url("/stall") + "\": "));
  EXPECT_FALSE(Exists(dir_ / "stall"));
  EXPECT_EQ(ReadFile(dir_ / "ok"), "fine");
}

TEST_F(Downloads, ParentThatIsAFileFailsWithMkdirAndSendsNothing) {
  WriteFile(dir_ / "lib", "a file where a directory belongs");
  std::vector<Downloadable> files = {Served("lib/modules", "modules")};

  Run(files);

  EXPECT_EQ(ErrorScreen(),
            std::pair(std::string(kCaption), "mkdir " + (dir_ / "lib") + ": not a directory"));
  EXPECT_EQ(ReadFile(dir_ / "lib"), "a file where a directory belongs");
  EXPECT_EQ(server_.Count(), 0u);
  EXPECT_EQ(MainBar(), 0.0);
}

TEST_F(Downloads, ModeIsSetFromTheUmask) {
  struct Case {
    mode_t umask;
    bool executable;
    mode_t mode;
  };
  int i = 0;
  for (const Case& c : {Case{022, true, 0755}, Case{022, false, 0644}, Case{077, true, 0700},
                        Case{077, false, 0600}, Case{002, true, 0775}}) {
    SCOPED_TRACE(::testing::Message()
                 << "umask " << std::oct << c.umask << " executable " << c.executable);
    std::string name = "f" + std::to_string(i++);
    Downloadable record = Served(name, "#!/bin/sh\n");
    record.Executable = c.executable;
    // A file that stood there before does not lend its mode to the new one.
    WriteFile(record.Path, "old");
    ::chmod(record.Path.c_str(), 0751);

    {
      ScopedUmask mask(c.umask);
      Run({record});
    }

    EXPECT_EQ(ReadFile(record.Path), "#!/bin/sh\n");
    EXPECT_EQ(ModeOf(record.Path), c.mode);
  }
}

TEST_F(Downloads, LinkAtTheDestinationIsReplacedAndItsTargetKept) {
  std::string target = dir_ / "elsewhere/target";
  WriteFile(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), (dir_ / "bin").c_str()), 0);
  Downloadable record = Served("bin", "downloaded");

  Run({record});

  EXPECT_EQ(ReadFile(target), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir_ / "bin"), "downloaded");
  EXPECT_EQ(MainBar(), 1.0);
}

TEST_F(Downloads, RecordsSharingAPathAreFetchedOnceAndCountedOnce) {
  Downloadable first = Served("same", "first");
  server_.Route("/other", "second");
  Downloadable second = Record(server_.Url("/other"), first.Path, Sha1Hex("second"));

  Run({first, second, first});

  EXPECT_EQ(ReadFile(first.Path), "first");
  EXPECT_EQ(server_.Count("/same"), 1u);
  EXPECT_EQ(server_.Count("/other"), 0u);
  EXPECT_EQ(MainBar(), 1.0);
}

TEST_F(Downloads, PerFileBarShowsBytesOverSize) {
  struct Case {
    std::int64_t size;
    double bar;
  };
  for (const Case& c : {Case{8, 0.5}, Case{2, 2.0}, Case{0, 1.0}, Case{-1, 1.0}}) {
    SCOPED_TRACE(c.size);
    Downloadable record = Served("sized" + std::to_string(c.size), "four");
    record.Size = c.size;
    bars_.file->SetValue(0);

    Run({record});

    EXPECT_EQ(FileBar(), c.bar);
  }
  // An empty file with no expected size is complete too.
  Downloadable empty = Served("empty", "");
  empty.Size = 0;
  bars_.file->SetValue(0);
  Run({empty});
  EXPECT_EQ(FileBar(), 1.0);
  EXPECT_TRUE(Exists(empty.Path));
  EXPECT_EQ(ReadFile(empty.Path), "");
}

TEST_F(Downloads, GzipEncodedBodyIsStoredDecoded) {
  std::string body(100000, 'z');
  body += "tail";
  server_.Route("/packed", testing::Gzip(body), 200, {{"Content-Encoding", "gzip"}});

  Run({Record(server_.Url("/packed"), dir_ / "packed", Sha1Hex(body))});

  EXPECT_EQ(ReadFile(dir_ / "packed"), body);
  EXPECT_EQ(MainBar(), 1.0);
}

TEST_F(Downloads, HttpsWithATrustedAuthority) {
  TestServer tls(testing::Tls::kTrusted);
  testing::ScopedEnv trust("SSL_CERT_FILE", testing::TestCa::Get().ca_file);
  tls.Route("/secure", "secret bytes");

  Run({Record(tls.Url("/secure"), dir_ / "secure", Sha1Hex("secret bytes"))});

  EXPECT_EQ(ReadFile(dir_ / "secure"), "secret bytes");
  EXPECT_EQ(MainBar(), 1.0);
}

// Serves fixed bodies over kept-alive HTTP/1.1 connections from one epoll
// thread: thousands of connections at once cost one thread, where the general
// test server runs a thread per connection.
class KeepAliveFiles {
 public:
  explicit KeepAliveFiles(std::map<std::string, std::string> bodies) : bodies_(std::move(bodies)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    Watch(listen_fd_, EPOLLIN, EPOLL_CTL_ADD);
    Watch(stop_fd_, EPOLLIN, EPOLL_CTL_ADD);
    loop_ = std::thread([this] { Loop(); });
  }
  ~KeepAliveFiles() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    loop_.join();
    for (auto& [fd, conn] : conns_) ::close(fd);
    for (int fd : {listen_fd_, stop_fd_, epoll_fd_}) ::close(fd);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t Count() const { return count_; }

 private:
  struct Conn {
    std::string in, out;
  };

  void Watch(int fd, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, op, fd, &ev);
  }

  void Loop() {
    std::array<epoll_event, 256> events;
    for (;;) {
      int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == stop_fd_) return;
        if (fd == listen_fd_) {
          while (int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) {
            if (c < 0) break;
            int yes = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            conns_[c];
            Watch(c, EPOLLIN, EPOLL_CTL_ADD);
          }
        } else if (!Serve(fd, conns_[fd])) {
          ::close(fd);
          conns_.erase(fd);
        }
      }
    }
  }

  // Reads what arrived, answers every complete request head, writes what the
  // socket takes. False once the peer has closed.
  bool Serve(int fd, Conn& c) {
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got == 0) return false;
      if (got < 0) break;
      c.in.append(buf, static_cast<std::size_t>(got));
    }
    for (std::size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
      std::size_t from = c.in.find(' ') + 1;
      auto found = bodies_.find(c.in.substr(from, c.in.find(' ', from) - from));
      c.in.erase(0, end + 4);
      ++count_;
      const std::string& body = found == bodies_.end() ? kMissing : found->second;
      c.out += found == bodies_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK";
      c.out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    while (!c.out.empty()) {
      ssize_t put = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (put <= 0) break;
      c.out.erase(0, static_cast<std::size_t>(put));
    }
    Watch(fd, c.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
    return true;
  }

  static inline const std::string kMissing = "missing";
  const std::map<std::string, std::string> bodies_;
  int listen_fd_ = -1, stop_fd_ = -1, epoll_fd_ = -1, port_ = 0;
  std::map<int, Conn> conns_;  // the loop thread's alone
  std::atomic<std::size_t> count_{0};
  std::thread loop_;
};

TEST_F(Downloads, ThousandsOfFilesAtOnceAllArriveVerified) {
  constexpr int kFiles = 2000;
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < kFiles; ++i) {
    bodies["/d" + std::to_string(i % 10) + "/f" + std::to_string(i)] =
        "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), '.');
  }
  KeepAliveFiles server(bodies);
  std::vector<Downloadable> files;
  for (const auto& [path, body] : bodies) {
    files.push_back(Record(server.Url(path), dir_ / path, Sha1Hex(body), "",
                           static_cast<std::int64_t>(body.size())));
  }

  Run(files);

  EXPECT_EQ(MainBar(), 1.0);
  EXPECT_EQ(Label("filenameLabel").rfind('f', 0), 0u);  // the download screen stayed up
  int wrong = 0;
  for (const auto& [path, body] : bodies) {
    if (ReadFile(dir_ / path) != body) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.Count(), static_cast<std::size_t>(kFiles));
}

TEST_F(Downloads, EmptyListReturnsAtOnceAndLeavesTheBarsEmpty) {
  auto before = window_.Snapshot().version;

  Run({});

  EXPECT_EQ(MainBar(), 0.0);
  EXPECT_EQ(FileBar(), 0.0);
  EXPECT_EQ(window_.Snapshot().version, before);
  EXPECT_EQ(Label("filenameLabel"), "-");
}

}  // namespace
}  // namespace tb
