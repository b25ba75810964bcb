// Pulls from the fault-injecting stand-in registry (plain HTTP on 127.0.0.1):
// layout, log lines, cache reuse, and what a misbehaving registry must not
// leave behind.
#include "kavrik/oci/pull.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vorn_test_support/log_capture.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavrik/oci/cache.hpp"
#include "kavrik/oci/testsupport/local_registry.hpp"

namespace kavrik::oci {
namespace {

namespace fs = std::filesystem;
namespace proc = vorn_common::process;

std::string sha256(std::string_view bytes) { return testsupport::sha256_digest(bytes); }

// Drops the seven characters of "sha256:", leaving the 64 hex digits that name the image's
// directory and its layer files. A string shorter than seven characters makes substr throw.
std::string hex_of(const std::string& digest) { return digest.substr(7); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces a file that already exists, which the tests use to swap a blob's bytes under an
// unchanged digest. The stream is a temporary, so the file is closed before the function returns
// and a registry started next sees the content.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// mkdtemp writes the chosen name over the six X's in place, so the template has to be a mutable
// string, and that same string is the result. The caller owns the directory and has to remove it.
fs::path make_temp_dir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The stand-in registry as a child process serving `root`.
class StandinRegistry {
 public:
  using Knobs = std::vector<std::pair<std::string, std::string>>;
  // Settings reach the child through its environment, so they are fixed for the life of one
  // instance, and a test that needs other knobs starts another registry. The child's standard
  // output goes to a file because its first line is the port number, which the constructor waits
  // for. Once construction succeeds, host() and port() can be used.
  StandinRegistry(const fs::path& root, const Knobs& knobs) : dir_(make_temp_dir("regstandin")) {
    proc::Command cmd({HTTP_FILE_SERVER_STANDIN});
    cmd.env.emplace_back("HTTP_STANDIN_ROOT", root.string());
    cmd.env.emplace_back("HTTP_STANDIN_LOG", (dir_ / "requests").string());
    for (const auto& [k, v] : knobs) cmd.env.emplace_back(k, v);
    cmd.out = proc::Sink::to_file(dir_ / "stdout", false);
    cmd.err = proc::Sink::inherit();
    auto child = proc::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    // Zero stands for "port not known yet". The file is opened afresh in each round, and an empty
    // file or empty line leads to a 10 ms sleep, so 500 rounds give the child about five seconds
    // to start.
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(dir_ / "stdout");
      std::string line;
      if (std::getline(in, line) && !line.empty()) {
        port_ = std::stoi(line);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (port_ == 0) throw std::runtime_error("the stand-in registry did not start");
  }
  // The child is killed and waited for before its directory goes, since its request log and output
  // are in there. remove_all takes an error code so that a failed removal does not throw out of
  // the destructor.
  ~StandinRegistry() {
    (void)child_->kill(SIGKILL);
    (void)child_->wait();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Reads the log as it stands at the call. A test that wants only later requests notes the length
  // first and cuts the next reading there.
  [[nodiscard]] std::string requests() const { return read_all(dir_ / "requests"); }

 private:
  fs::path dir_;
  // Empty until spawn has succeeded, since there is no child to hold before that.
  std::optional<proc::Child> child_;
  int port_ = 0;
};

// The pull's log lines.
struct LogCapture : vorn_test_support::LogCapture {
  LogCapture() : vorn_test_support::LogCapture("kavrik_lib::oci::pull") {}
};

// What put_image stored: the exact manifest bytes, the digest of those bytes, and the layer
// digests in manifest order. A layer listed twice has its digest here twice.
struct Image {
  std::string manifest;
  std::string digest;
  std::vector<std::string> layer_digests;
};

// Keeps the two sides of a pull apart: root is the tree the registry serves, images is the
// directory the client fills. Each test gets a new fixture and so starts with both empty, but the
// cases looped over within one test share them.
struct PullTest : ::testing::Test {
  fs::path root = make_temp_dir("regroot");
  fs::path images = make_temp_dir("regimages");
  RegistrySettings plain{.plain_http = true, .request_timeout = std::chrono::milliseconds(20'000)};

  ~PullTest() override {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(images, ec);
  }

  // The file name is the digest of the content, so storing equal bytes twice ends in one file.
  // Tests that need a mismatch overwrite that file afterwards.
  std::string put_blob(const std::string& repo, const std::string& bytes) {
    const std::string digest = sha256(bytes);
    write(root / "v2" / repo / "blobs" / digest, bytes);
    return digest;
  }

  // A single-platform image under `repo:tag` with the given layer contents.
  Image put_image(const std::string& repo, const std::string& tag, const std::vector<std::string>& layers,
                  const std::string& config = R"({"config":{"Cmd":["/bin/sh"],"Env":["A=1"]}})") {
    // The blobs are stored first because the manifest quotes their digests and sizes. The manifest
    // is put together as text, not by a JSON library, so its bytes are known exactly and its
    // digest can be computed here.
    Image out;
    const std::string config_digest = put_blob(repo, config);
    std::string m = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{)"
                    R"("mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                    config_digest + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)";
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const std::string d = put_blob(repo, layers[i]);
      out.layer_digests.push_back(d);
      // The size is the true length of the content, so a test that tampers with a blob and wants
      // only the digest to be wrong has to keep the length.
      m += std::string(i ? "," : "") + R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" + d +
           R"(","size":)" + std::to_string(layers[i].size()) + "}";
    }
    m += "]}";
    out.manifest = m;
    // Taken only after the closing brackets are appended, since one more byte would change it. The
    // manifest is then stored under the tag and again under this digest, which is how an image
    // index refers to it.
    out.digest = sha256(m);
    put_manifest(repo, tag, m, "application/vnd.oci.image.manifest.v1+json");
    put_manifest(repo, out.digest, m, "application/vnd.oci.image.manifest.v1+json");
    return out;
  }

  // Writes two files: the body under the tag or digest, and beside it one with ".type" added that
  // holds the media type.
  void put_manifest(const std::string& repo, const std::string& ref, const std::string& body, const std::string& type) {
    write(root / "v2" / repo / "manifests" / ref, body);
    write(root / "v2" / repo / "manifests" / (ref + ".type"), type);
  }

  // Every regular file under the images directory but the lock files and
  // the images' layer lists, as names relative to it.
  std::vector<std::string> stored_files() const {
    // Temporary files are deliberately not filtered out, so a test that expects an empty list also
    // proves that no ".tmp" file is left. The sort is needed because directory iteration has no
    // defined order.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(images)) {
      if (e.is_regular_file() && e.path().extension() != ".lock" && e.path().filename() != "layers.json") {
        out.push_back(fs::relative(e.path(), images).string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(PullTest, StoresLayersThenFindsThemCached) {
  // The first and third layers are equal, so one digest stands at two positions. The stored files
  // still have to be two, told apart by the position in their names.
  const std::vector<std::string> layers = {"first layer bytes", "second", "first layer bytes"};
  const Image image = put_image("team/app", "v1", layers);
  StandinRegistry registry(root, {});
  const std::string ref = registry.host() + "/team/app:v1";
  LogCapture log;

  auto pulled = pull_image(ref, images, std::nullopt, plain);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(pulled->reference, ref);
  EXPECT_EQ(pulled->digest, image.digest);
  const fs::path dir = images / hex_of(image.digest);
  ASSERT_EQ(pulled->layer_paths.size(), 3u);
  // The mask can only be read by setting it, so it is set to zero and put back at once. No file
  // should be created between the two calls. With a mask of 022 the mode expected below is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const fs::path expected = dir / ("layer-" + std::to_string(i) + "-" + hex_of(image.layer_digests[i]) + ".tar.gz");
    EXPECT_EQ(pulled->layer_paths[i], expected.string());
    EXPECT_EQ(read_all(expected), layers[i]);
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << expected;
  }
  // The expected list is a JSON array without spaces, in manifest order, and is compared byte for
  // byte. A change in how layers.json is formatted fails here even if the content is equivalent.
  std::string listed = "[";
  for (std::size_t i = 0; i < layers.size(); ++i) {
    listed +=
        std::string(i ? "," : "") + "\"layer-" + std::to_string(i) + "-" + hex_of(image.layer_digests[i]) + ".tar.gz\"";
  }
  EXPECT_EQ(read_all(dir / "layers.json"), listed + "]");
  ASSERT_TRUE(pulled->config);
  EXPECT_EQ(pulled->config->cmd, std::vector<std::string>{"/bin/sh"});
  EXPECT_EQ(pulled->config->env, std::vector<std::string>{"A=1"});
  // The third layer is logged as a download although its bytes equal the first layer's: what
  // counts is the file for that position, not whether the same digest is stored elsewhere in the
  // image.
  EXPECT_EQ(log.take(),
            (std::vector<std::string>{"Pulling image image=" + ref, "Got manifest digest=" + image.digest,
                                      "Downloading layer layer=1 total=3", "Downloading layer layer=2 total=3",
                                      "Downloading layer layer=3 total=3"}));

  // The cache lists the image under its digest.
  auto cache = open_image_cache(images);
  ASSERT_TRUE(cache);
  auto entry = update_cache_entry(*cache, *pulled);
  ASSERT_TRUE(entry) << entry.error().display();
  auto found = find_cached_image(*cache, ref);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->digest, image.digest);
  EXPECT_EQ(found->layer_paths, pulled->layer_paths);
  // The repeated layer counts twice: 17 * 2 + 6 = 40 bytes.
  EXPECT_EQ(found->size, layers[0].size() * 2 + layers[1].size());

  // Again: nothing but the manifest and the configuration is fetched.
  const std::size_t blob_requests_before = registry.requests().size();
  auto again = pull_image(ref, images, std::nullopt, plain);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->digest, pulled->digest);
  EXPECT_EQ(again->layer_paths, pulled->layer_paths);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"Pulling image image=" + ref, "Got manifest digest=" + image.digest,
                                                  "Layer already cached layer=0", "Layer already cached layer=1",
                                                  "Layer already cached layer=2"}));
  // Cutting at the earlier log length leaves only the second pull's requests. None may name a
  // layer digest, which shows that the layers came from disk and not merely that the log lines say
  // so.
  const std::string second_round = registry.requests().substr(blob_requests_before);
  for (const auto& d : image.layer_digests) EXPECT_EQ(second_round.find(d), std::string::npos) << second_round;

  // Only the middle layer left: positions counted from 1 and from 0 as logged.
  fs::remove(pulled->layer_paths[0]);
  fs::remove(pulled->layer_paths[2]);
  ASSERT_TRUE(pull_image(ref, images, std::nullopt, plain));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"Pulling image image=" + ref, "Got manifest digest=" + image.digest,
                                                  "Downloading layer layer=1 total=3", "Layer already cached layer=1",
                                                  "Downloading layer layer=3 total=3"}));
}

// A pull cut after its first layers leaves them beside the image's whole
// layer list: after a damaged index the rebuild does not take them for the
// image, and the next pull records (and a deployment unpacks) every layer.
TEST_F(PullTest, APullCutAfterItsFirstLayersNeverPassesForTheWholeImage) {
  const Image image = put_image("app", "v1", {"layer zero", "layer one", "layer two"});
  const fs::path third = root / "v2/app/blobs" / image.layer_digests[2];
  // Moved out of the blobs directory, the third layer cannot be served while the first two still
  // can. The registry lives in its own block so that it has ended before the blob is put back.
  fs::rename(third, root / "held-back");
  {
    StandinRegistry registry(root, {});
    ASSERT_FALSE(pull_image(registry.host() + "/app:v1", images, std::nullopt, plain));
  }
  const std::string dir = hex_of(image.digest) + "/layer-";
  ASSERT_EQ(stored_files(), (std::vector<std::string>{dir + "0-" + hex_of(image.layer_digests[0]) + ".tar.gz",
                                                      dir + "1-" + hex_of(image.layer_digests[1]) + ".tar.gz"}));

  auto damage_and_open = [&] {
    // The JSON breaks off in the middle, so opening the cache cannot read the index and has to
    // rebuild it from the image directories.
    write(images / "index.json", "{\"images\": {");
    return open_image_cache(images);
  };
  auto cache = damage_and_open();
  ASSERT_TRUE(cache) << cache.error().display();
  // Looked up by digest because that is what the image's directory is named after. The reference
  // would not serve here: it holds the port of a registry that has ended.
  auto found = find_cached_image(*cache, image.digest);
  // The streamed message is evaluated only when the expectation fails, that is when found holds an
  // entry, so the dereference does not touch an empty result.
  EXPECT_FALSE(found) << found->layer_paths.size() << " layers taken for the whole image";

  fs::rename(root / "held-back", third);
  StandinRegistry registry(root, {});
  auto pulled = pull_image(registry.host() + "/app:v1", images, std::nullopt, plain);
  ASSERT_TRUE(pulled) << pulled.error().message;
  ASSERT_EQ(pulled->layer_paths.size(), 3u);
  // The cache object opened before this pull is used again, so the new entry joins the index that
  // was rebuilt without the image.
  auto entry = update_cache_entry(*cache, *pulled);
  ASSERT_TRUE(entry) << entry.error().display();
  EXPECT_EQ(entry->layer_paths, pulled->layer_paths);
  EXPECT_EQ(find_cached_image(*cache, registry.host() + "/app:v1")->layer_paths, pulled->layer_paths);

  // Rebuilt once more, the index holds the image whole.
  cache = damage_and_open();
  ASSERT_TRUE(cache) << cache.error().display();
  found = find_cached_image(*cache, image.digest);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->layer_paths, pulled->layer_paths);
}

TEST_F(PullTest, MultiPlatformIndexYieldsTheLinuxAmd64Manifest) {
  const Image arm = put_image("app", "arm-only", {"arm layer"});
  const Image amd = put_image("app", "amd-only", {"amd layer"});
  auto index = [&](const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Every architecture other than arm64 gets the amd64 manifest's digest. The size of 1
      // written below is untrue for both manifests, yet the "multi" pull has to succeed, so an
      // index entry's size must not be enforced.
      const std::string& digest = entries[i].first == "arm64" ? arm.digest : amd.digest;
      out += std::string(i ? "," : "") + R"({"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
             digest + R"(","size":1,"platform":{"architecture":")" + entries[i].first + R"(","os":")" +
             entries[i].second + R"("}})";
    }
    return out + "]}";
  };
  put_manifest("app", "multi", index({{"arm64", "linux"}, {"amd64", "linux"}}),
               "application/vnd.oci.image.index.v1+json");
  put_manifest("app", "armonly", index({{"arm64", "linux"}}), "application/vnd.oci.image.index.v1+json");
  // No Content-Type that says "index": the document's own mediaType tells.
  put_manifest("app", "capital", index({{"amd64", "Linux"}}), "application/octet-stream");
  StandinRegistry registry(root, {});

  auto pulled = pull_image(registry.host() + "/app:multi", images, std::nullopt, plain);
  ASSERT_TRUE(pulled) << pulled.error().message;
  // The result carries the digest of the chosen platform's manifest, not that of the index the tag
  // points to.
  EXPECT_EQ(pulled->digest, amd.digest);
  ASSERT_EQ(pulled->layer_paths.size(), 1u);
  EXPECT_EQ(read_all(pulled->layer_paths[0]), "amd layer");

  // "armonly" has no amd64 entry at all. "capital" has one, but its os is "Linux", so the refusal
  // shows that the comparison is case-sensitive. The error names the tag alone, without host or
  // repository.
  for (const char* tag : {"armonly", "capital"}) {
    auto refused = pull_image(registry.host() + "/app:" + tag, images, std::nullopt, plain);
    ASSERT_FALSE(refused) << tag;
    EXPECT_EQ(refused.error().message, std::string("no linux/amd64 manifest in the image index of ") + tag);
  }
}

TEST_F(PullTest, MisbehavingRegistryLeavesNoFileUnderAFinalName) {
  const Image good = put_image("app", "good", {"layer zero", std::string(200'000, 'x')});
  // Tampered: the second layer's bytes no longer match its digest.
  const Image tampered_image = put_image("app", "tampered", {"layer zero", "honest bytes"});
  // Both strings are 12 bytes long, so the declared size is met and only the digest can reveal the
  // change.
  write(root / "v2/app/blobs" / tampered_image.layer_digests[1], "honest BYTES");  // as long as declared
  // Both layers tampered: they are fetched at the same time, and the first
  // layer's error is the answer whichever failed first.
  const Image both = put_image("app", "both", {std::string(300'000, 'a'), "short"});
  // The first layer is 300,000 bytes and the second 5, so the second will tend to fail sooner. The
  // expected error still names the first layer's digest, so the answer must follow manifest order
  // and not the order of failure.
  write(root / "v2/app/blobs" / both.layer_digests[0], std::string(300'000, 'b'));
  write(root / "v2/app/blobs" / both.layer_digests[1], "shorT");
  // A manifest asked for by digest whose bytes are another manifest's.
  put_manifest("app", "sha256:" + std::string(64, 'c'), good.manifest, "application/vnd.oci.image.manifest.v1+json");
  // A manifest longer than any real one.
  put_manifest("app", "huge", std::string(5u << 20, ' '), "application/vnd.oci.image.manifest.v1+json");

  struct Case {
    std::string name;
    StandinRegistry::Knobs knobs;
    std::string ref;  // after the host
    std::string error_prefix;
  };
  // The over-long manifest is 5 << 20 = 5,242,880 bytes, above the 4,194,304 named in the error.
  // Where a message goes on with details this table does not fix, only its beginning is listed.
  const std::vector<Case> cases = {
      {"tampered blob",
       {},
       "/app:tampered",
       "digest mismatch for " + tampered_image.layer_digests[1] + ": content has "},
      {"two tampered blobs", {}, "/app:both", "digest mismatch for " + both.layer_digests[0] + ": content has "},
      {"connection dropped mid-blob", {{"HTTP_STANDIN_DROP_AFTER", "1000"}}, "/app:good", "registry request failed: "},
      {"manifest not matching its digest", {}, "/app@sha256:" + std::string(64, 'c'), "digest mismatch for sha256:ccc"},
      {"over-long manifest", {}, "/app:huge", "manifest is larger than 4194304 bytes"},
      {"unknown tag", {}, "/app:nope", "manifest nope: registry answered HTTP 404 ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinRegistry registry(root, c.knobs);
    auto pulled = pull_image(registry.host() + c.ref, images, std::nullopt, plain);
    ASSERT_FALSE(pulled);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the prefix.
    EXPECT_EQ(pulled.error().message.rfind(c.error_prefix, 0), 0u) << pulled.error().message;
    for (const auto& name : stored_files()) {
      // Layers completed before the failing one may stay; the failing one never appears.
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
      // The images directory is shared by all the cases, so these checks cover leftovers of
      // earlier rounds too. They hold because no case completes a second layer; a case that pulled
      // a two-layer image successfully would break the "layer-1-" check for every case after it.
      EXPECT_EQ(name.find(hex_of(tampered_image.layer_digests[1])), std::string::npos) << name;
      EXPECT_EQ(name.find("layer-1-"), std::string::npos) << name;
    }
  }
}

// A registry that sends more than a layer's descriptor declares, or sends it
// too slowly, ends the pull with an error that says so, and leaves no file.
TEST_F(PullTest, LayersAreBoundedBySizeProgressAndTime) {
  // The length matters: the manifest declares 259 bytes, and the expected error text quotes that
  // number.
  const std::string bytes = testsupport::random_bytes(259, 7);
  const std::string slow_bytes = testsupport::random_bytes(8000, 8);
  const Image image = put_image("app", "v1", {bytes});
  const Image slow = put_image("app", "slow", {slow_bytes});
  const std::string digest = image.layer_digests[0];
  RegistrySettings tight = plain;
  tight.min_blob_rate = 1000;
  tight.blob_rate_window = std::chrono::seconds(1);
  // Fast enough for the floor, too slow for the whole: 2 s for 8000 bytes.
  RegistrySettings total = plain;
  total.min_blob_rate = 100;
  total.blob_rate_window = std::chrono::seconds(1);
  total.pull_time_base = std::chrono::seconds(1);
  // The allowance is the base plus the size divided by the rate: 1 s + 8000 / 8000 s = 2 s, the
  // figure in the expected message. The low floor of 100 bytes/s keeps the progress check from
  // ending the pull first.
  total.pull_time_rate = 8000;
  struct Case {
    std::string fault;
    std::string tag;
    RegistrySettings settings;
    std::string error;
  };
  const std::string larger = "blob " + digest + " is larger than its declared size 259";
  const std::vector<Case> cases = {
      {"endless", "v1", plain, larger},
      {"long 1048576", "v1", plain, larger},
      {"announce 209715200", "v1", plain, larger},
      {"trickle 50", "v1", tight, "download of layer " + digest + " too slow: less than 1000 bytes/s over 1 s"},
      {"trickle 2000", "slow", total, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string blob = c.tag == "slow" ? slow.layer_digests[0] : digest;
    // The blob itself stays intact; the fault is described in a file beside it, written before the
    // registry starts. It is removed at the end of the round so that it cannot affect a later
    // case.
    write(root / "v2/app/blobs" / (blob + ".fault"), c.fault);
    StandinRegistry registry(root, {});
    const std::string ref = registry.host() + "/app:" + c.tag;
    auto pulled = pull_image(ref, images, std::nullopt, c.settings);
    ASSERT_FALSE(pulled);
    // An empty error in the table means the message about total time. It quotes the reference,
    // whose port is known only once this round's registry runs, so it cannot be written in the
    // table.
    EXPECT_EQ(pulled.error().message, c.error.empty() ? "download of image " + ref + " took longer than 2 s" : c.error);
    // Every case is refused, so the shared directory has to stay without layers through the whole
    // loop. The image's layers.json may exist, as stored_files leaves it out.
    EXPECT_EQ(stored_files(), std::vector<std::string>()) << "a refused layer leaves no file, final or temporary";
    fs::remove(root / "v2/app/blobs" / (blob + ".fault"));
  }
  // With the defaults, 1 GiB gets a base of 120 s plus 16384 s, which is 2^30 bytes at 65,536
  // bytes/s. Changing either default means changing this line.
  EXPECT_EQ(pull_time_limit(RegistrySettings{}, std::uint64_t{1} << 30), std::chrono::seconds(120 + 16384));
}

// The total allowance only ends a pull that will never finish: a steady
// 1 Mbit/s link (125,000 bytes/s, well above the progress floor) brings an
// image of any size within it.
TEST(PullTimeLimit, ASteadyOneMegabitLinkPullsAnyImage) {
  constexpr std::uint64_t kLinkBytesPerSecond = 125'000;
  const RegistrySettings defaults;
  // If the floor were above the link's speed, the progress check would end such a pull whatever
  // the total allowance, and the comparison below would prove nothing.
  ASSERT_LT(defaults.min_blob_rate, kLinkBytesPerSecond);
  constexpr std::uint64_t kSizesMib[] = {0, 1, 60, 61, 512, 1024, 2048, 65536};
  for (const std::uint64_t mib : kSizesMib) {
    const std::uint64_t bytes = mib << 20;
    // Multiplying before dividing keeps the milliseconds: 60 MiB is 62,914,560 bytes and needs
    // 503,316 ms. Even the largest size, 2^36 bytes, stays far below the 64-bit limit after the
    // factor of 1000.
    const auto needed = std::chrono::milliseconds(bytes * 1000 / kLinkBytesPerSecond);
    EXPECT_GE(pull_time_limit(defaults, bytes), needed) << mib << " MiB";
  }
}

TEST_F(PullTest, BearerAndBasicAuthenticationKeepTheSecret) {
  const Image image = put_image("app", "v1", {"secret-free layer"});
  const Credentials login{"puller", "pa55-w0rd-xyzzy"};
  // Searched for as well as the plain password, because a logged Authorization header would give
  // the login away in this form.
  const std::string encoded = "cHVsbGVyOnBhNTUtdzByZC14eXp6eQ==";  // base64 of puller:pa55-w0rd-xyzzy
  struct Case {
    std::string name;
    StandinRegistry::Knobs knobs;
  };
  for (const Case& c : std::vector<Case>{
           {"bearer", {{"HTTP_STANDIN_BEARER", "tok-123"}, {"HTTP_STANDIN_BASIC", "puller:pa55-w0rd-xyzzy"}}},
           {"basic", {{"HTTP_STANDIN_BASIC", "puller:pa55-w0rd-xyzzy"}}},
       }) {
    SCOPED_TRACE(c.name);
    // Without this, the second case would find the layer stored by the first and never need to
    // fetch it.
    fs::remove_all(images);
    fs::create_directories(images);
    StandinRegistry registry(root, c.knobs);
    LogCapture log;
    // Pulls without a login and with a wrong one must both fail, or the success of the third would
    // not show that the login was used. The log is taken only after all three, so the search for
    // secrets covers the failed attempts too.
    auto anonymous = pull_image(registry.host() + "/app:v1", images, std::nullopt, plain);
    ASSERT_FALSE(anonymous);
    auto wrong = pull_image(registry.host() + "/app:v1", images, Credentials{"puller", "wrong-pa55"}, plain);
    ASSERT_FALSE(wrong);
    auto pulled = pull_image(registry.host() + "/app:v1", images, login, plain);
    ASSERT_TRUE(pulled) << pulled.error().message;
    EXPECT_EQ(pulled->digest, image.digest);
    for (const auto& line : log.take()) {
      EXPECT_EQ(line.find(login.password), std::string::npos) << line;
      EXPECT_EQ(line.find(encoded), std::string::npos) << line;
      EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
    }
    for (const auto& e : {anonymous.error().message, wrong.error().message}) {
      // "pa55" occurs in both the right and the wrong password, so one search covers either
      // leaking into an error message.
      EXPECT_EQ(e.find("pa55"), std::string::npos) << e;
      EXPECT_EQ(e.find("tok-123"), std::string::npos) << e;
    }
    const std::string seen = registry.requests();
    if (c.name == "bearer") {
      // The scope decodes to repository:x:pull although the image is "app", so the client has to
      // take it from the registry's answer and not build it from the reference. The colons must
      // arrive percent-encoded.
      EXPECT_NE(seen.find("GET /token?service=standin&scope=repository%3Ax%3Apull HTTP/1.1"), std::string::npos)
          << seen;
      EXPECT_NE(seen.find("Authorization: Bearer tok-123"), std::string::npos);
    }
    // Outside the branch on purpose: the login has to be sent as Basic in the bearer case too, in
    // addition to the token.
    EXPECT_NE(seen.find("Authorization: Basic " + encoded), std::string::npos);
  }
}

TEST_F(PullTest, RedirectToAnotherHostGetsNoAuthorization) {
  const Image image = put_image("app", "v1", {"redirected layer"});
  // Started first because the other registry needs its port for the redirect. Both serve the same
  // root, so the blob is found here, and this one is given no authentication knobs.
  StandinRegistry blob_host(root, {});
  // "localhost" is another origin than 127.0.0.1, though the same machine.
  StandinRegistry registry(root,
                           {{"HTTP_STANDIN_BASIC", "puller:pa55-w0rd-xyzzy"},
                            {"HTTP_STANDIN_BLOB_REDIRECT", "http://localhost:" + std::to_string(blob_host.port())}});
  auto pulled = pull_image(registry.host() + "/app:v1", images, Credentials{"puller", "pa55-w0rd-xyzzy"}, plain);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(read_all(pulled->layer_paths.at(0)), "redirected layer");
  const std::string elsewhere = blob_host.requests();
  // Shows that the redirect was really followed. Without it the next check would also pass on an
  // empty log.
  EXPECT_NE(elsewhere.find("/blobs/" + image.layer_digests[0]), std::string::npos) << elsewhere;
  EXPECT_EQ(elsewhere.find("Authorization"), std::string::npos) << elsewhere;
}

TEST_F(PullTest, ReferenceRefusedBeforeAnythingIsWritten) {
  // No registry is started in this test. The error is about the reference and not about a
  // connection, so parsing has to come before any request.
  auto pulled = pull_image("127.0.0.1:1/Upper/App:v1", images, std::nullopt, plain);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message,
            "invalid image reference: invalid reference format: repository name must be lowercase");
  // The digest has the right length, but its hex digits are upper case, which alone must be enough
  // to refuse it.
  auto bad_digest = pull_image("127.0.0.1:1/app@sha256:" + std::string(64, 'A'), images, std::nullopt, plain);
  ASSERT_FALSE(bad_digest);
  EXPECT_EQ(bad_digest.error().message.rfind("invalid image reference: invalid digest ", 0), 0u);
  EXPECT_TRUE(fs::is_empty(images));
}

}  // namespace
}  // namespace kavrik::oci

namespace kavrik::oci {
namespace {

// The file system failing under a layer: the error names the temporary file,
// which is gone, and no layer file appears under its final name.
TEST_F(PullTest, FileSystemFaultsLeaveNoLayerBehind) {
  put_image("app", "v1", {std::string(100'000, 'a')});
  StandinRegistry registry(root, {});
  using Call = vorn_common::FaultyFileSystem::Call;
  struct Case {
    std::string name;
    Call call;
    int error;
    std::string fragment;
  };
  // The faults hit different stages of storing a layer: creating the temporary file, writing it,
  // syncing it and renaming it. By the time the rename fails the content is complete, and the
  // temporary file still has to go. The fragments are the system's texts for the injected errno
  // values.
  for (const Case& c :
       std::vector<Case>{{"full disk on write", Call::write, ENOSPC, "No space left on device at path "},
                         {"failed sync", Call::fsync, EIO, "Input/output error"},
                         {"failed rename", Call::rename, EACCES, "Permission denied"},
                         {"failed create", Call::open, EMFILE, "Too many open files at path "}}) {
    SCOPED_TRACE(c.name);
    // A new instance for each case, so that a fault set in one round does not carry over into the
    // next.
    vorn_common::FaultyFileSystem faulty;
    faulty.fail_at(c.call, 1, c.error);
    auto pulled = pull_image(registry.host() + "/app:v1", images, std::nullopt, plain, faulty);
    ASSERT_FALSE(pulled);
    EXPECT_NE(pulled.error().message.find(c.fragment), std::string::npos) << pulled.error().message;
    EXPECT_EQ(stored_files(), std::vector<std::string>()) << "a failed layer leaves no file, final or temporary";
  }
  // The same registry and directory, now on the real file system: earlier failures must leave
  // nothing that blocks a later pull.
  auto clean = pull_image(registry.host() + "/app:v1", images, std::nullopt, plain);
  ASSERT_TRUE(clean) << clean.error().message;
  EXPECT_EQ(stored_files().size(), 1u);
}

// Passes every call to the real file system, but the first write into a
// file, once done, is followed by a marker file and a wait that only a kill
// ends: a pull stopped half-way through its first layer.
class StallingFileSystem final : public vorn_common::FileSystem {
 public:
  explicit StallingFileSystem(fs::path marker) : marker_(std::move(marker)) {}
  int open(const char* path, int flags, mode_t mode) override { return real().open(path, flags, mode); }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return real().read(fd, buffer, size); }
  // The real write comes first, so the temporary file already has content when the marker appears.
  // The wait is 1200 * 100 ms, two minutes per write, so a process that nobody kills goes on in
  // the end instead of hanging forever.
  ssize_t write(int fd, const void* data, std::size_t size) override {
    const ssize_t n = real().write(fd, data, size);
    // Creates an empty file and closes it at once; only its existence matters to the waiting test.
    std::ofstream{marker_};
    for (int i = 0; i < 1200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return n;
  }
  int fsync(int fd) override { return real().fsync(fd); }
  int close(int fd) override { return real().close(fd); }
  int rename(const char* from, const char* to) override { return real().rename(from, to); }
  int sync_directory(const char* path) override { return real().sync_directory(path); }
  int unlink(const char* path) override { return real().unlink(path); }

 private:
  static vorn_common::FileSystem& real() { return vorn_common::real_file_system(); }
  fs::path marker_;
};

// Its presence turns the test below into the pulling process. The three values are read back one
// line each, in this order, so none of them may contain a line break.
constexpr const char* kStalledPullEnv = "KAVRIK_PULL_TEST_STALL";  // "<marker>\n<images>\n<reference>"

// The temporary files of layers being written (or left) in `dir`.
std::vector<fs::path> layer_temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".layer-") && name.ends_with(".tmp")) out.push_back(e.path());
  }
  return out;
}

// A pull in another process keeps its temporary file while the cache is
// opened; once that process is killed, the next opening removes it.
TEST_F(PullTest, OpeningTheCacheRemovesWhatAKilledPullLeftAndNothingInProgress) {
  // The test starts its own binary again with this variable set, and that second process takes
  // this branch, running the pull on the parent's directories until it is killed.
  if (const char* stall = std::getenv(kStalledPullEnv)) {
    // This process is the pull: the fixture's own directories are not used.
    fs::remove_all(root);
    // Both directories are removed up front because SIGKILL lets no destructor run, so the fixture
    // would not clean up in this process.
    fs::remove_all(images);
    std::istringstream in(stall);
    std::string marker, into, ref;
    std::getline(in, marker);
    std::getline(in, into);
    std::getline(in, ref);
    StallingFileSystem stalling(marker);
    auto pulled = pull_image(ref, into, std::nullopt, plain, stalling);
    ADD_FAILURE() << "the pull was not killed";
    return;
  }
  const Image image = put_image("app", "v1", {std::string(300'000, 'a')});
  StandinRegistry registry(root, {});
  const fs::path marker = root / "stalled";
  // /proc/self/exe points to the running test binary, and the filter limits the second process to
  // this one test. Renaming the test means changing the filter too, or the child runs nothing and
  // the marker never appears.
  proc::Command command({fs::read_symlink("/proc/self/exe").string(),
                         "--gtest_filter=PullTest.OpeningTheCacheRemovesWhatAKilledPullLeftAndNothingInProgress"});
  command.env.emplace_back(kStalledPullEnv,
                           marker.string() + "\n" + images.string() + "\n" + registry.host() + "/app:v1");
  command.out = proc::Sink::null();
  command.err = proc::Sink::null();
  auto pull = proc::spawn(command);
  ASSERT_TRUE(pull) << pull.error().message;
  // Whatever way the test ends, the stalled pull does not outlive it.
  struct Reap {
    proc::Child& child;
    // Runs before the fixture removes the directories, so the pull is not still writing into them.
    // On the normal path the child has already been killed and waited for by then, which is why
    // the results are ignored.
    ~Reap() {
      (void)child.kill(SIGKILL, true);
      (void)child.wait();
    }
  } reap{*pull};
  // Waits up to 12,000 * 10 ms, two minutes, for the child to start and make its first write.
  for (int i = 0; i < 12'000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(marker)) << "the pull did not start writing";
  const fs::path image_dir = images / hex_of(image.digest);
  // The path is noted while the pull is stalled, so the check after the first opening is about
  // this very file. The image has one layer, hence exactly one temporary.
  const auto in_progress = layer_temporaries(image_dir);
  ASSERT_EQ(in_progress.size(), 1u);
  ASSERT_TRUE(open_image_cache(images));
  EXPECT_TRUE(fs::exists(in_progress[0]));

  // The wait matters as much as the kill: the process has to be gone before the cache is opened
  // again, or its file could still count as in progress.
  ASSERT_TRUE(pull->kill(SIGKILL, true));
  ASSERT_TRUE(pull->wait());
  ASSERT_TRUE(open_image_cache(images));
  EXPECT_TRUE(layer_temporaries(image_dir).empty());
  // The killed pull must not stand in the way of a new one. The list below holds the finished
  // layer alone, so no temporary is left either.
  auto again = pull_image(registry.host() + "/app:v1", images, std::nullopt, plain);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(stored_files(),
            std::vector<std::string>{hex_of(image.digest) + "/layer-0-" + hex_of(image.layer_digests[0]) + ".tar.gz"});
}

}  // namespace
}  // namespace kavrik::oci
