#include "kavrik/vsock/exec.hpp"

#include "kavrik/hypervisor/testsupport/standin_vm.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
}  // namespace kavrik
