// Needs root: runs its bodies in fresh network and mount namespaces.
#include "vorn_test_support/leftovers.hpp"
#include "vorn_test_support/namespaces.hpp"
#include "vorn_test_support/root_test.hpp"
#include "vorn_test_support/temp_dir.hpp"

#include <vorn_common/process.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/loop.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace ts = vorn_test_support;
namespace fs = std::filesystem;
namespace proc = vorn_common::process;

// Reads to end of file instead of asking for the size, because procfs files report a size of 0. A
// file that can't be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Short names are padded with spaces in /proc/net/dev, while long ones may start right after the
// newline. Requiring the colon keeps vornts0 from matching vornts01.
bool has_device(const std::string& proc_net_dev, const std::string& name) {
  return proc_net_dev.find(" " + name + ":") != std::string::npos ||
         proc_net_dev.find("\n" + name + ":") != std::string::npos;
}

// A persistent TAP device, made and removed without any program.
bool set_tap(const std::string& name, bool persist) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // TUNSETIFF creates the device or attaches to an existing one of that name. With `persist` the
  // device outlives the close below; without it the close removes the device, which is how a call
  // with false deletes it.
  const bool ok = ::ioctl(fd, TUNSETIFF, &ifr) == 0 && ::ioctl(fd, TUNSETPERSIST, persist ? 1 : 0) == 0;
  ::close(fd);
  return ok;
}

// If the socket can't be made, fd is -1, the ioctl fails as well and the answer is false.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) != 0;
  ::close(fd);
  return up;
}

TEST(FreshNamespaces, DevicesAndMountsMadeInsideAreNotVisibleOutside) {
  VORN_SKIP_UNLESS_ROOT();
  // Taken before the fork, because getpid() in the body would give the child's pid. Through this
  // path the body reads the parent's devices and mounts.
  const std::string outside = "/proc/" + std::to_string(::getpid());
  ts::TempDir dir("fresh_ns_test");
  ts::run_in_fresh_namespaces([&] {
    EXPECT_TRUE(loopback_up());
    ASSERT_TRUE(set_tap("vornts0", true)) << std::strerror(errno);
    EXPECT_TRUE(has_device(read_file("/proc/self/net/dev"), "vornts0"));
    EXPECT_TRUE(fs::exists("/sys/class/net/vornts0"));
    EXPECT_FALSE(has_device(read_file(outside + "/net/dev"), "vornts0"));

    const auto point = dir.path() / "mnt";
    // The directory is on the filesystem both sides share; only the mount on top of it is private
    // to the child.
    fs::create_directory(point);
    ASSERT_EQ(::mount("vornts", point.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    EXPECT_NE(read_file("/proc/self/mountinfo").find(point.string()), std::string::npos);
    EXPECT_EQ(read_file(outside + "/mountinfo").find(point.string()), std::string::npos);

    EXPECT_EQ(::umount(point.c_str()), 0);
    EXPECT_TRUE(set_tap("vornts0", false));
  });
  EXPECT_FALSE(has_device(read_file("/proc/self/net/dev"), "vornts0"));
}

TEST(FreshNamespaces, ResultsInsideAreReportedInTheTest) {
  VORN_SKIP_UNLESS_ROOT();
  // The kind of failure has to survive the trip from the child: EXPECT arrives as non-fatal,
  // ASSERT as fatal, and an escaped exception as non-fatal.
  EXPECT_NONFATAL_FAILURE(ts::run_in_fresh_namespaces([] { EXPECT_EQ(1, 2) << "inside"; }), "inside");
  EXPECT_FATAL_FAILURE(ts::run_in_fresh_namespaces([] { ASSERT_TRUE(false) << "fatal inside"; }), "fatal inside");
  EXPECT_NONFATAL_FAILURE(ts::run_in_fresh_namespaces([] { throw std::runtime_error("thrown inside"); }),
                          "thrown inside");
}

// The body's processes end with it, and the test hears about them.
TEST(FreshNamespaces, ProcessesLeftRunningAreReportedAndEnded) {
  VORN_SKIP_UNLESS_ROOT();
  // Passes with exactly one failure, so a failed spawn or a second leftover process would be
  // noticed.
  EXPECT_NONFATAL_FAILURE(ts::run_in_fresh_namespaces([] {
                            proc::Command sleep({"sleep", "1000"});
                            sleep.out = sleep.err = proc::Sink::null();
                            auto child = proc::spawn(sleep);
                            ASSERT_TRUE(child) << child.error().message;
                            child->detach();
                          }),
                          "(sleep) still running");
  EXPECT_TRUE(ts::Leftovers().found().empty());
}

TEST(Leftovers, FlagsAMountAndANetworkDeviceUntilTheyAreRemoved) {
  VORN_SKIP_UNLESS_ROOT();
  ts::TempDir dir("leftovers_test");
  ts::run_in_fresh_namespaces([&] {
    // Built inside the body, because the snapshot must come from the same namespaces as the later
    // comparison.
    ts::Leftovers leftovers;
    const auto point = dir.path() / "mnt";
    fs::create_directory(point);
    ASSERT_EQ(::mount("vornlt", point.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(set_tap("vornlt0", true));
    auto found = leftovers.found();
    ASSERT_EQ(found.size(), 2u) << ::testing::PrintToString(found);
    // Sorting fixes the positions: "mount" comes before "network device".
    std::sort(found.begin(), found.end());
    // A prefix match, because the text goes on with a mount id that can't be known beforehand.
    EXPECT_EQ(found[0].rfind("mount " + point.string() + " (tmpfs", 0), 0u) << found[0];
    EXPECT_EQ(found[1].rfind("network device vornlt0 ", 0), 0u) << found[1];

    // The device goes first so that only the mount remains and expect_none() raises a single
    // failure, as the next check demands.
    EXPECT_TRUE(set_tap("vornlt0", false));
    EXPECT_NONFATAL_FAILURE(leftovers.expect_none(), "left behind: mount " + point.string());
    EXPECT_EQ(::umount(point.c_str()), 0);
    EXPECT_EQ(leftovers.found(), std::vector<std::string>());
    leftovers.expect_none();
  });
}

// Loop devices are not namespaced: whatever the test attaches counts.
TEST(Leftovers, FlagsAnAttachedLoopDeviceUntilItIsDetached) {
  VORN_SKIP_UNLESS_ROOT();
  ts::TempDir dir("leftovers_loop");
  const auto image = dir.path() / "disk.img";
  // Writes 65536 bytes, or 128 sectors of 512. The temporary stream is closed at the end of the
  // statement, so the image is complete before it is attached.
  std::ofstream(image) << std::string(1 << 16, '\0');
  ts::run_in_fresh_namespaces([&] {
    ts::Leftovers leftovers;
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    // Returns from the lambda only; the skip is carried to the outer test with the other results.
    if (control < 0) GTEST_SKIP() << "no loop devices here: " << std::strerror(errno);
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    ::close(control);
    ASSERT_GE(n, 0) << std::strerror(errno);
    const std::string device = "/dev/loop" + std::to_string(n);
    const int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0 && errno == ENOENT) GTEST_SKIP() << "no device node " << device;
    ASSERT_GE(loop, 0) << device << ": " << std::strerror(errno);
    // The loop driver holds its own reference to the file once attached, so this descriptor can be
    // closed right after the ioctl.
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    const bool attached = ::ioctl(loop, LOOP_SET_FD, backing) == 0;
    ::close(backing);
    if (!attached) {
      ::close(loop);
      FAIL() << "attaching " << device << ": " << std::strerror(errno);
    }
    // The image is recognised as the test's because `dir` was registered before the fork and the
    // child has a copy of that list.
    EXPECT_EQ(leftovers.found(),
              std::vector<std::string>{"loop device loop" + std::to_string(n) + " (" + image.string() + ")"});
    // The kernel may put off the detach until the last opener closes the device, so `loop` is
    // closed before looking again.
    EXPECT_EQ(::ioctl(loop, LOOP_CLR_FD), 0) << std::strerror(errno);
    ::close(loop);
    // Another opener (a device manager) may hold the detach back a moment.
    auto found = leftovers.found();
    // Gives up after 500 rounds of 10 ms, about 5 seconds plus the time found() takes.
    for (int i = 0; i < 500 && !found.empty(); ++i) {
      ::usleep(10000);
      found = leftovers.found();
    }
    EXPECT_EQ(found, std::vector<std::string>());
  });
}

// The root fixture reports what its body leaves.
TEST(RootTest, ReportsAMountTheBodyLeaves) {
  VORN_SKIP_UNLESS_ROOT();
  // The mount is left on purpose. It disappears with the child's mount namespace, so the scratch
  // directory can be removed in the parent afterwards. The expected text stops before the path,
  // whose suffix is random.
  EXPECT_NONFATAL_FAILURE(ts::run_root_test("root_fixture",
                                            [](const fs::path& scratch) {
                                              fs::create_directory(scratch / "mnt");
                                              ASSERT_EQ(
                                                  ::mount("vornrt", (scratch / "mnt").c_str(), "tmpfs", 0, nullptr), 0);
                                            }),
                          "left behind: mount ");
}

}  // namespace
