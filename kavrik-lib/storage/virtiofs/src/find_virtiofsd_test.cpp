/*
 * Checks the order in which find_virtiofsd picks a program: an existing configured path first,
 * then the search path, then the fallbacks in list order. One temporary tree serves all the steps,
 * so their order matters: bin/virtiofsd is made only after the fallback has been checked.
 */
#include "kavrik/storage/find_virtiofsd.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kavrik {
namespace {

namespace fs = std::filesystem;

TEST(FindVirtiofsd, ConfiguredThenSearchPathThenFallbacks) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("kavrik-virtiofsd-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "libexec");
  auto make = [&](const fs::path& p, mode_t mode) {
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), mode);
  };
  make(dir / "configured", 0644);  // a configured path needs no execute bit
  make(dir / "libexec/virtiofsd", 0644);

  HostPaths host;
  host.search_path = (dir / "bin").string();
  host.virtiofsd_fallbacks = {dir / "missing", dir / "libexec/virtiofsd"};

  EXPECT_EQ(find_virtiofsd((dir / "configured").string(), host).value(), dir / "configured");
  // A configured path that does not exist is no error by itself: the search goes on, finds bin
  // still empty, passes over the missing first fallback and takes the second.
  EXPECT_EQ(find_virtiofsd((dir / "absent").string(), host).value(), dir / "libexec/virtiofsd");
  make(dir / "bin/virtiofsd", 0755);
  EXPECT_EQ(find_virtiofsd(std::nullopt, host).value(), dir / "bin/virtiofsd");

  host.search_path = "";
  host.working_dir = dir / "nowhere";
  host.virtiofsd_fallbacks = {dir / "missing"};
  auto none = find_virtiofsd((dir / "absent").string(), host);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "virtiofsd not found. Install virtiofsd.");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavrik
