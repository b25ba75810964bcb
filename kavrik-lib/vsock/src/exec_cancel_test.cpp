#include "kavrik/vsock/exec.hpp"

#include "guest_turns.hpp"
#include "kavrik/hypervisor/testsupport/standin_vm.hpp"

#include <vorn_common/processors.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <functional>
#include <vector>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

namespace kavrik {
namespace {

using testsupport::StandinVm;

// A guest command that never ends is abandoned as soon as its caller goes
// away or the server stops, well before the exchange's time limit: the
// cancellation wakes the exchange, which closes its guest connection.
TEST(VsockExecCancel, AHangingCommandIsAbandonedWhenItsCallerGoesOrTheServerStops) {
  vorn_test_support::TempDir dir("kavrik_exec_cancel");
  StandinVm vm(dir.path() / "vm");
  auto pid = vm.launch();
  ASSERT_TRUE(pid) << pid.error().display();
  for (const bool caller_goes : {true, false}) {
    SCOPED_TRACE(caller_goes ? "the caller goes" : "the server stops");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto server = vorn_common::CancelToken::make();
    ASSERT_TRUE(server);
    auto request = vorn_common::CancelToken::child(*server, pair[0]);
    std::mutex mutex;
    std::string out;
    std::promise<void> hanging;
    std::atomic<bool> told{false};
    ExecOptions options;
    options.timeout = std::chrono::minutes(10);
    options.log.emplace().vm = "vm1";
    options.out = [&](std::string_view text) {
      std::lock_guard lock(mutex);
      out += text;
      if (!told.exchange(true)) hanging.set_value();
    };
    options.cancel = request.get();
    auto exec = std::async(std::launch::async, [&] {
      return exec_in_guest(vm.vsock_socket(), ExecRequest{{"hang"}, {}, std::nullopt}, false, options);
    });
    ASSERT_EQ(hanging.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    if (caller_goes) {
      ::close(pair[1]);
      pair[1] = -1;
    } else {
      (*server)->cancel();
    }
    ASSERT_EQ(exec.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto result = exec.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Vsock error: " + std::string(kExchangeAbandoned));
    EXPECT_EQ(out, "guest vm1 output: hanging\n");
    request->forget_connection();
    ::close(pair[0]);
    if (pair[1] >= 0) ::close(pair[1]);
  }
  // Cancelled before it begins: the guest is not even asked.
  auto server = vorn_common::CancelToken::make();
  ASSERT_TRUE(server);
  (*server)->cancel();
  ExecOptions options;
  options.cancel = server->get();
  auto result = exec_in_guest(vm.vsock_socket(), ExecRequest{{"true"}, {}, std::nullopt}, true, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Vsock error: " + std::string(kExchangeAbandoned));
}

// A hypervisor's vsock listener that has stopped accepting, its queue full:
// a connect to it waits for room that never comes.
class FullListener {
 public:
  explicit FullListener(const std::string& path) {
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    listener_ = vorn_common::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), address(), sizeof addr_) != 0 || ::listen(listener_.get(), 0) != 0) return;
    for (int i = 0; i < 64; ++i) {
      vorn_common::UniqueFd queued(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (::connect(queued.get(), address(), sizeof addr_) != 0) {
        full_ = errno == EAGAIN;
        return;
      }
      queued_.push_back(std::move(queued));
    }
  }
  [[nodiscard]] bool full() const { return full_; }
  // Wakes a connect that waits for room: the listener goes.
  void close() { listener_ = vorn_common::UniqueFd(); }

 private:
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  sockaddr_un addr_{AF_UNIX, {}};
  vorn_common::UniqueFd listener_;
  std::vector<vorn_common::UniqueFd> queued_;
  bool full_ = false;
};

// A connect to a listener that never accepts ends with the cancellation or
// with the first time limit to pass, whichever it is.
TEST(VsockExecCancel, AConnectThatFindsNoRoomEndsWithTheCancellationOrALimit) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds handshake_timeout, timeout;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled", std::chrono::minutes(10), std::chrono::minutes(10), true, std::string(kExchangeAbandoned)},
      {"handshake limit", milliseconds(1000), milliseconds(2000), false,
       "no exit status from the guest within 1000 ms"},
      {"whole limit", milliseconds(2000), milliseconds(1000), false, "no exit status from the guest within 1000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test_support::TempDir dir("kavrik_exec_full");
    FullListener listener((dir.path() / "vsock.sock").string());
    ASSERT_TRUE(listener.full());
    auto server = vorn_common::CancelToken::make();
    ASSERT_TRUE(server);
    ExecOptions options;
    options.handshake_timeout = c.handshake_timeout;
    options.timeout = c.timeout;
    options.cancel = server->get();
    auto exec = std::async(std::launch::async, [&] {
      return exec_in_guest((dir.path() / "vsock.sock").string(), ExecRequest{{"true"}, {}, std::nullopt}, true,
                           options);
    });
    if (c.cancel) {
      // Most likely inside the connect by now; a cancellation that comes
      // before it ends the exchange all the same.
      std::this_thread::sleep_for(milliseconds(200));
      (*server)->cancel();
    }
    const bool ended = exec.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    listener.close();
    EXPECT_TRUE(ended) << "still connecting";
    if (!ended) continue;
    auto result = exec.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Vsock error: " + c.error);
  }
}

// How an exchange is made to end before its guest has done.
enum class End { Deadline, CallerGoes, ServerStops };

// A request's cancellation as the server makes it: cancelled when the
// server stops, or when the caller hangs up its connection.
class Caller {
 public:
  Caller() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    auto made = vorn_common::CancelToken::make();
    EXPECT_TRUE(made);
    if (made) server_ = std::move(*made);
    request_ = vorn_common::CancelToken::child(server_, pair_[0]);
  }
  ~Caller() {
    request_->forget_connection();
    for (int fd : pair_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  [[nodiscard]] const vorn_common::CancelToken* token() const { return request_.get(); }
  void end(End end) {
    if (end == End::CallerGoes) {
      ::close(pair_[1]);
      pair_[1] = -1;
    } else if (end == End::ServerStops) {
      server_->cancel();
    }
  }

 private:
  int pair_[2] = {-1, -1};
  std::shared_ptr<vorn_common::CancelToken> server_;
  std::shared_ptr<vorn_common::CancelToken> request_;
};

struct EndCase {
  const char* name;
  End end;
  std::string error;
};

const EndCase kEnds[] = {
    {"deadline", End::Deadline, "no exit status from the guest within 1000 ms"},
    {"caller goes", End::CallerGoes, std::string(kExchangeAbandoned)},
    {"server stops", End::ServerStops, std::string(kExchangeAbandoned)},
};

ExecOptions ending_options(const EndCase& c, const Caller& caller) {
  ExecOptions options;
  options.timeout = c.end == End::Deadline ? std::chrono::milliseconds(1000) : std::chrono::minutes(10);
  options.cancel = caller.token();
  return options;
}

// A guest that sends without a pause (here faster than its exchange takes
// its lines in, so that its stream is never found empty) still has its
// exchange end at the deadline, and as soon as its caller goes or the
// server stops.
TEST(VsockExecCancel, AGuestThatNeverPausesIsCutOffAtTheDeadlineOrWhenItsCallerGoes) {
  vorn_test_support::TempDir dir("kavrik_exec_nonstop");
  StandinVm vm(dir.path() / "vm");
  auto pid = vm.launch();
  ASSERT_TRUE(pid) << pid.error().display();
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.name);
    Caller caller;
    std::promise<void> flowing;
    std::atomic<bool> told{false};
    ExecOptions options = ending_options(c, caller);
    options.out = [&](std::string_view) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!told.exchange(true)) flowing.set_value();
    };
    // 2 MB in lines of 1000 bytes: 10 s of output at a line every 5 ms, with
    // a second's worth always waiting in the socket.
    auto exec = std::async(std::launch::async, [&] {
      return exec_in_guest(vm.vsock_socket(), ExecRequest{{"flood", "2000000", "1000"}, {}, std::nullopt}, false,
                           options);
    });
    // The caller goes once the output flows (a deadline may pass before).
    if (c.end != End::Deadline) {
      ASSERT_EQ(flowing.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
      caller.end(c.end);
    }
    ASSERT_EQ(exec.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = exec.get();
    if (result) {
      ADD_FAILURE() << "ran to its end, exit code " << result->exit_code;
      continue;
    }
    EXPECT_EQ(result.error().display(), "Vsock error: " + c.error);
  }
}

// Exchanges past their first 64 KiB read in turns, one per processor. With
// every turn held (by exchanges whose writers stop inside theirs), another
// flooding exchange waits for a turn; that wait too ends at the deadline,
// and as soon as the caller goes or the server stops. No turn is lost.
TEST(VsockExecCancel, AWaitForATurnEndsAtTheDeadlineOrWhenTheCallerGoes) {
  vorn_test_support::TempDir dir("kavrik_exec_turn_wait");
  StandinVm vm(dir.path() / "vm");
  auto pid = vm.launch();
  ASSERT_TRUE(pid) << pid.error().display();
  const std::size_t turns = vorn_common::usable_processors();
  ASSERT_EQ(vsock_detail::GuestTurns::node().free_turns(), turns);

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t holding = 0;
  bool release = false;
  const auto let_go = [&] {
    const std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  };
  std::vector<std::future<tl::expected<ExecResult, Error>>> holders;
  // Let go on every path, so that no holder is left waiting.
  struct LetGo {
    std::function<void()> let_go;
    ~LetGo() { let_go(); }
  } guard{let_go};
  for (std::size_t i = 0; i < turns; ++i) {
    holders.push_back(std::async(std::launch::async, [&] {
      std::size_t seen = 0;
      bool counted = false;
      ExecOptions options;
      options.out = [&](std::string_view text) {
        seen += text.size();
        // Read 8 KiB at a time before the first 64 KiB, so this far in the
        // exchange reads in a turn.
        if (seen < (std::size_t{128} << 10) || counted) return;
        counted = true;
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
      };
      return exec_in_guest(vm.vsock_socket(), ExecRequest{{"flood", "1000000", "1000"}, {}, std::nullopt}, false,
                           options);
    }));
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return holding == turns; }));
  }
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.name);
    Caller caller;
    std::promise<void> flowing;
    std::atomic<bool> told{false};
    ExecOptions options = ending_options(c, caller);
    options.out = [&](std::string_view) {
      if (!told.exchange(true)) flowing.set_value();
    };
    auto exec = std::async(std::launch::async, [&] {
      return exec_in_guest(vm.vsock_socket(), ExecRequest{{"flood", "1000000", "1000"}, {}, std::nullopt}, false,
                           options);
    });
    // The caller goes while the exchange waits for a turn (a deadline may
    // pass before). On the way out the holders let go first, so that the
    // exchange can end.
    if (c.end != End::Deadline) {
      if (flowing.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        let_go();
        FAIL() << "no output";
      }
      // Ended while it waits for a turn (before it, the check before every
      // read would end it).
      for (int i = 0; i < 3000 && vsock_detail::GuestTurns::node().waiting() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (vsock_detail::GuestTurns::node().waiting() != 1) {
        let_go();
        FAIL() << "not waiting for a turn";
      }
    }
    caller.end(c.end);
    const bool ended = exec.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) let_go();
    EXPECT_TRUE(ended) << "still waiting for a turn";
    auto result = exec.get();
    if (result) {
      ADD_FAILURE() << "ran to its end, exit code " << result->exit_code;
      continue;
    }
    EXPECT_EQ(result.error().display(), "Vsock error: " + c.error);
  }
  let_go();
  for (auto& holder : holders) {
    auto result = holder.get();
    EXPECT_TRUE(result) << result.error().display();
  }
  EXPECT_EQ(vsock_detail::GuestTurns::node().free_turns(), turns);
}

}  // namespace
}  // namespace kavrik
