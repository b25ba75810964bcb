#include "kavrik/oci/cache.hpp"

#include "kavrik/oci/image_ref.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <vorn_common/file_system.hpp>
#include <vorn_common/log.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class ImageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { images_ = root_ / "home" / "images"; }
  ImageCache open() {
    auto cache = open_image_cache(images_);
    EXPECT_TRUE(cache.has_value()) << cache.error().display();
    return cache ? std::move(*cache) : ImageCache{};
  }

  // A pulled image whose layer files exist with the given sizes.
  PulledImage pulled(const std::string& reference, const std::string& digest, std::vector<std::size_t> layer_sizes,
                     std::optional<ImageConfig> config = std::nullopt) {
    PulledImage p{reference, digest, {}, std::move(config)};
    const fs::path dir = images_ / digest_to_dirname(digest);
    fs::create_directories(dir);
    for (std::size_t i = 0; i < layer_sizes.size(); ++i) {
      const fs::path layer = dir / ("layer-" + std::to_string(i) + ".tar.gz");
      spit(layer, std::string(layer_sizes[i], 'x'));
      p.layer_paths.push_back(layer.string());
    }
    return p;
  }

  vorn_test_support::TempDir temp_{"kavrik-cache"};
  fs::path root_ = temp_.path();
  fs::path images_;
};

// ---- the file's layout -------------------------------------------------------

CacheIndex golden_index() {
  CacheIndex x;
  CachedImage& a = x.images["ab12"];
  a.digest = "sha256:ab12";
  a.refs = {"registry.example/library/ubuntu:24.04", "ubuntu:24.04"};
  a.size = 31457280;
  a.created_at = *parse_rfc3339("2026-03-04T05:06:07Z");
  a.last_used_at = UtcTime{a.created_at.seconds, 120'000'000};
  a.layer_paths = {"/home/u/.kavrik/images/ab12/layer-0-0a0a.tar.gz",
                   "/home/u/.kavrik/images/ab12/layer-1-0b0b.tar.gz"};
  a.rootfs_path = "/home/u/.kavrik/images/ab12/rootfs";
  a.config = ImageConfig{{"/bin/bash"}, {}, {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                         "/",           "", {{"org.example.version", "24.04"}}};
  a.labels = {{"org.example.version", "24.04"}};

  CachedImage& c = x.images["cd34"];
  c.digest = "sha256:cd34";
  c.refs = {"registry.example/myorg/app:1.0"};
  c.created_at = UtcTime{a.created_at.seconds, 1'000};
  c.last_used_at = UtcTime{a.created_at.seconds, 1};

  CachedImage& e = x.images["ef56"];
  e.digest = "sha256:ef56";
  e.refs = {"localhost:5000/tools/\"quoted\"\tname"};
  e.size = 18446744073709551615u;
  e.created_at = UtcTime{0, 0};
  e.last_used_at = *parse_rfc3339("9999-12-31T23:59:59.999999999Z");
  e.layer_paths = {"/images/ef56/layer-0-\xc3\xbc.tar.gz"};
  e.config = ImageConfig{{}, {"/init"}, {}, "", "1000:1000", {}};
  return x;
}

TEST(CacheIndexFile, WrittenByteForByteAsTheGoldenFiles) {
  const fs::path testdata = fs::path(VORN_SOURCE_DIR) / "kavrik-lib/oci/cache/testdata";
  auto empty = cache_index_to_json(CacheIndex{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, slurp(testdata / "empty_index.json"));

  auto full = cache_index_to_json(golden_index());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(*full, slurp(testdata / "index.json"));

  auto back = parse_cache_index(slurp(testdata / "index.json"));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == golden_index());
}

TEST(CacheIndexFile, TextThatIsNotUtf8CannotBeWritten) {
  CacheIndex x = golden_index();
  x.images["cd34"].refs.push_back("bad\xff");
  auto text = cache_index_to_json(x);
  ASSERT_FALSE(text.has_value());
  EXPECT_FALSE(text.error().positioned);
}

// ---- opening -----------------------------------------------------------------

TEST_F(ImageCacheTest, OpeningCreatesTheDirectoryAndStartsEmptyWithoutWriting) {
  ImageCache cache = open();
  EXPECT_TRUE(fs::is_directory(images_));
  EXPECT_TRUE(cache.index.images.empty());
  EXPECT_TRUE(names_in(images_).empty());
}

TEST_F(ImageCacheTest, OpeningReadsTheIndex) {
  fs::create_directories(images_);
  spit(images_ / "index.json", *cache_index_to_json(golden_index()));
  EXPECT_TRUE(open().index == golden_index());
}

// The ERROR lines of the cache while it lives.
struct CacheErrors {
  CacheErrors() {
    vorn_common::log::set_capture([this](vorn_common::log::Level level, std::string_view target, std::string_view m) {
      if (level == vorn_common::log::Level::Error && target == "kavrik_lib::oci::cache") lines.emplace_back(m);
    });
  }
  ~CacheErrors() { vorn_common::log::set_capture({}); }
  CacheErrors(const CacheErrors&) = delete;
  CacheErrors& operator=(const CacheErrors&) = delete;
  std::vector<std::string> lines;
};

// Every file and directory beneath `dir` with its content.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[e.path().lexically_relative(dir).string()] = e.is_directory() ? "<dir>" : slurp(e.path());
  }
  return out;
}

// A damaged index must neither keep the cache (and the VM manager) from
// opening nor pass for an empty one: it is set aside under a name that says
// so, named in an ERROR line with its fault, and the index is rebuilt from
// the image directories, which are left as they are.
TEST_F(ImageCacheTest, ADamagedIndexIsSetAsideAndRebuiltFromTheImageDirectories) {
  const std::string unpacked(64, 'a');  // layers and a tree
  const std::string packed(64, 'b');    // layers only
  fs::create_directories(images_ / unpacked / "rootfs" / "etc");
  spit(images_ / unpacked / "rootfs" / "etc" / "hostname", "box");
  spit(images_ / unpacked / "layer-0-0a.tar.gz", "base");
  spit(images_ / unpacked / "layer-1-0b.tar.gz", "top");
  ASSERT_TRUE(write_layer_list(images_ / unpacked, {"layer-0-0a.tar.gz", "layer-1-0b.tar.gz"}));
  fs::create_directories(images_ / packed);
  spit(images_ / packed / "layer-0-0c.tar.gz", "only");
  ASSERT_TRUE(write_layer_list(images_ / packed, {"layer-0-0c.tar.gz"}));
  // Not images: no layer files, a layer missing, no list, a list that leaves
  // the directory.
  fs::create_directories(images_ / "stray" / "rootfs");
  fs::create_directories(images_ / std::string(64, 'c'));
  spit(images_ / std::string(64, 'c') / "layer-1-0d.tar.gz", "no layer 0");
  ASSERT_TRUE(write_layer_list(images_ / std::string(64, 'c'), {"layer-0-0e.tar.gz", "layer-1-0d.tar.gz"}));
  fs::create_directories(images_ / std::string(64, 'd'));
  spit(images_ / std::string(64, 'd') / "layer-0-0f.tar.gz", "unlisted");
  fs::create_directories(images_ / std::string(64, 'e'));
  spit(images_ / std::string(64, 'e') / "layer-0-0f.tar.gz", "listed as a path");
  spit(images_ / std::string(64, 'e') / "layers.json", "[\"../" + std::string(64, 'e') + "/layer-0-0f.tar.gz\"]");
  const auto before = contents(images_);

  const std::string good = *cache_index_to_json(golden_index());
  struct Case {
    const char* name;
    std::string content;  // of the file; none: a directory in its place
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "JSON error: EOF while parsing a value at line 1 column 0"},
      {"cut after 40 bytes", good.substr(0, 40), "JSON error: EOF while parsing a string at line 4 column 10"},
      {"garbage", "not an index\n", "JSON error: expected ident at line 1 column 2"},
      {"not UTF-8", "{\"images\":{}}\xff", "IO error: stream did not contain valid UTF-8"},
      {"images as an array", "{\"images\":[]}",
       "JSON error: invalid type: sequence, expected a map at line 1 column 10"},
      {"an entry of the wrong type", "{\"images\":{\"k\":1}}",
       "JSON error: invalid type: integer `1`, expected struct CachedImage at line 1 column 16"},
      {"an empty object", "{}", "JSON error: missing field `images` at line 1 column 2"},
      {"a directory in its place", "", "IO error: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool directory = std::string_view(c.name) == "a directory in its place";
    if (directory) {
      fs::create_directories(images_ / "index.json" / "sub");
    } else {
      spit(images_ / "index.json", c.content);
    }
    CacheErrors errors;
    auto opened = open_image_cache(images_);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();

    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(images_)) {
      if (e.path().filename().string().starts_with("index.json.damaged-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    if (directory) {
      EXPECT_TRUE(fs::is_directory(aside[0] / "sub"));
    } else {
      EXPECT_EQ(slurp(aside[0]), c.content);
    }
    ASSERT_EQ(errors.lines.size(), 1u);
    EXPECT_NE(errors.lines[0].find("path=" + (images_ / "index.json").string()), std::string::npos) << errors.lines[0];
    EXPECT_NE(errors.lines[0].find("set_aside_as=" + aside[0].string()), std::string::npos) << errors.lines[0];
    EXPECT_NE(errors.lines[0].find("error=" + c.error), std::string::npos) << errors.lines[0];

    // Both images are found again, the unpacked one with its tree; the
    // rebuilt index is what the file now holds.
    const CacheIndex& index = opened->index;
    ASSERT_EQ(index.images.size(), 2u);
    const CachedImage& a = index.images.at(unpacked);
    EXPECT_EQ(a.digest, "sha256:" + unpacked);
    EXPECT_EQ(a.layer_paths, (std::vector<std::string>{(images_ / unpacked / "layer-0-0a.tar.gz").string(),
                                                       (images_ / unpacked / "layer-1-0b.tar.gz").string()}));
    EXPECT_EQ(a.rootfs_path, (images_ / unpacked / "rootfs").string());
    EXPECT_EQ(a.size, 7u);
    const CachedImage& b = index.images.at(packed);
    EXPECT_EQ(b.layer_paths, std::vector<std::string>{(images_ / packed / "layer-0-0c.tar.gz").string()});
    EXPECT_FALSE(b.rootfs_path);
    auto saved = read_cache_index(images_);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    EXPECT_TRUE(*saved == index);
    EXPECT_EQ(find_cached_image(*opened, "sha256:" + unpacked)->rootfs_path, a.rootfs_path);

    // Nothing of the images changed.
    fs::remove_all(aside[0]);
    fs::remove(images_ / "index.json");
    auto after = contents(images_);
    after.erase("index.lock");
    EXPECT_EQ(after, before);
  }
}

// An entry rebuilt from its directory knows neither the references nor the
// configuration of its image: the next pull or import of it supplies both,
// and its unpacked tree stays recorded.
TEST_F(ImageCacheTest, ARebuiltEntryTakesTheReferenceAndConfigurationOfTheNextPull) {
  const std::string key(64, 'a');
  fs::create_directories(images_ / key / "rootfs");
  spit(images_ / key / "layer-0-0a.tar.gz", "base");
  ASSERT_TRUE(write_layer_list(images_ / key, {"layer-0-0a.tar.gz"}));
  spit(images_ / "index.json", "{\"images\":");
  auto opened = open_image_cache(images_);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ImageCache cache = std::move(*opened);
  EXPECT_FALSE(find_cached_image(cache, "app:1"));

  const ImageConfig config{{"/bin/app"}, {}, {"A=1"}, "/srv", "", {{"k", "v"}}};
  auto updated = update_cache_entry(
      cache,
      PulledImage{"registry.example/app:1", "sha256:" + key, {(images_ / key / "layer-0-0a.tar.gz").string()}, config});
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_EQ(updated->refs, std::vector<std::string>{"registry.example/app:1"});
  EXPECT_EQ(updated->config, config);
  EXPECT_EQ(updated->labels, config.labels);
  EXPECT_EQ(updated->rootfs_path, (images_ / key / "rootfs").string());
  EXPECT_EQ(find_cached_image(cache, "registry.example/app:1"), *updated);
}

TEST_F(ImageCacheTest, TheImagesDirectoryIsPrivate) {
  (void)open();
  EXPECT_EQ(fs::status(images_).permissions(), fs::perms::owner_all);
  fs::permissions(images_, fs::perms(0755));
  (void)open();
  EXPECT_EQ(fs::status(images_).permissions(), fs::perms::owner_all);
}

// An index whose existence cannot be told must not be taken for a missing
// one: a later save would write an empty index over it.
TEST_F(ImageCacheTest, AnIndexThatCannotBeExaminedIsAnErrorNotAnEmptyIndex) {
  fs::create_directories(images_);
  fs::create_symlink("index.json", images_ / "index.json");  // ELOOP on every look

  auto opened = open_image_cache(images_);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "IO error: Too many levels of symbolic links");

  ImageCache cache{images_, golden_index()};
  auto updated = update_cache_entry(cache, pulled("app:1", "sha256:99", {1}));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(fs::is_symlink(images_ / "index.json"));
  EXPECT_TRUE(cache.index == golden_index());
}

// Opening removes the temporaries of work that no process holds a lock for,
// and only those of our own names; it never waits for a lock (a wait here
// would never end: these locks exclude their holders in one process too).
TEST_F(ImageCacheTest, OpeningRemovesTemporariesOfInterruptedWorkOnly) {
  const std::set<std::string> image_temporaries = {".layer-0-ab.tar.gz.k3j4h5g6f7d8.tmp", ".rootfs-extract-Ab12Cd"};
  const std::set<std::string> import_temporaries = {".save-Xy34Zw", ".tmpQr56St"};
  const std::set<std::string> index_temporaries = {".tmpAb12Cd"};  // a file; an import's is a directory
  // Not ours, or not what our writers leave: a layer file, an unpacked tree.
  const std::set<std::string> kept_in_images = {"index.json", ".tmp"};
  const std::set<std::string> kept_in_image = {"layer-0-ab.tar.gz", "rootfs", ".layer-0-ab.tar.gz"};
  fs::create_directories(images_);
  spit(images_ / "index.json", "{\"images\": {}}");
  spit(images_ / ".tmpAb12Cd", "{}");
  fs::create_directories(images_ / ".tmp" / "x");
  for (const std::string& name : import_temporaries) {
    if (name.starts_with(".tmp")) {
      fs::create_directories(images_ / name / "blobs");
    } else {
      spit(images_ / name, "archive");
    }
  }
  for (const std::string key : {"k1", "k2"}) {
    fs::create_directories(images_ / key / "rootfs" / "etc");
    spit(images_ / key / "layer-0-ab.tar.gz", "layer");
    spit(images_ / key / ".layer-0-ab.tar.gz", "not a temporary");
    spit(images_ / key / ".layer-0-ab.tar.gz.k3j4h5g6f7d8.tmp", "part");
    fs::create_directories(images_ / key / ".rootfs-extract-Ab12Cd" / "usr");
  }
  auto with = [](std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
  };
  const auto image_before = with(image_temporaries, kept_in_image);

  {
    // An import, an index save and the work on image k2 in progress.
    auto importing = lock_for_import(images_);
    ASSERT_TRUE(importing);
    auto saving = acquire_dir_lock(images_ / "index.json");
    ASSERT_TRUE(saving);
    auto working = lock_image_dir(images_ / "k2");
    ASSERT_TRUE(working);
    (void)open();
    EXPECT_EQ(names_in(images_), with(with(with(import_temporaries, index_temporaries), kept_in_images),
                                      {"import.lock", "index.lock", "k1", "k2"}));
    EXPECT_EQ(names_in(images_ / "k1"), with(kept_in_image, {"image.lock"}));
    EXPECT_EQ(names_in(images_ / "k2"), with(image_before, {"image.lock"}));
  }
  (void)open();
  EXPECT_EQ(names_in(images_), with(kept_in_images, {"import.lock", "index.lock", "k1", "k2"}));
  EXPECT_EQ(names_in(images_ / "k2"), with(kept_in_image, {"image.lock"}));
}

// ---- updates and look-ups ------------------------------------------------------

TEST_F(ImageCacheTest, FirstUpdateCreatesTheIndexWithOneEntry) {
  ImageCache cache = open();
  ImageConfig config{{"sh"}, {}, {"A=1"}, "/", "", {{"k", "v"}}};
  auto entry = update_cache_entry(cache, pulled("registry.example/library/alpine:3", "sha256:aa", {100, 23}, config));
  ASSERT_TRUE(entry.has_value()) << entry.error().display();

  EXPECT_EQ(entry->digest, "sha256:aa");
  EXPECT_EQ(entry->refs, std::vector<std::string>{"registry.example/library/alpine:3"});
  EXPECT_EQ(entry->size, 123u);
  EXPECT_EQ(entry->layer_paths.size(), 2u);
  EXPECT_FALSE(entry->rootfs_path.has_value());
  EXPECT_EQ(entry->config, config);
  EXPECT_EQ(entry->labels, config.labels);

  auto on_disk = read_cache_index(images_);
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->images.count("aa"), 1u);
  EXPECT_TRUE(on_disk->images.at("aa") == *entry);
  EXPECT_TRUE(cache.index == *on_disk);
}

TEST_F(ImageCacheTest, SizeCountsOnlyLayerFilesThatExist) {
  ImageCache cache = open();
  PulledImage p = pulled("a:1", "sha256:bb", {7, 5});
  fs::remove(p.layer_paths[1]);
  p.layer_paths.push_back((images_ / "never-written").string());
  auto entry = update_cache_entry(cache, p);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->size, 7u);
  EXPECT_EQ(entry->layer_paths, p.layer_paths);
}

TEST_F(ImageCacheTest, UpdatingAKnownDigestAddsTheReferenceAndTakesThePulledLayers) {
  ImageCache cache = open();
  ImageConfig first_config{{"first"}, {}, {}, "", "", {}};
  auto first = update_cache_entry(cache, pulled("r.example/a/b:1", "sha256:cc", {10}, first_config));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(record_rootfs_path(cache, "cc", images_ / "cc" / "rootfs").has_value());

  // The same digest again, under another reference and with other layers and
  // configuration: the reference is added and the layers are the pulled
  // ones (a manifest's list is the whole image), the rest stays.
  const PulledImage again = pulled("a/b:1", "sha256:cc", {99, 99}, ImageConfig{{"second"}, {}, {}, "", "", {}});
  auto second = update_cache_entry(cache, again);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->refs, (std::vector<std::string>{"r.example/a/b:1", "a/b:1"}));
  EXPECT_EQ(second->size, 198u);
  EXPECT_EQ(second->layer_paths, again.layer_paths);
  EXPECT_EQ(second->config, first_config);
  EXPECT_EQ(second->rootfs_path, (images_ / "cc" / "rootfs").string());
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_GE(second->last_used_at, first->last_used_at);

  // A reference it already holds with the layers it holds changes nothing
  // but last_used_at.
  auto third = update_cache_entry(cache, again);
  ASSERT_TRUE(third.has_value());
  CachedImage expected = *second;
  expected.last_used_at = third->last_used_at;
  EXPECT_TRUE(*third == expected);
  EXPECT_EQ(cache.index.images.size(), 1u);
}

TEST_F(ImageCacheTest, FindMatchesByKeyNormalisedReferenceOrPassedReference) {
  ImageCache cache = open();
  const std::string normalised = normalize_image_ref("ubuntu:24.04");
  ASSERT_TRUE(update_cache_entry(cache, pulled(normalised, "sha256:d1", {1})).has_value());
  ASSERT_TRUE(update_cache_entry(cache, pulled("local/only:tag", "sha256:d2", {1})).has_value());

  struct Case {
    const char* reference;
    std::optional<std::string> digest;
  };
  const Case cases[] = {
      {"sha256:d1", "sha256:d1"},         // bare digest: by key
      {"d2", "sha256:d2"},                // the key itself
      {"ubuntu:24.04", "sha256:d1"},      // short form of a normalised ref
      {normalised.c_str(), "sha256:d1"},  // the normalised ref itself
      {"local/only:tag", "sha256:d2"},    // held exactly as passed
      {"ubuntu:22.04", std::nullopt},
      {"UBUNTU:24.04", std::nullopt},  // comparisons are exact
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto found = find_cached_image(cache, c.reference);
    ASSERT_EQ(found.has_value(), c.digest.has_value());
    if (found) {
      EXPECT_EQ(found->digest, *c.digest);
    }
  }
}

TEST_F(ImageCacheTest, AMovedTagGetsASecondEntryAndEitherIsFound) {
  ImageCache cache = open();
  ASSERT_TRUE(update_cache_entry(cache, pulled("app:1", "sha256:e1", {1})).has_value());
  ASSERT_TRUE(update_cache_entry(cache, pulled("app:1", "sha256:e2", {2})).has_value());
  EXPECT_EQ(cache.index.images.size(), 2u);
  auto found = find_cached_image(cache, "app:1");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->digest == "sha256:e1" || found->digest == "sha256:e2");
}

TEST_F(ImageCacheTest, FindReadsOnlyTheIndexInMemory) {
  ImageCache mine = open();
  ImageCache other = open();
  ASSERT_TRUE(update_cache_entry(other, pulled("x:1", "sha256:f1", {1})).has_value());
  EXPECT_FALSE(find_cached_image(mine, "x:1").has_value());
  // The next update of this process reloads and sees the other's entry.
  ASSERT_TRUE(update_cache_entry(mine, pulled("y:1", "sha256:f2", {1})).has_value());
  EXPECT_TRUE(find_cached_image(mine, "x:1").has_value());
}

TEST_F(ImageCacheTest, RecordRootfsPath) {
  ImageCache cache = open();
  auto entry = update_cache_entry(cache, pulled("x:1", "sha256:a1", {1}));
  ASSERT_TRUE(entry.has_value());

  // Bytes that are not UTF-8 are stored replaced.
  ASSERT_TRUE(record_rootfs_path(cache, "a1",
                                 fs::path("/i/a1/root\xff"
                                          "fs"))
                  .has_value());
  auto on_disk = read_cache_index(images_);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->images.at("a1").rootfs_path,
            "/i/a1/root\xef\xbf\xbd"
            "fs");
  EXPECT_GE(on_disk->images.at("a1").last_used_at, entry->last_used_at);

  // An unknown key rewrites the index as read, including what another
  // process added meanwhile.
  ImageCache other = open();
  ASSERT_TRUE(update_cache_entry(other, pulled("y:1", "sha256:a2", {1})).has_value());
  const std::string before = slurp(images_ / "index.json");
  ASSERT_TRUE(record_rootfs_path(cache, "nope", "/x").has_value());
  EXPECT_EQ(slurp(images_ / "index.json"), before);
  EXPECT_EQ(cache.index.images.size(), 2u);
}

TEST_F(ImageCacheTest, ACorruptIndexFoundLaterFailsUpdatesAndIsLeftAlone) {
  ImageCache cache = open();
  ASSERT_TRUE(update_cache_entry(cache, pulled("x:1", "sha256:b1", {1})).has_value());
  const CacheIndex in_memory = cache.index;
  spit(images_ / "index.json", "{\"images\": 1}");

  auto updated = update_cache_entry(cache, pulled("y:1", "sha256:b2", {1}));
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().display(), "JSON error: invalid type: integer `1`, expected a map at line 1 column 12");
  auto recorded = record_rootfs_path(cache, "b1", "/r");
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().kind(), Error::Kind::Json);
  EXPECT_EQ(slurp(images_ / "index.json"), "{\"images\": 1}");
  EXPECT_TRUE(cache.index == in_memory);

  // Removing it makes the next update start from an empty index.
  fs::remove(images_ / "index.json");
  auto fresh = update_cache_entry(cache, pulled("y:1", "sha256:b2", {1}));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(cache.index.images.size(), 1u);
}

TEST_F(ImageCacheTest, AFailedSaveKeepsTheFileAndLeavesNoTemporaryFile) {
  ImageCache cache = open();
  ASSERT_TRUE(update_cache_entry(cache, pulled("x:1", "sha256:c1", {1})).has_value());
  // A directory in the index's place: the final rename cannot replace it.
  fs::rename(images_ / "index.json", root_ / "saved.json");
  fs::create_directories(images_ / "index.json" / "keep");
  const auto names_before = names_in(images_);

  cache.index.images["c2"] = cache.index.images.at("c1");
  auto saved = save_cache_index(cache);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), Error::Kind::Io);
  EXPECT_EQ(names_in(images_), names_before);
  EXPECT_TRUE(fs::is_directory(images_ / "index.json" / "keep"));
}

// Every step of writing (and reading) the index can fail: the file keeps its
// content, no temporary file is left, and the next update starts from the file.
TEST_F(ImageCacheTest, FailedWritesKeepTheIndexAndLeaveNoTemporaryFile) {
  using Call = vorn_common::FaultyFileSystem::Call;
  struct Case {
    const char* name;
    Call call;
    std::uint64_t nth;  // counted within the failing update
    int error;          // 0: the write is cut short instead
    std::string text;   // what the error says (contained in it)
  };
  const Case cases[] = {
      {"reading the index", Call::read, 1, EIO, "Input/output error"},
      {"creating the temporary file", Call::open, 2, EACCES, "Permission denied at path"},
      {"writing it", Call::write, 1, ENOSPC, "No space left on device at path"},
      {"syncing it", Call::fsync, 1, EIO, "Input/output error"},
      {"renaming it", Call::rename, 1, EROFS, "Read-only file system"},
      {"a short write is finished, not kept", Call::write, 1, 0, ""},
  };
  vorn_common::FaultyFileSystem faulty;
  auto opened = open_image_cache(images_, faulty);
  ASSERT_TRUE(opened.has_value());
  ImageCache cache = std::move(*opened);
  ASSERT_TRUE(update_cache_entry(cache, pulled("x:1", "sha256:d0", {1})).has_value());

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "d" + std::to_string(++n);
    const std::string before = slurp(images_ / "index.json");
    const auto names_before = names_in(images_);
    const CacheIndex before_call = cache.index;
    faulty.reset();
    if (c.error == 0) {
      faulty.short_write_at(c.nth);
    } else {
      faulty.fail_at(c.call, c.nth, c.error);
    }
    auto updated = update_cache_entry(cache, pulled("x:1", "sha256:" + key, {1}));
    if (c.error == 0) {
      ASSERT_TRUE(updated.has_value()) << updated.error().display();
      auto on_disk = read_cache_index(images_);
      ASSERT_TRUE(on_disk.has_value()) << on_disk.error().display();
      EXPECT_EQ(on_disk->images.count(key), 1u);
      continue;
    }
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().kind(), Error::Kind::Io);
    EXPECT_NE(updated.error().display().find(c.text), std::string::npos) << updated.error().display();
    EXPECT_EQ(slurp(images_ / "index.json"), before);
    // Nor does the index in memory hold the change: a retry must not take it.
    EXPECT_TRUE(cache.index == before_call);
    auto names_after = names_in(images_);
    names_after.erase(key);  // the image directory the test made for the layer
    EXPECT_EQ(names_after, names_before);
  }

  // The next update reloads the file: the failed entries are gone, the
  // successful ones are all there.
  faulty.reset();
  ASSERT_TRUE(update_cache_entry(cache, pulled("y:1", "sha256:e0", {1})).has_value());
  std::set<std::string> keys;
  for (const auto& [key, entry] : cache.index.images) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"d0", "d6", "e0"}));
}

// A root file system whose recording failed stays unrecorded in memory too,
// so that a retry in the same process unpacks again instead of taking it.
TEST_F(ImageCacheTest, AFailedRecordLeavesTheIndexInMemoryAsItWas) {
  using Call = vorn_common::FaultyFileSystem::Call;
  vorn_common::FaultyFileSystem faulty;
  auto opened = open_image_cache(images_, faulty);
  ASSERT_TRUE(opened.has_value());
  ImageCache cache = std::move(*opened);
  ASSERT_TRUE(update_cache_entry(cache, pulled("x:1", "sha256:f0", {1})).has_value());
  const CacheIndex before_call = cache.index;

  faulty.reset();
  faulty.fail_at(Call::rename, 1, ENOSPC);
  auto recorded = record_rootfs_path(cache, "f0", images_ / "f0" / "rootfs");
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().display(), "IO error: No space left on device");
  EXPECT_TRUE(cache.index == before_call);
  EXPECT_FALSE(find_cached_image(cache, "x:1")->rootfs_path.has_value());
  EXPECT_FALSE(read_cache_index(images_)->images.at("f0").rootfs_path.has_value());
}

// ---- several processes ---------------------------------------------------------

// Each child process adds its own images and a reference to one shared image
// through its own cache; no update may be lost.
TEST_F(ImageCacheTest, ConcurrentProcessesLoseNoEntry) {
  constexpr int kChildren = 3;
  constexpr int kImagesEach = 15;
  fs::create_directories(images_);
  for (int i = 0; i < kImagesEach; ++i) {
    for (int c = 0; c < kChildren; ++c) {
      pulled("c", "sha256:c" + std::to_string(c) + "i" + std::to_string(i), {static_cast<std::size_t>(i + 1)});
    }
  }
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      if (::read(go[0], &byte, 1) < 0) ::_exit(3);
      auto cache = open_image_cache(images_);
      if (!cache) ::_exit(2);
      for (int i = 0; i < kImagesEach; ++i) {
        const std::string digest = "sha256:c" + std::to_string(c) + "i" + std::to_string(i);
        const fs::path layer = images_ / digest_to_dirname(digest) / "layer-0.tar.gz";
        if (!update_cache_entry(*cache, PulledImage{"ref-" + std::to_string(c), digest, {layer.string()}, {}}))
          ::_exit(1);
        if (!update_cache_entry(*cache, PulledImage{"shared-" + std::to_string(c), "sha256:shared", {}, {}}))
          ::_exit(1);
        if (!record_rootfs_path(*cache, digest_to_dirname(digest), images_ / digest_to_dirname(digest) / "rootfs")) {
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file releases every child at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  auto index = read_cache_index(images_);
  ASSERT_TRUE(index.has_value()) << index.error().display();
  EXPECT_EQ(index->images.size(), static_cast<std::size_t>(kChildren * kImagesEach + 1));
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kImagesEach; ++i) {
      const std::string key = "c" + std::to_string(c) + "i" + std::to_string(i);
      ASSERT_EQ(index->images.count(key), 1u) << key;
      EXPECT_EQ(index->images.at(key).size, static_cast<std::uint64_t>(i + 1));
      EXPECT_TRUE(index->images.at(key).rootfs_path.has_value()) << key;
    }
  }
  std::vector<std::string> shared_refs = index->images.at("shared").refs;
  std::sort(shared_refs.begin(), shared_refs.end());
  EXPECT_EQ(shared_refs, (std::vector<std::string>{"shared-0", "shared-1", "shared-2"}));

  // Only the index, its lock and the image directories remain.
  for (const auto& name : names_in(images_)) {
    if (name == "index.json" || name == "index.lock") continue;
    EXPECT_TRUE(fs::is_directory(images_ / name)) << name;
  }
}

}  // namespace
}  // namespace kavrik
