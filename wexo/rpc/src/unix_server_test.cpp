#include "fake_handler.hpp"
#include "trim_counter.hpp"
#include "wexo/request_memory.hpp"
#include "wexo/unix_server.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/processors.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_test_support/held_thread.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <vorn_test_support/allocation_meter.hpp>

#include <poll.h>
#include <pthread.h>
#include <vorn_common/cancel.hpp>
#include <vorn_common/text_source.hpp>

#include "wexo/wire.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace wexo;
namespace fs = std::filesystem;
namespace vlog = vorn_common::log;

extern char** environ;

namespace {

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close first; that is what some tests check
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sends `request`, optionally ends the sending side, and reads until the
// server closes.
std::string round_trip(const std::string& path, std::string_view request, bool end_sending = false) {
  const int fd = connect_to(path);
  if (fd < 0) return "<connect failed>";
  send_all(fd, request);
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

constexpr std::string_view kHealth = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
constexpr std::string_view kHealthReply = R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})"
                                          "\n";

struct Captured {
  vlog::Level level;
  std::string message;
  bool operator==(const Captured&) const = default;
};

class ServerTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    vlog::set_capture([this](vlog::Level level, std::string_view target, std::string_view message) {
      if (target != kServerLogTarget) return;
      std::lock_guard lock(log_mutex);
      logged.push_back({level, std::string(message)});
    });
    register_context(server, "root");
    ASSERT_TRUE(register_domain(server, "root", "cloud"));
  }
  void TearDown() override {
    running.reset();
    vlog::set_capture({});
  }

  void start(ServerLimits limits = {}) {
    auto s = UnixServer::start(runtime, server, {Listener{"root", socket_path}}, limits);
    ASSERT_TRUE(s) << s.error().message;
    running = std::move(*s);
  }

  std::vector<Captured> take_log() {
    std::lock_guard lock(log_mutex);
    return std::exchange(logged, {});
  }

  vorn_test_support::TempDir dir{"wexo_rpc"};
  std::string socket_path = (dir.path() / "run" / "vorn.sock").string();
  vorn_common::Runtime runtime{1};  // one I/O thread: a blocked dispatch would show
  ObjectServer server;
  std::unique_ptr<UnixServer> running;
  std::mutex log_mutex;
  std::vector<Captured> logged;
};

// Waits, for 20 s at the most, until `count` reaches `at_least`.
void wait_for_count(const std::atomic<int>& count, int at_least) {
  for (int i = 0; i < 20'000 && count < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A fake `vm` type in the domain "cloud" of the context "root": `call`
// answers its service methods, `object` its object operations.
ObjectResponse answers_empty(const ObjectRequest& r) { return ObjectResponse{r.request_id, "", true}; }
tl::expected<void, Error> register_fake_vm(
    const ObjectServer& server, wexo::testing::FakeHandler::Service call,
    wexo::testing::FakeHandler::Object object = answers_empty,
    std::shared_ptr<wexo::testing::CallLog> log = std::make_shared<wexo::testing::CallLog>()) {
  return register_handler(
      server, "root", "cloud", "vm",
      std::make_unique<wexo::testing::FakeHandler>("cloud", "vm", std::move(log), std::move(call), std::move(object)));
}

// A fake `vm` whose service calls answer with the text of a source `make`
// makes for each, offered to be written as its caller reads.
tl::expected<void, Error> register_streamed_answers(const ObjectServer& server,
                                                    std::function<std::unique_ptr<vorn_common::TextSource>()> make) {
  return register_fake_vm(
      server, [make = std::move(make)](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> {
        vorn_common::StreamedResult::current()->offer(make());
        return std::string("\"\"");
      });
}

// Registers a handler whose service calls count themselves in `arrived`
// and then wait for `gate`: calls that hold their client's turns.
tl::expected<void, Error> register_held_calls(const ObjectServer& server, std::atomic<int>& arrived,
                                              std::shared_future<void> gate) {
  return register_fake_vm(
      server, [&arrived, gate](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> {
        ++arrived;
        gate.wait();
        return std::string("1");
      });
}

const std::string kRule = [] {
  std::string r;
  for (int i = 0; i < 58; ++i) r += "\u2550";
  return r;
}();

}  // namespace

TEST_F(ServerTest, BannerHealthRoundTripAndShutdown) {
  start();  // the socket's directory does not exist yet
  const std::string bound = "  root \u2192 unix://" + socket_path;
  EXPECT_EQ(take_log(), (std::vector<Captured>{{vlog::Level::Info, bound},
                                               {vlog::Level::Info, kRule},
                                               {vlog::Level::Info, "  Raw JSON-RPC \u2014 1 context(s) active"},
                                               {vlog::Level::Info, bound},
                                               {vlog::Level::Info, kRule}}));
  EXPECT_EQ(round_trip(socket_path, std::string(kHealth) + "\n"), kHealthReply);
  running->shutdown();
  EXPECT_FALSE(fs::exists(socket_path));
  EXPECT_EQ(take_log(), (std::vector<Captured>{{vlog::Level::Info, "  Removed socket: " + socket_path}}));
}

TEST_F(ServerTest, OneLinePerConnection) {
  start();
  const std::string parse_eof =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"EOF while parsing a value at line 1 column 0"},"id":null})"
      "\n";
  const struct {
    std::string request;
    bool end_sending;
    std::string reply;
  } cases[] = {
      // Only the first of two lines is answered.
      {std::string(kHealth) + "\n" + R"({"jsonrpc":"2.0","method":"rpc.health","id":2})" + "\n", false,
       std::string(kHealthReply)},
      // A last line without its line feed.
      {std::string(kHealth), true, std::string(kHealthReply)},
      // Connected and closed: no answer at all.
      {"", true, ""},
      {"\n", false, parse_eof},
      {"  \r\n", false, parse_eof},
      {R"({"jsonrpc":"2.0","method":"a"} {"jsonrpc":"2.0","method":"b"})"
       "\n",
       false,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"trailing characters at line 1 column 32"},"id":null})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(socket_path, c.request, c.end_sending), c.reply) << c.request;
  EXPECT_EQ(take_log().size(), 5u);  // the banner only: parse failures are not logged
}

TEST_F(ServerTest, InvalidUtf8IsAReadError) {
  start();
  take_log();
  EXPECT_EQ(round_trip(socket_path, "{\"jsonrpc\":\"2.0\",\"method\":\"\xC3\x28\"}\n"),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"stream did not contain valid UTF-8"},"id":null})"
            "\n");
  EXPECT_EQ(take_log(),
            (std::vector<Captured>{{vlog::Level::Error, "Read error: stream did not contain valid UTF-8"}}));
}

TEST_F(ServerTest, OverLongLineIsRefusedAndALineAtTheLimitIsServed) {
  start(ServerLimits{256, std::chrono::milliseconds{60'000}});
  std::string padded(kHealth);
  padded.append(256 - padded.size(), ' ');
  EXPECT_EQ(round_trip(socket_path, padded + "\n"), kHealthReply);

  const int fd = connect_to(socket_path);
  ASSERT_GE(fd, 0);
  std::thread sender([fd] { send_all(fd, std::string(1 << 20, '[')); });  // far more than the limit
  const std::string reply = read_all(fd);
  sender.join();
  ::close(fd);
  EXPECT_EQ(reply,
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"request line is longer than 256 bytes"},"id":null})"
            "\n");
}

// The health request padded with blanks to `size` bytes, line feed included.
std::string padded_health(std::size_t size) {
  std::string line(kHealth);
  line.append(size - 1 - line.size(), ' ');
  return line + "\n";
}

bool refused_as_too_long(const std::string& reply) {
  return reply.rfind(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"request line is longer than )", 0) == 0 &&
         reply.ends_with(" bytes\"},\"id\":null}\n");
}

TEST_F(ServerTest, LinesBeyondOneReadNeedTheBudgetSmallOnesDoNot) {
  start(ServerLimits{64 * 1024, std::chrono::milliseconds{60'000}, 0});
  EXPECT_EQ(round_trip(socket_path, padded_health(4096)), kHealthReply);
  const std::string reply = round_trip(socket_path, padded_health(20 * 1024));
  EXPECT_TRUE(refused_as_too_long(reply)) << reply;
}

TEST_F(ServerTest, BudgetIsSharedByAllConnections) {
  // A line of 40 KiB fits alone (growing a buffer holds the old and the new
  // one for a moment), but not beside another.
  start(ServerLimits{64 * 1024, std::chrono::milliseconds{60'000}, 96 * 1024});
  const std::string large = padded_health(40 * 1024);

  // One client holds most of the budget with a line it does not finish.
  const int holder = connect_to(socket_path);
  ASSERT_GE(holder, 0);
  send_all(holder, large.substr(0, large.size() - 1));
  for (int queued = 1; queued > 0;) {  // until the server has read every byte
    ASSERT_EQ(::ioctl(holder, SIOCOUTQ, &queued), 0);
    if (queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string reply = round_trip(socket_path, large);
  EXPECT_TRUE(refused_as_too_long(reply)) << reply;
  EXPECT_EQ(round_trip(socket_path, std::string(kHealth) + "\n"), kHealthReply);

  // Its bytes come back once it is gone, and the same line fits.
  ::shutdown(holder, SHUT_WR);
  EXPECT_EQ(read_all(holder), kHealthReply);  // the unfinished line, answered at the end of its stream
  ::close(holder);
  std::string after;
  for (int attempt = 0; attempt < 1000 && after != kHealthReply; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the holder's task may still end
    after = round_trip(socket_path, large);
  }
  EXPECT_EQ(after, kHealthReply);
}

TEST_F(ServerTest, ConnectionWithoutACompleteLineIsClosedAfterTheTimeLimit) {
  start(ServerLimits{1024, std::chrono::milliseconds{50}});
  const int fd = connect_to(socket_path);
  ASSERT_GE(fd, 0);
  send_all(fd, R"({"jsonrpc":"2.0")");  // and then nothing more
  EXPECT_EQ(read_all(fd), "");          // returns once the server closes
  ::close(fd);
  EXPECT_EQ(round_trip(socket_path, std::string(kHealth) + "\n"), kHealthReply);
}

TEST_F(ServerTest, SlowDispatchDoesNotHoldOtherConnections) {
  auto log = std::make_shared<wexo::testing::CallLog>();
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(register_fake_vm(
      server,
      [gate](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> {
        gate.wait();
        return std::string("7");
      },
      answers_empty, log));
  start();
  auto slow = std::async(std::launch::async, [&] {
    return round_trip(socket_path, R"({"jsonrpc":"2.0","method":"computeservice.slow","id":9})"
                                   "\n");
  });
  while (log->take().empty()) std::this_thread::yield();  // the slow call is running
  // With a single I/O thread, this answer proves the slow call is not on it.
  EXPECT_EQ(round_trip(socket_path, std::string(kHealth) + "\n"), kHealthReply);
  release.set_value();
  EXPECT_EQ(slow.get(), R"({"jsonrpc":"2.0","result":7,"id":9})"
                        "\n");
}

// The open-file limit that leaves this process `free` more descriptors
// (the numbers below the limit not in use).
rlim_t limit_leaving(int free) {
  std::set<int> open;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) open.insert(std::atoi(e.path().filename().c_str()));
  int n = 0;
  for (; free > 0; ++n) {
    if (open.count(n) == 0) --free;
  }
  return static_cast<rlim_t>(n);
}

// A flood of idle connections beyond the cap never takes the descriptors
// that the requests being served need (their store reads here), and a
// connection that closes lets the next one in. The flood comes from another
// process, so that only the server's descriptors count against this one's
// (lowered) limit.
TEST_F(ServerTest, AFloodOfConnectionsLeavesDescriptorsForTheRequestsServed) {
  constexpr int kHeld = 4, kFlood = 200, kFilesPerRequest = 4;
  auto log = std::make_shared<wexo::testing::CallLog>();
  std::promise<void> release;
  auto gate = release.get_future().share();
  const fs::path store = dir.path() / "store";
  std::ofstream(store) << "record";
  std::atomic<int> arrived{0};
  ASSERT_TRUE(register_fake_vm(
      server,
      [&, gate](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> {
        ++arrived;
        gate.wait();
        std::vector<int> files;
        std::string failure;
        for (int i = 0; i < kFilesPerRequest; ++i) {
          const int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) failure = std::strerror(errno);
          if (fd >= 0) files.push_back(fd);
        }
        for (const int fd : files) ::close(fd);
        if (!failure.empty()) return tl::make_unexpected(Error::redis_operation(failure));
        return std::string("1");
      },
      answers_empty, log));
  ServerLimits limits;
  limits.max_connections = 16;
  limits.max_connections_per_peer = 16;  // the flood's one process may fill the cap
  start(limits);
  const std::string read = R"({"jsonrpc":"2.0","method":"computeservice.read","id":1})"
                           "\n";
  std::vector<std::future<std::string>> reads;
  for (int i = 0; i < kHeld; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return round_trip(socket_path, read); }));
  while (arrived < kHeld) std::this_thread::yield();
  // A caller that comes after the flood, and its socket made while descriptors are plenty.
  const int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(late, 0);

  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit inherited = files;
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{inherited};
  files.rlim_cur = limit_leaving(40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  int ready[2], stop[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  const pid_t flood = ::fork();
  ASSERT_GE(flood, 0);
  if (flood == 0) {
    ::setrlimit(RLIMIT_NOFILE, &inherited);
    ::close(stop[1]);
    ::close(ready[0]);
    for (int i = 0; i < kFlood; ++i) (void)connect_to(socket_path);
    char c = 'x';
    (void)::write(ready[1], &c, 1);
    (void)::read(stop[0], &c, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  ASSERT_EQ(::connect(late, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  send_all(late, read);

  // The server has taken what it takes of the flood: it stopped at its cap
  // (or, without one, ran out of descriptors).
  const auto seen = [&](std::string_view text) {
    std::lock_guard lock(log_mutex);
    return std::any_of(logged.begin(), logged.end(),
                       [&](const Captured& l) { return l.message.find(text) != std::string::npos; });
  };
  for (int i = 0; i < 20'000 && !seen("reached their cap") && !seen("Accept error"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(seen("Accept error"));
  release.set_value();
  for (auto& r : reads)
    EXPECT_EQ(r.get(), R"({"jsonrpc":"2.0","result":1,"id":1})"
                       "\n");
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  // The flood's callers leave; each connection closed lets the next in, and
  // so the late caller's turn comes.
  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(flood, &status, 0), flood);
  EXPECT_EQ(read_all(late), R"({"jsonrpc":"2.0","result":1,"id":1})"
                            "\n");
  ::close(late);
}

// Another client process, as the server sees it: runs `body` in a child
// with the write end of a pipe, and gives back what the child wrote there.
// The test has threads, so the body makes system calls only (it must not
// allocate). The child is killed, if still there, when this is dropped.
class ClientProcess {
 public:
  template <class Body>
  explicit ClientProcess(Body body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(out[0]);
      body(out[1]);
      ::_exit(0);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~ClientProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // The next line the child wrote (without its line feed); what there was
  // if it closed its end first.
  std::string next_line() {
    std::string line;
    char c = 0;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // What the child wrote until it closed its end.
  std::string output() {
    if (out_ < 0) return "<no child>";
    std::string out = read_all(out_);
    ::close(out_);
    out_ = -1;
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// In a child: reads what the server sends on `fd` until it closes (at most
// 20 s and 4 KiB), copies it to `out` and closes `out`.
void child_pass_reply(int fd, int out) {
  const timeval limit{20, 0};  // a client shut out for good fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char reply[4096];
  std::size_t got = 0;
  for (ssize_t n = 1; n > 0 && got < sizeof reply; got += static_cast<std::size_t>(n > 0 ? n : 0)) {
    n = ::read(fd, reply + got, sizeof reply - got);
    if (n <= 0) break;
  }
  (void)!::write(out, reply, got);
  ::close(out);
}

// In a child: sends `request` on a new connection and passes the reply on.
void child_call(const std::string& path, const std::string& request, int out) {
  const int fd = connect_to(path);
  if (fd < 0) return;
  (void)!::write(fd, request.data(), request.size());
  child_pass_reply(fd, out);
}

// In a child: opens `count` connections, sends `text` on each, passes the
// last one's reply on, and then holds them until it is killed.
void child_hold_connections(const std::string& path, int count, const std::string& text, int out) {
  int last = -1;
  for (int i = 0; i < count; ++i) {
    last = connect_to(path);
    if (last >= 0 && !text.empty()) (void)!::write(last, text.data(), text.size());
  }
  if (last >= 0) child_pass_reply(last, out);
  ::close(out);
  for (;;) ::pause();
}

// With its cap lowered through the open-file limit, the server lets one
// client process hold its share of it and no more: that client's further
// connections are refused at once with an error line, so the cap is never
// full for the others, who are answered while it holds its share.
TEST_F(ServerTest, OneClientHoldsNoMoreThanItsShareOfTheCap) {
  constexpr int kFlood = 40;
  std::atomic<int> arrived{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(register_held_calls(server, arrived, gate));
  {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlimit inherited = files;
    files.rlim_cur = 128;  // a cap of 32 connections; a client's share is 8
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ServerLimits limits;
    limits.line_timeout = std::chrono::minutes(2);  // only the share may let the others in
    limits.turns_per_peer = 8;                      // each of its share is dispatched at once
    start(limits);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  }
  const std::string hold = R"({"jsonrpc":"2.0","method":"computeservice.hold","id":1})"
                           "\n";
  ClientProcess flood([&](int out) { child_hold_connections(socket_path, kFlood, hold, out); });
  EXPECT_EQ(flood.output(),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"server is busy: this client has 8 connections open, )"
            R"(as many as one client may hold at once"},"id":null})"
            "\n");
  wait_for_count(arrived, 8);

  const std::string health = std::string(kHealth) + "\n";
  ClientProcess other([&](int out) { child_call(socket_path, health, out); });
  EXPECT_EQ(other.output(), kHealthReply);
  EXPECT_EQ(arrived, 8);
  release.set_value();
  const auto log = take_log();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       Captured{vlog::Level::Warn,
                                "A client holds 8 connections, as many as one client may: refusing more on root"}),
            1);
}

// At the cap, a connection that has not sent its whole request line makes
// room for a new one, long before its own time limit.
TEST_F(ServerTest, AtTheCapAnIdleConnectionMakesRoomForANewOne) {
  ServerLimits limits;
  limits.line_timeout = std::chrono::minutes(2);
  limits.max_connections = 8;
  limits.max_connections_per_peer = 4;
  start(limits);
  const std::string unfinished = R"({"jsonrpc":"2.0",)";
  ClientProcess first([&](int out) { child_hold_connections(socket_path, 4, unfinished, out); });
  ClientProcess second([&](int out) { child_hold_connections(socket_path, 4, unfinished, out); });
  // Each passes on the reply of its last connection: none until it is
  // closed to make room, or the test ends.
  const std::string health = std::string(kHealth) + "\n";
  ClientProcess other([&](int out) { child_call(socket_path, health, out); });
  EXPECT_EQ(other.output(), kHealthReply);
}

// Until the server has read everything sent on `fd` (bounded: a test that
// waits in vain fails instead of hanging).
void wait_until_read(int fd) {
  for (int i = 0; i < 10'000; ++i) {
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the server never read what was sent";
}

// At the cap, a connection asked to make room keeps it if its client has
// sent the rest of its line, even though the server has not read it yet; the
// next idle connection makes room instead. The server's one I/O thread is
// held while a new client arrives and then the rest of the first line, so
// that the ask comes before the read of that rest.
TEST_F(ServerTest, AtTheCapALineSentButNotReadYetKeepsItsConnection) {
  ServerLimits limits;
  limits.line_timeout = std::chrono::minutes(2);
  limits.max_connections = 2;
  start(limits);
  const std::string line = std::string(kHealth) + "\n";
  const timeval limit{20, 0};  // a connection shut out for good fails the test instead of hanging it
  const auto client = [&] {
    const int fd = connect_to(socket_path);
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  };
  const int first = client();
  const int second = client();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  send_all(first, line.substr(0, 10));
  wait_until_read(first);
  send_all(second, line.substr(0, 10));
  wait_until_read(second);  // both are idle now, the first the longest

  vorn_test_support::HeldThread io(runtime.io());
  const int third = client();
  ASSERT_GE(third, 0);
  send_all(third, line);
  send_all(first, line.substr(10));
  io.release();

  EXPECT_EQ(read_all(first), kHealthReply);
  EXPECT_EQ(read_all(second), "") << "the idle one makes room";
  EXPECT_EQ(read_all(third), kHealthReply);
  for (const int fd : {first, second, third}) ::close(fd);
}

// The listen queue serves first come first, whoever the client: one that a
// flood keeps full makes every other client's connection wait behind all of
// it. It holds a few hundred connections, not the system's thousands.
TEST_F(ServerTest, TheListenQueueHoldsOnlyAFewHundredConnections) {
  start();
  std::promise<void> held;
  std::promise<void> release;
  asio::post(runtime.io(), [&held, go = release.get_future().share()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();  // the accept loop waits behind this
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
    if (queued.size() > 1024) break;
  }
  release.set_value();
  EXPECT_GE(queued.size(), 256u);
  EXPECT_LE(queued.size(), 513u);  // the backlog, and one more as the system counts
  for (const int fd : queued) ::close(fd);
  EXPECT_EQ(round_trip(socket_path, std::string(kHealth) + "\n"), kHealthReply);
}

// A client that floods the server with requests that block gets its turns
// on the pool like every other client: its later requests wait in its own
// queue, and another client's request is served meanwhile, even with a pool
// so small that the flood alone could fill it.
TEST_F(ServerTest, AFloodOfRequestsFromOneClientIsServedInTurnWithTheOthers) {
  constexpr int kFlood = 12;
  std::atomic<int> holding{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(register_fake_vm(
      server, [&, gate](std::string_view method, const nlohmann::json&) -> tl::expected<std::string, Error> {
        if (method.ends_with("hold")) {
          ++holding;
          gate.wait();
        }
        return std::string("2");
      }));
  vorn_common::Runtime small(vorn_common::RuntimeOptions{1, 4, std::chrono::milliseconds(1000)});
  ServerLimits limits;
  limits.turns_per_peer = 2;
  auto started = UnixServer::start(small, server, {Listener{"root", socket_path}}, limits);
  ASSERT_TRUE(started) << started.error().message;
  const std::string hold = R"({"jsonrpc":"2.0","method":"computeservice.hold","id":1})"
                           "\n";
  ClientProcess flood([&](int out) { child_hold_connections(socket_path, kFlood, hold, out); });
  wait_for_count(holding, 2);
  const std::string read = R"({"jsonrpc":"2.0","method":"computeservice.read","id":2})"
                           "\n";
  ClientProcess other([&](int out) { child_call(socket_path, read, out); });
  EXPECT_EQ(other.output(), R"({"jsonrpc":"2.0","result":2,"id":2})"
                            "\n");
  EXPECT_EQ(holding, 2);
  release.set_value();
  (*started)->shutdown();
}

// A request's work sees its caller go: closing the connection cancels the
// request's current token (a caller that only shuts its sending side down
// still waits), and the server's shutdown cancels every request in progress,
// whose caller then gets the answer.
TEST_F(ServerTest, ARequestIsCancelledWhenItsCallerGoesOrTheServerShutsDown) {
  auto log = std::make_shared<wexo::testing::CallLog>();
  std::mutex mutex;
  std::vector<std::promise<bool>> ended(2);  // per call: whether it was cancelled
  std::size_t calls = 0;
  ASSERT_TRUE(register_fake_vm(
      server,
      [&](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> {
        const vorn_common::CancelToken* token = vorn_common::CancelToken::current();
        std::size_t call = 0;
        {
          std::lock_guard lock(mutex);
          call = calls++;
        }
        bool cancelled = false;
        for (int i = 0; i < 300 && token != nullptr && !cancelled; ++i) {
          std::vector<pollfd> fds;
          token->poll_fds(fds);
          (void)::poll(fds.data(), fds.size(), 100);
          cancelled = token->cancelled();
        }
        ended[call].set_value(cancelled);
        return std::string(cancelled ? "\"gave up\"" : "\"never cancelled\"");
      },
      answers_empty, log));
  start();
  constexpr std::string_view kWait = R"({"jsonrpc":"2.0","method":"computeservice.wait","id":3})"
                                     "\n";
  auto first = ended[0].get_future();
  const int gone = connect_to(socket_path);
  ASSERT_GE(gone, 0);
  send_all(gone, kWait);
  while (log->take().empty()) std::this_thread::yield();  // the call is running
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ::close(gone);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(first.get());

  auto second = ended[1].get_future();
  auto waiting = std::async(std::launch::async, [&] { return round_trip(socket_path, kWait, true); });
  while (log->take().empty()) std::this_thread::yield();
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  running->shutdown();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_EQ(waiting.get(), R"({"jsonrpc":"2.0","result":"gave up","id":3})"
                           "\n");
}

// Replies that callers do not read are held within the server's budget: a
// large reply that finds no room is answered with a short error instead,
// and a reply nobody takes is dropped with its connection at the limit.
TEST_F(ServerTest, UnreadRepliesHoldABoundedAmountOfMemory) {
  const std::string big(std::size_t{1} << 20, 'x');
  auto log = std::make_shared<wexo::testing::CallLog>();
  ASSERT_TRUE(register_fake_vm(
      server,
      [&](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> { return "\"" + big + "\""; },
      answers_empty, log));
  ServerLimits limits;
  limits.reply_budget_bytes = std::size_t{3} << 19;  // one and a half replies
  limits.reply_timeout = std::chrono::seconds(5);
  start(limits);
  constexpr std::string_view kBig = R"({"jsonrpc":"2.0","method":"computeservice.big","id":5})"
                                    "\n";
  const std::string whole = R"({"jsonrpc":"2.0","result":")" + big + R"(","id":5})" + "\n";
  const int unread = connect_to(socket_path);
  ASSERT_GE(unread, 0);
  send_all(unread, kBig);
  // Answered, and held for the caller: its first bytes are on their way.
  pollfd first{unread, POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 60'000), 1);
  const std::string refused = round_trip(socket_path, kBig);
  EXPECT_NE(refused.find(R"("error":{"code":-32603,"message":"server is busy: a reply of )"), std::string::npos)
      << refused.substr(0, 200);
  EXPECT_NE(refused.find(R"("id":5})"), std::string::npos);
  // The caller that never read loses its connection at the limit; its room
  // is free again.
  std::string later;
  for (int i = 0; i < 200 && later != whole; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later = round_trip(socket_path, kBig);
  }
  EXPECT_EQ(later, whole);
  const std::string cut = read_all(unread);
  ::close(unread);
  EXPECT_LT(cut.size(), whole.size());
}

// In a child: opens `holds` connections that each send `hold` (calls that
// hold the child's turns), then waits for a byte on `go`.
void hold_turns_then_wait(const std::string& path, int holds, const std::string& hold, int go) {
  for (int i = 0; i < holds; ++i) {
    const int fd = connect_to(path);
    if (fd >= 0) (void)!::write(fd, hold.data(), hold.size());
  }
  char byte = 0;
  (void)!::read(go, &byte, 1);
}

// In a child: opens `holds` connections that each send `hold`; once a byte
// comes on `go`, opens `parked` connections that each send `text` and writes
// "parked" and a line feed to `out`; then writes whether the server closed
// one of them within 20 s: "closed" or "open". Then holds them all until it
// is killed.
void child_park_behind_turns(const std::string& path, int holds, const std::string& hold, int go, int parked,
                             const std::string& text, int out) {
  hold_turns_then_wait(path, holds, hold, go);
  char byte = 0;
  std::vector<pollfd> waiting;
  for (int i = 0; i < parked; ++i) {
    const int fd = connect_to(path);
    if (fd >= 0) (void)!::write(fd, text.data(), text.size());
    waiting.push_back(pollfd{fd, POLLIN, 0});
  }
  (void)!::write(out, "parked\n", 7);
  bool closed = false;
  // Closed with what it sent unread, a connection may end with a reset
  // rather than an end of stream.
  if (::poll(waiting.data(), waiting.size(), 20'000) > 0) {
    for (const auto& w : waiting) closed = closed || (w.revents != 0 && ::read(w.fd, &byte, 1) <= 0);
  }
  (void)!::write(out, closed ? "closed" : "open", closed ? 6 : 4);
  ::close(out);
  for (;;) ::pause();
}

// A client whose turns are all held by slow calls parks its further
// connections until a turn frees; a parked connection is under the limits of
// any other from its accept: with `other_client`, a client arriving at the
// cap (4 held and 2 parked) gets its room from a parked connection that has
// not sent its line; without, the parked connection is closed at its line
// limit. Either way while the 4 calls still hold their turns.
void park_behind_turns(ServerTest& test, ServerLimits limits, bool other_client) {
  std::atomic<int> holding{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(register_held_calls(test.server, holding, gate));
  test.start(limits);
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const std::string hold = R"({"jsonrpc":"2.0","method":"computeservice.hold","id":1})"
                           "\n";
  const std::string& path = test.socket_path;
  ClientProcess client([&](int out) { child_park_behind_turns(path, 4, hold, go[0], 2, R"({"jsonrpc":)", out); });
  wait_for_count(holding, 4);
  ASSERT_EQ(holding, 4);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  EXPECT_EQ(client.next_line(), "parked");
  if (other_client) {
    const std::string health = std::string(kHealth) + "\n";
    ClientProcess other([&](int out) { child_call(path, health, out); });
    EXPECT_EQ(other.output(), kHealthReply);
  }
  EXPECT_EQ(client.output(), "closed");
  EXPECT_EQ(holding, 4);
  release.set_value();
  test.running.reset();
  ::close(go[0]);
  ::close(go[1]);
}

TEST_F(ServerTest, AConnectionWaitingForItsClientsTurnIsClosedAtTheLineLimit) {
  ServerLimits limits;
  limits.line_timeout = std::chrono::milliseconds(300);
  park_behind_turns(*this, limits, false);
}

TEST_F(ServerTest, AConnectionWaitingForItsClientsTurnMakesRoomAtTheCap) {
  ServerLimits limits;
  limits.line_timeout = std::chrono::minutes(2);
  limits.max_connections = 6;
  limits.max_connections_per_peer = 6;
  park_behind_turns(*this, limits, true);
}

// In a child: opens `holds` connections that each send `hold`; once a byte
// comes on `go`, opens `reopened` connections one after the other, each
// sending `text`, and waits (up to 20 s each) until the server has closed
// every one but the last `parked`; then writes how many it saw closed and a
// line feed to `out`, and holds the rest until it is killed.
void child_reopen_parked(const std::string& path, int holds, const std::string& hold, int go, int reopened, int parked,
                         const std::string& text, int out) {
  hold_turns_then_wait(path, holds, hold, go);
  char byte = 0;
  std::deque<int> open;
  int closed = 0;
  for (int i = 0; i < reopened; ++i) {
    const int fd = connect_to(path);
    if (fd < 0) break;
    (void)!::write(fd, text.data(), text.size());
    open.push_back(fd);
    if (open.size() <= static_cast<std::size_t>(parked)) continue;
    // The server makes room for the new one by closing the oldest.
    pollfd oldest{open.front(), POLLIN, 0};
    if (::poll(&oldest, 1, 20'000) == 1 && ::read(oldest.fd, &byte, 1) <= 0) ++closed;
    ::close(open.front());
    open.pop_front();
  }
  const std::string line = std::to_string(closed) + "\n";
  (void)!::write(out, line.data(), line.size());
  ::close(out);
  for (;;) ::pause();
}

// A client whose turns are all held keeps opening connections that park
// behind them and are closed at the cap to make room for the next: each
// leaves its client's queue as it is closed, with what it holds, and does
// not wait there for a turn that comes only once the held calls end.
TEST_F(ServerTest, ParkedConnectionsClosedToMakeRoomLeaveTheirClientsQueue) {
  std::atomic<int> holding{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(register_held_calls(server, holding, gate));
  ServerLimits limits;
  limits.line_timeout = std::chrono::minutes(2);
  limits.max_connections = 8;
  limits.max_connections_per_peer = 8;
  start(limits);
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const std::string hold = R"({"jsonrpc":"2.0","method":"computeservice.hold","id":1})"
                           "\n";
  constexpr int kReopened = 1000;
  constexpr int kParked = 4;  // the cap less the held calls
  const std::string& path = socket_path;
  ClientProcess client(
      [&](int out) { child_reopen_parked(path, 4, hold, go[0], kReopened, kParked, R"({"jsonrpc":)", out); });
  wait_for_count(holding, 4);
  ASSERT_EQ(holding, 4);
  std::int64_t held = 0;
  {
    vorn_test_support::AllocationMeter meter;
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    EXPECT_EQ(client.next_line(), std::to_string(kReopened - kParked));
    // The server's one I/O thread has finished closing them once it answers.
    EXPECT_EQ(round_trip(socket_path, std::string(kHealth) + "\n"), kHealthReply);
    held = meter.current();
  }
  // What the parked connections left behind: far less than one read chunk
  // each (every connection has one).
  EXPECT_LT(static_cast<std::size_t>(std::max<std::int64_t>(held, 0)), kReopened * kReadChunk / 8);
  EXPECT_EQ(holding, 4);
  release.set_value();
  running.reset();
  ::close(go[0]);
  ::close(go[1]);
}

// With large request lines and replies nobody reads, the server holds no
// more than its budgets count and what each connection holds of its own: a
// request is charged what its parse and its answer's copies take, and a
// reply what its text takes, also when the reply does not fit and a short
// error echoing the id replaces it. Every request here is either charged or
// tiny, so a connection holds little more than its read chunk beside them.
TEST_F(ServerTest, LargeLinesAndUnreadRepliesStayWithinTheBudgets) {
  ASSERT_TRUE(register_fake_vm(server, [](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> {
    return std::string("1");
  }));
  ServerLimits limits;
  limits.max_line_bytes = std::size_t{1} << 20;
  limits.line_budget_bytes = std::size_t{4} << 20;
  limits.reply_budget_bytes = std::size_t{1} << 20;
  limits.line_timeout = std::chrono::minutes(1);
  limits.reply_timeout = std::chrono::minutes(1);
  start(limits);
  constexpr int kUnread = 32;
  constexpr int kReopening = 8;
  const std::string echoed = R"({"jsonrpc":"2.0","method":"computeservice.slices","id":")" +
                             std::string(std::size_t{256} << 10, 'i') + "\"}\n";
  const std::string padded = padded_health(1000 * 1024);
  const std::size_t per_connection = 16 * 1024;
  const std::size_t bound = limits.line_budget_bytes + limits.reply_budget_bytes +
                            (kUnread + kReopening) * per_connection + (std::size_t{512} << 10);

  std::vector<int> unread;
  std::int64_t peak = 0;
  {
    vorn_test_support::AllocationMeter meter;
    for (int i = 0; i < kUnread; ++i) {
      const int fd = connect_to(socket_path);
      ASSERT_GE(fd, 0);
      send_all(fd, echoed);
      unread.push_back(fd);
    }
    // While the unread answers are held.
    std::vector<std::future<void>> reopening;
    for (int i = 0; i < kReopening; ++i) {
      reopening.push_back(std::async(std::launch::async, [&] {
        for (int round = 0; round < 4; ++round) (void)round_trip(socket_path, padded);
      }));
    }
    for (auto& r : reopening) r.get();
    for (const int fd : unread) {  // until each is answered (or closed)
      pollfd answered{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&answered, 1, 60'000), 1);
    }
    peak = meter.peak();
  }
  EXPECT_LE(static_cast<std::size_t>(peak), bound);

  std::size_t whole = 0;
  std::size_t busy = 0;
  for (const int fd : unread) {
    const std::string reply = read_all(fd);
    ::close(fd);
    if (reply.starts_with(R"({"jsonrpc":"2.0","result":1,"id":"iii)")) ++whole;
    if (reply.find("server is busy") != std::string::npos) ++busy;
  }
  EXPECT_GE(whole, 1u);
  EXPECT_GE(busy, 1u);
}

// A service's JSON answer reaches its caller written from its text: the
// server holds that text, the text rewritten and the line made of it, and
// beside them a few bytes a member of an object it puts in order, never a
// tree of its values (which for an array of small numbers takes eight times
// its text and more, and for an object's members about 75 bytes each).
TEST_F(ServerTest, AServiceAnswerIsWrittenWithoutATreeOfIt) {
  struct Shape {
    const char* name;
    std::function<std::string()> text;  // the handler's answer
    std::string head;                   // how its reply begins
  };
  constexpr std::size_t kValues = std::size_t{2} << 20;
  constexpr std::size_t kMembers = std::size_t{1} << 19;
  constexpr int kLevels = 127;
  constexpr std::size_t kLong = std::size_t{8} << 20;
  const Shape shapes[] = {
      {"many small numbers",
       [] {
         std::string text = "[0";
         text.reserve(2 * kValues + 1);
         for (std::size_t i = 1; i < kValues; ++i) text += ",0";
         text += ']';
         return text;
       },
       R"({"jsonrpc":"2.0","result":[0,0,0,)"},
      {"an object's members in reverse order",
       [] {
         std::string text = "{";
         text.reserve(13 * kMembers);
         for (std::size_t i = kMembers; i > 0; --i) text += "\"m" + std::to_string(i) + (i > 1 ? "\":0," : "\":0}");
         return text;
       },
       R"({"jsonrpc":"2.0","result":{"m1":0,"m10":0,"m100":0,)"},
      {"many small objects out of order",
       [] {
         std::string text = "[";
         text.reserve(14 * kMembers + 1);
         for (std::size_t i = 0; i < kMembers; ++i) text += i > 0 ? R"(,{"b":0,"a":0})" : R"({"b":0,"a":0})";
         text += ']';
         return text;
       },
       R"({"jsonrpc":"2.0","result":[{"a":0,"b":0},{"a":0,)"},
      {"a long string inside objects out of order",
       [] {
         std::string text;
         text.reserve(kLevels * 12 + kLong + 2);
         for (int i = 0; i < kLevels; ++i) text += R"({"b":0,"a":)";
         text += '"';
         text.append(kLong, 'x');
         text += '"';
         text.append(kLevels, '}');
         return text;
       },
       R"({"jsonrpc":"2.0","result":{"a":{"a":{"a":)"},
  };
  std::atomic<std::size_t> shape{0};
  ASSERT_TRUE(
      register_fake_vm(server, [&](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> {
        return shapes[shape.load()].text();
      }));
  start();
  for (std::size_t k = 0; k < std::size(shapes); ++k) {
    shape = k;
    const std::size_t text_size = shapes[k].text().size();  // its rewritten form is as long
    std::string head(shapes[k].head.size(), '\0');          // the client keeps no more than this
    std::size_t received = 0;
    std::int64_t peak = 0;
    {
      vorn_test_support::AllocationMeter meter;
      const int fd = connect_to(socket_path);
      ASSERT_GE(fd, 0);
      send_all(fd, R"({"jsonrpc":"2.0","method":"computeservice.slices","id":1})"
                   "\n");
      std::array<char, 65536> buffer{};
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) && received + i < head.size(); ++i) {
          head[received + i] = buffer[i];
        }
        received += static_cast<std::size_t>(n);
      }
      ::close(fd);
      peak = meter.peak();
    }
    EXPECT_EQ(head, shapes[k].head) << shapes[k].name;
    EXPECT_EQ(received, std::string_view(R"({"jsonrpc":"2.0","result":,"id":1})"
                                         "\n")
                                .size() +
                            text_size)
        << shapes[k].name;
    EXPECT_LE(static_cast<std::size_t>(peak), 3 * text_size) << shapes[k].name;
  }
}

// The record text of an object's `set` is charged what its handler's parse
// of it holds, before the handler has it: a text whose parse would hold
// several times the budget is refused as a request that does not fit, and
// never reaches its handler; one of the same size that parses into little
// (one long string) is served.
TEST_F(ServerTest, ARecordTextIsChargedWhatItsParseHolds) {
  std::atomic<int> handled{0};
  ASSERT_TRUE(register_fake_vm(
      server,
      [](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> { return std::string("1"); },
      [&](const ObjectRequest& r) {
        ++handled;
        return ObjectResponse{r.request_id, "0001", true};
      }));
  start();  // the default budgets
  constexpr std::size_t kRecord = std::size_t{8} << 20;
  const auto set = [](const std::string& record) {
    return R"({"jsonrpc":"2.0","method":"vm.set","id":1,"params":{"data":")" + record + "\"}}\n";
  };
  std::string dense = "O:\\na=[0";
  while (dense.size() < kRecord) dense += ",0";
  dense += "]";
  const std::string one_string = "O:\\nname=\\\"" + std::string(kRecord, 'x') + "\\\"";
  std::int64_t peak = 0;
  {
    vorn_test_support::AllocationMeter meter;
    const std::string refused = round_trip(socket_path, set(dense));
    EXPECT_NE(refused.find("server is busy: a request of "), std::string::npos) << refused.substr(0, 200);
    EXPECT_EQ(handled, 0);
    peak = meter.peak();
  }
  // The line and the request read from it, and no parse of the record.
  EXPECT_LE(static_cast<std::size_t>(peak), ServerLimits{}.line_budget_bytes);
  EXPECT_EQ(round_trip(socket_path, set(one_string)), R"({"jsonrpc":"2.0","result":"0001","id":1})"
                                                      "\n");
  EXPECT_EQ(handled, 1);
}

// A text of `lines` lines of characters the writer escapes and of several
// bytes each, handed out a line at a time and counted as it is read.
class LinesSource : public vorn_common::TextSource {
 public:
  static constexpr std::string_view kLine = "line \"quoted\" \\ \x01\t caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x99\x82\n";

  LinesSource(std::size_t lines, std::atomic<std::size_t>& read, std::atomic<int>& live)
      : left_(lines), read_(read), live_(live) {
    ++live_;
  }
  ~LinesSource() override { --live_; }
  LinesSource(const LinesSource&) = delete;
  LinesSource& operator=(const LinesSource&) = delete;

  static std::string whole(std::size_t lines) {
    std::string out;
    for (std::size_t i = 0; i < lines; ++i) out += kLine;
    return out;
  }

  tl::expected<std::size_t, std::error_code> read(char* out, std::size_t room) override {
    std::size_t n = 0;
    while (left_ > 0 && n + kLine.size() <= room) {
      std::memcpy(out + n, kLine.data(), kLine.size());
      n += kLine.size();
      --left_;
    }
    read_ += n;
    return n;
  }

 private:
  std::size_t left_;
  std::atomic<std::size_t>& read_;
  std::atomic<int>& live_;
};

// A result offered as a source is written from it as its caller reads: the
// reply line is byte for byte the one the text held whole would give, a
// caller that does not read holds only what the socket and one piece take,
// unread answers take nothing of the reply budget (another caller's large
// reply is answered meanwhile), and a source goes once its connection does.
TEST_F(ServerTest, AStreamedResultIsWrittenAsItsCallerReads) {
  constexpr std::size_t kLines = std::size_t{1} << 19;  // 16 MiB
  constexpr int kUnread = 16;
  const std::string text = LinesSource::whole(kLines);
  std::mutex mutex;
  std::vector<std::unique_ptr<std::atomic<std::size_t>>> read_of;
  std::atomic<int> live{0};
  const std::string large(std::size_t{512} << 10, 'x');
  auto log = std::make_shared<wexo::testing::CallLog>();
  ASSERT_TRUE(register_fake_vm(
      server,
      [&](std::string_view method, const nlohmann::json&) -> tl::expected<std::string, Error> {
        if (method == "computeservice.large") return "\"" + large + "\"";
        auto* slot = vorn_common::StreamedResult::current();
        if (slot == nullptr) return tl::make_unexpected(Error::redis_operation("no slot"));
        std::lock_guard lock(mutex);
        read_of.push_back(std::make_unique<std::atomic<std::size_t>>(0));
        slot->offer(std::make_unique<LinesSource>(kLines, *read_of.back(), live));
        return std::string("\"\"");
      },
      answers_empty, log));
  ServerLimits limits;
  limits.reply_budget_bytes = std::size_t{1} << 20;
  start(limits);
  constexpr std::string_view kConsole = R"({"jsonrpc":"2.0","method":"computeservice.console","id":7})"
                                        "\n";
  std::vector<int> unread;
  for (int i = 0; i < kUnread; ++i) {
    const int fd = connect_to(socket_path);
    ASSERT_GE(fd, 0);
    send_all(fd, kConsole);
    unread.push_back(fd);
  }
  // Every answer is on its way; none is read.
  for (const int fd : unread) {
    pollfd first{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, 60'000), 1);
  }
  const std::string answered = round_trip(socket_path, R"({"jsonrpc":"2.0","method":"computeservice.large","id":8})"
                                                       "\n");
  EXPECT_EQ(answered, R"({"jsonrpc":"2.0","result":")" + large + R"(","id":8})" + "\n");
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(read_of.size(), static_cast<std::size_t>(kUnread));
    // What the sockets hold and one piece: far from the text's 16 MiB.
    for (const auto& read : read_of) EXPECT_LT(read->load(), std::size_t{2} << 20);
  }
  // Read to the end, the answer is the whole text's line.
  const std::string streamed = read_all(unread.front());
  EXPECT_TRUE(streamed == response_to_line(response_ok(7, text)))
      << streamed.size() << " bytes: " << streamed.substr(0, 100) << " ... " << streamed.substr(streamed.size() - 100);
  for (const int fd : unread) ::close(fd);
  for (int i = 0; i < 600 && live > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(live.load(), 0);
}

// A text of `bytes` letters; before each read, `before_read` is told how
// much of it was read before.
class LettersSource : public vorn_common::TextSource {
 public:
  LettersSource(std::size_t bytes, std::function<void(std::size_t offset)> before_read)
      : left_(bytes), before_read_(std::move(before_read)) {}

  tl::expected<std::size_t, std::error_code> read(char* out, std::size_t room) override {
    before_read_(offset_);
    const std::size_t n = std::min(room, left_);
    std::memset(out, 'a', n);
    left_ -= n;
    offset_ += n;
    return n;
  }

 private:
  std::size_t left_;
  std::size_t offset_ = 0;
  std::function<void(std::size_t)> before_read_;
};

// Where each read of a text began, and the name of the thread that made it.
struct ReadsNoted {
  struct Read {
    std::size_t offset = 0;
    std::string thread;
  };
  std::mutex mutex;
  std::vector<Read> reads;

  std::unique_ptr<LettersSource> source(std::size_t bytes) {
    return std::make_unique<LettersSource>(bytes, [this](std::size_t offset) {
      char name[16] = {};
      (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      reads.push_back({offset, name});
    });
  }
};

// A caller reading a large text over and over must not take the processor
// from other requests: past its first megabyte a streamed reply is made by
// the waiting pool's threads, which yield to every request's own work.
TEST_F(ServerTest, ALargeStreamedResultIsMadeAtALowerPriorityPastItsFirstMegabyte) {
  constexpr std::size_t kBytes = std::size_t{6} << 20;
  ReadsNoted noted;
  ASSERT_TRUE(register_streamed_answers(server, [&] { return noted.source(kBytes); }));
  start();
  const std::string answer = round_trip(socket_path, R"({"jsonrpc":"2.0","method":"computeservice.console","id":7})"
                                                     "\n");
  EXPECT_EQ(answer, response_to_line(response_ok(7, std::string(kBytes, 'a'))));
  std::lock_guard lock(noted.mutex);
  ASSERT_FALSE(noted.reads.empty());
  std::size_t bulk = 0;
  for (const auto& r : noted.reads) {
    if (r.offset < (std::size_t{256} << 10)) {
      EXPECT_EQ(r.thread, "pool") << "at " << r.offset;
    }
    if (r.offset >= (std::size_t{3} << 20)) {
      EXPECT_EQ(r.thread, "guest-wait") << "at " << r.offset;
      ++bulk;
    }
  }
  EXPECT_GT(bulk, 0u);
}

// However many callers read large texts at once, the rest of their replies
// past the first megabyte is made by no more threads at once than the
// server may use processors: low as their priority is, a thread per reader
// would together take the processors from everyone else's requests.
TEST_F(ServerTest, LargeStreamedRepliesAreMadeNoMoreAtOnceThanTheProcessors) {
  constexpr int kReaders = 24;
  constexpr std::size_t kBytes = std::size_t{3} << 20;
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  // Past the first megabyte's pieces, each read counts how many run at once
  // and takes a moment, as a read of a file may.
  const auto count_overlaps = [&](std::size_t offset) {
    if (offset < (std::size_t{2} << 20)) return;
    const int overlapping = ++now;
    for (int seen = most.load(); overlapping > seen && !most.compare_exchange_weak(seen, overlapping);) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --now;
  };
  ASSERT_TRUE(
      register_streamed_answers(server, [&] { return std::make_unique<LettersSource>(kBytes, count_overlaps); }));
  start();
  const std::string answer = response_to_line(response_ok(7, std::string(kBytes, 'a')));
  std::atomic<int> whole{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      if (round_trip(socket_path, R"({"jsonrpc":"2.0","method":"computeservice.console","id":7})"
                                  "\n") == answer) {
        ++whole;
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(whole.load(), kReaders);
  EXPECT_GT(most.load(), 0);
  EXPECT_LE(most.load(), static_cast<int>(vorn_common::usable_processors()));
}

// What a connection frees as it ends asks for a trim of the allocator only
// when it held a charged buffer: a large line does; a streamed answer's
// buffer, a piece of its text that the next answer takes again, does not
// (trims one after another, each walking every arena under its lock, held
// every other request up while many callers read large consoles).
TEST_F(ServerTest, OnlyWhatWasChargedAsksForATrimAsItIsFreed) {
  constexpr std::size_t kBytes = std::size_t{256} << 10;
  ASSERT_TRUE(
      register_streamed_answers(server, [&] { return std::make_unique<LettersSource>(kBytes, [](std::size_t) {}); }));
  start();
  const auto call = [](std::size_t padding) {
    return R"({"jsonrpc":"2.0","method":"computeservice.console","params":{"pad":")" + std::string(padding, 'p') +
           R"("},"id":7})" + "\n";
  };
  const struct {
    const char* what;
    int calls;
    std::size_t padding;
    bool trims;
  } cases[] = {
      {"64 streamed answers of 256 KiB", 64, 0, false},
      {"one request line of 2 MiB", 1, std::size_t{2} << 20, true},
  };
  const std::string answer = response_to_line(response_ok(7, std::string(kBytes, 'a')));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = wexo::testing::trims_made();
    for (int i = 0; i < c.calls; ++i) ASSERT_EQ(round_trip(socket_path, call(c.padding)), answer);
    // Past the delay of the trim that follows the ones asked for at once.
    std::this_thread::sleep_for(kTrimDelay * 3);
    if (c.trims) {
      EXPECT_GT(wexo::testing::trims_made(), before);
    } else {
      EXPECT_EQ(wexo::testing::trims_made(), before);
    }
  }
}

// A source offered by a request that then fails is not written: the error
// is the answer, and the source goes at once.
TEST_F(ServerTest, AStreamedResultOfAFailedRequestIsDropped) {
  std::atomic<std::size_t> read{0};
  std::atomic<int> live{0};
  auto log = std::make_shared<wexo::testing::CallLog>();
  ASSERT_TRUE(register_fake_vm(
      server,
      [&](std::string_view, const nlohmann::json&) -> tl::expected<std::string, Error> {
        vorn_common::StreamedResult::current()->offer(std::make_unique<LinesSource>(4, read, live));
        return tl::make_unexpected(Error::redis_operation("failed after all"));
      },
      answers_empty, log));
  start();
  const std::string reply = round_trip(socket_path, R"({"jsonrpc":"2.0","method":"computeservice.console","id":9})"
                                                    "\n");
  EXPECT_NE(reply.find(R"("error":{"code":-32000)"), std::string::npos) << reply;
  EXPECT_EQ(read.load(), 0u);
  EXPECT_EQ(live.load(), 0);
}

TEST_F(ServerTest, StaleSocketIsReplacedLiveOneIsNot) {
  fs::create_directories(fs::path(socket_path).parent_path());
  {
    // A socket file nobody listens on, as a crashed run leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::is_socket(socket_path));
  start();
  EXPECT_EQ(round_trip(socket_path, std::string(kHealth) + "\n"), kHealthReply);

  auto second = UnixServer::start(runtime, server, {Listener{"root", socket_path}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, std::make_error_code(std::errc::address_in_use));
  EXPECT_EQ(second.error().message, socket_path + " is in use by a running server");
  EXPECT_EQ(round_trip(socket_path, std::string(kHealth) + "\n"), kHealthReply);  // the first still serves
}

TEST_F(ServerTest, PreparationErrors) {
  const std::string long_path = (dir.path() / std::string(120, 'x')).string();
  auto r = UnixServer::start(runtime, server, {Listener{"root", long_path}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "path must be shorter than SUN_LEN");

  std::ofstream(dir.path() / "file") << "x";  // a parent that is a file
  r = UnixServer::start(runtime, server, {Listener{"root", (dir.path() / "file" / "s.sock").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::make_error_code(std::errc::not_a_directory));
}

TEST(ServerProcess, SigintRemovesTheSocketAndExitsCleanly) {
  vorn_test_support::TempDir dir("wexo_rpc");
  const std::string socket_path = (dir.path() / "sock" / "vorn.sock").string();
  const std::string out_path = (dir.path() / "out.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = WEXO_RPC_TEST_SERVER;
  char* argv[] = {program.data(), const_cast<char*>(socket_path.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Serving once it answers; SIGINT is handled from then on.
  std::string reply;
  while ((reply = round_trip(socket_path, std::string(kHealth) + "\n")) != kHealthReply) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "server exited early";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(socket_path));
  std::ifstream in(out_path);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("Shutting down..."), std::string::npos) << out;
  EXPECT_NE(out.find("  Removed socket: " + socket_path), std::string::npos) << out;
}
