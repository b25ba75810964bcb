#include "vorn_compute_server/tcp_bridge.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "vorn_common/log.hpp"
#include "vorn_common/runtime.hpp"
#include "vorn_test_support/temp_dir.hpp"

using vorn_compute_server::TcpBridge;
namespace vlog = vorn_common::log;
using namespace std::chrono_literals;

namespace {

// Stands in for the daemon's object server: reads one request line, answers
// "reply:" and the line, and closes the connection.
class UnixLineServer {
 public:
  UnixLineServer() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~UnixLineServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      std::thread([c] {
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1) {
          if (ch == '\n') {
            std::string reply = "reply:" + line + "\n";
            (void)!::write(c, reply.data(), reply.size());
            break;
          }
          line.push_back(ch);
        }
        ::close(c);
      }).detach();
    }
  }
  vorn_test_support::TempDir dir_{"bridge"};
  std::string path_ = (dir_.path() / "s.sock").string();
  int fd_ = -1;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};  // a broken bridge fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void send_text(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

class LogCapture {
 public:
  LogCapture() {
    vlog::init(*vlog::parse_directives("debug"), false);
    vlog::set_capture([this](vlog::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lk(m_);
      lines_.push_back({level, std::string(target), std::string(message)});
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    vlog::set_capture({});
    vlog::init(*vlog::parse_directives("info"), false);
  }
  struct Line {
    vlog::Level level;
    std::string target;
    std::string message;
  };
  // Waits (bounded) until `count` lines satisfy `pred`.
  bool wait_for(std::function<bool(const Line&)> pred, std::size_t count = 1) {
    std::unique_lock lk(m_);
    return cv_.wait_for(
        lk, 10s, [&] { return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), pred)) >= count; });
  }
  std::vector<Line> lines() {
    std::lock_guard lk(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

struct BridgeFixture : ::testing::Test {
  vorn_common::Runtime runtime{vorn_common::RuntimeOptions{2, 8, 1000ms}};
  UnixLineServer daemon;
  std::shared_ptr<TcpBridge> bridge;
  std::uint16_t port = 0;

  void start(const std::string& socket_path, std::size_t max_connections = 0) {
    auto b = TcpBridge::bind(runtime.io().get_executor(), "127.0.0.1", 0, socket_path, max_connections);
    ASSERT_TRUE(b) << b.error().message();
    bridge = *b;
    port = bridge->local_endpoint().port();
    bridge->start();
  }
  void TearDown() override {
    if (bridge) bridge->close();
    runtime.stop();
  }
};

}  // namespace

TEST_F(BridgeFixture, RelaysRequestAndReplyWhileClientKeepsSending) {
  start(daemon.path());
  int c = connect_tcp(port);
  ASSERT_GE(c, 0);
  send_text(c, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rpc.health\"}\n");
  EXPECT_EQ(read_to_end(c), "reply:{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"rpc.health\"}\n")
      << "the reply, then the close the daemon made";
  ::close(c);
}

TEST_F(BridgeFixture, ClientHalfCloseStillGetsTheReply) {
  start(daemon.path());
  // The request arrives in pieces, and the client shuts its sending side right
  // after the last one.
  int c = connect_tcp(port);
  ASSERT_GE(c, 0);
  send_text(c, "{\"method\":");
  std::this_thread::sleep_for(20ms);
  send_text(c, "\"x\"}\n");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(read_to_end(c), "reply:{\"method\":\"x\"}\n");
  ::close(c);
}

TEST_F(BridgeFixture, ClientsAreRelayedIndependently) {
  start(daemon.path());
  constexpr int kClients = 16;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      int c = connect_tcp(port);
      if (c < 0) return;
      std::string line = "request " + std::to_string(i) + " " + std::string(20000, 'a' + i % 26) + "\n";
      (void)!::write(c, line.data(), line.size());
      if (i % 2) ::shutdown(c, SHUT_WR);
      replies[i] = read_to_end(c);
      ::close(c);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[i], "reply:request " + std::to_string(i) + " " + std::string(20000, 'a' + i % 26) + "\n")
        << "client " << i;
  }
  EXPECT_EQ(daemon.connections(), kClients);
}

// At its cap the bridge accepts no more clients, so that they cannot take
// every descriptor; the next one is relayed once a connection has closed.
TEST_F(BridgeFixture, AtTheCapTheNextClientWaitsUntilAConnectionCloses) {
  LogCapture logs;
  start(daemon.path(), 1);
  const int first = connect_tcp(port);
  ASSERT_GE(first, 0);
  send_text(first, "one");  // the line is not finished: the connection stays
  for (int i = 0; i < 10'000 && daemon.connections() < 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(daemon.connections(), 1);
  EXPECT_TRUE(logs.wait_for([](const LogCapture::Line& l) {
    return l.level == vlog::Level::Warn && l.message.find("reached their cap of 1") != std::string::npos;
  })) << "the bridge went on accepting at its cap";
  const int second = connect_tcp(port);
  ASSERT_GE(second, 0);
  send_text(second, "two\n");
  EXPECT_EQ(daemon.connections(), 1);  // waiting in the listen queue
  send_text(first, "\n");
  EXPECT_EQ(read_to_end(first), "reply:one\n");
  ::close(first);
  EXPECT_EQ(read_to_end(second), "reply:two\n");
  ::close(second);
  EXPECT_EQ(daemon.connections(), 2);
}

TEST_F(BridgeFixture, ClientThatSendsNothingOpensAndClosesOneUnixConnection) {
  LogCapture logs;
  start(daemon.path());
  int c = connect_tcp(port);
  ASSERT_GE(c, 0);
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(read_to_end(c), "");
  ::close(c);
  EXPECT_TRUE(logs.wait_for([](const LogCapture::Line& l) {
    return l.level == vlog::Level::Debug && l.target == "vorn_compute_server" &&
           l.message.rfind("TCP bridge: connection from 127.0.0.1:", 0) == 0 && l.message.ends_with(" closed");
  }));
  EXPECT_EQ(daemon.connections(), 1);
}

TEST_F(BridgeFixture, MissingDaemonSocketClosesTheClientUnanswered) {
  LogCapture logs;
  const std::string missing = daemon.path() + ".missing";
  start(missing);
  int c = connect_tcp(port);
  ASSERT_GE(c, 0);
  (void)!::write(c, "{}\n", 3);
  EXPECT_EQ(read_to_end(c), "");
  ::close(c);
  ASSERT_TRUE(logs.wait_for([](const LogCapture::Line& l) { return l.level == vlog::Level::Debug; }));
  auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, vlog::Level::Warn);
  EXPECT_EQ(lines[0].message, "TCP bridge: failed to connect to " + missing + ": No such file or directory");
  EXPECT_EQ(lines[1].message.rfind("TCP bridge: connection from 127.0.0.1:", 0), 0u);
  // Later clients are tried again.
  int d = connect_tcp(port);
  ASSERT_GE(d, 0);
  EXPECT_EQ(read_to_end(d), "");
  ::close(d);
  EXPECT_TRUE(logs.wait_for([](const LogCapture::Line& l) { return l.level == vlog::Level::Warn; }, 2));
}

TEST_F(BridgeFixture, OverlongDaemonPathIsAConnectFailure) {
  LogCapture logs;
  const std::string too_long = "/tmp/" + std::string(200, 'x') + ".sock";
  start(too_long);
  int c = connect_tcp(port);
  ASSERT_GE(c, 0);
  EXPECT_EQ(read_to_end(c), "");
  ::close(c);
  ASSERT_TRUE(logs.wait_for([](const LogCapture::Line& l) { return l.level == vlog::Level::Debug; }));
  EXPECT_EQ(logs.lines().at(0).message, "TCP bridge: failed to connect to " + too_long + ": File name too long");
}

TEST_F(BridgeFixture, PortInUseEndsTheBridgeWithAnErrorLine) {
  LogCapture logs;
  // Someone else listens on the port.
  auto other = TcpBridge::bind(runtime.io().get_executor(), "127.0.0.1", 0, daemon.path());
  ASSERT_TRUE(other);
  const std::uint16_t taken = (*other)->local_endpoint().port();
  vorn_compute_server::tcp_bridge_task(runtime.io(), daemon.path(), taken, {"127.0.0.1"});
  ASSERT_TRUE(logs.wait_for([](const LogCapture::Line& l) { return l.level == vlog::Level::Error; }));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, vlog::Level::Warn);
  EXPECT_NE(lines[0].message.find("without authentication"), std::string::npos);
  EXPECT_EQ(lines[1].target, "vorn_compute_server");
  EXPECT_EQ(lines[1].message, "TCP bridge on port " + std::to_string(taken) + " failed: Address already in use");
  (*other)->close();
}

TEST_F(BridgeFixture, TaskServesOnTheGivenPort) {
  // A free port for the task: bind one, note it, let it go.
  std::uint16_t free_port = 0;
  {
    auto probe = TcpBridge::bind(runtime.io().get_executor(), "127.0.0.1", 0, daemon.path());
    ASSERT_TRUE(probe);
    free_port = (*probe)->local_endpoint().port();
  }
  vorn_compute_server::tcp_bridge_task(runtime.io(), daemon.path(), free_port, {"127.0.0.1"});
  int c = -1;
  for (int i = 0; i < 200 && c < 0; ++i) {
    c = connect_tcp(free_port);
    if (c < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(c, 0);
  send_text(c, "ping\n");
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(read_to_end(c), "reply:ping\n");
  ::close(c);
}
