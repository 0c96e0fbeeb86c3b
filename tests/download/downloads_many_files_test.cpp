// Thousands of files in one run, from servers that keep thousands of
// connections cheap: all arrive, and few descriptors are enough.
#include "download/downloads.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/downloads_fixture.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace tb {
namespace {

using testing::CountedUpTo;
using testing::Downloads;
using ::testing::Each;
using ::testing::Eq;
using testing::InheritedDescriptors;
using ::testing::IsEmpty;
using testing::kAgent;
using testing::Outcomes;
using testing::ReadFile;
using testing::Record;
using testing::Recorder;
using testing::Sha1Hex;
using testing::TempDir;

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

// `count` small bodies of distinct content and length, by path, in `dirs`
// directories.
std::map<std::string, std::string> ManyBodies(int count, int dirs = 10) {
  std::map<std::string, std::string> bodies;
  for (int i = 0; i < count; ++i) {
    bodies["/d" + std::to_string(i % dirs) + "/f" + std::to_string(i)] =
        "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), '.');
  }
  return bodies;
}

TEST_F(Downloads, ThousandsOfFilesAtOnceAllArriveVerified) {
  std::map<std::string, std::string> bodies = ManyBodies(2000);
  KeepAliveFiles server(bodies);
  std::vector<Downloadable> files;
  for (const auto& [path, body] : bodies) {
    files.push_back(Record(server.Url(path), dir_ / path, Sha1Hex(body), "",
                           static_cast<std::int64_t>(body.size())));
  }

  EXPECT_THAT(Outcomes(Run(files)), Each(Eq("ok")));

  EXPECT_EQ(recorder_.Counts(), CountedUpTo(bodies.size(), bodies.size()));
  EXPECT_THAT(recorder_.failures(), IsEmpty());
  int wrong = 0;
  for (const auto& [path, body] : bodies) {
    if (ReadFile(dir_ / path) != body) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(server.Count(), bodies.size());
}

// Serves `bodies` as KeepAliveFiles does, from a child process: the server's
// descriptors then count against the child's limit of open files, not
// against this process's. Fork before any thread runs in this process.
class FilesFromAChild {
 public:
  explicit FilesFromAChild(std::map<std::string, std::string> bodies) {
    int port_pipe[2];
    EXPECT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(stop_pipe_, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe_[1]);
      {
        KeepAliveFiles server(std::move(bodies));
        const std::string url = server.Url("");
        (void)!::write(port_pipe[1], url.data(), url.size());
        ::close(port_pipe[1]);
        char c;
        while (::read(stop_pipe_[0], &c, 1) != 0) {
        }
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe_[0]);
    char buf[64];
    ssize_t n;
    while ((n = ::read(port_pipe[0], buf, sizeof buf)) > 0) origin_.append(buf, n);
    ::close(port_pipe[0]);
  }
  ~FilesFromAChild() {
    ::close(stop_pipe_[1]);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FilesFromAChild(const FilesFromAChild&) = delete;
  FilesFromAChild& operator=(const FilesFromAChild&) = delete;

  std::string Url(const std::string& path) const { return origin_ + path; }

 private:
  pid_t pid_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::string origin_;
};

// Descriptors are bounded by what is on the wire, not by the number of
// files: with 256 allowed, 2,000 files over HTTP/1.1 (a connection per
// transfer) all arrive, and no descriptor of the run survives an exec. Below
// a root, with far more directories being filled at once than are kept open,
// as well.
struct FewDescriptorsCase {
  std::string name;
  int dirs;
  bool below_root;
};

class DownloadsWithFewDescriptors : public ::testing::TestWithParam<FewDescriptorsCase> {};

TEST_P(DownloadsWithFewDescriptors, ThousandsOfFilesAllArriveAndNothingIsInherited) {
  std::map<std::string, std::string> bodies = ManyBodies(2000, GetParam().dirs);
  bodies["/empty"] = "";
  FilesFromAChild server(bodies);
  TempDir dir;
  std::vector<std::string> roots;
  if (GetParam().below_root) roots.push_back(dir.path());
  std::vector<Downloadable> files;
  for (const auto& [path, body] : bodies) {
    files.push_back(Record(server.Url(path), dir / path, Sha1Hex(body), "",
                           static_cast<std::int64_t>(body.size())));
  }
  // What the process was given by whoever started it is not ours.
  const std::vector<int> given = InheritedDescriptors();
  Recorder recorder;
  std::vector<Status> outcomes;
  {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    outcomes = RunDownloads(files, DownloadOptions{.user_agent = kAgent, .roots = roots}, recorder);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  }

  EXPECT_THAT(Outcomes(outcomes), Each(Eq("ok")));
  EXPECT_EQ(recorder.Counts(), CountedUpTo(files.size(), files.size()));
  int wrong = 0;
  for (const auto& [path, body] : bodies) {
    if (ReadFile(dir / path) != body) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(InheritedDescriptors(), given);
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadsWithFewDescriptors,
                         ::testing::Values(FewDescriptorsCase{"ByPath", 10, false},
                                           FewDescriptorsCase{"BelowARoot", 1000, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tb
