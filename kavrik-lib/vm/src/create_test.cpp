// Image resolution and VM creation with the outside steps (pull, runtime
// test, import, extraction) replaced by recording fakes.
#include "kavrik/oci/image_ref.hpp"
#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/resolve_image.hpp"

#include <vorn_common/file_system.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <fstream>
#include <limits>
#include <set>

namespace kavrik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Makes missing parent directories and replaces an existing file. The stream is a temporary, so
// the file is closed and complete on return.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Every fake image carries this one digest, so all references in a test lead to the same image
// directory.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Fakes that record what was asked of them; the "layer" files are text files
// whose content the fake extraction writes out as "etc/<layer name>".
struct FakeImages {
  // The directory must be the one the cache or manager under test uses, because the fake layers
  // are written inside it.
  explicit FakeImages(fs::path dir) : images(std::move(dir)) {}
  fs::path images;
  // Kept in call order. Tests compare the whole list, so it also shows which steps were not taken.
  std::vector<std::string> calls;
  bool pull_fails = false;
  std::vector<std::string> runtimes_with_image;
  bool import_fails = false;
  bool extract_fails = false;

  // Stands in for the result of both a pull and an import: it puts two layer files into the
  // image's directory and returns their paths with a fixed configuration. The caller chooses the
  // reference that gets recorded.
  PulledImage image(const std::string& reference) {
    const auto dir = images / digest_to_dirname(kDigest);
    write(dir / "layer-0", "base");
    write(dir / "layer-1", "top");
    return PulledImage{reference,
                       kDigest,
                       {(dir / "layer-0").string(), (dir / "layer-1").string()},
                       ImageConfig{{"serve"}, {}, {"A=1"}, "/srv", "", {}}};
  }

  // The callbacks keep a pointer to this object, so it must outlive them and stay where it is. In
  // return, a flag changed after this call still takes effect.
  ImageServices services() {
    ImageServices s;
    s.pull = [this](const std::string& ref, const fs::path&,
                    const std::optional<RegistryCredentials>&) -> tl::expected<PulledImage, std::string> {
      // Recorded before the failure check, so a failed pull also shows in the list.
      calls.push_back("pull " + ref);
      if (pull_fails) return tl::make_unexpected(std::string("connection refused"));
      // A pull reports the normalised reference, an import the reference as given. That is how an
      // image pulled as "alpine" is later found as "docker.io/library/alpine:latest".
      return image(normalize_image_ref(ref));
    };
    s.runtime_has_image = [this](const std::string& runtime, const std::string& ref) {
      calls.push_back(runtime + " inspect " + ref);
      return std::find(runtimes_with_image.begin(), runtimes_with_image.end(), runtime) != runtimes_with_image.end();
    };
    s.import_image = [this](const std::string& runtime, const std::string& ref,
                            const fs::path&) -> tl::expected<PulledImage, std::string> {
      calls.push_back(runtime + " import " + ref);
      if (import_fails) return tl::make_unexpected(std::string("save failed"));
      return image(ref);
    };
    s.extract = [this](const std::vector<std::string>& layers,
                       const fs::path& dest) -> tl::expected<void, std::string> {
      // Records the name of the image directory, not that of the destination inside it, so
      // expectations do not depend on where the tree is unpacked before it gets its final name.
      calls.push_back("extract " + dest.parent_path().filename().string());
      for (const auto& layer : layers) write(dest / "etc" / fs::path(layer).filename(), "x");
      // Fails only after the files are written, which leaves a partial tree for the resolver to
      // clear away.
      if (extract_fails) return tl::make_unexpected(std::string("layer-1: unexpected end of data"));
      return {};
    };
    return s;
  }
};

// The members are initialised in this order and build on each other: the temporary directory, the
// images path in it, then the fake and the cache that share that path.
struct ResolveTest : ::testing::Test {
  vorn_test_support::TempDir dir{"resolve_image"};
  fs::path images = dir.path() / "images";
  FakeImages fake{images};
  ImageCache cache = *open_image_cache(images);

  // Takes the services anew on each call, and they read the fake's current flags, so a test can
  // resolve once with a failure and again without.
  tl::expected<ResolvedImage, Error> resolve(const std::string& ref) {
    CreateVmRequest request;
    request.image_ref = ref;
    return resolve_image(cache, request, std::nullopt, fake.services());
  }
  // Names in the image's directory other than its layer files and its lock file.
  std::vector<std::string> extras() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(images / digest_to_dirname(kDigest))) {
      const auto name = e.path().filename().string();
      if (!name.starts_with("layer-") && name != "image.lock") names.push_back(name);
    }
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ResolveHostDirectory, ChecksAndCanonicalForm) {
  vorn_test_support::TempDir dir("resolve_local");
  write(dir.path() / "only-etc/etc/hostname", "x");
  write(dir.path() / "empty/readme", "x");
  write(dir.path() / "a-file", "x");
  fs::create_symlink(dir.path() / "only-etc", dir.path() / "link");
  // Without an `error` the case must succeed and `text` is the expected image reference; otherwise
  // `text` is the error's text, and an empty one is not compared. The first two cases reach the
  // same directory through a symlink and through "..", so both must give the one canonical path.
  struct Case {
    std::string path;
    std::optional<Error::Kind> error;
    std::string text;
  } cases[] = {
      {"link", std::nullopt, "local:" + fs::canonical(dir.path() / "only-etc").string()},
      {"only-etc/../only-etc", std::nullopt, "local:" + fs::canonical(dir.path() / "only-etc").string()},
      {"missing", Error::Kind::Io, ""},
      {"a-file", Error::Kind::InvalidRootfs, "not a directory: " + fs::canonical(dir.path() / "a-file").string()},
      {"empty", Error::Kind::InvalidRootfs,
       "directory does not appear to be a valid rootfs (missing bin, usr, lib, or etc)"},
  };
  ImageCache cache = *open_image_cache(dir.path() / "images");
  for (const auto& c : cases) {
    CreateVmRequest request;
    request.rootfs_path = (dir.path() / c.path).string();
    // Given as well to show that the root directory wins: the reference must neither be pulled nor
    // appear in the result.
    request.image_ref = "ignored:1";
    FakeImages fake{dir.path() / "images"};
    auto r = resolve_image(cache, request, std::nullopt, fake.services());
    // Holds for the refused paths too: a bad directory does not fall back to the image reference.
    EXPECT_TRUE(fake.calls.empty()) << c.path;
    if (!c.error) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().display();
      EXPECT_EQ(r->image_ref, c.text);
      // "local:" is six characters long, so the rest is the canonical path itself.
      EXPECT_EQ(r->rootfs_source, c.text.substr(6));
      EXPECT_FALSE(r->image_digest);
      EXPECT_FALSE(r->image_config);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().kind(), *c.error) << c.path;
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text(), c.text);
      }
    }
  }
}

TEST_F(ResolveTest, PullExtractRecordThenReuse) {
  vorn_test_support::LogCapture log("kavrik_lib::vm::manager");
  auto first = resolve("alpine");
  ASSERT_TRUE(first) << first.error().display();
  // The pull gets the reference as the user wrote it; normalising shows only in what is recorded.
  EXPECT_THAT(fake.calls, ElementsAre("pull alpine", "extract " + digest_to_dirname(kDigest)));
  EXPECT_THAT(log.take(), ElementsAre("Image not in cache, pulling... image=alpine", "Pulling image image=alpine"));
  const auto rootfs = images / digest_to_dirname(kDigest) / "rootfs";
  EXPECT_EQ(first->rootfs_source, rootfs.string());
  EXPECT_EQ(first->image_ref, "alpine");
  EXPECT_EQ(first->image_digest, kDigest);
  ASSERT_TRUE(first->image_config);
  EXPECT_EQ(first->image_config->working_dir, "/srv");
  EXPECT_TRUE(fs::exists(rootfs / "etc/layer-1"));
  // Besides the layers and the lock file only the finished tree is there, so no working directory
  // of the extraction was left behind.
  EXPECT_THAT(extras(), ElementsAre("rootfs"));
  auto index = read_cache_index(images);
  ASSERT_TRUE(index);
  // The index is read from disk again, so this checks what another process would find, not the
  // open cache's memory.
  EXPECT_EQ(index->images.at(digest_to_dirname(kDigest)).rootfs_path, rootfs.string());

  // Found again through the normalised reference, and by its digest: nothing pulled or extracted.
  fake.calls.clear();
  // All three forms lead to the one entry: the short name, the full name with registry and tag,
  // and the bare digest.
  for (const std::string& ref : std::vector<std::string>{"alpine", "docker.io/library/alpine:latest", kDigest}) {
    auto again = resolve(ref);
    ASSERT_TRUE(again) << ref;
    EXPECT_EQ(again->rootfs_source, rootfs.string());
  }
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(log.take().empty());

  // A recorded tree that disappeared is extracted again into the same place.
  fs::remove_all(rootfs);
  auto redone = resolve("alpine");
  ASSERT_TRUE(redone);
  // The layers are still recorded and on disk, so the tree is rebuilt from them without a second
  // pull.
  EXPECT_THAT(fake.calls, ElementsAre("extract " + digest_to_dirname(kDigest)));
  EXPECT_TRUE(fs::exists(rootfs / "etc/layer-0"));
}

TEST_F(ResolveTest, AFailedExtractionLeavesNoTreeAndNoRecord) {
  fake.extract_fails = true;
  auto r = resolve("alpine");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OCI error: failed to extract layers: layer-1: unexpected end of data");
  // The fake wrote files before it failed, so an empty list means the partial tree was removed.
  EXPECT_TRUE(extras().empty());
  // The entry itself must exist, or at() would throw: the pull stays recorded, only the tree's
  // path is absent.
  EXPECT_FALSE(read_cache_index(images)->images.at(digest_to_dirname(kDigest)).rootfs_path);

  // A tree at the destination that no index records (its recording failed,
  // or the index was lost while VMs ran on it) is whole, since only a whole
  // tree is renamed there: it is recorded and taken, never unpacked over.
  const auto rootfs = images / digest_to_dirname(kDigest) / "rootfs";
  // The fake extraction writes only files named after layers, so this one can survive only if the
  // tree is left alone.
  write(rootfs / "etc/in-use", "x");
  struct stat before {};
  ASSERT_EQ(::stat(rootfs.c_str(), &before), 0);
  fake.extract_fails = false;
  fake.calls.clear();
  auto ok = resolve("alpine");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->rootfs_source, rootfs.string());
  // No pull either: the layers recorded by the failed attempt are enough to find the image.
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(fs::exists(rootfs / "etc/in-use"));
  struct stat now {};
  ASSERT_EQ(::stat(rootfs.c_str(), &now), 0);
  // The same inode number shows that the directory was kept, not replaced by another of the same
  // name.
  EXPECT_EQ(now.st_ino, before.st_ino);
  EXPECT_EQ(read_cache_index(images)->images.at(digest_to_dirname(kDigest)).rootfs_path, rootfs.string());
  EXPECT_THAT(extras(), ElementsAre("rootfs"));
}

TEST_F(ResolveTest, LocalRuntimeFallback) {
  // Docker is asked before podman, and the first runtime that has the image is used, so with both
  // present podman is never asked. When none has it, the pull's error is reported; when the import
  // fails, the import's error is, and no other runtime is tried.
  struct Case {
    std::vector<std::string> have;
    bool import_fails;
    std::vector<std::string> calls;
    std::string error;  // empty: success
  } cases[] = {
      {{"podman"},
       false,
       {"pull app:1", "docker inspect app:1", "podman inspect app:1", "podman import app:1", "extract"},
       ""},
      {{"docker", "podman"}, false, {"pull app:1", "docker inspect app:1", "docker import app:1", "extract"}, ""},
      {{}, false, {"pull app:1", "docker inspect app:1", "podman inspect app:1"}, "OCI error: connection refused"},
      {{"docker"},
       true,
       {"pull app:1", "docker inspect app:1", "docker import app:1"},
       "OCI error: docker import failed: save failed"},
  };
  // Each case has its own images directory and cache, since an image recorded by a successful case
  // would be found by the next one without any pull.
  for (const auto& c : cases) {
    vorn_test_support::TempDir d("resolve_runtime");
    FakeImages f{d.path() / "images"};
    f.pull_fails = true;
    f.runtimes_with_image = c.have;
    f.import_fails = c.import_fails;
    ImageCache own = *open_image_cache(f.images);
    CreateVmRequest request;
    request.image_ref = "app:1";
    vorn_test_support::LogCapture log("kavrik_lib::vm::manager");
    auto r = resolve_image(own, request, std::nullopt, f.services());
    // Cuts off the image directory's name, which the table leaves out.
    for (auto& call : f.calls) {
      if (call.starts_with("extract")) call = "extract";
    }
    EXPECT_EQ(f.calls, c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->image_ref, "app:1");
      // `have` lists the runtimes in the order they are asked, so its first entry is the one the
      // import must come from.
      EXPECT_THAT(log.take(), ::testing::Contains("Registry pull failed, importing from local " + c.have.front() +
                                                  " image=app:1 runtime=" + c.have.front()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST_F(ResolveTest, ReferencesARuntimeCouldMisreadNeverReachIt) {
  fake.pull_fails = true;
  // Both runtimes would claim to have any image, so nothing but the check of the reference keeps
  // them from being asked.
  fake.runtimes_with_image = {"docker", "podman"};
  // A leading dash would read as an option on a runtime's command line. The others hold a space, a
  // tab, a newline or a delete character, or are empty.
  for (const std::string ref : {"-v", "--help", "app:1 --x", "app\t1", "app\n1", "app\x7f", ""}) {
    fake.calls.clear();
    auto r = resolve(ref);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "OCI error: connection refused");
    // The pull still gets the reference unchanged, and its error is the one returned; only the
    // runtimes are kept out.
    EXPECT_THAT(fake.calls, ElementsAre("pull " + ref));
  }
  // A port, a slash and a digest are ordinary parts of a reference and must not be refused along
  // with the rest.
  EXPECT_TRUE(is_safe_runtime_reference("localhost:5000/app@sha256:abc"));
}

// Resolutions in one process with no lock of their caller around them:
// their pulls run at once, yet the new image is unpacked once and both take
// that one tree.
TEST_F(ResolveTest, ResolutionsAtOnceGiveOneTree) {
  std::mutex m;
  std::condition_variable cv;
  int pulling = 0;
  bool met = false;
  std::atomic<int> extractions{0};
  ImageServices services = fake.services();
  services.pull = [&](const std::string& ref, const fs::path&,
                      const std::optional<RegistryCredentials>&) -> tl::expected<PulledImage, std::string> {
    // Guards the counter and also fake.image, which writes the same two layer files for both
    // pulls.
    std::unique_lock lock(m);
    ++pulling;
    cv.notify_all();
    // Holds each pull until both have begun. Waiting releases the mutex, without which the second
    // pull could not enter to raise the count; the time limit keeps the test from hanging if it
    // does not come.
    met = cv.wait_for(lock, std::chrono::seconds(60), [&] { return pulling == 2; });
    return fake.image(normalize_image_ref(ref));
  };
  services.extract = [&](const std::vector<std::string>&, const fs::path& dest) -> tl::expected<void, std::string> {
    // Atomic because an extraction runs on either thread and does not take the mutex.
    ++extractions;
    write(dest / "etc/hostname", "guest");
    return {};
  };
  // One resolver serves both threads, as a manager's would. It gets the modified services, not the
  // fixture's cache.
  const ImageResolver resolver(images, vorn_common::real_file_system(), services);
  CreateVmRequest request;
  request.image_ref = "alpine";
  auto one = std::async(std::launch::async, [&] { return resolver.resolve(request); });
  auto two = std::async(std::launch::async, [&] { return resolver.resolve(request); });
  // Both results are collected before anything is checked, so neither thread is still writing to
  // the variables or the directory read below.
  auto first = one.get();
  auto second = two.get();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(met) << "the pulls ran one after the other";
  EXPECT_EQ(extractions, 1);
  EXPECT_EQ(first->rootfs_source, (images / digest_to_dirname(kDigest) / "rootfs").string());
  EXPECT_EQ(second->rootfs_source, first->rootfs_source);
  EXPECT_THAT(extras(), ElementsAre("rootfs"));
}

// The manager comes last because open() uses the directory and the fake, and because its services
// point into the fake, which must be destroyed after it.
struct CreateTest : ::testing::Test {
  vorn_test_support::TempDir dir{"vm_create"};
  FakeImages fake{dir.path() / "home/images"};
  VmManager manager = open();

  VmManager open() {
    write(dir.path() / "home/kernels/vmlinux", "kernel");
    write(dir.path() / "rootfs/etc/hostname", "guest");
    ManagerSettings settings;
    // A directory that does not exist, together with an empty fallback list, keeps programs
    // installed on the host from affecting the outcome.
    settings.host.search_path = (dir.path() / "nothing").string();
    settings.host.virtiofsd_fallbacks = {};
    auto m = VmManager::open(settings, DataPaths::from_base(dir.path() / "home"));
    EXPECT_TRUE(m) << m.error().display();
    // Set before any creation, so no test reaches a real registry or container runtime.
    m->set_image_services(fake.services());
    return std::move(*m);
  }
};

TEST_F(CreateTest, RecordsACreatedVmUnderAFreshId) {
  CreateVmRequest request;
  request.name = "web";
  request.image_ref = "alpine";
  request.network = NetworkMode::Tap;
  request.storage = "block";
  request.memory_mb = 256;
  auto state = manager.create(request);
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_THAT(state->id, ::testing::MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(state->name, "web");
  EXPECT_EQ(state->status, VmStatus::Created);
  EXPECT_EQ(state->image_ref, "alpine");
  EXPECT_EQ(state->image_digest, kDigest);
  EXPECT_EQ(state->vm_config.rootfs.source,
            (dir.path() / "home/images" / digest_to_dirname(kDigest) / "rootfs").string());
  EXPECT_EQ(state->vm_config.memory_mb, 256u);
  // The working directory comes from the fake image's configuration, which shows that it travels
  // from the pull through to the kernel's command line.
  EXPECT_THAT(state->vm_config.kernel.cmdline, HasSubstr("kavrik.workdir=/srv"));
  auto stored = load_runtime_state(dir.path() / "home/vms", state->id);
  ASSERT_TRUE(stored);
  // The whole state is compared with the one loaded from disk, so a field that the writer or the
  // reader dropped would show here.
  EXPECT_EQ(*stored, *state);

  // The name is taken now; nothing is pulled for the refused request.
  fake.calls.clear();
  auto again = manager.create(request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), Error::Kind::VmAlreadyExists);
  EXPECT_EQ(again.error().text(), "web");
  EXPECT_TRUE(fake.calls.empty());

  // Without a name the id serves as one; ids differ.
  CreateVmRequest unnamed;
  unnamed.rootfs_path = (dir.path() / "rootfs").string();
  unnamed.network = NetworkMode::None;
  unnamed.storage = "block";
  auto other = manager.create(unnamed);
  ASSERT_TRUE(other) << other.error().display();
  EXPECT_EQ(other->name, other->id);
  EXPECT_NE(other->id, state->id);
  EXPECT_EQ(other->image_ref, "local:" + fs::canonical(dir.path() / "rootfs").string());
  // A plain directory has no image digest, and none may be invented for it.
  EXPECT_FALSE(other->image_digest);
}

// Another holder of one VM's "state.lock" (another process, or here another
// open file description) never holds the readers of every VM's state: a new
// VM's creation and the reload that an address allocation begins with.
TEST_F(CreateTest, AnotherVmsHeldStateLockHoldsNoCreationNorAllocation) {
  CreateVmRequest request;
  request.rootfs_path = (dir.path() / "rootfs").string();
  request.network = NetworkMode::None;
  request.storage = "block";
  request.name = "held";
  auto held = manager.create(request);
  ASSERT_TRUE(held) << held.error().display();
  const fs::path lock_file = dir.path() / "home/vms" / held->id / "state.lock";
  // An flock lock belongs to the open file description, so this separate open conflicts with the
  // manager's own locks even within one process.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  request.name = "other";
  // Runs on another thread so that this one can limit the wait and still release the lock.
  auto work = std::async(std::launch::async, [&] {
    auto made = manager.create(request);
    if (!made) return made.error().display();
    if (auto reloaded = manager.reload_vm_states(); !reloaded) return reloaded.error().display();
    // Two states are expected, "held" and "other": a reload that skipped the locked VM would be
    // caught here. The explicit std::string gives all the returns of the lambda one type.
    return std::string(manager.store().states.size() == 2 ? "ok" : "a state is missing");
  });
  // Bounded, so that a creation that waits for the lock fails the test
  // instead of hanging it; it is let go either way.
  const bool done = work.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ::close(fd);
  EXPECT_TRUE(done) << "the creation waited for another VM's state lock";
  // The lock is released by now, so get() returns even if the creation had been waiting for it.
  EXPECT_EQ(work.get(), "ok");
}

TEST_F(CreateTest, RefusalsChangeNothing) {
  auto none = manager.create(CreateVmRequest{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Error::Kind::Other);
  EXPECT_EQ(none.error().text(), "either image_ref or rootfs_path must be specified");

  fake.pull_fails = true;
  CreateVmRequest request;
  request.image_ref = "missing:1";
  auto failed = manager.create(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "OCI error: connection refused");
  // Entirely empty, without even a lock file: resolving failed before record_new, which is where
  // the VMs directory's lock is taken.
  EXPECT_TRUE(fs::is_empty(dir.path() / "home/vms"));
  EXPECT_TRUE(manager.store().states.empty());
}

// A failed creation leaves no VM directory: a request whose texts the VM
// could not keep is refused before anything is made, and a failure after the
// directory was made takes it away again.
TEST_F(CreateTest, AFailedCreationLeavesNoVmDirectory) {
  struct Case {
    std::string name;
    // Applied to a request that is otherwise valid, so the changed member alone causes the
    // refusal.
    std::function<void(CreateVmRequest&)> change;
    std::string error;
  };
  // Valid UTF-8, so it passes the first check and fails only while the configuration is built.
  // This is the case that has a directory to take away again.
  const std::string missing_kernel = (dir.path() / "no-kernel").string();
  // The bad texts cover different ways to break UTF-8: 0xff and 0xfe never occur in it, 0xc3 needs
  // a continuation byte but meets the end or "(", ed a0 80 encodes a surrogate, and 0x80 is a
  // continuation byte with no lead.
  const Case cases[] = {
      {"name", [](CreateVmRequest& r) { r.name = "web\xff"; }, "Config error: name is not valid UTF-8"},
      {"image", [](CreateVmRequest& r) { r.image_ref = "alpine\xc3"; }, "Config error: image_ref is not valid UTF-8"},
      {"environment",
       [](CreateVmRequest& r) {
         // The first entry is valid and the second is not, so checking only the first would let
         // this pass.
         r.env = {"A=1", "B=\xc3("};
       },
       "Config error: env is not valid UTF-8"},
      {"command", [](CreateVmRequest& r) { r.cmd = {"\xed\xa0\x80"}; }, "Config error: cmd is not valid UTF-8"},
      {"mount",
       [&](CreateVmRequest& r) {
         // The source is valid here; the target alone must be enough to refuse the mount.
         r.mounts = {MountConfig{dir.path().string(), "/\xfe", {}, false, {}}};
       },
       "Config error: mounts is not valid UTF-8"},
      {"peer", [](CreateVmRequest& r) { r.ovalnet_peers = {"tcp://\x80"}; },
       "Config error: ovalnet_peers is not valid UTF-8"},
      {"forward",
       [](CreateVmRequest& r) {
         r.port_forwards = {PortForward{80, 80, "t\xffp"}};
       },
       "Config error: port_forwards is not valid UTF-8"},
      {"kernel text", [](CreateVmRequest& r) { r.kernel = "/k\xff"; }, "Config error: kernel is not valid UTF-8"},
      {"kernel file", [&](CreateVmRequest& r) { r.kernel = missing_kernel; }, "Kernel not found: " + missing_kernel},
  };
  // Counts directories only, because the lock taken on the VMs directory may leave a file of its
  // own there.
  const auto vm_dirs = [&] {
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(dir.path() / "home/vms")) {
      if (e.is_directory()) dirs.push_back(e.path().filename().string());
    }
    return dirs;
  };
  for (const auto& c : cases) {
    CreateVmRequest request;
    request.name = "web";
    request.image_ref = "alpine";
    request.network = NetworkMode::Tap;
    request.storage = "block";
    c.change(request);
    auto r = manager.create(request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_THAT(vm_dirs(), ::testing::IsEmpty()) << c.name;
    // The manager's memory must agree with the disk; a leftover entry would keep the name "web"
    // taken.
    EXPECT_TRUE(manager.store().states.empty()) << c.name;
  }
}

TEST(VmSizes, RefusedInsteadOfNarrowedOrWrapped) {
  EXPECT_EQ(*memory_mb_to_config(4096), 4096u);
  // The largest 32-bit value still passes; 2^32, one more, would become 0 if it were narrowed.
  EXPECT_EQ(*memory_mb_to_config(std::numeric_limits<std::uint32_t>::max()), std::numeric_limits<std::uint32_t>::max());
  auto too_big = memory_mb_to_config(std::uint64_t{1} << 32);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "Config error: memory size 4294967296 MB does not fit in 32 bits");

  // The outer value is a success and the inner one is empty: zero is accepted and means that no
  // size was given.
  EXPECT_EQ(*disk_gb_to_bytes(0), std::optional<std::uint64_t>());
  EXPECT_EQ(*disk_gb_to_bytes(20), std::optional<std::uint64_t>(21474836480u));
  // The last size that fits: shifted by 30 it fills the top 34 bits. One more GB would make 2^64
  // bytes.
  EXPECT_EQ(*disk_gb_to_bytes((std::uint64_t{1} << 34) - 1),
            std::optional<std::uint64_t>(((std::uint64_t{1} << 34) - 1) << 30));
  auto disk = disk_gb_to_bytes(std::uint64_t{1} << 34);
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().display(), "Config error: disk size 17179869184 GB is too large");

  EXPECT_EQ(*mib_to_bytes(1, "x"), 1048576u);
  // 2^44 MB is exactly 2^64 bytes, the first value that no longer fits.
  EXPECT_FALSE(mib_to_bytes(std::uint64_t{1} << 44, "default disk size"));
}

TEST(VmId, TwelveLowerCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto id = new_vm_id();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{12}"));
    seen.insert(id);
  }
  // The set drops duplicates, so 50 entries mean 50 different ids. With 48 random bits, a chance
  // match among the 1225 pairs has odds of about 4 in 10^12, too rare to make the test flaky.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace kavrik
