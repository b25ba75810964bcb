// The daemon's object server under a flood of statistics requests: the
// compute domain handlers over a temporary store, a runtime with a small
// blocking pool, and a statistics sampler whose mutex the test holds, so
// that every `computeservice.node_stats` stays in flight for as long as the
// test wants. Requests that do not need the sampler must still be answered.
#include "vorn_compute_server/daemon/startup.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/stats/stats.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kPoolThreads = 4;
constexpr std::size_t kFlood = 3 * kPoolThreads;
// Only a bound, so that a server that never answers fails the test instead
// of hanging it; nothing here depends on how fast an answer comes.
constexpr int kAnswerBoundMs = 20'000;

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection that has sent one request line.
int send_request(const std::string& path, const json& request) {
  const int fd = connect_to(path);
  const std::string line = request.dump() + "\n";
  if (fd >= 0 && ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The reply up to the server's end of stream; "" when none came within the bound.
std::string read_reply(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kAnswerBoundMs) != 1) return "";
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether `holds()` comes true within the bound.
template <class Predicate>
bool eventually(Predicate holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerBoundMs);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

json call(const std::string& path, const json& request) {
  const int fd = send_request(path, request);
  if (fd < 0) return nullptr;
  const std::string reply = read_reply(fd);
  ::close(fd);
  return json::parse(reply, nullptr, false);
}

json request(const std::string& method, json params = nullptr, int id = 1) {
  json r = {{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  if (!params.is_null()) r["params"] = std::move(params);
  return r;
}

class RequestFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    vorn_common::log::init(*vorn_common::log::parse_directives("warn"), false);
    socket_path_ = (dir_ / "vorn.sock").string();
    auto opened = wexo::open_object_store((dir_ / "store").string());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
    cloud::StatsSamplerOptions sampling;
    sampling.window = std::chrono::milliseconds(1);
    sampler_ = cloud::make_shared_stats_sampler(sampling);
    store_->computeservice_handler.install(std::make_shared<cloud::ComputeServiceHandler>(
        store_, std::make_shared<cloud::StubDriver>(), (dir_ / "no_proc.sock").string(), sampler_, 4, 1));
    ASSERT_TRUE(vorn_compute_server::daemon::start_object_server(server_, "root", "cloud", store_));
    auto serving = wexo::UnixServer::start(*runtime_, server_, {wexo::Listener{"root", socket_path_}});
    ASSERT_TRUE(serving) << serving.error().message;
    serving_ = std::move(*serving);
  }

  void TearDown() override {
    if (serving_) serving_->shutdown();
    runtime_->stop();
    if (store_) store_->computeservice_handler.install(nullptr);
  }

  std::string store_running_vm() {
    cloud::Vm vm;
    vm.name = "web";
    vm.state = cloud::VmState::Running;
    vm.config.cpu_count = 1;
    vm.config.image = "alpine";
    auto sid = wexo::db_set_vm(*store_, vm);
    EXPECT_TRUE(sid);
    return sid ? *sid : std::string();
  }

  vorn_test_support::TempDir temp_{"vorn_request_flood"};
  const fs::path& dir_ = temp_.path();
  std::string socket_path_;
  std::shared_ptr<wexo::CloudDomain> store_;
  cloud::SharedStatsSampler sampler_;
  std::unique_ptr<vorn_common::Runtime> runtime_ = std::make_unique<vorn_common::Runtime>(
      vorn_common::RuntimeOptions{2, kPoolThreads, std::chrono::milliseconds(10'000)});
  wexo::ObjectServer server_ = wexo::new_object_server();
  std::unique_ptr<wexo::UnixServer> serving_;
};

TEST_F(RequestFlood, HealthAndLookupsAreAnsweredWhileNodeStatsWaitForTheSampler) {
  const std::string sid = store_running_vm();
  auto sample = std::make_unique<vorn_common::AsyncMutex::Guard>(sampler_->mutex().lock());

  std::vector<int> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.push_back(send_request(socket_path_, request("computeservice.node_stats", nullptr, static_cast<int>(i))));
    ASSERT_GE(flood.back(), 0);
  }
  // At least as many as the pool has threads are waiting for the sampler.
  ASSERT_TRUE(eventually([&] { return sampler_->mutex().waiting() >= kPoolThreads; }));

  // The sample is still held: every node_stats is still unanswered.
  const json health = call(socket_path_, request("rpc.health"));
  EXPECT_EQ(health, json::parse(R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})")) << health;
  const json got = call(socket_path_, request("vm.get", {{"sid", sid}}, 2));
  ASSERT_TRUE(got.is_object() && got.contains("result")) << got;
  EXPECT_NE(got["result"].get<std::string>().find("name = \"web\""), std::string::npos) << got;
  // The whole flood waits on the sampler, none of it on a pool thread.
  EXPECT_TRUE(eventually([&] { return sampler_->mutex().waiting() == kFlood; })) << sampler_->mutex().waiting();

  sample.reset();
  for (std::size_t i = 0; i < kFlood; ++i) {
    const std::string reply = read_reply(flood[i]);
    ::close(flood[i]);
    const json answer = json::parse(reply, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.contains("result")) << reply;
    EXPECT_EQ(answer["id"], i);
    EXPECT_EQ(json::parse(answer["result"].get<std::string>())["running_vms"], 1) << reply;
  }
}

}  // namespace
