// A writer process killed at arbitrary moments must leave a store that still
// reads: every object file decodes, the counter parses, and no id is handed
// out twice across the kills.
#include "wexo/db/store.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_compute_server/cloud/pelto_codec.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace wexo {
namespace {

namespace fs = std::filesystem;
namespace cloud = vorn_compute_server::cloud;

// Child body: store new VMs and rewrite earlier ones with texts of changing
// length, reporting each sid handed out on `report_fd`. Never returns.
[[noreturn]] void writer(const fs::path& root, int report_fd, unsigned seed) {
  auto store = open_object_store(root.string());
  if (!store) ::_exit(2);
  std::mt19937 rng(seed);
  std::vector<Sid> written;
  for (int i = 0;; ++i) {
    cloud::Vm vm;
    vm.slice_sid = "0001";
    vm.node_sid = "0001";
    vm.secret = "secret";
    vm.logs.assign(rng() % 40, std::string(rng() % 200, 'x'));
    if (!written.empty() && i % 3 == 0) {
      vm.sid = written[rng() % written.size()];
      if (!db_set_vm(**store, vm)) ::_exit(3);
      continue;
    }
    auto sid = db_set_vm(**store, vm);
    if (!sid) ::_exit(3);
    written.push_back(vm.sid);
    const std::string line = *sid + "\n";
    if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  }
}

TEST(StoreCrash, KilledWritersLeaveAReadableStoreAndNeverReuseIds) {
  vorn_test_support::TempDir temp("wexo_db_crash");
  const fs::path base = temp.path();
  const fs::path root = base / "cloud";

  // The kill moments are random; a failure names the seed, and
  // VORN_CRASH_TEST_SEED=<seed> replays the same moments.
  unsigned seed = std::random_device{}();
  if (const char* fixed = std::getenv("VORN_CRASH_TEST_SEED"))
    seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  std::printf("kill-moment seed: %u (VORN_CRASH_TEST_SEED)\n", seed);
  SCOPED_TRACE(::testing::Message() << "kill-moment seed " << seed);
  std::mt19937 rng(seed);
  std::set<std::string> handed_out;
  constexpr int kKills = 12;
  for (int round = 0; round < kKills; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(root, fds[1], static_cast<unsigned>(round));
    }
    ::close(fds[1]);
    std::string reported;
    char buf[4096];
    auto read_some = [&]() -> bool {
      for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        reported.append(buf, static_cast<std::size_t>(n));
        return true;
      }
    };
    // Let the writer get going before the kill can land anywhere.
    while (reported.find('\n') == std::string::npos && read_some()) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer exited by itself with " << WEXITSTATUS(status);
    while (read_some()) {
    }
    ::close(fds[0]);
    // A line cut by the kill is not a complete report; the rest must be new.
    std::size_t start = 0;
    for (std::size_t nl; (nl = reported.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string sid = reported.substr(start, nl - start);
      EXPECT_TRUE(handed_out.insert(sid).second) << "id " << sid << " handed out twice";
    }

    auto counter = vorn_common::read_file(root / ".meta" / "0");
    ASSERT_TRUE(counter);
    std::uint64_t count = 0;
    ASSERT_NO_THROW(count = std::stoull(*counter)) << *counter;
    for (const auto& entry : fs::directory_iterator(root / "vm")) {
      const auto name = entry.path().filename().string();
      if (!name.ends_with(".pelto")) continue;  // an abandoned temporary file
      auto text = vorn_common::read_file(entry.path());
      ASSERT_TRUE(text);
      auto vm = cloud::decode_vm_pelto(*text);
      ASSERT_TRUE(vm) << name << ": " << vm.error().display();
      EXPECT_LE(vm->sid.value, count) << name << " is beyond the counter";
      EXPECT_EQ(name, sid_display(vm->sid) + ".pelto");
    }
    auto config = vorn_common::read_file(root / ".meta" / "config");
    ASSERT_TRUE(config);
    EXPECT_EQ(*config, "num_contributors = 1\nmin_length = 4\n");
  }
  EXPECT_FALSE(handed_out.empty()) << "the writers never got going";
  // Whatever temporary files the kills left, the next opening clears them.
  ASSERT_TRUE(open_object_store(root.string()));
  for (const auto& dir : {root / ".meta", root / "vm"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace wexo
