// Import through the docker stand-in (standins/docker), which writes OCI
// image-layout archives built here.
#include "kavrik/oci/docker_import.hpp"
#include "import_test_support.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vorn_common/process.hpp>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "kavrik/oci/image_ref.hpp"
#include "kavrik/oci/testsupport/layer_builder.hpp"

namespace kavrik::oci {
namespace {

namespace fs = std::filesystem;
namespace lt = layertest;
using nlohmann::json;

// Must stay equal to the target the importer logs under, because the log capture below is set up
// with it.
constexpr const char* kTarget = "kavrik_lib::oci::docker_import";

// The fixed seed gives the same bytes on every run. Random bytes barely compress, so a gzip
// archive of 100'000 of them stays far longer than the 3000 bytes that the truncation test keeps.
std::string noise(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Lists directories as well as files, relative to `dir`. Directory iteration has no defined order,
// so the result is sorted before tests compare it with an exact list.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DockerImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string standins = std::string(VORN_SOURCE_DIR) + "/standins/docker";
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (standins + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  // Clears what an earlier test in the same process may have left: the first test, for one, sets
  // STANDIN_DOCKER_ARGS and does not unset it.
  void SetUp() override {
    fs::create_directories(images_);
    ::unsetenv("STANDIN_DOCKER_FAIL");
    ::unsetenv("STANDIN_DOCKER_ARGS");
    ::setenv("STANDIN_DOCKER_ARCHIVE", archive_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("STANDIN_DOCKER_ARCHIVE"); }

  using Change = std::function<void(const fs::path& layout, const lt::WrittenLayout& written)>;

  // Writes the layout, lets `change` alter it (knowing what was written), and
  // tars it as the runtime's archive.
  lt::WrittenLayout save(const lt::LayoutImage& image, const Change& change = {}) {
    // The counter gives each call a fresh directory (layout0, layout1, ...), so blobs changed by
    // one failure case cannot leak into the next. The archive path stays the same and is
    // overwritten.
    const fs::path layout = tmp_.path() / ("layout" + std::to_string(count_++));
    auto written = lt::write_oci_layout(layout, image);
    if (change) change(layout, written);
    auto tar = vorn_common::process::run(
        vorn_common::process::Command({"tar", "-C", layout.string(), "-cf", archive_.string(), "."}));
    // An ASSERT cannot stand here: it returns without a value, and this function returns the
    // written layout.
    EXPECT_TRUE(tar && tar->success());
    return written;
  }

  // Cmd and WorkingDir in the configuration are what the first test reads back from the parsed
  // record. The first layer is explicitly gzip and the second takes the builder's default, yet
  // both are expected under a ".tar.gz" name, since the importer names files by index and digest
  // alone.
  static lt::LayoutImage two_layers() {
    lt::LayoutImage image;
    image.layers = {lt::make_layer({lt::Entry::file("a", "1")}, lt::Compression::Gzip),
                    lt::make_layer({lt::Entry::file("b", "2")})};
    image.config =
        R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/bin/app"],"Env":["A=1"],"WorkingDir":"/w"}})";
    return image;
  }

  // Must be declared before the two paths below, which are initialised from it.
  vorn_test_support::TempDir tmp_{"docker_import_test"};
  const fs::path images_ = tmp_.path() / "images";
  const fs::path archive_ = tmp_.path() / "save.tar";
  int count_ = 0;
};

TEST_F(DockerImportTest, SinglePlatformImageBecomesLayerFilesAndARecord) {
  const auto written = save(two_layers());
  const fs::path args = tmp_.path() / "args";
  ::setenv("STANDIN_DOCKER_ARGS", args.c_str(), 1);
  vorn_test_support::LogCapture log(kTarget);

  auto imported = import_from_container_runtime("docker", "app:1", images_);
  ASSERT_TRUE(imported) << imported.error().message;
  // One argument per line. Docker gets just the command and the reference; "--format oci-archive"
  // is added only when the runtime's file name is "podman".
  EXPECT_EQ(lt::read_file(args), "save\napp:1\n");
  EXPECT_EQ(imported->reference, "app:1");
  EXPECT_EQ(imported->digest, written.manifest_digest);
  const fs::path dir = images_ / digest_to_dirname(written.manifest_digest);
  ASSERT_EQ(imported->layer_paths.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The name is spelled out here instead of taken from the importer's helper, so a change to the
    // stored naming shows up as a failure. Indexes start at 0.
    const fs::path p =
        dir / ("layer-" + std::to_string(i) + "-" + digest_to_dirname(written.layer_digests[i]) + ".tar.gz");
    EXPECT_EQ(imported->layer_paths[i], p.string());
    // Hashing the stored file against the layer's digest shows that the blob was copied byte for
    // byte, not recompressed.
    EXPECT_EQ(lt::sha256_digest(lt::read_file(p)), written.layer_digests[i]);
  }
  ASSERT_TRUE(imported->config);
  EXPECT_EQ(imported->config->cmd, std::vector<std::string>{"/bin/app"});
  EXPECT_EQ(imported->config->working_dir, "/w");
  EXPECT_TRUE(import_temporaries(images_).empty());
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"Importing from local container runtime image=app:1 runtime=docker",
                                      "Copied layer layer=0", "Copied layer layer=1",
                                      "Local import complete image=app:1 digest=" + written.manifest_digest}));

  // Again: every layer file is there already.
  auto again = import_from_container_runtime("docker", "app:1", images_);
  ASSERT_TRUE(again) << again.error().message;
  // `copy_layers` skips the copy when lstat finds the file, but still adds its path, so both
  // records list the same layers.
  EXPECT_EQ(again->layer_paths, imported->layer_paths);
  // This relies on the earlier `take` having emptied the capture; otherwise the first import's
  // "Copied layer" lines would turn up here.
  for (const auto& line : log.take()) EXPECT_FALSE(line.starts_with("Copied layer")) << line;
}

// While an import runs, opening the image cache (as another process does)
// leaves its spooled save alone, and the import ends well.
TEST_F(DockerImportTest, AnImportInProgressKeepsItsTemporariesWhenTheCacheIsOpened) {
  save(two_layers());
  // A runtime whose save waits (at most two minutes) until the test lets it go on.
  const fs::path slow = tmp_.path() / "slow";
  fs::create_directories(slow);
  lt::write_file(slow / "docker",
                 "#!/bin/sh\ntouch \"$SLOW_DIR/started\"\ni=0\n"
                 "while [ ! -e \"$SLOW_DIR/release\" ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
                 "exec cat \"$STANDIN_DOCKER_ARCHIVE\"\n");
  fs::permissions(slow / "docker", fs::perms(0755));
  ::setenv("SLOW_DIR", slow.c_str(), 1);
  // Creates the release file on scope exit, so that a failed ASSERT, which returns early, also
  // lets the script go on. Otherwise joining the importer would wait for the script's own limit of
  // 2400 pauses of 0.05 s, two minutes.
  struct Release {
    fs::path file;
    ~Release() { std::ofstream{file}; }
  };
  // Declared before the thread that writes to it: the jthread is then destroyed, and so joined,
  // first. The initial error keeps a result that was never assigned from passing as success.
  tl::expected<PulledImage, ImportError> imported = tl::unexpected(ImportError{"not run"});
  std::jthread importer(
      [&] { imported = import_from_container_runtime((slow / "docker").string(), "app:1", images_); });
  {
    // Lives in this inner block so that it is destroyed, and the script released, before `join`
    // below is reached.
    const Release release{slow / "release"};
    // Waits up to 12'000 times 10 ms, two minutes. Once "started" exists the runtime is running,
    // which means that the import lock is held and the spool file has been made.
    for (int i = 0; i < 12'000 && !fs::exists(slow / "started"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(slow / "started"));
    const auto during = import_temporaries(images_);
    // Just the spool file: the unpack directory is made only after the save has succeeded.
    ASSERT_EQ(during.size(), 1u);
    ASSERT_TRUE(open_image_cache(images_));
    EXPECT_EQ(import_temporaries(images_), during);
  }
  // Joined before `imported` is read, as the thread writes it without a lock, and before SLOW_DIR
  // is unset, as the running script uses it.
  importer.join();
  ::unsetenv("SLOW_DIR");
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_TRUE(import_temporaries(images_).empty());
}

TEST_F(DockerImportTest, MultiPlatformIndexLeadsToTheAmd64Manifest) {
  const fs::path scratch = tmp_.path() / "scratch";
  lt::LayoutImage arm;
  arm.layers = {lt::make_layer({lt::Entry::file("arch", "arm64")})};
  const auto arm_written = lt::write_oci_layout(scratch, arm);
  const auto written = save(two_layers(), [&](const fs::path& layout, const lt::WrittenLayout&) {
    // The arm64 image's blobs join the layout; an index lists arm64 first.
    for (const auto& e : fs::directory_iterator(scratch / "blobs/sha256")) {
      // Blobs are named by their digest, so content shared by both images has the same file name.
      // Without skip_existing such a pair would make the copy fail.
      fs::copy_file(e.path(), layout / "blobs/sha256" / e.path().filename(), fs::copy_options::skip_existing);
    }
    // The only image in index.json so far is the amd64 one; its digest is reused as the second
    // entry of the new index.
    const json amd = json::parse(lt::read_file(layout / "index.json"))["manifests"][0];
    json index{{"schemaVersion", 2},
               {"manifests",
                {{{"digest", arm_written.manifest_digest}, {"platform", {{"os", "linux"}, {"architecture", "arm64"}}}},
                 {{"digest", amd["digest"]}, {"platform", {{"os", "linux"}, {"architecture", "amd64"}}}}}}};
    const std::string index_digest = lt::add_blob(layout, index.dump());
    // The innermost braces make an object and the pair around it a one-element array. This entry
    // names no platform: the importer follows it to the nested index and chooses by platform only
    // there.
    lt::write_file(layout / "index.json", json{{"manifests", {{{"digest", index_digest}}}}}.dump());
  });
  auto imported = import_from_container_runtime("docker", "multi", images_);
  ASSERT_TRUE(imported) << imported.error().message;
  // Taking the nested index's first entry would instead give the arm64 digest and a single layer.
  EXPECT_EQ(imported->digest, written.manifest_digest);
  EXPECT_EQ(imported->layer_paths.size(), 2u);
}

TEST_F(DockerImportTest, EmptyLayerListAndBareDigests) {
  lt::LayoutImage empty;
  const auto written = save(empty, [](const fs::path& layout, const lt::WrittenLayout&) {
    // A digest without "sha256:" is looked up in blobs/sha256.
    json index = json::parse(lt::read_file(layout / "index.json"));
    const std::string digest = index["manifests"][0]["digest"];
    // Drops the seven characters of "sha256:".
    index["manifests"][0]["digest"] = digest.substr(7);
    lt::write_file(layout / "index.json", index.dump());
  });
  auto imported = import_from_container_runtime("docker", "empty", images_);
  ASSERT_TRUE(imported) << imported.error().message;
  // The record keeps the digest in the form the index gave it, so the image directory is named by
  // the bare hex as well.
  EXPECT_EQ(imported->digest, written.manifest_digest.substr(7));
  // An empty "layers" array is a valid image; only a missing or non-array member is an error.
  EXPECT_TRUE(imported->layer_paths.empty());
  EXPECT_TRUE(fs::is_directory(images_ / written.manifest_digest.substr(7)));
}

struct FailureCase {
  std::string name;
  std::function<void(const fs::path& layout, const lt::WrittenLayout& written)> change;
  std::string message;  // exact, or a prefix when it ends in "*"
};

TEST_F(DockerImportTest, FailuresLeaveNoTemporaryDirectory) {
  // Editing a manifest changes its digest, so the edited text is added as a new blob and
  // index.json is pointed at it. Changing the blob in place would end in a digest mismatch before
  // the intended error is reached.
  auto edit_manifest = [](const fs::path& layout, const lt::WrittenLayout& w, const std::function<void(json&)>& f) {
    json m = json::parse(lt::read_file(layout / "blobs/sha256" / w.manifest_digest.substr(7)));
    f(m);
    const std::string digest = lt::add_blob(layout, m.dump());
    json index = json::parse(lt::read_file(layout / "index.json"));
    index["manifests"][0]["digest"] = digest;
    lt::write_file(layout / "index.json", index.dump());
  };
  auto blob = [](const fs::path& layout, const std::string& digest) {
    return layout / "blobs/sha256" / digest.substr(7);
  };
  const std::vector<FailureCase> cases{
      {"no index.json", [](const fs::path& l, const auto&) { fs::remove(l / "index.json"); },
       "No such file or directory"},
      {"index.json not JSON", [](const fs::path& l, const auto&) { lt::write_file(l / "index.json", "{"); },
       "EOF while parsing an object at line 1 column 1"},
      {"empty manifests",
       [](const fs::path& l, const auto&) { lt::write_file(l / "index.json", R"({"manifests":[]})"); },
       "no manifests in index.json"},
      {"first entry without digest",
       [](const fs::path& l, const auto&) { lt::write_file(l / "index.json", R"({"manifests":[{"size":1}]})"); },
       "no manifests in index.json"},
      {"index without amd64",
       [](const fs::path& l, const auto&) {
         // No entry matches the platform, so the import fails before the short digest "sha256:00"
         // would matter.
         const std::string d = lt::add_blob(
             l, R"({"manifests":[{"digest":"sha256:00","platform":{"os":"linux","architecture":"arm64"}}]})");
         lt::write_file(l / "index.json", json{{"manifests", {{{"digest", d}}}}}.dump());
       },
       "no linux/amd64 manifest found"},
      {"index without a manifests array",
       [](const fs::path& l, const auto&) {
         // Stored under its true digest, so it passes the digest check and fails on its shape:
         // "manifests" is an object, not an array.
         const std::string d = lt::add_blob(l, R"({"manifests":{}})");
         lt::write_file(l / "index.json", json{{"manifests", {{{"digest", d}}}}}.dump());
       },
       "invalid manifest index"},
      {"manifest without config",
       [&](const fs::path& l, const auto& w) { edit_manifest(l, w, [](json& m) { m.erase("config"); }); },
       "manifest has no config"},
      {"manifest with layers not an array",
       [&](const fs::path& l, const auto& w) { edit_manifest(l, w, [](json& m) { m["layers"] = 1; }); },
       "manifest has no layers"},
      {"layer without digest",
       [&](const fs::path& l, const auto& w) { edit_manifest(l, w, [](json& m) { m["layers"][1].erase("digest"); }); },
       "layer has no digest"},
      {"configuration not JSON",
       [&](const fs::path& l, const auto& w) {
         // The blob matches its digest, which leaves the JSON reader as the one to object. It
         // takes "n" for the start of null and stops at the second character.
         const std::string d = lt::add_blob(l, "not json");
         edit_manifest(l, w, [&](json& m) { m["config"]["digest"] = d; });
       },
       "expected ident at line 1 column 2"},
      {"digest that leaves the layout",
       [&](const fs::path& l, const auto& w) {
         // `copy_layers` checks every layer digest before it writes the layer list or builds a
         // path, so this one never reaches the file system.
         edit_manifest(l, w, [](json& m) { m["layers"][0]["digest"] = "sha256:../../../../etc/passwd"; });
       },
       "invalid digest \"sha256:../../../../etc/passwd\": not a verifiable digest"},
      {"layer blob altered",
       [&](const fs::path& l, const auto& w) { lt::write_file(blob(l, w.layer_digests[0]), "other bytes"); },
       "digest mismatch for *"},
      {"layer blob a link out of the layout",
       [&](const fs::path& l, const auto& w) {
         // The second layer is the one altered, so the first has already been copied when the
         // import fails. A complete layer file may therefore remain; the checks below rule out
         // temporaries only.
         fs::remove(blob(l, w.layer_digests[1]));
         fs::create_symlink("/etc/hostname", blob(l, w.layer_digests[1]));
       },
       "blob sha256:* leaves the image layout"},
      {"layer blob a directory",
       [&](const fs::path& l, const auto& w) {
         fs::remove(blob(l, w.layer_digests[1]));
         fs::create_directory(blob(l, w.layer_digests[1]));
       },
       "blob sha256:* is not a regular file"},
  };
  // Built once: each case alters the very layers that were written.
  const lt::LayoutImage image = two_layers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The importer skips layer files that exist already. Cases that leave the manifest alone share
    // one image directory, so a layer left by one of them would not be copied again in the next.
    fs::remove_all(images_);
    fs::create_directories(images_);
    save(image, c.change);
    auto imported = import_from_container_runtime("docker", "app:1", images_);
    ASSERT_FALSE(imported);
    // The text before the star must begin the message and the text after it must end it, so the
    // digest in "blob sha256:* is not a regular file" may vary. For "digest mismatch for *" the
    // second part is empty and matches any ending.
    if (const std::size_t star = c.message.find('*'); star != std::string::npos) {
      const std::string& m = imported.error().message;
      EXPECT_TRUE(m.starts_with(c.message.substr(0, star)) && m.ends_with(c.message.substr(star + 1))) << m;
    } else {
      EXPECT_EQ(imported.error().message, c.message);
    }
    EXPECT_TRUE(import_temporaries(images_).empty());
    // No partial or temporary layer file anywhere.
    for (const auto& f : files_below(images_)) EXPECT_FALSE(f.ends_with(".tmp")) << f;
  }
}

TEST_F(DockerImportTest, RuntimeFailuresComeBeforeAnyDirectory) {
  {
    ::setenv("STANDIN_DOCKER_FAIL", "Error: no such image: app:1", 1);
    auto imported = import_from_container_runtime("docker", "app:1", images_);
    ASSERT_FALSE(imported);
    // The runtime's standard error is appended as it came, including its final newline.
    EXPECT_EQ(imported.error().message, "docker save failed: Error: no such image: app:1\n");
    ::unsetenv("STANDIN_DOCKER_FAIL");
  }
  {
    auto imported = import_from_container_runtime("/nonexistent/docker", "app:1", images_);
    ASSERT_FALSE(imported);
    // The program could not be started, so the system's text comes back alone, without the "save
    // failed" prefix.
    EXPECT_EQ(imported.error().message, "No such file or directory");
  }
  {
    // A reference that the runtime would read as an option never reaches it.
    const fs::path args = tmp_.path() / "args";
    ::setenv("STANDIN_DOCKER_ARGS", args.c_str(), 1);
    auto imported = import_from_container_runtime("docker", "--output=/etc/passwd", images_);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, "invalid image reference \"--output=/etc/passwd\": it must not begin with '-'");
    EXPECT_FALSE(fs::exists(args));
  }
  {
    // Here the save itself succeeds but delivers a gzip stream cut off after 3000 bytes, so the
    // error comes from the unpacker.
    lt::write_file(archive_,
                   lt::make_layer({lt::Entry::file("x", noise(100'000))}, lt::Compression::Gzip).substr(0, 3000));
    auto imported = import_from_container_runtime("docker", "app:1", images_);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, "unexpected end of file");
  }
  // Holds after all four attempts together. The image directory is created only once manifest and
  // configuration have been read, which none of them reached; the lock file is not a temporary and
  // stays.
  EXPECT_EQ(files_below(images_), std::vector<std::string>{"import.lock"});
}

}  // namespace
}  // namespace kavrik::oci
