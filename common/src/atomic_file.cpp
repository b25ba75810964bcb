#include "vorn_common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <random>

namespace vorn_common {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(12, '0');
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
  std::string s(6, '0');
  for (auto& c : s) c = kChars[pick(rng)];
  return s;
}

// 0 when everything was written, else the errno of the failed write (EIO for
// a write that accepted no bytes, reported as such by `zero_write`).
int write_all(int fd, std::string_view data, bool& zero_write) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) {
      zero_write = true;
      return EIO;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

AtomicWriteError os_error(int err, std::string_view suffix = {}) {
  std::error_code code(err, std::generic_category());
  return AtomicWriteError{code, code.message() + std::string(suffix)};
}

std::string at_path(const std::filesystem::path& p) { return fmt::format(" at path \"{}\"", p.native()); }

}  // namespace

tl::expected<void, AtomicWriteError> write_file_atomic_with(const std::filesystem::path& path,
                                                            std::string_view data,
                                                            const AtomicWriteOptions& options) {
  auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const bool short_names = options.naming == TempName::Short;
  if (short_names && dir.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return tl::make_unexpected(AtomicWriteError{ec, ec.message()});
    dir = cwd / dir;
  }
  const int max_attempts = short_names ? 65536 : 16;
  std::filesystem::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < max_attempts && raw < 0; ++attempt) {
    std::string name;
    if (short_names) {
      name = ".tmp" + short_suffix(attempt == 3);
    } else {
      name.reserve(path.filename().native().size() + 18);
      name.append(".").append(path.filename().native()).append(".").append(random_suffix()).append(".tmp");
    }
    tmp = dir / name;
    raw = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (raw < 0 && errno != EEXIST) {
      const int err = errno;
      return tl::make_unexpected(short_names ? os_error(err, at_path(tmp)) : os_error(err));
    }
  }
  if (raw < 0) {
    auto code = std::make_error_code(std::errc::file_exists);
    if (!short_names) return tl::make_unexpected(AtomicWriteError{code, code.message()});
    return tl::make_unexpected(AtomicWriteError{code, "too many temporary files exist" + at_path(dir)});
  }
  Fd fd(raw);
  auto fail = [&](AtomicWriteError e) {
    ::unlink(tmp.c_str());
    return tl::make_unexpected(std::move(e));
  };
  bool zero_write = false;
  if (int err = write_all(fd.get(), data, zero_write); err != 0) {
    if (zero_write) return fail(AtomicWriteError{std::make_error_code(std::errc::io_error), "failed to write whole buffer" + at_path(tmp)});
    return fail(short_names ? os_error(err, at_path(tmp)) : os_error(err));
  }
  if (int err = fsync_retrying(fd.get()); err != 0) return fail(os_error(err));
  if (::close(fd.release()) != 0) return fail(os_error(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error(errno));
  // The new name is only durable once the directory entry is on disk.
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) (void)fsync_retrying(dirfd.get());
  return {};
}

tl::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                                                      mode_t mode) {
  auto r = write_file_atomic_with(path, data, AtomicWriteOptions{mode, TempName::Hidden});
  if (!r) return tl::make_unexpected(r.error().code);
  return {};
}

tl::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tl::make_unexpected(last_error());
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return tl::make_unexpected(std::make_error_code(std::errc::is_a_directory));
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<void, std::error_code> make_directories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return tl::make_unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto r = make_directories(path.parent_path(), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return tl::make_unexpected(last_error());
  return {};
}

}  // namespace vorn_common
