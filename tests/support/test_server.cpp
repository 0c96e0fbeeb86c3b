/*
 * Runs loopback servers for tests: an HTTP or HTTPS one with routes set per path, and a raw TCP
 * one that hands each accepted socket to a callback. For HTTPS, a throw-away certificate authority
 * is written to PEM files on first use. A request to TestServer is recorded first; a GET then goes
 * to Dispatch, which looks its path up in handlers_, the table that Route, Redirect, CutShort and
 * Stall fill through Handle. A mutex in each server guards what its threads share with the test.
 * Both destructors wake what may be blocked before they join their threads.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tb::testing {
namespace {

// ---- certificate authority ----------------------------------------------

[[noreturn]] void CaFailure(const std::string& what) {
  throw std::runtime_error("test CA: " + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) CaFailure("key generation failed");
  return key;
}

// `value` is in OpenSSL's configuration syntax. The context names the certificates that "hash" and
// "keyid:always" are worked out from, so `cert` must have its public key, and `issuer` its subject
// key identifier, before those are added.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) CaFailure("extension failed");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` with `key`, signed by `issuer_key` (issuer == nullptr:
// self-signed). `ca` makes a certificate authority, otherwise a server
// certificate for 127.0.0.1, ::1 and localhost.
X509* NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              long serial) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Start an hour back so that clock skew between steps never matters.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate is its own signer, so its issuer name is copied from the subject set
  // just above.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  if (issuer != nullptr) AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  // Signing comes last because the signature covers every field and extension set before it.
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    CaFailure("signing failed");
  }
  return cert;
}

// Writes one object per file: the certificate when `cert` is given, otherwise the private key,
// unencrypted.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) CaFailure("cannot write " + path);
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) CaFailure("cannot write " + path);
}

// Owns the temporary directory of the CA files for the life of the process.
struct CaFiles {
  std::string dir;
  TestCa ca;

  CaFiles() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tb-ca-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) CaFailure("mkdtemp failed");
    dir = tmpl;
    ca = {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/untrusted.pem",
          dir + "/untrusted.key"};

    EVP_PKEY* ca_key = NewKey();
    X509* ca_cert = NewCert("Throw-away test CA", ca_key, nullptr, nullptr, true, 1);
    EVP_PKEY* server_key = NewKey();
    X509* server_cert = NewCert("127.0.0.1", server_key, ca_cert, ca_key, false, 2);
    EVP_PKEY* rogue_key = NewKey();
    // Carries the same name and addresses as the server certificate but is signed by its own key.
    // A client that trusts only ca.pem therefore rejects it for its issuer, not for a wrong host.
    X509* rogue_cert = NewCert("127.0.0.1", rogue_key, nullptr, nullptr, false, 3);

    WritePem(ca.ca_file, ca_cert, nullptr);
    WritePem(ca.server_cert_file, server_cert, nullptr);
    WritePem(ca.server_key_file, nullptr, server_key);
    WritePem(ca.untrusted_cert_file, rogue_cert, nullptr);
    WritePem(ca.untrusted_key_file, nullptr, rogue_key);

    for (X509* c : {ca_cert, server_cert, rogue_cert}) X509_free(c);
    for (EVP_PKEY* k : {ca_key, server_key, rogue_key}) EVP_PKEY_free(k);
  }
  ~CaFiles() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// ---- server plumbing ----------------------------------------------------

// One thread per connection: a test asks for "everything at once", and a
// fixed pool would serialise connections behind kept-alive ones.
class ThreadPerTask : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The threads are moved out under the lock and joined without it, so a long task never keeps
      // mu_ held. Finished threads also stay in the list until this point.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace

const TestCa& TestCa::Get() {
  // Built by the first caller, with other threads waiting for it, and destroyed at process exit,
  // so the returned reference and its files last as long as the tests run.
  static CaFiles files;
  return files.ca;
}

TestServer::TestServer(Tls tls) : tls_(tls) {
  if (tls == Tls::kNone) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    const TestCa& ca = TestCa::Get();
    bool trusted = tls == Tls::kTrusted;
    server_ = std::make_unique<httplib::SSLServer>(
        (trusted ? ca.server_cert_file : ca.untrusted_cert_file).c_str(),
        (trusted ? ca.server_key_file : ca.untrusted_key_file).c_str());
  }
  server_->new_task_queue = [] { return new ThreadPerTask(); };
  // One request per connection: the library polls every idle kept-alive
  // connection on its thread, which with thousands of them starves the very
  // transfers under test. The first request may take long to come when a
  // client opens thousands of connections at once on a loaded machine.
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(30);
  server_->set_read_timeout(30, 0);
  // Runs before routing, so requests for unknown paths are recorded too; Unhandled lets the normal
  // routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back({req.method, req.path, req.target, req.headers});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // One catch-all route: the real lookup happens in Dispatch for each request, so tests can add or
  // replace handlers while the server runs.
  server_->Get(".*",
               [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); });
  // The library listens with a tiny backlog; catch its socket to widen it,
  // or connections beyond a handful started at once are refused and retried.
  int listen_fd = -1;
  // The callback replaces the library's default socket options, hence the SO_REUSEADDR here. It
  // holds a reference to a local, which is fine because it runs inside bind_to_any_port below.
  server_->set_socket_options([&listen_fd](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_fd = fd;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // Calling listen again on a listening socket only changes its backlog.
  if (port_ > 0 && listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  if (port_ <= 0) {
    ADD_FAILURE() << "test server cannot listen on 127.0.0.1";
    // A throwing constructor gets no destructor call; listener_ has not started yet, so no thread
    // is left to join.
    throw std::runtime_error("test server cannot listen");
  }
  // Connections that arrive before the accept loop runs wait in the backlog.
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the loop runs; a server destroyed before that
  // would wait on its listener forever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is set and announced before stop(): a stalled handler would otherwise sleep on, and
    // listener_.join() would wait for it, since the library joins its connection threads before
    // the listen call returns.
    shutting_down_ = true;
  }
  shutdown_cv_.notify_all();
  server_->stop();
  listener_.join();
}

std::string TestServer::Origin() const {
  return std::string(tls_ == Tls::kNone ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::Url(std::string_view path) const { return Origin() + std::string(path); }

void TestServer::Route(const std::string& path, std::string body, int status,
                       std::multimap<std::string, std::string> headers) {
  Handle(path, [body = std::move(body), status, headers = std::move(headers)](
                   const httplib::Request&, httplib::Response& res) {
    res.status = status;
    std::string type = "application/octet-stream";
    for (const auto& [k, v] : headers) {
      // set_content sets the type itself, so this header is picked out, in any letter case, rather
      // than added with the others.
      if (::strcasecmp(k.c_str(), "Content-Type") == 0) {
        type = v;
      } else {
        res.headers.emplace(k, v);
      }
    }
    res.set_content(body, type);
  });
}

void TestServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second handler for the same path replaces the first.
  handlers_[path] = std::move(handler);
}

void TestServer::Redirect(const std::string& path, const std::string& location, int status) {
  Handle(path, [location, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  });
}

void TestServer::CutShort(const std::string& path, std::string prefix,
                          std::size_t declared_length) {
  Handle(path, [prefix = std::move(prefix), declared_length](const httplib::Request&,
                                                             httplib::Response& res) {
    res.status = 200;
    // The library calls the provider again until the declared length is sent. With prefix "abc"
    // and length 10, the call at offset 0 sends 3 bytes and the call at offset 3 returns false.
    // The declared length must exceed the prefix, or that second call never comes and the response
    // is complete.
    res.set_content_provider(declared_length, "application/octet-stream",
                             [prefix](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0 && !prefix.empty())
                                 return sink.write(prefix.data(), prefix.size());
                               return false;  // closes the connection before the declared length
                             });
  });
}

void TestServer::Stall(const std::string& path) {
  Handle(path, [this](const httplib::Request&, httplib::Response& res) {
    // In practice this ends when the server is destroyed; the hour is only an upper limit.
    WaitForShutdown(std::chrono::hours(1));
    res.status = 503;
  });
}

bool TestServer::WaitForShutdown(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns true when the server is shutting down and false when `d` ran out first. The flag is
  // tested before sleeping, so a call made after shutdown began returns at once.
  return shutdown_cv_.wait_for(lock, d, [this] { return shutting_down_; });
}

void TestServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = handlers_.find(req.path);
    // The handler is copied so that it can run without mu_: Stall's handler locks mu_ itself, and
    // a slow one would hold up all other requests.
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("not found", "application/octet-stream");
    return;
  }
  handler(req, res);
}

std::vector<ReceivedRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t TestServer::Count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  // The path excludes the query, so a request for "/a?x=1" counts for "/a".
  for (const auto& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

std::size_t TestServer::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void TestServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

std::string Gzip(std::string_view data) {
  std::string out;
  httplib::detail::gzip_compressor gz;
  // `true` marks the data as the last piece, so the stream is finished within this one call.
  bool ok = gz.compress(data.data(), data.size(), true, [&](const char* p, std::size_t n) {
    out.append(p, n);
    return true;
  });
  if (!ok) throw std::runtime_error("gzip failed");
  return out;
}

// ---- raw TCP server -----------------------------------------------------

RawServer::RawServer(std::function<void(int fd)> on_connection)
    : on_connection_(std::move(on_connection)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one, and getsockname below reads it back into
  // addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "raw server cannot listen on 127.0.0.1";
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("raw server cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These two errors concern one call or one connection, so accepting goes on.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      // Held until the connection is fully registered. A socket accepted during destruction is
      // thus either in open_fds_ when the destructor shuts those down, or sees stopping_ and is
      // closed here.
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        // Runs without the lock. The callback only borrows fd: this thread closes it afterwards.
        on_connection_(fd);
        std::lock_guard<std::mutex> lock(mu_);
        // Removed and closed under one lock, so the destructor cannot shut down a number that has
        // already been closed and reused.
        std::erase(open_fds_, fd);
        ::close(fd);
      });
    }
  });
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // shutdown wakes a callback blocked on the socket but leaves the descriptor open, since its
    // own thread closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, nothing uses listen_fd_ or adds to threads_.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Joined outside the lock, because each connection thread needs mu_ to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// Reads byte by byte so that nothing after the blank line is consumed; a body stays in the socket
// for the caller. Returns "" on end of input, on an error, or when 65536 bytes bring no blank
// line.
std::string ReadRequestHead(int fd) {
  std::string head;
  char c;
  while (head.size() < 65536) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) return head;
  }
  return "";
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program. A send may take only part: if 4 of 10 bytes go out, the loop sends the
    // other 6.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Uses name_ because `name` has been moved from. The old value is copied before setenv, which
  // may invalidate getenv's pointer; an empty old_ means the variable was unset, which differs
  // from set but empty.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tb::testing
