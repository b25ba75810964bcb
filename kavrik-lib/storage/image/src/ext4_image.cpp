/*
 * Creates, labels, fills and syncs ext4 image files, and builds the error values that storage
 * set-ups return. `create_ext4_image` gives the file its length first and then leaves the
 * formatting to mkfs.ext4 through the caller's `CommandRunner`. Making the image durable is a
 * separate call to `sync_image`, which has to come after the last write to the image.
 */
#include "kavrik/storage/backend.hpp"

#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kavrik {

std::string path_text(const std::filesystem::path& path) { return vorn_common::utf8::make_valid(path.string()); }

tl::unexpected<Error> storage_failure(std::string_view step, std::string text, int sys_errno) {
  return tl::unexpected(Error(Error::Kind::StorageError, std::move(text)).with_step(std::string(step), sys_errno));
}

tl::expected<void, std::string> sync_image(const std::filesystem::path& path) {
  const vorn_common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // `errno` belongs to whichever call failed: when the open fails the fsync is not tried, so its
  // error is not overwritten.
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    return tl::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

tl::expected<void, std::string> create_ext4_image(const std::filesystem::path& path, std::uint64_t size,
                                                  std::string_view label, CommandRunner& runner,
                                                  const std::filesystem::path& contents) {
  auto sys = [](int err) { return tl::unexpected(std::error_code(err, std::generic_category()).message()); };
  {
    // The inner block closes this descriptor before mkfs.ext4 opens the same file by its path.
    const vorn_common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return sys(errno);
    // A larger size would turn negative in the cast to `off_t` below. The open has already emptied
    // the file by this point.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return sys(EFBIG);
    int rc = 0;
    do {
      rc = ::ftruncate(fd.get(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return sys(errno);
  }
  // The file is new and all holes, which read as zeros: the journal and the
  // inode tables need no zeros written (32 MiB of journal for a 1 GiB
  // image, on the host's disk for every VM), nor the file discarding.
  std::vector<std::string> args = {"-F", "-L", std::string(label), "-E",
                                   "lazy_itable_init=1,lazy_journal_init=1,nodiscard"};
  if (!contents.empty()) args.insert(args.end(), {"-d", contents.string()});
  vorn_common::process::Command mkfs({"mkfs.ext4"});
  mkfs.argv.insert(mkfs.argv.end(), args.begin(), args.end());
  // No size is passed: mkfs.ext4 takes it from the file's length, so the `ftruncate` above must
  // have succeeded.
  mkfs.argv.push_back(path.string());
  auto out = runner.run(mkfs);
  if (!out) return tl::unexpected(start_failure_text(out.error()));
  if (!out->success()) return tl::unexpected(command_failure_text("mkfs.ext4 failed: ", *out));
  return {};
}

}  // namespace kavrik
