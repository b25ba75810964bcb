// The daemon's object server answering `vm_logs` from console files: the
// compute domain handlers over a temporary store, the real driver over a
// temporary VM-manager home whose VMs' console files the test writes, and a
// runtime with the daemon's blocking pool. One client that asks for a VM's
// console over and over and never reads the answers must refuse no request
// of another VM's callers.
#include "vorn_compute_server/daemon/startup.hpp"

#include "served_store.hpp"
#include "socket_flood.hpp"

#include <kavrik/vm/home.hpp>
#include <kavrik/vm/sample_state.hpp>
#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/hypervisor/drel_driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>
#include <wexo/wire.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using vorn_compute_server::testing::call;
using vorn_compute_server::testing::kAnswerBoundMs;
using vorn_compute_server::testing::read_reply;
using vorn_compute_server::testing::request;
using vorn_compute_server::testing::send_request;

constexpr const char* kSecret = "s3cret";

class ConsoleAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    vorn_common::log::init(*vorn_common::log::parse_directives("warn"), false);
    ASSERT_TRUE(served_.open(dir_));
    ASSERT_TRUE(kavrik::create_home_directories(dir_ / "kavrik"));
    for (const char* hid : {kBusy, kOther}) {
      fs::create_directories(dir_ / "kavrik" / "vms" / hid);
      ASSERT_TRUE(
          vorn_common::write_file_atomic(dir_ / "kavrik" / "vms" / hid / "state.json",
                                         *kavrik::runtime_state_to_json(kavrik::testing::sample_state(hid, hid))));
    }
    auto manager = kavrik::open_home(dir_ / "kavrik");
    ASSERT_TRUE(manager) << manager.error().display();
    auto driver = std::make_shared<cloud::DrelDriver>(std::vector<std::string>{}, std::move(*manager));
    handler_ = std::make_shared<cloud::ComputeServiceHandler>(served_.store(), driver, (dir_ / "no_proc.sock").string(),
                                                              nullptr, 4, 1);
    ASSERT_TRUE(served_.serve(handler_, *runtime_, socket_path_));
  }

  void TearDown() override { served_.stop(*runtime_); }

  std::string store_vm(const std::string& hid) {
    cloud::Vm vm;
    vm.name = hid;
    vm.state = cloud::VmState::Running;
    vm.config.cpu_count = 1;
    vm.config.image = "alpine";
    vm.secret = kSecret;
    vm.hypervisor_id = hid;
    auto sid = wexo::db_set_vm(*served_.store(), vm);
    EXPECT_TRUE(sid);
    return sid ? *sid : std::string();
  }

  std::string write_console(const std::string& hid, std::size_t lines, std::size_t line_bytes) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += std::string(line_bytes - 1, 'x') + "\n";
    std::ofstream(dir_ / "kavrik" / "vms" / hid / "console.log", std::ios::binary) << text;
    return text;
  }

  vorn_test_support::TempDir temp_{"vorn_console_answers"};
  const fs::path& dir_ = temp_.path();
  const std::string socket_path_ = (dir_ / "vorn.sock").string();
  static constexpr const char* kBusy = "abc123def456";
  static constexpr const char* kOther = "fed654cba321";
  std::shared_ptr<cloud::ComputeServiceHandler> handler_;
  std::unique_ptr<vorn_common::Runtime> runtime_ =
      std::make_unique<vorn_common::Runtime>(vorn_common::RuntimeOptions{2, 512, std::chrono::milliseconds(200)});
  vorn_compute_server::testing::ServedStore served_;
};

// 16 answers of a console of nearly 4 MiB as sent, asked for one after
// another by one client that reads none of them (together just under the
// server's reply budget of 64 MiB, were they held whole): another VM's
// console and the server's own description are answered meanwhile, the busy
// VM refuses only its own further reads, and an answer read at last is the
// whole console.
TEST_F(ConsoleAnswers, UnreadConsoleAnswersRefuseNoOtherVmsCallers) {
  const std::string busy = store_vm(kBusy);
  const std::string other = store_vm(kOther);
  // 4091 lines of 1024 bytes: 4,193,275 bytes once escaped.
  const std::string console = write_console(kBusy, 4091, 1024);
  const std::string other_console = write_console(kOther, 100, 1024);
  const json of_busy = {{"sid", busy}, {"secret", kSecret}};
  std::vector<int> unread;
  // Closed on every way out, so that no answer is left to the server's end.
  const std::unique_ptr<std::vector<int>, void (*)(std::vector<int>*)> closing(&unread, [](std::vector<int>* fds) {
    for (const int fd : *fds) ::close(fd);
  });
  std::vector<std::string> refused;
  for (int i = 0; i < 16; ++i) {
    const int fd = send_request(socket_path_, request("computeservice.vm_logs", of_busy, i));
    ASSERT_GE(fd, 0);
    // Answered (or refused) before the next is asked for.
    pollfd first{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, kAnswerBoundMs), 1) << i;
    char head[64];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK);
    ASSERT_GT(n, 0) << i;
    if (std::string_view(head, static_cast<std::size_t>(n)).find("\"error\"") != std::string_view::npos) {
      refused.push_back(read_reply(fd));
      ::close(fd);
    } else {
      unread.push_back(fd);
    }
  }

  const json logs = call(socket_path_, request("computeservice.vm_logs", {{"sid", other}, {"secret", kSecret}}, 20));
  ASSERT_TRUE(logs.is_object() && logs.contains("result")) << logs.dump().substr(0, 300);
  EXPECT_EQ(logs["result"], other_console);
  const json discovered = call(socket_path_, request("rpc.discover", nullptr, 21));
  ASSERT_TRUE(discovered.is_object() && discovered.contains("result")) << discovered.dump().substr(0, 300);
  EXPECT_TRUE(discovered["result"].contains("methods"));

  // The busy VM's unread answers are its own console reads in progress.
  EXPECT_EQ(unread.size(), cloud::ConsoleReadLimit::kDefaultPerVm);
  for (const auto& reply : refused) {
    EXPECT_NE(reply.find("console busy: too many reads of this VM's console running"), std::string::npos) << reply;
  }
  ASSERT_FALSE(unread.empty());
  EXPECT_EQ(read_reply(unread.front()), wexo::response_to_line(wexo::response_ok(0, console)));
}

}  // namespace
