/*
 * Runs http_request against a scripted server on its own thread, over real sockets, so that both
 * ends of an exchange can be checked: the result the caller gets and the raw bytes that went out.
 * A test builds a ScriptedServer with a canned or streamed answer, points a Request at its url()
 * or socket path, and then reads the result or requests(). Server and test share the request log
 * under a mutex, and whatever an answer callback captures by reference has to outlive the server.
 * The last test needs no server, as it covers the URL helpers alone.
 */
#include "vorn_common/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn_common::http {
namespace {

// A scripted HTTP/1.1 server on 127.0.0.1 or a Unix socket: it records each
// request as received (head and body) and answers it with what `answer`
// returns, then closes the connection.
class ScriptedServer {
 public:
  using Answer = std::function<std::string(const std::string& request, int index)>;
  // Writes the answer itself, as slowly as it likes, to the connection.
  using Stream = std::function<void(int connection, const std::string& request)>;

  // The delegated constructor has already started the thread when stream_ is set; serve() first
  // looks at stream_ after a connection has come in.
  explicit ScriptedServer(Stream stream) : ScriptedServer(Answer{}) { stream_ = std::move(stream); }

  explicit ScriptedServer(Answer answer, std::string unix_path = {}) : answer_(std::move(answer)) {
    if (unix_path.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // sin_port is still zero here, so the kernel picks a free port and tests can run side by
      // side; getsockname below reads back which one it was.
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // snprintf cuts a path that does not fit sun_path and still ends it with a NUL.
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", unix_path.c_str());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    // Listening starts before the constructor returns, so a client that connects before the thread
    // reaches accept4 waits in the backlog instead of being refused.
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes the blocked accept4 fail, which ends serve(). The descriptor is closed
  // after the join, so its number cannot be reused while the thread still holds it. An answer in
  // progress is waited for.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  [[nodiscard]] std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, since the server thread may append while the caller looks
  // at the list.
  [[nodiscard]] std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Handles one connection at a time, so an answer that blocks holds up the next client. The
  // request is logged before it is answered: once http_request has returned an answer, requests()
  // holds the request that led to it.
  void serve() {
    for (int index = 0;; ++index) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // npos stands for "head not complete yet" and keeps the loop reading. Once the blank line is
      // in, it becomes the full request size: a 70-byte head with Content-Length: 2000 gives 2070.
      std::size_t want = std::string::npos;
      while (req.size() < want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        auto end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          std::size_t body = 0;
          auto cl = req.find("Content-Length: ");
          // 16 is the length of "Content-Length: ". A match past the head belongs to the body and
          // does not count; without the header the body is taken as empty.
          if (cl != std::string::npos && cl < end) body = std::stoul(req.substr(cl + 16));
          want = end + 4 + body;
        }
      }
      {
        // The inner block drops the lock before the answer is made, so a slow answer does not
        // block requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      if (stream_) {
        stream_(c, req);
        ::close(c);
        continue;
      }
      std::string out = answer_(req, index);
      std::size_t off = 0;
      // send may take just part of a large answer, hence the loop. MSG_NOSIGNAL turns a client
      // that hung up, as after a refused body, into an error here instead of a SIGPIPE that would
      // end the test program.
      while (off < out.size()) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  Answer answer_;
  Stream stream_;
  int fd_ = -1;
  int port_ = 0;
  // Assigned in the constructor's body, when mutex_ and requests_ below are already constructed;
  // starting it in the initializer list would let serve() run ahead of them.
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// `extra` holds whole header lines, each with its own CRLF, such as "X-Id: 7\r\n"; the blank line
// that ends the head is added after it.
std::string reply(int status, const std::string& body, const std::string& extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// The head with its closing blank line, so that its size is also the offset of the body. The
// request must contain that blank line.
std::string head_of(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 4); }

TEST(HttpClient, SendsExactlyTheCallersHeaders) {
  ScriptedServer server([](const std::string&, int) { return reply(200, "ok"); });
  Request get;
  get.url = server.url("/v2/x");
  get.headers = {{"Accept", "application/a"}, {"X-Empty", ""}};
  auto r = http_request(get);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");

  Request post;
  post.method = "POST";
  post.url = server.url("/rpc");
  post.body = std::string(2000, 'b');  // large enough that libcurl would otherwise add Expect
  ASSERT_TRUE(http_request(post));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string host = server.url("").substr(7);
  // The whole head is compared, so a header libcurl adds by itself, such as its default Accept or
  // a form Content-Type on the POST, fails the test.
  EXPECT_EQ(head_of(seen[0]), "GET /v2/x HTTP/1.1\r\nHost: " + host + "\r\nAccept: application/a\r\nX-Empty:\r\n\r\n");
  EXPECT_EQ(head_of(seen[1]), "POST /rpc HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 2000\r\n\r\n");
  EXPECT_EQ(seen[1].substr(head_of(seen[1]).size()), post.body);
}

TEST(HttpClient, UnixSocket) {
  auto path = std::filesystem::temp_directory_path() / ("vorn-http-" + std::to_string(::getpid()) + ".sock");
  // bind fails on a path that exists, and closing a socket does not remove its file, so the path
  // is cleared before and after. The inner block ends the server before the second removal.
  std::filesystem::remove(path);
  {
    ScriptedServer server([](const std::string&, int) { return reply(201, "made", "X-Id: 7\r\n"); }, path.string());
    Request req;
    req.method = "PUT";
    // The connection goes to the socket path; the URL's host just supplies the Host header.
    req.url = "http://localhost/api/v1/vm.boot";
    req.unix_socket_path = path.string();
    auto r = http_request(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 201);
    // Sent as "X-Id" and asked for as "x-id": the lookup ignores case.
    EXPECT_EQ(r->header("x-id"), std::optional<std::string_view>("7"));
    EXPECT_EQ(head_of(server.requests().at(0)),
              "PUT /api/v1/vm.boot HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  }
  std::filesystem::remove(path);
}

TEST(HttpClient, BodyCapAndSink) {
  const std::string big(100'000, 'z');
  ScriptedServer server([&](const std::string& req, int) {
    return req.find("/missing") != std::string::npos ? reply(404, "no such blob") : reply(200, big);
  });
  Request capped;
  capped.url = server.url("/big");
  // One byte under the 100,000 the server sends. The same request with a cap of exactly 100,000
  // passes below, so the cap is inclusive.
  capped.max_body_bytes = 99'999;
  auto over = http_request(capped);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpError::Kind::BodyTooLarge);
  EXPECT_EQ(over.error().message, "body is larger than 99999 bytes");

  capped.max_body_bytes = 100'000;
  auto exact = http_request(capped);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 100'000u);

  // The sink takes a 2xx body whatever its size; the memory cap does not apply.
  std::string streamed;
  Request sunk;
  sunk.url = server.url("/big");
  sunk.max_body_bytes = 10;
  sunk.sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return true;
  };
  auto ok = http_request(sunk);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(streamed, big);
  EXPECT_TRUE(ok->body.empty());

  // An error answer's body stays in memory for the caller, away from the sink.
  streamed.clear();
  sunk.url = server.url("/missing");
  // The 404 body is 12 bytes and is kept in memory, where the cap of 10 set above would be too
  // small for it.
  sunk.max_body_bytes = 1000;
  auto missing = http_request(sunk);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such blob");
  EXPECT_TRUE(streamed.empty());

  // A sink that refuses stops the transfer.
  sunk.url = server.url("/big");
  sunk.sink = [](std::string_view) { return false; };
  auto stopped = http_request(sunk);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpError::Kind::SinkFailed);
}

// A short send counts as failure too. After the client has closed, sends begin to fail, which is
// how a streaming answer learns to stop.
bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The sink's bound refuses an announced length before reading and a body
// without one as soon as it passes; a body of exactly the bound is taken.
TEST(HttpClient, SinkBodiesAreBoundedByTheExpectedSize) {
  struct Case {
    std::string name;
    std::string head;
    std::string body;
    bool ok;
    std::size_t most_sunk;  // the sink never sees more than this
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // An announced length is refused before the sink sees a byte, so most_sunk is 0; without one, up
  // to 64 bytes may arrive first. The chunk size "64" is hexadecimal, 100 bytes, and so is past
  // the decimal bound of 64.
  const std::vector<Case> cases = {
      {"length above the bound", "HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\n", std::string(100, 'a'), false,
       0},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", "x", false, 0},
      {"chunked past the bound", chunked, "64\r\n" + std::string(100, 'b') + "\r\n0\r\n\r\n", false, 64},
      {"no length, closed past the bound", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(65, 'c'), false,
       64},
      {"exactly the bound", "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n", std::string(64, 'd'), true, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is ignored because the client may hang up before the whole body is sent.
    ScriptedServer server([&](int fd, const std::string&) { (void)send_text(fd, c.head + c.body); });
    std::size_t sunk = 0;
    Request req;
    req.url = server.url("/blob");
    req.max_sink_bytes = 64;
    req.sink = [&](std::string_view chunk) {
      sunk += chunk.size();
      return true;
    };
    auto r = http_request(req);
    EXPECT_LE(sunk, c.most_sunk);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(sunk, 64u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::BodyTooLarge);
    EXPECT_EQ(r.error().message, "body is larger than 64 bytes");
  }
}

// A trickle, and a server that never answers, end at the progress floor;
// a transfer that keeps up with it is not disturbed.
TEST(HttpClient, ProgressFloorEndsATrickle) {
  // Declared before the server, whose thread reads it until the destructor has joined.
  std::atomic<bool> stop{false};
  ScriptedServer server([&](int fd, const std::string& request) {
    if (request.starts_with("GET /silent")) {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    if (request.starts_with("GET /fast")) {
      (void)send_text(fd, reply(200, std::string(50'000, 'f')));
      return;
    }
    if (!send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    // One byte per 50 ms is at most 20 bytes/s, far below the floor of 1000.
    for (int i = 0; i < 100'000 && !stop; ++i) {
      if (!send_text(fd, "t")) return;  // the client gave up
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Request req;
  req.progress_floor = {1000, std::chrono::seconds(1)};
  req.sink = [](std::string_view) { return true; };
  // The order matters: /trickle ends when its client hangs up, but /silent holds the server's one
  // thread until `stop` is set, so it has to come last.
  for (const char* path : {"/trickle", "/silent"}) {
    SCOPED_TRACE(path);
    req.url = server.url(path);
    auto r = http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpError::Kind::TooSlow);
    EXPECT_EQ(r.error().message, "transfer too slow: less than 1000 bytes/s over 1 s");
    // The floor is reported by its kind and does not count as a timeout.
    EXPECT_FALSE(r.error().timed_out);
  }
  // Frees the thread from /silent; without this, /fast would not be accepted.
  stop = true;
  req.progress_floor = {};  // only the trickles are under test
  req.url = server.url("/fast");
  auto fast = http_request(req);
  ASSERT_TRUE(fast) << fast.error().message;
}

TEST(HttpClient, RedirectsAreTheCallersUnlessAskedToFollow) {
  ScriptedServer server([](const std::string& req, int) {
    if (req.starts_with("GET /start")) return reply(307, "", "Location: /end?x=1\r\n");
    return reply(200, "arrived");
  });
  Request req;
  req.url = server.url("/start");
  auto kept = http_request(req);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 307);
  auto location = kept->header("Location");
  ASSERT_TRUE(location);
  // The Location is relative, so a caller that follows by itself has to resolve it against the URL
  // it asked for.
  EXPECT_EQ(resolve_url(req.url, std::string(*location)), server.url("/end?x=1"));

  req.max_redirects = 2;
  auto followed = http_request(req);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->effective_url, server.url("/end?x=1"));
}

TEST(HttpClient, TransportErrorsAndTimeouts) {
  ScriptedServer server([](const std::string&, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return reply(500, "late");
  });
  Request slow;
  slow.url = server.url("/");
  // Well under the server's 1500 ms, so the client gives up first. The server's destructor still
  // waits out the sleep.
  slow.timeout = std::chrono::milliseconds(200);
  auto r = http_request(slow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Transport);
  EXPECT_FALSE(r.error().message.empty());

  Request scheme;
  // A scheme other than HTTP fails as a transport error instead of reading the local file.
  scheme.url = "file:///etc/hostname";
  auto refused = http_request(scheme);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Transport);
}

TEST(HttpClient, HttpErrorStatusFailsOnlyWhenAsked) {
  ScriptedServer server([](const std::string&, int) { return reply(503, "busy"); });
  Request req;
  req.url = server.url("/");
  auto plain = http_request(req);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 503);
  // The same 503 now becomes an error, with libcurl's own wording as its message.
  req.fail_on_http_error = true;
  auto failed = http_request(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The requested URL returned error: 503");
}

TEST(HttpClient, UrlHelpers) {
  struct Case {
    std::string base, ref, resolved;
  };
  // A path reference keeps scheme, host and port, a full URL replaces everything, and a bare "c"
  // replaces the last segment: /a/b becomes /a/c.
  for (const Case& c : std::vector<Case>{
           {"https://r.example:5000/v2/a/blobs/x", "/b?sig=1", "https://r.example:5000/b?sig=1"},
           {"https://r.example/v2/a", "https://cdn.example/blob", "https://cdn.example/blob"},
           {"http://127.0.0.1:9/a/b", "c", "http://127.0.0.1:9/a/c"},
       }) {
    EXPECT_EQ(resolve_url(c.base, c.ref), c.resolved) << c.ref;
  }
  // The host is lowercased and the default port written out, so that two origins can be compared
  // as plain strings.
  EXPECT_EQ(url_origin("https://R.example/v2/"), "https://r.example:443");
  EXPECT_EQ(url_origin("http://127.0.0.1:5000/x"), "http://127.0.0.1:5000");
  EXPECT_NE(url_origin("https://a.example/"), url_origin("https://a.example:8443/"));
  EXPECT_EQ(url_origin("not a url"), std::nullopt);
}

}  // namespace
}  // namespace vorn_common::http
