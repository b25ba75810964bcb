// A fresh directory under /tmp for one test, removed with everything in it
// when the object ends. /tmp and a short name keep Unix socket paths made
// beneath it well under their length limit.
//
//   vorn_test_support::TempDir dir("store_test");
//   open_object_store((dir.path() / "cloud").string());
//
// Errors: the constructor throws std::runtime_error when the directory cannot
// be made (GoogleTest reports it as a failure of the test). Removal errors are
// ignored. Not thread-safe; the path itself may be used from any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace vorn_test_support {

class TempDir {
 public:
  // The directory is "/tmp/<prefix>.XXXXXX".
  explicit TempDir(std::string_view prefix = "vorn_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The directories of every TempDir of this process that still exists
  // (thread-safe): what the test owns, for checks of global state.
  [[nodiscard]] static std::vector<std::filesystem::path> live();

 private:
  std::filesystem::path path_;
};

}  // namespace vorn_test_support
