// Image resolution by several processes sharing one VM-manager home, as the
// daemon and the command-line tool do: real processes (this test program run
// again in a child role), real extraction, the pull replaced by layer files
// that are already on disk.
#include "kavrik/oci/image_ref.hpp"
#include "kavrik/oci/testsupport/layer_builder.hpp"
#include "kavrik/vm/resolve_image.hpp"

#include <vorn_common/process.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
namespace lt = oci::layertest;
namespace proc = vorn_common::process;

// Set in a child: the shared directory and the child's number.
constexpr const char* kDirEnv = "KAVRIK_RESOLVE_TEST_DIR";
constexpr const char* kIndexEnv = "KAVRIK_RESOLVE_TEST_INDEX";
// The bound of every wait; a test that reaches it has failed anyway.
constexpr auto kPatience = std::chrono::seconds(120);

const std::string kDigest = "sha256:" + std::string(64, 'd');
constexpr int kDirs = 20;
constexpr int kFilesPerDir = 100;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until `count` files named "<prefix><i>" exist in `dir`.
bool wait_for_all(const fs::path& dir, const std::string& prefix, int count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    int present = 0;
    for (int i = 0; i < count; ++i) present += fs::exists(dir / (prefix + std::to_string(i))) ? 1 : 0;
    if (present == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void touch(const fs::path& p) { std::ofstream{p}; }

std::size_t files_below(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Writes an image of kDirs * kFilesPerDir small files, enough that its
// extraction takes a while, and returns its layer files.
std::vector<std::string> write_layers(const fs::path& dir) {
  std::vector<lt::Entry> entries;
  for (int d = 0; d < kDirs; ++d) {
    const std::string name = "etc/d" + std::to_string(d);
    entries.push_back(lt::Entry::dir(name));
    for (int f = 0; f < kFilesPerDir; ++f) {
      entries.push_back(
          lt::Entry::file(name + "/f" + std::to_string(f), std::string(512, static_cast<char>('a' + f % 26))));
    }
  }
  fs::create_directories(dir);
  const fs::path layer = dir / "layer-0.tar.gz";
  lt::write_file(layer, lt::make_layer(entries, lt::Compression::Gzip));
  return {layer.string()};
}

// The real services but for a pull that finds the image `digest` with
// `layers` already on disk.
ImageServices services_with_layers(std::vector<std::string> layers, std::string digest = kDigest) {
  ImageServices services = default_image_services();
  services.pull = [layers, digest](
                      const std::string& reference, const fs::path&,
                      const std::optional<RegistryCredentials>&) -> tl::expected<PulledImage, std::string> {
    return PulledImage{reference, digest, layers, std::nullopt};
  };
  return services;
}

bool wait_for(const fs::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The unpacking directories in progress (or left) in an image's directory.
std::vector<fs::path> staging_dirs(const fs::path& image_dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(image_dir)) {
    if (e.path().filename().string().starts_with(".rootfs-extract-")) out.push_back(e.path());
  }
  return out;
}

// Runs this test program again as child `index`, in the role that `test`
// names, with its output in "<dir>/out-<index>".
proc::Child start_child(const fs::path& dir, int index, const std::string& test) {
  proc::Command command({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test});
  command.env.emplace_back(kDirEnv, dir.string());
  command.env.emplace_back(kIndexEnv, std::to_string(index));
  command.out = proc::Sink::to_file(dir / ("out-" + std::to_string(index)), false);
  command.err = proc::Sink::same_as_out();
  auto child = proc::spawn(command);
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

// Kills the children (their process groups) that are still running when the
// test ends.
struct Reap {
  std::vector<proc::Child*> children;
  ~Reap() {
    for (proc::Child* child : children) {
      if (auto ended = child->try_wait(); ended && *ended) continue;
      (void)child->kill(SIGKILL, true);
      (void)child->wait();
    }
  }
};

// Waits for the child (killing it at the bound) and reports its output when it failed.
void expect_success(proc::Child& child, const fs::path& dir, int index) {
  auto status = child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  ASSERT_TRUE(status) << status.error().message;
  if (!*status) {
    (void)child.kill(SIGKILL, true);
    (void)child.wait();
    ADD_FAILURE() << "child " << index << " did not end";
    return;
  }
  EXPECT_TRUE((*status)->success()) << "child " << index << ": " << (*status)->describe() << "\n"
                                    << read_all(dir / ("out-" + std::to_string(index)));
}

// ---- several processes resolve one new image at once ----------------------------

constexpr int kResolvers = 4;

// A child: resolves the image once all are ready, holds a file of the tree
// it got open until every child has its tree, then checks that the file is
// still the one in that tree and that the tree is whole.
void resolve_and_hold(const fs::path& dir, int index) {
  auto cache = open_image_cache(dir / "images");
  ASSERT_TRUE(cache) << cache.error().display();
  const ImageServices services = services_with_layers({(dir / "layers/layer-0.tar.gz").string()});
  touch(dir / ("ready-" + std::to_string(index)));
  ASSERT_TRUE(wait_for_all(dir, "ready-", kResolvers));

  CreateVmRequest request;
  request.image_ref = "app:1";
  auto resolved = resolve_image(*cache, request, std::nullopt, services);
  ASSERT_TRUE(resolved) << resolved.error().display();
  const fs::path held_path = fs::path(resolved->rootfs_source) / "etc/d0/f0";
  const int held = ::open(held_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0) << held_path;
  struct stat before {};
  ASSERT_EQ(::fstat(held, &before), 0);
  std::ofstream(dir / ("path-" + std::to_string(index))) << resolved->rootfs_source;
  touch(dir / ("resolved-" + std::to_string(index)));
  EXPECT_TRUE(wait_for_all(dir, "resolved-", kResolvers));

  struct stat after {};
  ASSERT_EQ(::fstat(held, &after), 0);
  EXPECT_EQ(after.st_nlink, 1u) << "the file this VM uses was removed";
  struct stat now {};
  ASSERT_EQ(::stat(held_path.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, before.st_ino) << "the tree this VM uses was replaced";
  EXPECT_EQ(files_below(resolved->rootfs_source), static_cast<std::size_t>(kDirs * kFilesPerDir));
  ::close(held);
}

TEST(ResolveAcrossProcesses, OneNewImageAtOnceGivesOneTreeThatStays) {
  if (const char* dir = std::getenv(kDirEnv)) {
    resolve_and_hold(dir, std::atoi(std::getenv(kIndexEnv)));
    return;
  }
  vorn_test_support::TempDir temp("resolve_processes");
  const fs::path dir = temp.path();
  write_layers(dir / "layers");
  std::vector<proc::Child> children;
  children.reserve(kResolvers);
  Reap reap;
  for (int i = 0; i < kResolvers; ++i) {
    children.push_back(start_child(dir, i, "ResolveAcrossProcesses.OneNewImageAtOnceGivesOneTreeThatStays"));
    reap.children.push_back(&children.back());
  }
  for (int i = 0; i < kResolvers; ++i) expect_success(children[i], dir, i);

  const fs::path image_dir = dir / "images" / digest_to_dirname(kDigest);
  for (int i = 0; i < kResolvers; ++i) {
    EXPECT_EQ(read_all(dir / ("path-" + std::to_string(i))), (image_dir / "rootfs").string()) << i;
  }
  for (const auto& e : fs::directory_iterator(image_dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".rootfs-extract-")) << e.path();
  }
  EXPECT_EQ(read_cache_index(dir / "images")->images.at(digest_to_dirname(kDigest)).rootfs_path,
            (image_dir / "rootfs").string());
  EXPECT_EQ(files_below(image_dir / "rootfs"), static_cast<std::size_t>(kDirs * kFilesPerDir));
}

// ---- what a killed unpacking leaves, and what a running one keeps ------------------

std::string digest_of_child(int index) { return "sha256:" + std::string(63, 'e') + std::to_string(index); }

// A child: resolves its own image; once the layers are unpacked, it says so
// ("extracting-<i>") and waits for "release-<i>" before it goes on.
void unpack_and_wait(const fs::path& dir, int index) {
  auto cache = open_image_cache(dir / "images");
  ASSERT_TRUE(cache) << cache.error().display();
  ImageServices services = services_with_layers({(dir / "layers/layer-0.tar.gz").string()}, digest_of_child(index));
  auto extract = services.extract;
  services.extract = [&](const std::vector<std::string>& layers,
                         const fs::path& dest) -> tl::expected<void, std::string> {
    auto done = extract(layers, dest);
    touch(dir / ("extracting-" + std::to_string(index)));
    if (!wait_for(dir / ("release-" + std::to_string(index)))) return tl::unexpected(std::string("never released"));
    return done;
  };
  CreateVmRequest request;
  request.image_ref = "app:" + std::to_string(index);
  auto resolved = resolve_image(*cache, request, std::nullopt, services);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(files_below(resolved->rootfs_source), static_cast<std::size_t>(kDirs * kFilesPerDir));
}

TEST(ResolveAcrossProcesses, OpeningRemovesWhatAKilledUnpackingLeftAndNothingInProgress) {
  const std::string self = "ResolveAcrossProcesses.OpeningRemovesWhatAKilledUnpackingLeftAndNothingInProgress";
  if (const char* dir = std::getenv(kDirEnv)) {
    unpack_and_wait(dir, std::atoi(std::getenv(kIndexEnv)));
    return;
  }
  vorn_test_support::TempDir temp("resolve_killed");
  const fs::path dir = temp.path();
  const fs::path images = dir / "images";
  write_layers(dir / "layers");

  // An unpacking in progress in another process keeps its directory while
  // the cache is opened, and ends well.
  proc::Child running = start_child(dir, 0, self);
  const Reap reap_running{{&running}};
  ASSERT_TRUE(wait_for(dir / "extracting-0"));
  const auto in_progress = staging_dirs(images / digest_to_dirname(digest_of_child(0)));
  ASSERT_EQ(in_progress.size(), 1u);
  ASSERT_TRUE(open_image_cache(images));
  EXPECT_EQ(files_below(in_progress[0]), static_cast<std::size_t>(kDirs * kFilesPerDir));
  touch(dir / "release-0");
  expect_success(running, dir, 0);

  // One killed during its unpacking: the next opening removes what it left,
  // and the image unpacks afresh.
  proc::Child killed = start_child(dir, 1, self);
  const Reap reap_killed{{&killed}};
  ASSERT_TRUE(wait_for(dir / "extracting-1"));
  ASSERT_TRUE(killed.kill(SIGKILL, true));
  ASSERT_TRUE(killed.wait());
  const fs::path image_dir = images / digest_to_dirname(digest_of_child(1));
  ASSERT_EQ(staging_dirs(image_dir).size(), 1u);
  auto cache = open_image_cache(images);
  ASSERT_TRUE(cache) << cache.error().display();
  EXPECT_TRUE(staging_dirs(image_dir).empty());

  CreateVmRequest request;
  request.image_ref = "app:1";
  auto resolved = resolve_image(*cache, request, std::nullopt,
                                services_with_layers({(dir / "layers/layer-0.tar.gz").string()}, digest_of_child(1)));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(files_below(resolved->rootfs_source), static_cast<std::size_t>(kDirs * kFilesPerDir));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(image_dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"image.lock", "rootfs"}));
}

}  // namespace
}  // namespace kavrik
