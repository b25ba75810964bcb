#include "kavrik/vsock/exec.hpp"

#include "kavrik/hypervisor/testsupport/standin_vm.hpp"

#include <vorn_common/unique_fd.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <atomic>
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

}  // namespace
}  // namespace kavrik
