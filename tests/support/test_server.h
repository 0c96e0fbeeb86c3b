// In-process HTTP and HTTPS servers for tests, listening on 127.0.0.1 on an
// ephemeral port, and a throw-away certificate authority to trust them.
//
//   tb::testing::TestServer server;                      // plain HTTP
//   server.Route("/doc.json", R"({"version":"1"})");   // static answer
//   server.Redirect("/old", server.Url("/doc.json"));    // 302 + Location
//   server.Handle("/slow", [&](const auto& req, auto& res) { ... });
//   fetch(server.Url("/old"));
//   EXPECT_EQ(server.Count("/doc.json"), 1);
//   EXPECT_EQ(server.Requests()[0].headers.count("User-Agent"), 1u);
//
//   tb::testing::TestServer tls(tb::testing::Tls::kTrusted);
//   tb::testing::ScopedEnv trust("SSL_CERT_FILE", tb::testing::TestCa::Get().ca_file);
//
// Every connection is served on a thread of its own, so thousands of
// simultaneous requests are all answered at once (no pool to queue behind),
// and serves one request ("Connection: close"), which keeps thousands of
// connections cheap. Handlers run on those threads; Route/Handle may be
// called at any time.
//
// Compression: like a real server, a response whose Content-Type is textual
// (text/*, application/json, ...) is gzip-compressed on the fly when the
// request accepts gzip. Routes default to application/octet-stream, which is
// sent as is; use Gzip() with a "Content-Encoding: gzip" header to send a
// compressed body explicitly.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tb::testing {

// Which certificate an HTTPS server presents.
enum class Tls {
  kNone,       // plain HTTP
  kTrusted,    // a certificate for 127.0.0.1 and localhost issued by TestCa
  kUntrusted,  // a self-signed certificate for the same names, trusted by nobody
};

// The throw-away certificate authority of this test process: made on first
// use (EC P-256 keys, SHA-256 signatures) into a temporary directory that is
// removed when the process ends. Thread-safe.
struct TestCa {
  std::string ca_file;              // PEM certificate of the CA: point SSL_CERT_FILE here
  std::string server_cert_file;     // PEM server certificate issued by the CA
  std::string server_key_file;      // its PEM private key
  std::string untrusted_cert_file;  // PEM self-signed server certificate
  std::string untrusted_key_file;   // its PEM private key

  static const TestCa& Get();
};

// One request as the server received it (recorded before it is routed, so a
// request to a stalling handler is recorded too).
struct ReceivedRequest {
  std::string method;
  std::string path;          // without the query
  std::string target;        // as on the request line (path and query)
  httplib::Headers headers;  // case-insensitive keys; repeated headers kept
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Starts listening at once; the constructor returns when requests can be
  // served. Aborts the test (ADD_FAILURE + exception) when it cannot listen.
  explicit TestServer(Tls tls = Tls::kNone);
  // Releases stalled handlers, stops the server and joins every thread.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string Origin() const;
  // Origin() + path (path starts with "/").
  std::string Url(std::string_view path) const;

  // Answers GET `path` (exact match, query ignored) with `body` and `status`.
  // `headers` are added as given; Content-Type defaults to
  // application/octet-stream.
  void Route(const std::string& path, std::string body, int status = 200,
             std::multimap<std::string, std::string> headers = {});
  // Answers GET `path` through `handler`.
  void Handle(const std::string& path, Handler handler);
  // Answers GET `path` with `status` and "Location: <location>".
  void Redirect(const std::string& path, const std::string& location, int status = 302);
  // Answers GET `path` with a Content-Length of `declared_length`, sends
  // `prefix` (shorter than that) and then closes the connection.
  void CutShort(const std::string& path, std::string prefix, std::size_t declared_length);
  // Accepts GET `path` and sends nothing until the server is destroyed.
  void Stall(const std::string& path);

  // For handlers that must wait: sleeps up to `d` and returns early (true)
  // once the server is being destroyed.
  bool WaitForShutdown(std::chrono::milliseconds d);

  // Every request received so far, in arrival order.
  std::vector<ReceivedRequest> Requests() const;
  // Requests received for `path` (query ignored); Count() counts all.
  std::size_t Count(const std::string& path) const;
  std::size_t Count() const;
  void ClearRequests();

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  Tls tls_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<ReceivedRequest> requests_;
  std::condition_variable shutdown_cv_;
  bool shutting_down_ = false;
};

// gzip-compresses `data` (a complete gzip member).
std::string Gzip(std::string_view data);

// A bare TCP server on 127.0.0.1 for what HTTP servers will not do (proxy
// stubs, malformed answers). Each accepted connection runs `on_connection`
// with its socket on a thread of its own; the socket is closed afterwards.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> on_connection);
  // Stops accepting, shuts down open connections (blocked reads return 0) and
  // joins every thread.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }

 private:
  std::function<void(int)> on_connection_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
};

// Reads from `fd` up to and including the blank line that ends a request
// head ("" on end of input before one).
std::string ReadRequestHead(int fd);
// Writes all of `data` to `fd`; false on failure.
bool WriteAll(int fd, std::string_view data);

// Sets (or with nullopt unsets) an environment variable for the life of this
// object and restores the old state afterwards. Not thread-safe: use in the
// test's own thread, before starting work that reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tb::testing
