/*
 * Records a file's identity, size and times, and tells whether its last change lies more than a
 * tenth of a second back.
 */
#include "vorn_common/file_stamp.hpp"

#include <sys/stat.h>

#include <ctime>

namespace vorn_common {
namespace {

constexpr std::int64_t kNs = 1'000'000'000;

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec};
}

// File times can be coarser than the clock, so two quick writes may leave equal stamps. A change
// less than 100 ms old, or stamped in the future, is therefore not settled.
bool settled(const FileStamp& stamp) {
  constexpr std::int64_t kMargin = kNs / 10;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return stamp.changed_ns < static_cast<std::int64_t>(now.tv_sec) * kNs + now.tv_nsec - kMargin;
}

}  // namespace vorn_common
