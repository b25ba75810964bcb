/*
 * Drives node registration and the node and slice readers through the RPC calls, with the host's
 * files and programs replaced by ones the fixture controls. Tests usually set the measurements,
 * install a handler, call, and compare the JSON reply with later reads or with the store itself.
 * Loops over several cases rebuild the fixture each time, because a node stored by one case would
 * be returned unchanged to the next.
 */
#include "service_fixture.hpp"

#include <thread>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

class NodeRegistration : public ServiceFixture {};

TEST_F(NodeRegistration, SlicesFollowMemoryReserveAndSliceSize) {
  struct Case {
    std::uint64_t mem_kb;
    std::uint32_t slice_size, reserve;
    const char* df;
    std::uint32_t memory_gb, slices;
    std::uint64_t disk_gb, disk_each;
  } cases[] = {
      {16357860, 4, 1, "Size\n 100G\n", 15, 3, 100, 33},  // 15.6 GiB
      {16 * 1048576ull, 8, 0, "Size\n100GG\n", 16, 2, 100, 50},
      {2 * 1048576ull, 4, 1, "Size\n 100G\n", 2, 0, 100, 100},     // below one slice
      {16 * 1048576ull, 4, 32, "Size\n 100G\n", 16, 0, 100, 100},  // reserve above memory
      {16 * 1048576ull, 4, 0, "Size\n1.5T\n", 16, 4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mem_kb);
    TearDown();
    SetUp();
    set_meminfo_kb(c.mem_kb);
    set_df(c.df);
    install_handler(c.slice_size, c.reserve);

    json node = call_ok("computeservice.node_register");
    EXPECT_EQ(node["hostname"], "node-a");
    EXPECT_EQ(node["total_memory_gb"], c.memory_gb);
    EXPECT_EQ(node["total_disk_gb"], c.disk_gb);
    EXPECT_EQ(node["reserved_memory_gb"], c.reserve);
    EXPECT_EQ(node["slice_count"], c.slices);
    EXPECT_EQ(node["status"], "online");
    // An optional field without a value is left out of the JSON instead of appearing as null; the
    // same holds for a free slice's VM below.
    EXPECT_FALSE(node.contains("name"));
    EXPECT_EQ(call_ok("computeservice.node_status"), node);

    json slices = call_ok("computeservice.list_slices");
    ASSERT_EQ(slices.size(), c.slices);
    std::vector<std::uint32_t> indexes;
    for (const auto& s : slices) {
      EXPECT_EQ(s["node_sid"], node["sid"]);
      EXPECT_EQ(s["memory_gb"], c.slice_size);
      EXPECT_EQ(s["disk_gb"], c.disk_each);
      EXPECT_EQ(s["status"], "free");
      EXPECT_FALSE(s.contains("vm_sid"));
      indexes.push_back(s["index"]);
      EXPECT_EQ(call_ok("computeservice.get_slice", json{{"sid", s["sid"]}}), s);
    }
    // The order of the list is not part of what is promised, so the indexes are sorted before
    // checking that they run from 0 without gaps or repeats.
    std::sort(indexes.begin(), indexes.end());
    for (std::uint32_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], i);
  }
}

TEST_F(NodeRegistration, LogsTheMeasurementAndEverySlice) {
  install_handler(4, 1);
  // 9 GB less the reserve of 1 leaves 8, which makes two slices of 4 GB, each with half of the 100
  // GB disk.
  set_meminfo_kb(9 * 1048576ull);
  LogCapture logs;
  json node = call_ok("computeservice.node_register");
  std::string sid = node["sid"];
  EXPECT_TRUE(logs.contains("Registering node: hostname=node-a ram=9GB disk=100GB slices=2"));
  EXPECT_TRUE(logs.contains("Node registered: sid=" + sid));
  json slices = call_ok("computeservice.list_slices");
  ASSERT_EQ(slices.size(), 2u);
  for (const auto& s : slices) {
    std::uint32_t i = s["index"];
    EXPECT_TRUE(logs.contains("  Slice " + std::to_string(i + 1) + "/2: sid=" + s["sid"].get<std::string>() +
                              " memory=4GB disk=50GB"));
  }
}

TEST_F(NodeRegistration, SecondRegistrationReturnsTheStoredNodeUnchanged) {
  install_handler();
  json first = call_ok("computeservice.node_register");
  // Changes both the memory and the host name after the first call. A second measurement would
  // show up as a different node or as more than three slices.
  set_meminfo_kb(64 * 1048576ull);
  set_hostname_file("other\n");
  EXPECT_EQ(call_ok("computeservice.node_register"), first);
  EXPECT_EQ(call_ok("computeservice.list_slices").size(), 3u);
}

TEST_F(NodeRegistration, HostNameFallsBackToTheProgram) {
  // Covers an empty file, a blank one and, for the null entry, no file at all; each must lead to
  // the program's answer.
  for (const char* file : std::initializer_list<const char*>{"", "  \n", nullptr}) {
    TearDown();
    SetUp();
    if (file) {
      set_hostname_file(file);
    } else {
      fs::remove(dir_ / "hostname");
    }
    install_handler();
    EXPECT_EQ(call_ok("computeservice.node_register")["hostname"], "fallback-host");
  }
}

// Each row breaks one source and leaves the earlier ones working, since the first failure ends
// registration. The last row needs both the file and the program blank, because either alone would
// supply a name.
TEST_F(NodeRegistration, MeasurementFailuresAreInternalErrorsAndStoreNothing) {
  struct Case {
    const char* meminfo;  // nullptr: file missing
    const char* df;
    const char* hostname_file;
    const char* hostname_program;
    const char* error;
  } cases[] = {
      {"MemFree: 5 kB\n", "Size\n 100G\n", "h", "h", "Internal error: Could not read MemTotal from /proc/meminfo"},
      {nullptr, "Size\n 100G\n", "h", "h", "Internal error: No such file or directory"},
      {"MemTotal: 5 kB\n", "Size\n", "h", "h", "Internal error: Could not detect disk size from df"},
      {"MemTotal: 5 kB\n", "Size\n 100G\n", " ", "\n", "Internal error: Could not detect hostname"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    if (c.meminfo) {
      set_meminfo_text(c.meminfo);
    } else {
      fs::remove(dir_ / "meminfo");
    }
    set_df(c.df);
    set_hostname_file(c.hostname_file);
    set_hostname_program(c.hostname_program);
    install_handler();
    EXPECT_EQ(call_error("computeservice.node_register"), c.error);
    // Looks in the store directly, since an error reply alone would not show that no node was
    // written.
    EXPECT_TRUE(wexo::db_list_compute_node(*store_).empty());
  }
}

TEST_F(NodeRegistration, AProgramThatCannotStartFailsWithItsError) {
  auto handler = install_handler();
  // The installed handler is shared with the test, so the changed command takes effect on the next
  // call.
  handler->host.df_argv = {(dir_ / "no-such-df").string()};
  auto error = call_error("computeservice.node_register");
  EXPECT_EQ(error.rfind("Internal error: failed to start", 0), 0u) << error;
}

TEST_F(NodeRegistration, ZeroSliceSizeIsRefusedNamingTheSetting) {
  install_handler(0, 1);
  auto error = call_error("computeservice.node_register");
  EXPECT_EQ(error.rfind("Internal error: ", 0), 0u);
  EXPECT_NE(error.find("VORN_COMPUTE_SLICE_SIZE_GB"), std::string::npos) << error;
  // The refusal has to come before the first write, so neither a node nor a slice may exist.
  EXPECT_TRUE(wexo::db_list_compute_node(*store_).empty());
  EXPECT_TRUE(wexo::db_list_slice(*store_).empty());
}

TEST_F(NodeRegistration, ConcurrentRegistrationsStoreOneNode) {
  install_handler(4, 1);
  std::vector<std::thread> threads;
  // Sized before the threads start, so the vector never moves and each thread writes only its own
  // element, without a lock.
  std::vector<json> nodes(8);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    threads.emplace_back([&, i] { nodes[i] = call_ok("computeservice.node_register"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wexo::db_list_compute_node(*store_).size(), 1u);
  // 3 slices, not a multiple of 3: the calls that lose the race must not add slices either, and
  // all eight replies must be the same node.
  EXPECT_EQ(wexo::db_list_slice(*store_).size(), 3u);
  for (const auto& n : nodes) EXPECT_EQ(n, nodes.front());
}

TEST_F(NodeRegistration, ReadersReportTheStoreErrors) {
  install_handler();
  EXPECT_EQ(call_error("computeservice.node_status"), "Not found: No node registered yet. Call node_register first.");
  // "zz" and the empty sid fail the format check, while "zzzz" passes it and is then looked up in
  // vain. The number 1.0 is not a string, so it counts as a missing parameter.
  EXPECT_EQ(call_error("computeservice.get_slice", json{{"sid", "zz"}}), "Not found: invalid sid format: zz");
  EXPECT_EQ(call_error("computeservice.get_slice", json{{"sid", ""}}), "Not found: invalid sid format: ");
  EXPECT_EQ(call_error("computeservice.get_slice", json{{"sid", "zzzz"}}), "Not found: object not found: zzzz");
  EXPECT_EQ(call_error("computeservice.get_slice", json::parse(R"({"sid": 1.0})")), "Missing required parameter: sid");
  // Compares the raw reply, so that an empty list is known to be an array and not null.
  EXPECT_EQ(*call("computeservice.list_slices"), "[]");
}

TEST_F(NodeRegistration, ListSlicesSkipsUndecodableSlices) {
  install_handler();
  call_ok("computeservice.node_register");
  // The file name is a well-formed sid but the content cannot be decoded; the three real slices
  // must still be listed.
  write(dir_ / "root" / "cloud" / "slice" / "zzzz.pelto", "not pelto");
  EXPECT_EQ(call_ok("computeservice.list_slices").size(), 3u);
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
