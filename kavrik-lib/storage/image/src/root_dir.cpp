#include "root_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <random>
#include <string>

namespace kavrik::detail {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// `rel` made relative and free of "." parts; ".." is left to the kernel,
// which keeps it inside the root.
fs::path clean(const fs::path& rel) {
  fs::path out;
  for (const auto& part : rel.relative_path()) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

}  // namespace

tl::expected<RootDir, std::error_code> RootDir::open(const fs::path& root) {
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());
  return RootDir(Fd(fd));
}

tl::expected<Fd, std::error_code> RootDir::resolve(const fs::path& rel, int flags) const {
  const fs::path p = clean(rel);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const char* text = p.empty() ? "." : p.c_str();
  while (true) {
    const long fd = ::syscall(SYS_openat2, fd_.get(), text, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    if (errno != EAGAIN && errno != EINTR) return tl::unexpected(last_error());
  }
}

bool RootDir::exists(const fs::path& rel) const { return resolve(rel, O_PATH).has_value(); }

tl::expected<Fd, std::error_code> RootDir::parent_of(const fs::path& rel) const {
  return resolve(clean(rel).parent_path(), O_PATH | O_DIRECTORY);
}

tl::expected<void, std::error_code> RootDir::make_directories(const fs::path& rel) const {
  fs::path prefix;
  for (const auto& part : clean(rel)) {
    auto parent = resolve(prefix, O_PATH | O_DIRECTORY);
    if (!parent) return tl::unexpected(parent.error());
    prefix /= part;
    if (resolve(prefix, O_PATH | O_DIRECTORY)) continue;
    if (::mkdirat(parent->get(), part.c_str(), 0777) != 0 && errno != EEXIST) return tl::unexpected(last_error());
    // An entry that already existed must resolve to a directory inside the root.
    auto made = resolve(prefix, O_PATH | O_DIRECTORY);
    if (!made) return tl::unexpected(made.error());
  }
  return {};
}

tl::expected<Fd, std::error_code> RootDir::copy_in(const fs::path& source, const fs::path& rel) const {
  const fs::path name = clean(rel).filename();
  if (name.empty() || name == "..") return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto parent = parent_of(rel);
  if (!parent) return tl::unexpected(parent.error());

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return tl::unexpected(last_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return tl::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  Fd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    tmp = "." + name.string() + "." + std::to_string(rng() % 1000000000) + ".tmp";
    out = Fd(::openat(parent->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST) return tl::unexpected(last_error());
  }
  if (out.get() < 0) return tl::unexpected(std::make_error_code(std::errc::file_exists));

  auto fail = [&](std::error_code ec) -> tl::expected<Fd, std::error_code> {
    ::unlinkat(parent->get(), tmp.c_str(), 0);
    return tl::unexpected(ec);
  };
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_error());
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(w < 0 ? last_error() : std::make_error_code(std::errc::io_error));
      done += w;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_error());
  if (::renameat(parent->get(), tmp.c_str(), parent->get(), name.c_str()) != 0) return fail(last_error());
  return out;
}

tl::expected<void, std::error_code> RootDir::remove(const fs::path& rel) const {
  auto parent = parent_of(rel);
  if (!parent) return tl::unexpected(parent.error());
  if (::unlinkat(parent->get(), clean(rel).filename().c_str(), 0) != 0) return tl::unexpected(last_error());
  return {};
}

tl::expected<void, std::error_code> RootDir::symlink(std::string_view target, const fs::path& rel) const {
  auto parent = parent_of(rel);
  if (!parent) return tl::unexpected(parent.error());
  if (::symlinkat(std::string(target).c_str(), parent->get(), clean(rel).filename().c_str()) != 0) {
    return tl::unexpected(last_error());
  }
  return {};
}

}  // namespace kavrik::detail
