// The daemon on a file system that has run full: it must still start, answer
// reads and deletes (which free space), and answer writes with their error.
// Needs root: the store's data directory becomes a small tmpfs inside fresh
// namespaces of this test alone, unmounted before the test ends.
#include "daemon_e2e.hpp"

#include <vorn_test_support/leftovers.hpp>
#include <vorn_test_support/namespaces.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace e2e = vorn_compute_server::testing;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Writes into `file` until the file system refuses; true when it ran full.
bool fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(65536, 'f');
  bool full = false;
  for (int i = 0; i < 4096 && !full; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
  }
  ::close(fd);
  return full;
}

class TmpfsMount {
 public:
  explicit TmpfsMount(fs::path path) : path_(std::move(path)) {
    ok_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0;
  }
  ~TmpfsMount() {
    if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  void unmount() {
    if (ok_ && ::umount2(path_.c_str(), 0) == 0) ok_ = false;
  }

 private:
  fs::path path_;
  bool ok_ = false;
};

}  // namespace

TEST(DaemonOnAFullDisk, RestartsServesReadsAndDeletesAndReportsWrites) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::TempDir home("vorn_e2e");
  vorn_test_support::run_in_fresh_namespaces([&] {
    vorn_test_support::Leftovers leftovers;
    const fs::path data = home.path() / "vorn/var/compute/data";
    fs::create_directories(data);
    {
      TmpfsMount tmpfs(data);
      ASSERT_TRUE(tmpfs.ok()) << std::strerror(errno);

      std::string fresh_text;
      std::string kept_text;
      {
        auto d = e2e::DaemonProcess::start(home.path());
        ASSERT_TRUE(d) << d.error();
        ASSERT_TRUE(d->wait_for_socket()) << d->stderr_text() << d->stdout_text();
        const json fresh = d->call("sshkeystore.new");
        ASSERT_TRUE(fresh["result"].is_string()) << fresh.dump();
        fresh_text = fresh["result"];
        EXPECT_EQ(d->call("sshkeystore.set", {{"obj", fresh["result"]}})["result"], "0001");
        EXPECT_EQ(d->call("sshkeystore.set", {{"obj", fresh["result"]}})["result"], "0002");
        const json kept = d->call("sshkeystore.get", {{"sid", "0001"}});
        ASSERT_TRUE(kept["result"].is_string()) << kept.dump();
        kept_text = kept["result"];
        EXPECT_EQ(d->interrupt_and_wait(), 0);
      }

      ASSERT_TRUE(fill(data / "filler"));
      {
        auto d = e2e::DaemonProcess::start(home.path());
        ASSERT_TRUE(d) << d.error();
        ASSERT_TRUE(d->wait_for_socket()) << d->stderr_text() << d->stdout_text();
        EXPECT_EQ(d->call("sshkeystore.get", {{"sid", "0001"}})["result"], kept_text);
        // Writes first: a delete frees space. A new object and a replacement.
        for (const std::string& text : {fresh_text, kept_text}) {
          const json refused = d->call("sshkeystore.set", {{"obj", text}});
          EXPECT_NE(refused.dump().find("io error: No space left on device"), std::string::npos) << refused.dump();
        }
        EXPECT_EQ(d->call("sshkeystore.get", {{"sid", "0001"}})["result"], kept_text);
        const json deleted = d->call("sshkeystore.delete", {{"sid", "0002"}});
        EXPECT_FALSE(deleted.contains("error")) << deleted.dump();
        EXPECT_EQ(d->call("sshkeystore.list")["result"], "0001");
        EXPECT_EQ(d->interrupt_and_wait(), 0);
      }
      tmpfs.unmount();
      EXPECT_FALSE(tmpfs.ok()) << "the tmpfs is still busy";
    }
    leftovers.expect_none();
  });
}
