#include "vorn_compute_server/tcp_bridge.hpp"

#include <arpa/inet.h>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vorn_test_support/held_thread.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>
#include <vector>
#include <thread>

#include "vorn_common/log.hpp"
#include "vorn_common/runtime.hpp"
#include "vorn_test_support/temp_dir.hpp"

using vorn_compute_server::TcpBridge;
namespace vlog = vorn_common::log;
using namespace std::chrono_literals;

namespace {

// Stands in for the daemon's object server: reads one request line, answers
// "reply:" and the line, and closes the connection. A line that begins with
// "hold" is answered only once `release` has been called; one that begins
// with "big" gets 16 MiB of "x" before its line.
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
    release();
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }
  // The request bytes it has read, over all connections.
  int bytes_read() const { return read_->bytes; }
  // The request lines it has read whole, in the order it read them.
  std::vector<std::string> lines() const {
    std::lock_guard lock(read_->mutex);
    return read_->lines;
  }
  void release() {
    std::call_once(released_, [this] { release_.set_value(); });
  }

 private:
  static bool send_all(int c, std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      // A connection's thread may outlive the server (its bridge side still
      // open when the test ends): it holds what it shares with it.
      std::thread([read = read_, c, held = held_] {
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1) {
          ++read->bytes;
          if (ch == '\n') {
            {
              std::lock_guard lock(read->mutex);
              read->lines.push_back(line);
            }
            if (line.starts_with("hold")) held.wait();
            // The 16 MiB come from one shared chunk, so that many big replies
            // at once hold no memory of their own; it is never destroyed, as
            // a detached thread may still send from it while the test
            // program ends.
            static constexpr auto kChunk = [] {
              std::array<char, 64 << 10> chunk{};
              chunk.fill('x');
              return chunk;
            }();
            const std::string tail = "reply:" + line + "\n";
            bool sent = true;
            for (int i = 0; sent && i < (line.starts_with("big") ? 256 : 0); ++i) {
              sent = send_all(c, std::string_view(kChunk.data(), kChunk.size()));
            }
            if (sent) send_all(c, tail);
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
  struct Read {
    std::atomic<int> bytes{0};
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Read> read_ = std::make_shared<Read>();
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
  std::once_flag released_;
};

// `from`: the client's own address (any of 127/8 is this host's), so that
// tests can be several clients. `receive_buffer`: if not 0, a small one.
int connect_tcp(std::uint16_t port, const char* from = "127.0.0.1", int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};  // a broken bridge fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &own.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
    ::close(fd);
    return -1;
  }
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
  explicit BridgeFixture(std::size_t io_threads = 2) : runtime{vorn_common::RuntimeOptions{io_threads, 8, 1000ms}} {}

  vorn_common::Runtime runtime;
  UnixLineServer daemon;
  std::shared_ptr<TcpBridge> bridge;
  std::uint16_t port = 0;

  void start(const std::string& socket_path, const vorn_compute_server::TcpBridgeLimits& limits = {}) {
    auto b = TcpBridge::bind(runtime.io().get_executor(), "127.0.0.1", 0, socket_path, limits);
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

// With one I/O thread, whose work can be held in order.
struct OneThreadBridgeFixture : BridgeFixture {
  OneThreadBridgeFixture() : BridgeFixture(1) {}

  // Runs what the I/O thread has queued so far, and what that queues in
  // turn (a completion, then its strand's turn), a few rounds deep.
  void settle() {
    for (int round = 0; round < 4; ++round) {
      std::promise<void> ran;
      asio::post(runtime.io(), [&ran] { ran.set_value(); });
      ran.get_future().wait();
    }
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
  start(daemon.path(), {1});
  const int first = connect_tcp(port, "127.0.0.2");
  ASSERT_GE(first, 0);
  send_text(first, "hold one\n");  // the daemon does not answer yet: the connection stays
  for (int i = 0; i < 10'000 && daemon.connections() < 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(daemon.connections(), 1);
  const int second = connect_tcp(port, "127.0.0.3");
  ASSERT_GE(second, 0);
  send_text(second, "two\n");
  EXPECT_TRUE(logs.wait_for([](const LogCapture::Line& l) {
    return l.level == vlog::Level::Warn && l.message.find("reached their cap of 1") != std::string::npos;
  })) << "the bridge went on accepting at its cap";
  EXPECT_EQ(daemon.connections(), 1);  // waiting for a place
  daemon.release();
  EXPECT_EQ(read_to_end(first), "reply:hold one\n");
  ::close(first);
  EXPECT_EQ(read_to_end(second), "reply:two\n");
  ::close(second);
  EXPECT_EQ(daemon.connections(), 2);
}

// At the cap, a client that has not sent a whole request line makes room
// for a new one.
TEST_F(BridgeFixture, AtTheCapAnIdleClientMakesRoomForANewOne) {
  start(daemon.path(), {1});
  const int idle = connect_tcp(port, "127.0.0.2");
  ASSERT_GE(idle, 0);
  send_text(idle, "one");
  const int next = connect_tcp(port, "127.0.0.3");
  ASSERT_GE(next, 0);
  send_text(next, "two\n");
  EXPECT_EQ(read_to_end(next), "reply:two\n");
  EXPECT_EQ(read_to_end(idle), "");
  ::close(idle);
  ::close(next);
}

// A connection just let in is not idle yet: while another client waits at
// the cap, its client has `idle_after` to send its line before the
// connection may be closed to make room.
TEST_F(BridgeFixture, AtTheCapAConnectionJustLetInIsNotIdleYet) {
  vorn_compute_server::TcpBridgeLimits limits;
  limits.max_connections = 1;
  limits.idle_after = 10s;
  start(daemon.path(), limits);
  const int slow = connect_tcp(port, "127.0.0.2");
  ASSERT_GE(slow, 0);
  for (int i = 0; i < 10'000 && daemon.connections() < 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(daemon.connections(), 1);
  const int waiting = connect_tcp(port, "127.0.0.3");
  ASSERT_GE(waiting, 0);
  send_text(waiting, "next\n");
  std::this_thread::sleep_for(200ms);  // the bridge has seen the waiting client
  send_text(slow, "slow\n");
  EXPECT_EQ(read_to_end(slow), "reply:slow\n");
  EXPECT_EQ(read_to_end(waiting), "reply:next\n");
  ::close(slow);
  ::close(waiting);
}

// At the cap, a connection asked to make room keeps it if its client has
// sent its whole line by the time the ask is handled, also when the bridge
// reads that line only after the ask; the next idle connection makes room
// instead. The bridge's one I/O thread is held while a new client arrives and
// then the rest of the first line, so that the ask comes first.
TEST_F(OneThreadBridgeFixture, AtTheCapAClientThatHasSentItsLineKeepsItsConnection) {
  vorn_compute_server::TcpBridgeLimits limits;
  limits.max_connections = 2;
  limits.idle_after = 0ms;  // idle from their start, so that the ask can come before the line is read
  start(daemon.path(), limits);
  const int first = connect_tcp(port, "127.0.0.2");
  const int second = connect_tcp(port, "127.0.0.3");
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  send_text(first, "fir");
  send_text(second, "sec");
  for (int i = 0; i < 10'000 && daemon.bytes_read() < 6; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(daemon.bytes_read(), 6);
  settle();  // both wait for more of their lines, the first the longest

  vorn_test_support::HeldThread io(runtime.io());
  const int third = connect_tcp(port, "127.0.0.4");
  ASSERT_GE(third, 0);
  send_text(third, "third\n");
  send_text(first, "st\n");
  io.release();

  EXPECT_EQ(read_to_end(first), "reply:first\n");
  EXPECT_EQ(read_to_end(second), "") << "the idle one makes room";
  EXPECT_EQ(read_to_end(third), "reply:third\n");
  for (const int fd : {first, second, third}) ::close(fd);
}

// With its cap lowered through the open-file limit, one remote address holds
// its share of the cap and no more: its further connections are refused at
// once with an error line, and other clients are relayed while it holds its
// share.
TEST_F(BridgeFixture, OneClientHoldsNoMoreThanItsShareOfTheCap) {
  LogCapture logs;
  {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlimit inherited = files;
    files.rlim_cur = 128;  // a cap of 16 connections; a client's share is 4
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    start(daemon.path());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  }
  std::vector<int> flood;
  for (int i = 0; i < 20; ++i) {
    flood.push_back(connect_tcp(port, "127.0.0.2"));
    ASSERT_GE(flood.back(), 0);
    send_text(flood.back(), "hold\n");
  }
  EXPECT_EQ(read_to_end(flood.back()),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"server is busy: this client has 4 "
            "connections open, as many as one client may hold at once\"},\"id\":null}\n");
  const int other = connect_tcp(port, "127.0.0.3");
  ASSERT_GE(other, 0);
  send_text(other, "ping\n");
  EXPECT_EQ(read_to_end(other), "reply:ping\n");
  ::close(other);
  EXPECT_EQ(daemon.connections(), 4 + 1);
  EXPECT_TRUE(logs.wait_for([&](const LogCapture::Line& l) {
    return l.level == vlog::Level::Warn &&
           l.message == "TCP bridge on port " + std::to_string(port) +
                            ": 127.0.0.2 holds 4 connections, as many as one client may; refusing more";
  }));
  daemon.release();
  EXPECT_EQ(read_to_end(flood.front()), "reply:hold\n");
  for (const int fd : flood) ::close(fd);
}

// A client that does not take its reply within the reply time limit is
// closed, and its place goes to the next client.
TEST_F(BridgeFixture, AClientThatDoesNotTakeItsReplyLosesItsPlace) {
  vorn_compute_server::TcpBridgeLimits limits;
  limits.max_connections = 1;
  limits.reply_timeout = 200ms;
  start(daemon.path(), limits);
  const int stalled = connect_tcp(port, "127.0.0.2", 4096);
  ASSERT_GE(stalled, 0);
  send_text(stalled, "big\n");  // and never read
  for (int i = 0; i < 10'000 && daemon.connections() < 1; ++i) std::this_thread::sleep_for(1ms);
  const int next = connect_tcp(port, "127.0.0.3");
  ASSERT_GE(next, 0);
  send_text(next, "ping\n");
  EXPECT_EQ(read_to_end(next), "reply:ping\n");
  ::close(next);
  ::close(stalled);
}

// At the cap, the place an idle connection makes goes to the waiting client
// whose address holds the fewest connections, not to the one that came
// first. The bridge's one I/O thread is held while both arrive, so that both
// wait when the place comes.
TEST_F(OneThreadBridgeFixture, AtTheCapThePlaceGoesToTheAddressHoldingFewest) {
  vorn_compute_server::TcpBridgeLimits limits;
  limits.max_connections = 8;
  limits.max_connections_per_peer = 4;
  start(daemon.path(), limits);
  std::vector<int> held;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3", "127.0.0.4"}) {
    held.push_back(connect_tcp(port, from));
    ASSERT_GE(held.back(), 0);
    send_text(held.back(), "hold\n");
  }
  const int idle = connect_tcp(port, "127.0.0.5");
  ASSERT_GE(idle, 0);
  send_text(idle, "id");
  for (int i = 0; i < 10'000 && daemon.connections() < 8; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(daemon.connections(), 8);
  settle();

  vorn_test_support::HeldThread io(runtime.io());
  const int many = connect_tcp(port, "127.0.0.2");  // its address holds 3
  ASSERT_GE(many, 0);
  send_text(many, "many\n");
  const int fewest = connect_tcp(port, "127.0.0.6");
  ASSERT_GE(fewest, 0);
  send_text(fewest, "fewest\n");
  io.release();

  EXPECT_EQ(read_to_end(fewest), "reply:fewest\n");
  EXPECT_EQ(read_to_end(many), "reply:many\n") << "its turn came with the next place";
  const auto lines = daemon.lines();
  const auto at = [&](const char* line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("fewest"), at("many"));
  EXPECT_EQ(read_to_end(idle), "") << "the idle one made the room";
  daemon.release();
  for (const int fd : held) ::close(fd);
  for (const int fd : {idle, many, fewest}) ::close(fd);
}

// When as many clients wait as may (a quarter of the cap, here 1), the
// newest waiting one of the address holding the most is refused: an older
// one, or the one that comes.
TEST_F(BridgeFixture, WhenAsManyWaitAsMayTheAddressHoldingMostIsRefused) {
  vorn_compute_server::TcpBridgeLimits limits;
  limits.max_connections = 4;
  limits.max_connections_per_peer = 3;
  start(daemon.path(), limits);
  std::vector<int> held;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    held.push_back(connect_tcp(port, from));
    ASSERT_GE(held.back(), 0);
    send_text(held.back(), "hold\n");
  }
  for (int i = 0; i < 10'000 && daemon.connections() < 4; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(daemon.connections(), 4);
  const std::string busy =
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"server is busy: every connection the bridge "
      "relays at once is taken, and as many clients wait for one as may\"},\"id\":null}\n";

  const int second_of_one = connect_tcp(port, "127.0.0.3");  // waits: its address holds 1
  ASSERT_GE(second_of_one, 0);
  send_text(second_of_one, "second\n");
  const int first_of_another = connect_tcp(port, "127.0.0.4");
  ASSERT_GE(first_of_another, 0);
  send_text(first_of_another, "first\n");
  EXPECT_EQ(read_to_end(second_of_one), busy) << "the older one, its address holding more, made room";
  const int third_of_one = connect_tcp(port, "127.0.0.3");
  ASSERT_GE(third_of_one, 0);
  send_text(third_of_one, "third\n");
  EXPECT_EQ(read_to_end(third_of_one), busy) << "the one that came, its address holding more";

  daemon.release();
  EXPECT_EQ(read_to_end(first_of_another), "reply:first\n");
  for (const int fd : held) EXPECT_EQ(read_to_end(fd), "reply:hold\n");
  for (const int fd : held) ::close(fd);
  for (const int fd : {second_of_one, first_of_another, third_of_one}) ::close(fd);
}

// Many addresses fill the cap with connections whose replies they never read,
// and more of theirs wait: another address is still relayed at once, ahead
// of them, long before any of those replies runs out of time (the reply
// limit here is far longer than the test may take), also when it holds a
// call of its own already. The cap and the share stand in for those of a
// limit of 20,000 descriptors scaled down: 38 addresses each wanting their
// share, 32 shares to the cap.
struct UnreadRepliesCase {
  const char* name;
  bool holds_a_call;  // the other address has a call of its own running
};

void PrintTo(const UnreadRepliesCase& c, std::ostream* os) { *os << c.name; }

struct UnreadRepliesBridge : BridgeFixture, ::testing::WithParamInterface<UnreadRepliesCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, UnreadRepliesBridge,
                         ::testing::Values(UnreadRepliesCase{"HoldingNothing", false},
                                           UnreadRepliesCase{"HoldingACall", true}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_P(UnreadRepliesBridge, AnotherAddressIsRelayedAheadOfThem) {
  constexpr std::size_t kShare = 4;
  constexpr std::size_t kCap = 32 * kShare;
  constexpr int kAddresses = 38;
  vorn_compute_server::TcpBridgeLimits limits;
  limits.max_connections = kCap;
  limits.max_connections_per_peer = kShare;
  limits.reply_timeout = 10min;
  start(daemon.path(), limits);
  int own_call = -1;
  if (GetParam().holds_a_call) {
    own_call = connect_tcp(port, "127.0.1.1");
    ASSERT_GE(own_call, 0);
    send_text(own_call, "hold mine\n");
    for (int i = 0; i < 10'000 && daemon.connections() < 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(daemon.connections(), 1);
  }
  std::vector<int> unread;
  for (int a = 0; a < kAddresses; ++a) {
    const std::string from = "127.0.0." + std::to_string(10 + a);
    for (std::size_t i = 0; i < kShare; ++i) {
      unread.push_back(connect_tcp(port, from.c_str(), 4096));
      ASSERT_GE(unread.back(), 0);
      send_text(unread.back(), "big\n");
    }
  }
  for (int i = 0; i < 20'000 && daemon.connections() < static_cast<int>(kCap); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(daemon.connections(), static_cast<int>(kCap)) << "the unread replies fill the cap";

  const int other = connect_tcp(port, "127.0.1.1");
  ASSERT_GE(other, 0);
  send_text(other, "ping\n");
  EXPECT_EQ(read_to_end(other), "reply:ping\n");
  ::close(other);
  if (own_call >= 0) {
    daemon.release();
    EXPECT_EQ(read_to_end(own_call), "reply:hold mine\n") << "its running call kept its place";
    ::close(own_call);
  }
  for (const int fd : unread) ::close(fd);
}

// A daemon whose listen queue is full refuses a connection that would not
// wait; the bridge waits its turn as a blocking client would, and relays
// once the queue has room.
TEST_F(BridgeFixture, AFullListenQueueOnTheDaemonDelaysTheClientInsteadOfFailingIt) {
  const std::string path = daemon.path() + ".busy";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;  // connected, never accepted: the queue is full
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 16u);
  }
  start(path);
  const int c = connect_tcp(port);
  ASSERT_GE(c, 0);
  send_text(c, "ping\n");
  // While the queue stays full, the client's connection stays open.
  pollfd p{c, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 300), 0) << "the bridge gave the client up";
  for (const int fd : queued) ::close(fd);
  for (std::size_t i = 0; i < queued.size(); ++i) ::close(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  const int relayed = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(relayed, 0);
  std::string line;
  for (char ch; line.find('\n') == std::string::npos && ::read(relayed, &ch, 1) == 1;) line.push_back(ch);
  EXPECT_EQ(line, "ping\n");
  send_text(relayed, "pong\n");
  ::close(relayed);
  EXPECT_EQ(read_to_end(c), "pong\n");
  ::close(c);
  ::close(listener);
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
  vorn_compute_server::tcp_bridge_task(runtime.io(), daemon.path(), taken, {"127.0.0.1", {}});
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
  vorn_compute_server::tcp_bridge_task(runtime.io(), daemon.path(), free_port, {"127.0.0.1", {}});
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
