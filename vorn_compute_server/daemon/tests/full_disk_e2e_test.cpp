// The daemon on a file system that has run full: it must still start, answer
// reads and deletes (which free space), and answer writes with their error.
// Needs root: the store's data directory becomes a small tmpfs inside a mount
// namespace of this test process alone, unmounted before the test ends.
#include "daemon_e2e.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace e2e = vorn_compute_server::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Transport and parse failures are recorded as non-fatal, so the test goes on; without a reply the
// result is null.
json call(e2e::DaemonProcess& d, const std::string& method, json params = json::object()) {
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
  auto reply = d.request(request.dump());
  EXPECT_TRUE(reply) << reply.error();
  if (!reply) return json();
  auto parsed = json::parse(*reply, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << *reply;
  return parsed;
}

bool mounted_at(const fs::path& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    // The fifth field of a mountinfo line is the mount point: in "40 29 0:35 / /data rw" the first
    // four reads take 40, 29, 0:35 and /, and point becomes /data.
    std::string id, parent, devices, root, point;
    fields >> id >> parent >> devices >> root >> point;
    if (point == path.string()) return true;
  }
  return false;
}

// Writes into `file` until the file system refuses; true when it ran full.
bool fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(65536, 'f');
  bool full = false;
  // The bound caps the file at 4096 blocks of 64 KiB, 256 MiB, should the target be larger than
  // expected; a 1 MiB tmpfs refuses after at most 16 blocks. A partial write counts as progress,
  // and the next one then fails with ENOSPC.
  for (int i = 0; i < 4096 && !full; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
  }
  ::close(fd);
  return full;
}

// Owns one tmpfs mount over an existing directory. ok_ means "still mounted by this object", so
// after a successful unmount() the destructor does nothing.
class TmpfsMount {
 public:
  explicit TmpfsMount(fs::path path) : path_(std::move(path)) {
    ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0;
  }
  ~TmpfsMount() {
    // A lazy detach works even while files are open, so a test that returns early from a failed
    // assertion still drops the mount.
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  void unmount() {
    // Without flags the call fails while something still uses the mount; ok_ then stays true,
    // which the test reads as "busy", and the destructor detaches it.
    if (ok_ && ::umount2(path_.c_str(), 0) == 0) ok_ = false;
  }

 private:
  fs::path path_;
  bool ok_ = false;
};

}  // namespace

// Runs the daemon twice on the same store: once with space to create two objects, then again after
// the disk was filled while no daemon ran.
TEST(DaemonOnAFullDisk, RestartsServesReadsAndDeletesAndReportsWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // Mounts made from here on are this process's (and its children's) alone.
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno == EPERM) GTEST_SKIP() << "mount namespaces are not permitted here";
    FAIL() << std::strerror(errno);
  }
  // A new namespace inherits shared propagation, so without this recursive change to private the
  // tmpfs could also appear in the parent namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);

  e2e::TempHome home;
  const fs::path data = home.path() / "vorn/var/compute/data";
  fs::create_directories(data);
  {
    // Mounted before the first daemon starts, so that its store files are created on the tmpfs and
    // not in the directory beneath.
    TmpfsMount tmpfs(data);
    ASSERT_TRUE(tmpfs.ok()) << std::strerror(errno);

    std::string fresh_text;
    std::string kept_text;
    {
      auto d = e2e::DaemonProcess::start(home.path());
      ASSERT_TRUE(d) << d.error();
      ASSERT_TRUE(d->wait_for_socket()) << d->stderr_text() << d->stdout_text();
      const json fresh = call(*d, "sshkeystore.new");
      ASSERT_TRUE(fresh["result"].is_string()) << fresh.dump();
      fresh_text = fresh["result"];
      EXPECT_EQ(call(*d, "sshkeystore.set", {{"obj", fresh["result"]}})["result"], "0001");
      // The same text stored again makes a second object, which gives the later delete a victim
      // while 0001 stays for the reads.
      EXPECT_EQ(call(*d, "sshkeystore.set", {{"obj", fresh["result"]}})["result"], "0002");
      const json kept = call(*d, "sshkeystore.get", {{"sid", "0001"}});
      ASSERT_TRUE(kept["result"].is_string()) << kept.dump();
      // The text as stored under 0001: setting it again replaces that object, whereas fresh_text
      // asks for a new one.
      kept_text = kept["result"];
      EXPECT_EQ(d->interrupt_and_wait(), 0);
    }

    ASSERT_TRUE(fill(data / "filler"));
    {
      auto d = e2e::DaemonProcess::start(home.path());
      ASSERT_TRUE(d) << d.error();
      ASSERT_TRUE(d->wait_for_socket()) << d->stderr_text() << d->stdout_text();
      EXPECT_EQ(call(*d, "sshkeystore.get", {{"sid", "0001"}})["result"], kept_text);
      // Writes first: a delete frees space. A new object and a replacement.
      for (const std::string& text : {fresh_text, kept_text}) {
        const json refused = call(*d, "sshkeystore.set", {{"obj", text}});
        EXPECT_NE(refused.dump().find("io error: No space left on device"), std::string::npos) << refused.dump();
      }
      // The refused replacement must have left the old object whole, not truncated or half
      // written.
      EXPECT_EQ(call(*d, "sshkeystore.get", {{"sid", "0001"}})["result"], kept_text);
      const json deleted = call(*d, "sshkeystore.delete", {{"sid", "0002"}});
      EXPECT_FALSE(deleted.contains("error")) << deleted.dump();
      // Exactly 0001 remains: 0002 is gone, and the refused new object left no entry behind.
      EXPECT_EQ(call(*d, "sshkeystore.list")["result"], "0001");
      EXPECT_EQ(d->interrupt_and_wait(), 0);
    }
    // Comes after the daemon has exited, since files it held open would make this plain unmount
    // fail.
    tmpfs.unmount();
    EXPECT_FALSE(tmpfs.ok()) << "the tmpfs is still busy";
  }
  EXPECT_FALSE(mounted_at(data)) << "the test's mount is left behind";
}
