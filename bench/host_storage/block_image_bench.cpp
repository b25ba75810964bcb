// Building a VM's block image from a ~1 GB, ~20,000-file root file system,
// against the reference of the same run: `mke2fs -t ext4 -d <tree>` into an
// image of the same size (the fastest way the distribution offers to fill an
// ext4 image from a tree). Goal: reference time / our time >= 0.8.
//
// Both end with the image's data written out (an fsync of the image file:
// mke2fs syncs its output itself, a loop mount leaves the data in the page
// cache), and both run on the same tree in the page cache, alternating.
//
// Needs root: it enters fresh mount and network namespaces of its own (the
// loop mounts never reach the host's mount table). Run from a Release build:
//   block_image_bench [rounds=3] [files=20000] [total_mb=1000]
// The fixture lives in a fresh directory under $TMPDIR (or /tmp), removed at
// the end. Prints times and the ratio; asserts nothing.
#include <kavrik/storage/block.hpp>

#include <vorn_common/process.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;
using Clock = std::chrono::steady_clock;

void make_tree(const fs::path& root, int files, std::uint64_t total_bytes) {
  std::mt19937_64 rng(42);
  const std::uint64_t mean = total_bytes / static_cast<std::uint64_t>(files);
  std::string buffer(mean * 4, '\0');
  for (auto& c : buffer) c = static_cast<char>(rng());
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 100)) / ("s" + std::to_string(i % 7));
    fs::create_directories(dir);
    // Sizes spread from a few bytes to 2x the mean, like a real image.
    const std::uint64_t size = (i % 10 == 0) ? 64 : std::uniform_int_distribution<std::uint64_t>(1, 2 * mean)(rng);
    const int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, buffer.data() + (i % 1000), size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
  }
}

void fsync_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int files = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::uint64_t total_mb = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (loop mounts)\n");
    return 1;
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("entering fresh namespaces");
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/block_bench.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path base = pattern;
  const fs::path tree = base / "tree";
  make_tree(tree, files, total_mb * 1000 * 1000);
  auto size = kavrik::rootfs_content_size(tree);
  if (!size) return 1;
  const std::uint64_t image_size = kavrik::needed_image_size(*size);
  std::printf("fixture: %d files, %.1f MB; image %.1f MB\n", files, static_cast<double>(*size) / 1e6,
              static_cast<double>(image_size) / 1e6);

  std::vector<double> ours, reference;
  for (int round = 0; round < rounds; ++round) {
    {
      const fs::path vm = base / ("vm" + std::to_string(round));
      fs::create_directories(vm);
      ::sync();
      kavrik::StorageSetupContext ctx;
      ctx.rootfs_source = tree.string();
      ctx.vm_dir = vm;
      const auto start = Clock::now();
      auto r = kavrik::create_block_image(ctx);
      if (!r) {
        std::fprintf(stderr, "block image: %s\n", r.error().text().c_str());
        return 1;
      }
      fsync_file(vm / "rootfs.img");
      ours.push_back(seconds_since(start));
      fs::remove_all(vm);
    }
    {
      const fs::path image = base / "reference.img";
      ::sync();
      const auto start = Clock::now();
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(image_size)) != 0) return 1;
      ::close(fd);
      auto out = proc::run(
          proc::Command({"mke2fs", "-q", "-t", "ext4", "-F", "-L", "rootfs", "-d", tree.string(), image.string()}));
      if (!out || !out->success()) {
        std::fprintf(stderr, "mke2fs -d failed: %s\n", out ? out->err.c_str() : out.error().message.c_str());
        return 1;
      }
      fsync_file(image);
      reference.push_back(seconds_since(start));
      fs::remove(image);
    }
    std::printf("round %d: block image %.2f s, mke2fs -d %.2f s\n", round + 1, ours.back(), reference.back());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(reference.begin(), reference.end());
  const double our_median = ours[ours.size() / 2];
  const double ref_median = reference[reference.size() / 2];
  std::printf("median: block image %.2f s, mke2fs -d %.2f s; speed ratio (reference / ours) %.2fx (goal >= 0.8x)\n",
              our_median, ref_median, ref_median / our_median);
  fs::remove_all(base);
  return 0;
}
