/*
 * Replaces a file's content so that readers see the old text or the new, and reads files back
 * whole. A write goes to a uniquely named temporary in the target's own directory, is synced and
 * closed, then renamed over the target, after which the directory is synced; a failure before the
 * rename removes the temporary. A process killed midway can leave its temporary behind, and
 * remove_atomic_temporaries finds such leftovers by name. Descriptor and rename steps go through a
 * FileSystem passed in, so faults can be injected, while stat, mkdir and directory listing call
 * the system directly.
 */
#include "vorn_common/atomic_file.hpp"

#include "vorn_common/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

namespace vorn_common {
namespace {

// The name builders and is_atomic_temporary_name share these constants; after a change, leftovers
// made under the old values are no longer recognised.
constexpr std::size_t kHiddenRandomLength = 12;
constexpr std::size_t kShortRandomLength = 6;
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kShortPrefix = ".tmp";

// Call this straight after the failing call, before anything else can overwrite errno. The generic
// category lets the result compare equal to std::errc values.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one descriptor and closes it through the same FileSystem that opened it, which must outlive
// this object. A negative value means nothing is owned, so the result of a failed open can be
// wrapped directly. The destructor drops the result of close; a caller that needs it releases the
// descriptor and closes it itself.
class Fd {
 public:
  Fd(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) fs_.close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  FileSystem& fs_;
  int fd_;
};

// Appends what is left to read of `fd` to `out`: no error, or the system's.
std::error_code read_to_end(FileSystem& fs, int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so only a return of 0 ends the loop. On an
    // error, `out` keeps what was read before it.
    const ssize_t n = fs.read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(kHiddenRandomLength, '0');
  // The modulus equals the number of characters in kDigits, so the index runs from 0 to 35. The
  // generator is per thread and needs no lock.
  for (auto& c : s) c = kDigits[rng() % 36];
  return s;
}

// 6 characters of [A-Za-z0-9]; reseeded from the system's random source
// when asked to (after a few collisions in a row).
std::string short_suffix(bool reseed) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  if (reseed) rng.seed(std::random_device{}());
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string s(kShortRandomLength, '0');
  for (auto& c : s) c = kChars[pick(rng)];
  return s;
}

bool is_lower_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool is_alnum(char c) { return is_lower_alnum(c) || (c >= 'A' && c <= 'Z'); }

// 0 when everything was written, else the errno of the failed write (EIO for
// a write that accepted no bytes, reported as such by `zero_write`).
int write_all(FileSystem& fs, int fd, std::string_view data, bool& zero_write) {
  while (!data.empty()) {
    // A short write is normal: with 100 bytes left and 60 accepted, the next round offers the last
    // 40. Empty data makes no write call and succeeds.
    ssize_t n = fs.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Retrying here could loop forever, since `data` would never shrink.
    if (n == 0) {
      zero_write = true;
      return EIO;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Only an interrupted sync is repeated; another error is returned at once, and the caller then
// gives up the temporary.
int fsync_retrying(FileSystem& fs, int fd) {
  while (fs.fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The directory cannot be synced at all, as opposed to a sync that failed.
bool sync_unsupported(int error) { return error == EINVAL || error == EOPNOTSUPP || error == EACCES; }

AtomicWriteError os_error(int err, std::string_view suffix = {}) {
  std::error_code code(err, std::generic_category());
  return AtomicWriteError{code, code.message() + std::string(suffix)};
}

std::string at_path(const std::filesystem::path& p) { return fmt::format(" at path \"{}\"", p.native()); }

}  // namespace

tl::expected<void, AtomicWriteError> write_file_atomic_with(const std::filesystem::path& path, std::string_view data,
                                                            const AtomicWriteOptions& options, FileSystem& fs) {
  // The temporary has to sit beside the target because rename cannot cross file systems. A bare
  // name such as "state" gives an empty parent, hence ".".
  auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const bool short_names = options.naming == TempName::Short;
  if (short_names && dir.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return tl::make_unexpected(AtomicWriteError{ec, ec.message()});
    dir = cwd / dir;
  }
  // One attempt is spent for each name that is already taken; any other open error ends the search
  // at once.
  const int max_attempts = short_names ? 65536 : 16;
  std::filesystem::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < max_attempts && raw < 0; ++attempt) {
    std::string name;
    if (short_names) {
      // Attempt 3 is the fourth try, so the generator is reseeded once, after three names in a row
      // were taken.
      name = std::string(kShortPrefix) + short_suffix(attempt == 3);
    } else {
      // The 6 covers two dots and ".tmp": "obj.pelto" needs 9 + 12 + 6 = 27 characters.
      name.reserve(path.filename().native().size() + kHiddenRandomLength + 6);
      name.append(".").append(path.filename().native()).append(".").append(random_suffix()).append(kTemporarySuffix);
    }
    tmp = dir / name;
    // O_EXCL makes the open fail with EEXIST when the name is taken, so another writer's temporary
    // is never opened or truncated.
    raw = fs.open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (raw < 0 && errno != EEXIST) {
      // Saved first because building the path text may change errno.
      const int err = errno;
      return tl::make_unexpected(short_names ? os_error(err, at_path(tmp)) : os_error(err));
    }
  }
  if (raw < 0) {
    auto code = std::make_error_code(std::errc::file_exists);
    if (!short_names) return tl::make_unexpected(AtomicWriteError{code, code.message()});
    return tl::make_unexpected(AtomicWriteError{code, "too many temporary files exist" + at_path(dir)});
  }
  Fd fd(fs, raw);
  // Removes the temporary on the way out. The error argument is built before the body runs, so
  // unlink cannot disturb the errno it was made from.
  auto fail = [&](AtomicWriteError e) {
    fs.unlink(tmp.c_str());
    return tl::make_unexpected(std::move(e));
  };
  bool zero_write = false;
  if (int err = write_all(fs, fd.get(), data, zero_write); err != 0) {
    if (zero_write)
      return fail(
          AtomicWriteError{std::make_error_code(std::errc::io_error), "failed to write whole buffer" + at_path(tmp)});
    return fail(short_names ? os_error(err, at_path(tmp)) : os_error(err));
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on a file with missing content.
  if (int err = fsync_retrying(fs, fd.get()); err != 0) return fail(os_error(err));
  // Released before the close, so that the destructor does not close the same number again when
  // close fails; by then another thread may have been given it.
  if (fs.close(fd.release()) != 0) return fail(os_error(errno));
  if (fs.rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  // The new name is only durable once the directory entry is on disk.
  int sync = 0;
  while ((sync = fs.sync_directory(dir.c_str())) != 0 && errno == EINTR) {
  }
  // No unlink here: the rename has consumed the temporary's name and the new content is in place.
  // The error reports only that its durability is uncertain.
  if (sync != 0 && !sync_unsupported(errno)) return tl::make_unexpected(os_error(errno));
  return {};
}

tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                      mode_t mode, FileSystem& fs) {
  auto r = write_file_atomic_with(path, data, AtomicWriteOptions{mode, TempName::Hidden}, fs);
  if (!r) return tl::make_unexpected(r.error().code);
  return {};
}

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, FileSystem& fs) {
  Fd fd(fs, fs.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) return tl::make_unexpected(last_error());
  std::string out;
  struct stat st {};
  // Opening a directory for reading succeeds, so it is detected here. The size is just a hint for
  // the reservation: a file reporting 0 is still read to its end, and a failed fstat is ignored.
  if (::fstat(fd.get(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return tl::make_unexpected(std::make_error_code(std::errc::is_a_directory));
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  }
  if (auto error = read_to_end(fs, fd.get(), out)) return tl::make_unexpected(error);
  return out;
}

// Checks the type on the open descriptor rather than on the path, so the file that was checked is
// the one handed out. O_NOFOLLOW refuses a symbolic link as the last component. On success the
// caller owns the descriptor and must close it.
tl::expected<RegularFile, FileError> open_regular_file(const std::filesystem::path& path, FileSystem& fs) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the call.
  Fd fd(fs, fs.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0));
  if (fd.get() < 0) return tl::make_unexpected(FileError{last_error(), {}});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(FileError{last_error(), {}});
  if (S_ISDIR(st.st_mode)) return tl::make_unexpected(FileError{std::make_error_code(std::errc::is_a_directory), {}});
  if (!S_ISREG(st.st_mode)) {
    return tl::make_unexpected(FileError{std::make_error_code(std::errc::invalid_argument),
                                         "not a regular file: " + utf8::make_valid(path.native())});
  }
  return RegularFile{fd.release(), static_cast<std::uint64_t>(st.st_size)};
}

tl::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, FileSystem& fs) {
  auto opened = open_regular_file(path, fs);
  if (!opened) return tl::make_unexpected(std::move(opened.error()));
  Fd fd(fs, opened->fd);
  std::string out;
  // The size was taken at open time; a file that has grown since is still read to its end.
  out.reserve(static_cast<std::size_t>(opened->size));
  if (auto error = read_to_end(fs, fd.get(), out)) return tl::make_unexpected(FileError{error, {}});
  return out;
}

// Creates missing parents first, by recursion: for "a/b/c" with only "a" present, "a/b" is made
// and then "a/b/c". `mode` applies to each directory created here, less the umask; existing ones
// keep theirs.
tl::expected<void, std::error_code> make_directories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return tl::make_unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  // The parent of "/" is "/" itself, so the comparison stops the recursion there.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto r = make_directories(path.parent_path(), mode); !r) return r;
  }
  // EEXIST is accepted because another process may have made the directory since the stat. It also
  // covers "a/b/", whose parent "a/b" was just created.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return tl::make_unexpected(last_error());
  return {};
}

bool is_atomic_temporary_name(std::string_view name, TempName naming) noexcept {
  if (naming == TempName::Short) {
    if (name.size() != kShortPrefix.size() + kShortRandomLength || !name.starts_with(kShortPrefix)) return false;
    for (char c : name.substr(kShortPrefix.size())) {
      if (!is_alnum(c)) return false;
    }
    return true;
  }
  // "." <target> "." <random> ".tmp", the target not empty.
  constexpr std::size_t kTail = 1 + kHiddenRandomLength + kTemporarySuffix.size();
  // kTail is 1 + 12 + 4 = 17, so the shortest match has 19 characters, such as
  // ".0.abcdefghijkl.tmp". The target itself may contain dots, which is why the random part is
  // located from the end.
  if (name.size() < 2 + kTail || name.front() != '.' || !name.ends_with(kTemporarySuffix)) return false;
  const auto tail = name.substr(name.size() - kTail);
  if (tail.front() != '.') return false;
  for (char c : tail.substr(1, kHiddenRandomLength)) {
    if (!is_lower_alnum(c)) return false;
  }
  return true;
}

// Deletes matching entries of `dir` itself, without descending. A temporary still being written
// matches too, so no writer using this naming may be active there. An absent directory counts as 0
// removed.
tl::expected<std::size_t, std::error_code> remove_atomic_temporaries(const std::filesystem::path& dir, TempName naming,
                                                                     FileSystem& fs) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    if (errno == ENOENT) return 0;
    return tl::make_unexpected(last_error());
  }
  std::size_t removed = 0;
  std::error_code first_error;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0 && !first_error) first_error = last_error();
      break;
    }
    // Some file systems report no entry type, so a directory can get past this test; unlink then
    // fails with EISDIR, which is ignored below.
    if (entry->d_type == DT_DIR || !is_atomic_temporary_name(entry->d_name, naming)) continue;
    const auto victim = dir / entry->d_name;
    if (fs.unlink(victim.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT && errno != EISDIR && !first_error) {
      // The first error is kept and the scan goes on, so one stubborn entry does not shield the
      // rest. The caller then gets that error instead of the count.
      first_error = last_error();
    }
  }
  ::closedir(stream);
  if (first_error) return tl::make_unexpected(first_error);
  return removed;
}

}  // namespace vorn_common
