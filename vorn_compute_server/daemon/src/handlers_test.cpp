/*
 * Runs init_handlers on an object store in a temporary directory and checks which handler it
 * installs in the domain and what it logs. The fixture opens the store and captures the log lines,
 * and options() supplies a table environment whose homes lie under that directory. Each fixture
 * test then calls init_handlers and looks at the result through installed(), with either the real
 * driver or a stub in place. The last test needs no fixture and checks how a list of explorer
 * addresses is split.
 */
#include "vorn_compute_server/daemon/handlers.hpp"

#include "vorn_common/log.hpp"
#include "vorn_compute_server/cloud/hypervisor/drel_driver.hpp"
#include "vorn_compute_server/cloud/hypervisor/stub_driver.hpp"
#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/stats/stats.hpp"
#include "vorn_compute_server/heartbeat_sender.hpp"

#include <vorn_test_support/temp_dir.hpp>
#include <wexo/db/store.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace d = vorn_compute_server::daemon;
namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;
namespace vlog = vorn_common::log;

namespace {

// Knows no user at all, so the paths under test have to come from the variables that options()
// sets and not from the accounts of the machine.
class NoUsers final : public d::UserDatabase {
 public:
  std::optional<std::string> home_of_user(const std::string&) const override { return std::nullopt; }
  std::optional<std::string> home_of_current_user() const override { return std::nullopt; }
};

class InitHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = wexo::open_object_store((dir_ / "store").string());
    ASSERT_TRUE(opened);
    domain_ = *opened;
    // The expected lists below contain INFO lines, so the filter has to let that level through.
    vlog::init(*vlog::parse_directives("info"), false);
    vlog::set_capture([this](vlog::Level level, std::string_view target, std::string_view msg) {
      // Indexed by the numeric value of the level, so the names must stay in the order of
      // vlog::Level, from Off = 0 to Trace = 5.
      static constexpr const char* kNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
      lines_.push_back(fmt::format("{} {}: {}", kNames[static_cast<int>(level)], target, msg));
    });
  }
  void TearDown() override {
    // The capture holds a pointer to this fixture, so it has to go before the fixture is
    // destroyed.
    vlog::set_capture({});
    if (domain_) domain_->computeservice_handler.install(nullptr);  // break the handler/domain cycle
  }

  // Builds options whose environment is only the given variables plus two homes. The options point
  // at users_, so they must not outlive the fixture.
  d::InitOptions options(std::map<std::string, std::string> vars) {
    d::InitOptions o;
    // emplace leaves an existing key alone, so a test that passes its own KAVRIK_HOME or HOME
    // keeps it.
    vars.emplace("KAVRIK_HOME", (dir_ / "kavrik").string());
    vars.emplace("HOME", (dir_ / "home").string());
    o.env = d::table_env(std::move(vars));
    o.users = &users_;
    return o;
  }

  // Returns a shared handle, so the handler stays alive after the read guard is gone. The result
  // is null when no handler is installed.
  std::shared_ptr<cloud::ComputeServiceHandler> installed() {
    auto guard = domain_->computeservice_handler.read();
    return guard.shared();
  }

  vorn_test_support::TempDir temp_{"vorn_handlers_test"};
  // Initialised from temp_, so it must stay declared after it.
  fs::path dir_ = temp_.path();
  std::shared_ptr<wexo::CloudDomain> domain_;
  std::vector<std::string> lines_;
  NoUsers users_;
};

}  // namespace

TEST_F(InitHandlers, BuildsTheRealDriverAndRecordsSettings) {
  // 8 is taken as the slice size, while "x" is not a number and leaves the reserved memory at its
  // default of 1.
  d::init_handlers(domain_, options({{"VORN_COMPUTE_SLICE_SIZE_GB", "8"}, {"VORN_COMPUTE_RESERVED_MEMORY_GB", "x"}}));

  auto h = installed();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->store, domain_);
  auto* real = dynamic_cast<cloud::DrelDriver*>(h->driver.get());
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->ovalnet_peers().size(), 10u);
  EXPECT_EQ(real->manager()->paths().base, dir_ / "kavrik");
  EXPECT_EQ(h->slice_size_gb, 8u);
  EXPECT_EQ(h->reserved_memory_gb, 1u);
  // Without VORN_PROC_SOCKET the socket path is derived from HOME. Nothing exists at that path,
  // hence the last warning in the list below.
  EXPECT_EQ(*h->proc_socket_path, (dir_ / "home").string() + "/vorn/var/sockets/vorn_proc_server.sock");
  EXPECT_NE(h->stats_sampler, nullptr);
  for (const char* sub : {"", "images", "vms", "cache", "logs", "kernels"}) {
    EXPECT_TRUE(fs::is_directory(dir_ / "kavrik" / sub)) << sub;
  }
  const std::vector<std::string> want = {
      "INFO vorn_compute_server::cloud::server::rpc: DREL_OVALNET_PEERS not set, using 10 built-in defaults",
      "INFO vorn_compute_server::cloud::server::rpc::hypervisor::drel_driver: DrelDriver initialized (drel-lib "
      "backend, 10 ovalnet peers)",
      "WARN vorn_compute_server::cloud::server::rpc: vorn_proc socket not found — VM lifecycle ops will fall back to "
      "in-process background tasks",
  };
  // The whole list is compared, so an extra line or a changed order of the start-up steps fails
  // the test as well.
  EXPECT_EQ(lines_, want);
}

// An image-cache index that exists but cannot be examined (a damaged one is
// set aside instead) leaves the daemon with the stand-by driver; the rest of
// the handler is built as usual.
TEST_F(InitHandlers, UnreadableImageIndexFallsBackToTheStandByDriver) {
  // The directories are made beforehand so that the link can be placed. Directory creation in
  // init_handlers still succeeds, and the failure comes from opening the home.
  fs::create_directories(dir_ / "kavrik" / "images");
  fs::create_symlink("index.json", dir_ / "kavrik" / "images" / "index.json");  // ELOOP on every look
  d::init_handlers(domain_, options({}));
  auto h = installed();
  ASSERT_NE(h, nullptr);
  EXPECT_NE(dynamic_cast<cloud::StubDriver*>(h->driver.get()), nullptr);
  EXPECT_NE(h->stats_sampler, nullptr);
  const std::vector<std::string> want = {
      "INFO vorn_compute_server::cloud::server::rpc: DREL_OVALNET_PEERS not set, using 10 built-in defaults",
      "ERROR vorn_compute_server::cloud::server::rpc: Failed to initialize DrelDriver, falling back to StubDriver: "
      "Failed to initialize drel VmManager in " +
          (dir_ / "kavrik").string() + ": IO error: Too many levels of symbolic links",
      "WARN vorn_compute_server::cloud::server::rpc::hypervisor: Using StubDriver — VM operations are not available "
      "on this platform",
      "WARN vorn_compute_server::cloud::server::rpc: vorn_proc socket not found — VM lifecycle ops will fall back to "
      "in-process background tasks",
  };
  EXPECT_EQ(lines_, want);
}

// A VM directory whose state cannot be loaded is passed over, not fatal.
TEST_F(InitHandlers, BrokenVmDirectoriesAreSkipped) {
  fs::create_directories(dir_ / "kavrik" / "vms" / "broken");
  // A lone brace is not complete JSON, so this state fails to parse, while the directory next to
  // it gets a valid one.
  std::ofstream(dir_ / "kavrik" / "vms" / "broken" / "state.json") << "{";
  fs::create_directories(dir_ / "kavrik" / "vms" / "0123456789ab");
  fs::copy_file(fs::path(VORN_SOURCE_DIR) / "kavrik-lib/vm/testdata/state_minimal.json",
                dir_ / "kavrik" / "vms" / "0123456789ab" / "state.json");
  d::init_handlers(domain_, options({}));
  auto* real = dynamic_cast<cloud::DrelDriver*>(installed()->driver.get());
  ASSERT_NE(real, nullptr);
  const auto states = real->manager()->store().states;
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.begin()->first, "0123456789ab");
}

TEST_F(InitHandlers, DirectoriesThatCannotBeCreatedStopTheRealDriver) {
  // A regular file in the middle of the path makes directory creation fail with ENOTDIR, whatever
  // rights the test runs with.
  std::ofstream(dir_ / "blocker") << "a file where a directory should be";
  bool builder_called = false;
  auto o = options({{"KAVRIK_HOME", (dir_ / "blocker" / "kavrik").string()}});
  o.build_real_driver =
      [&](const d::DrelSetup&) -> tl::expected<std::shared_ptr<cloud::HypervisorDriver>, std::string> {
    builder_called = true;
    return std::make_shared<cloud::StubDriver>();
  };
  d::init_handlers(domain_, o);
  // The builder is chained with and_then after the directories, so a failure there skips it.
  EXPECT_FALSE(builder_called);
  ASSERT_GE(lines_.size(), 2u);
  // lines_[0] is the notice about the built-in peers, which is logged before the driver is
  // attempted.
  EXPECT_EQ(lines_[1],
            "ERROR vorn_compute_server::cloud::server::rpc: Failed to initialize DrelDriver, falling back to "
            "StubDriver: Failed to create drel directories: " +
                (dir_ / "blocker" / "kavrik").string() + ": Not a directory");
  EXPECT_NE(dynamic_cast<cloud::StubDriver*>(installed()->driver.get()), nullptr);
}

TEST_F(InitHandlers, RealDriverGetsThePeersAndHome) {
  d::DrelSetup seen;
  auto fake = std::make_shared<cloud::StubDriver>();  // identified by address
  fs::create_directories(dir_ / "proc");
  // init_handlers only calls stat on the path, so a plain file is enough to count as an available
  // job system.
  std::ofstream(dir_ / "proc" / "p.sock") << "";
  auto o = options({{"DREL_OVALNET_PEERS", " a ,,b"}, {"VORN_PROC_SOCKET", (dir_ / "proc" / "p.sock").string()}});
  o.build_real_driver =
      [&](const d::DrelSetup& s) -> tl::expected<std::shared_ptr<cloud::HypervisorDriver>, std::string> {
    seen = s;
    return fake;
  };
  d::init_handlers(domain_, o);
  // The list is split at commas and empty parts are dropped, but blanks stay: " a ,,b" gives " a "
  // and "b".
  EXPECT_EQ(seen.ovalnet_peers, (std::vector<std::string>{" a ", "b"}));
  EXPECT_EQ(seen.vm_manager_home, (dir_ / "kavrik").string());
  auto h = installed();
  EXPECT_EQ(h->driver, fake);
  EXPECT_EQ(*h->proc_socket_path, (dir_ / "proc" / "p.sock").string());
  // One line only: peers given by the variable cause no notice about defaults, and the fake driver
  // is built before this call and logs nothing.
  EXPECT_EQ(lines_, std::vector<std::string>{"INFO vorn_compute_server::cloud::server::rpc: vorn_proc job system "
                                             "available — VM lifecycle ops will use vorn_proc jobs"});
}

TEST_F(InitHandlers, SecondCallReplacesAndReleasesTheFirstHandler) {
  d::init_handlers(domain_, options({}));
  // Only a weak reference is kept. The temporary from installed() ends with this statement and so
  // cannot keep the first handler alive.
  std::weak_ptr<cloud::ComputeServiceHandler> first = installed();
  d::init_handlers(domain_, options({{"VORN_COMPUTE_SLICE_SIZE_GB", "2"}}));
  // The handler and the domain hold each other, so this passes only if the second install drops
  // the domain's reference and no other owner is left.
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(installed()->slice_size_gb, 2u);
}

// The job monitor polls every 2 s unless a test asks for less.
TEST_F(InitHandlers, JobPollIntervalForTests) {
  using Vars = std::map<std::string, std::string>;
  // Zero and text that is not a number both count as no value and keep the 2000 ms default.
  const std::pair<Vars, long> cases[] = {{{}, 2000},
                                         {{{"VORN_COMPUTE_JOB_POLL_MS", "50"}}, 50},
                                         {{{"VORN_COMPUTE_JOB_POLL_MS", "0"}}, 2000},
                                         {{{"VORN_COMPUTE_JOB_POLL_MS", "x"}}, 2000}};
  for (const auto& [vars, want] : cases) {
    // All cases share one domain, and each call replaces the handler of the case before, so no
    // interval carries over.
    d::init_handlers(domain_, options(vars));
    EXPECT_EQ(installed()->job_poll_interval.count(), want) << want;
  }
}

// The rule the start-up applies to EXPLORER_ADDRESSES before it starts the heartbeat.
TEST(ExplorerAddresses, TrimThenStripUnixPrefixes) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"unix:///run/a.sock, /run/b.sock", {"/run/a.sock", "/run/b.sock"}},
      {" , unix://, unix://unix://,,", {}},
      {"unix://unix:///x", {"/x"}},
      {" unix:// /y", {" /y"}},  // not trimmed again after the stripping
      {"/a,/a", {"/a", "/a"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(vorn_compute_server::clean_explorer_addresses(text), want) << text;
}
