/*
 * Resolves and changes paths beneath a root through directory descriptors. Two resolvers divide
 * the work: open_in leaves the walk to the kernel and yields a descriptor in the written tree,
 * while resolve_dir walks the image part by part, because it must yield a path, allow for parts
 * still to be made and name the link at fault. The methods that change the tree open the parent
 * directory first and then act on a single name in it with an "at" call, so that a link in last
 * place is not written through.
 */
#include "root_dir.hpp"

#include <vorn_common/utf8.hpp>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace kavrik::detail {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it must be called before another system call can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// `rel` made relative and free of "." parts; ".." is left to the kernel,
// which keeps it inside the root.
fs::path clean(const fs::path& rel) {
  fs::path out;
  for (const auto& part : rel.relative_path()) {
    // A trailing slash gives an empty last part. Dropping it turns "/a/./b/" into "a/b", whose
    // filename is "b" and not empty.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// `rel` opened beneath `base` with openat2 and the `resolve` restrictions.
tl::expected<Fd, std::error_code> open_in(int base, const fs::path& rel, int flags, std::uint64_t resolve) {
  const fs::path p = clean(rel);
  // Zeroed because openat2 rejects a structure with unknown bits set.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve | RESOLVE_NO_MAGICLINKS;
  // openat2 finds nothing under an empty path; "." names `base` itself.
  const char* text = p.empty() ? "." : p.c_str();
  while (true) {
    const long fd = ::syscall(SYS_openat2, base, text, &how, sizeof how);
    if (fd >= 0) return Fd(static_cast<int>(fd));
    // EAGAIN means the kernel could not rule out that a rename or mount elsewhere let ".." escape
    // during the lookup; asking again is the expected answer.
    if (errno != EAGAIN && errno != EINTR) return tl::unexpected(last_error());
  }
}

// A path of the image as the guest names it, for messages.
std::string shown(const fs::path& rel) { return vorn_common::utf8::make_valid("/" + clean(rel).generic_string()); }

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

}  // namespace

tl::expected<RootDir, std::error_code> RootDir::open(const fs::path& root, const fs::path& image) {
  // An O_PATH descriptor cannot read or write and serves as the base of later lookups. It keeps to
  // the same directory even if `root` is renamed.
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return tl::unexpected(last_error());
  Fd image_fd;
  if (!image.empty()) {
    image_fd = Fd(::open(image.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!image_fd.valid()) return tl::unexpected(last_error());
  }
  return RootDir(std::move(fd), std::move(image_fd));
}

tl::expected<Fd, std::error_code> RootDir::resolve(const fs::path& rel, int flags) const {
  return open_in(fd_.get(), rel, flags, RESOLVE_IN_ROOT);
}

tl::expected<fs::path, std::string> RootDir::resolve_dir(const fs::path& rel) const {
  const int image = image_.valid() ? image_.get() : fd_.get();
  // What is still to be walked; `link` names the image's link a part comes
  // from (empty for `rel`'s own parts).
  struct Part {
    std::string name;
    std::string link;
  };
  // A link's target goes in at the front, ahead of what is left. For "lib/modules" with "lib ->
  // usr/lib" the queue goes from [lib, modules] to [usr, lib, modules], and the result is
  // "usr/lib/modules".
  std::deque<Part> todo;
  for (const auto& part : clean(rel)) todo.push_back({part.string(), {}});
  fs::path done;        // directories of the image, none of them a link
  bool absent = false;  // `done` is no longer in the image: the rest is to be made
  int links = 0;
  while (!todo.empty()) {
    const Part part = std::move(todo.front());
    todo.pop_front();
    if (part.name.empty() || part.name == ".") continue;
    // Taking the parent of the text is right because `done` holds no links. At the top this is an
    // error, whereas the kernel's RESOLVE_IN_ROOT would stay at the root.
    if (part.name == "..") {
      if (done.empty()) {
        return tl::unexpected((part.link.empty() ? shown(rel) : part.link) + " leads outside the image");
      }
      done = done.parent_path();
      continue;
    }
    // `absent` is set only at one of `rel`'s own parts, and by then every part that came from a
    // link has been used up, so what is added here is `rel`'s own.
    if (absent) {
      done /= part.name;
      continue;
    }
    // The directory reached so far, opened without following any link, and
    // the part looked at as it is.
    auto dir = open_in(image, done, O_PATH | O_DIRECTORY, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
    if (!dir) return tl::unexpected(shown(done) + ": " + dir.error().message());
    struct stat st {};
    if (::fstatat(dir->get(), part.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return tl::unexpected(shown(done / part.name) + ": " + last_error().message());
      if (!part.link.empty()) {
        return tl::unexpected(part.link + " leads to " + shown(done / part.name) + ", which the image does not hold");
      }
      absent = true;
      done /= part.name;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      done /= part.name;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return tl::unexpected(shown(done / part.name) + " is not a directory");
    // Counted over the whole walk, not per part: the 40th link is followed and the 41st fails.
    if (++links > kMaxLinks) return tl::unexpected("too many links on the way to " + shown(rel));
    // readlinkat cuts a long target without an error and adds no terminator. A full buffer is
    // therefore taken as too long, and the string is built from the count.
    char target[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(dir->get(), part.name.c_str(), target, sizeof target);
    if (n < 0 || n >= static_cast<ssize_t>(sizeof target)) {
      const std::error_code ec = n < 0 ? last_error() : std::make_error_code(std::errc::filename_too_long);
      return tl::unexpected(shown(done / part.name) + ": " + ec.message());
    }
    const fs::path to(std::string(target, static_cast<std::size_t>(n)));
    const std::string link = shown(done / part.name);
    if (to.empty()) return tl::unexpected(link + " is an empty link");
    // The link's own name was never added to `done`, so a relative target goes on from the link's
    // directory; an absolute one starts over at the image's root.
    if (to.is_absolute()) done.clear();
    std::vector<Part> followed;
    for (const auto& p : to.relative_path()) followed.push_back({p.string(), link});
    todo.insert(todo.begin(), followed.begin(), followed.end());
  }
  return done;
}

tl::expected<fs::path, std::string> RootDir::place(const fs::path& rel) const {
  const fs::path name = clean(rel).filename();
  // For a single name such as "init" the parent is empty, resolve_dir returns an empty path, and
  // the result is "init" again.
  auto dir = resolve_dir(clean(rel).parent_path());
  if (!dir) return tl::unexpected(dir.error());
  return *dir / name;
}

// Any failure to resolve counts as absent, a link to nothing included.
bool RootDir::exists(const fs::path& rel) const { return resolve(rel, O_PATH).has_value(); }

tl::expected<Fd, std::error_code> RootDir::parent_of(const fs::path& rel) const {
  // A name directly under the root has an empty parent, which open_in opens as the root itself.
  return resolve(clean(rel).parent_path(), O_PATH | O_DIRECTORY);
}

tl::expected<void, std::error_code> RootDir::make_directories(const fs::path& rel) const {
  fs::path prefix;
  for (const auto& part : clean(rel)) {
    // Opened before `prefix` grows. For "a/b" the first round opens the root and makes "a" in it,
    // the second opens "a" and makes "b".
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
  // An empty name or ".." stands for a directory, not for an entry that can be replaced.
  if (name.empty() || name == "..") return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto parent = parent_of(rel);
  if (!parent) return tl::unexpected(parent.error());

  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return tl::unexpected(last_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return tl::unexpected(last_error());
  // A directory can be opened for reading and would fail only at the first read, after the
  // temporary file had been made.
  if (S_ISDIR(st.st_mode)) return tl::unexpected(std::make_error_code(std::errc::is_a_directory));

  // One generator per thread, so concurrent copies share no state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  Fd out;
  for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
    tmp = "." + name.string() + "." + std::to_string(rng() % 1000000000) + ".tmp";
    // O_EXCL refuses a name already taken, even by a dangling link, and the next attempt draws
    // another number. Mode 0600 keeps the unfinished copy to its owner.
    out = Fd(::openat(parent->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 && errno != EEXIST) return tl::unexpected(last_error());
  }
  if (out.get() < 0) return tl::unexpected(std::make_error_code(std::errc::file_exists));

  // The error comes in as an argument, so it is read from errno before unlinkat can change it.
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
      // A write of 0 bytes makes no progress and would repeat forever, so it ends as an I/O error.
      if (w <= 0) return fail(w < 0 ? last_error() : std::make_error_code(std::errc::io_error));
      done += w;
    }
  }
  // Done after the writes, since writing may clear set-user-id bits, and free of the umask. The
  // mask drops the file type: 0100755 becomes 0755.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(last_error());
  // Both names are in the same directory, so the rename stays within one file system and swaps the
  // finished file in at once. The open descriptor still refers to it afterwards.
  if (::renameat(parent->get(), tmp.c_str(), parent->get(), name.c_str()) != 0) return fail(last_error());
  return out;
}

tl::expected<void, std::error_code> RootDir::remove(const fs::path& rel) const {
  auto parent = parent_of(rel);
  if (!parent) return tl::unexpected(parent.error());
  // With flags 0 unlinkat does not remove directories; they come back as an error.
  if (::unlinkat(parent->get(), clean(rel).filename().c_str(), 0) != 0) return tl::unexpected(last_error());
  return {};
}

tl::expected<void, std::error_code> RootDir::symlink(std::string_view target, const fs::path& rel) const {
  auto parent = parent_of(rel);
  if (!parent) return tl::unexpected(parent.error());
  // The target is stored as given, without being resolved or checked. An existing entry is not
  // replaced, unlike in copy_in: the call fails with EEXIST.
  if (::symlinkat(std::string(target).c_str(), parent->get(), clean(rel).filename().c_str()) != 0) {
    return tl::unexpected(last_error());
  }
  return {};
}

}  // namespace kavrik::detail
