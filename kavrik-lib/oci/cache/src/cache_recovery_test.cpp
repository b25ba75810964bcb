// The index's recovery under kills and other openings at once: "index.json"
// exists at every instant, and no opening fails or reads fewer images than
// the image directories hold.
#include "kavrik/oci/cache.hpp"

#include "kavrik/oci/image_ref.hpp"

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <vorn_common/file_system.hpp>
#include <vorn_common/log.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::set<std::string> keys_of(const CacheIndex& index) {
  std::set<std::string> out;
  for (const auto& [key, entry] : index.images) out.insert(key);
  return out;
}

std::vector<fs::path> set_aside(const fs::path& images) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(images)) {
    if (e.path().filename().string().starts_with("index.json.damaged-")) out.push_back(e.path());
  }
  return out;
}

class CacheRecoveryTest : public ::testing::Test {
 protected:
  // `complete` images with two listed layers each, and one image whose
  // pull was cut after its first layer; the keys of the complete ones.
  std::set<std::string> make_images(int complete) {
    fs::create_directories(images_);
    std::set<std::string> keys;
    for (int i = 0; i <= complete; ++i) {
      char key[65];
      std::snprintf(key, sizeof key, "%064x", i + 1);
      const fs::path dir = images_ / key;
      fs::create_directories(dir);
      write_bytes(dir / "layers.json", "[\"layer-0-0a.tar.gz\",\"layer-1-0b.tar.gz\"]");
      write_bytes(dir / "layer-0-0a.tar.gz", "base");
      if (i == complete) continue;  // the cut one
      write_bytes(dir / "layer-1-0b.tar.gz", "top");
      keys.insert(key);
    }
    return keys;
  }

  vorn_test_support::TempDir temp_{"kavrik-cache-recovery"};
  fs::path images_ = temp_.path() / "images";
};

// A child process recovers a damaged index and is killed at moments spread
// over the recovery's length; after each kill an "index.json" exists and the
// next opening finds every complete image (and not the cut one).
TEST_F(CacheRecoveryTest, KillsDuringARecoveryLeaveAnIndexAndEveryCompleteImage) {
  const std::set<std::string> complete = make_images(150);
  vorn_common::log::set_capture([](vorn_common::log::Level, std::string_view, std::string_view) {});
  auto recover_in_child = [&]() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(open_image_cache(images_) ? 0 : 1);
    return pid;
  };
  // One recovery run to its end gives the span the kills are spread over.
  write_bytes(images_ / "index.json", "not an index");
  const auto started = std::chrono::steady_clock::now();
  const pid_t whole = recover_in_child();
  ASSERT_GT(whole, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(whole, &status, 0), whole);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto span = std::chrono::steady_clock::now() - started;

  constexpr int kKills = 16;
  for (int k = 0; k < kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    for (const auto& p : set_aside(images_)) fs::remove(p);
    write_bytes(images_ / "index.json", "{\"images\": {\"cut short");
    const pid_t pid = recover_in_child();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(span * (k + 1) / (kKills + 1));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    struct stat st {};
    ASSERT_EQ(::lstat((images_ / "index.json").c_str(), &st), 0) << "no index is left";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    auto opened = open_image_cache(images_);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(keys_of(opened->index), complete);
    // The damaged text is kept under its second name whenever it went.
    for (const auto& p : set_aside(images_)) {
      std::ifstream in(p);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text != "{\"images\": {\"cut short") ADD_FAILURE() << p << " holds " << text.substr(0, 40);
    }
  }
  vorn_common::log::set_capture({});
}

// Many openings at once of a damaged index: one recovers it, the others wait
// for it; none fails and each sees every complete image.
TEST_F(CacheRecoveryTest, OpeningsAtOnceDuringARecoveryAllSucceed) {
  const std::set<std::string> complete = make_images(150);
  std::vector<std::string> errors;
  vorn_common::log::set_capture([&](vorn_common::log::Level level, std::string_view, std::string_view line) {
    if (level == vorn_common::log::Level::Error) errors.emplace_back(line);
  });
  constexpr int kOpenings = 16;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_bytes(images_ / "index.json", "garbage");
    std::latch go(kOpenings);
    std::vector<std::string> outcomes(kOpenings);
    {
      std::vector<std::jthread> openers;
      for (int i = 0; i < kOpenings; ++i) {
        openers.emplace_back([&, i] {
          go.arrive_and_wait();
          auto opened = open_image_cache(images_);
          if (!opened) {
            outcomes[i] = opened.error().display();
          } else if (keys_of(opened->index) != complete) {
            outcomes[i] = std::to_string(opened->index.images.size()) + " images";
          }
        });
      }
    }
    for (int i = 0; i < kOpenings; ++i) EXPECT_EQ(outcomes[i], "") << "opening " << i;
    // One of them recovered it, once.
    EXPECT_EQ(set_aside(images_).size(), static_cast<std::size_t>(round + 1));
  }
  vorn_common::log::set_capture({});
  EXPECT_EQ(errors.size(), 3u);
}

// An "index.json" removed by hand is not taken for an empty index while the
// image directories hold images: the opening rebuilds and saves it. With no
// complete image there is nothing to rebuild and nothing is written.
TEST_F(CacheRecoveryTest, AMissingIndexIsRebuiltFromTheImageDirectories) {
  const std::set<std::string> complete = make_images(0);
  auto opened = open_image_cache(images_);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_TRUE(opened->index.images.empty());
  EXPECT_FALSE(fs::exists(images_ / "index.json"));

  const std::set<std::string> more = make_images(3);
  std::vector<std::string> errors;
  vorn_common::log::set_capture([&](vorn_common::log::Level level, std::string_view, std::string_view line) {
    if (level == vorn_common::log::Level::Error) errors.emplace_back(line);
  });
  opened = open_image_cache(images_);
  vorn_common::log::set_capture({});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(keys_of(opened->index), more);
  auto saved = read_cache_index(images_);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(*saved, opened->index);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Image index missing; rebuilt from the image directories"), std::string::npos);
  EXPECT_NE(errors[0].find("images=3"), std::string::npos) << errors[0];

  // A reload finds it missing again the same way.
  fs::remove(images_ / "index.json");
  ImageCache cache{images_, {}};
  ASSERT_TRUE(load_cache_index(cache).has_value());
  EXPECT_EQ(keys_of(cache.index), more);
  EXPECT_TRUE(fs::exists(images_ / "index.json"));
}

// A recovery whose save fails leaves the damaged file as "index.json" and no
// second name of it: the next opening finds it and recovers it again.
TEST_F(CacheRecoveryTest, AFailedRecoveryLeavesTheDamagedIndexInPlace) {
  const std::set<std::string> complete = make_images(2);
  write_bytes(images_ / "index.json", "not an index");
  vorn_common::FaultyFileSystem faulty;
  faulty.fail_at(vorn_common::FaultyFileSystem::Call::rename, 1, EIO);
  vorn_common::log::set_capture([](vorn_common::log::Level, std::string_view, std::string_view) {});
  auto failed = open_image_cache(images_, faulty);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "IO error: Input/output error");
  std::ifstream in(images_ / "index.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "not an index");
  EXPECT_TRUE(set_aside(images_).empty());

  auto opened = open_image_cache(images_);
  vorn_common::log::set_capture({});
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(keys_of(opened->index), complete);
  EXPECT_EQ(set_aside(images_).size(), 1u);
}

}  // namespace
}  // namespace kavrik
