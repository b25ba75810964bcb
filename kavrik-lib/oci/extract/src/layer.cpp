#include "kavrik/oci/layer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "confined_tree.hpp"
#include "layer_stream.hpp"
#include "tar_reader.hpp"

namespace kavrik::oci {
namespace {

using detail::ConfinedTree;
using detail::EntryKind;
using detail::Fd;
using detail::RelPath;
using detail::TarEntry;
using detail::TarReader;
namespace log = vorn_common::log;

constexpr std::string_view kTarget = "kavrik_lib::oci::layer";
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";
constexpr std::string_view kWhiteoutPrefix = ".wh.";

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The components of an entry's path: a leading '/' and "." parts dropped,
// ".." kept for the caller to judge.
RelPath components(std::string_view path) {
  RelPath out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool has_dot_dot(const RelPath& parts) {
  for (const auto& p : parts) {
    if (p == "..") return true;
  }
  return false;
}

// What a failed lookup means for the entry, in words a reader of the log
// understands (EXDEV from openat2 is the refusal to leave the tree).
std::string lookup_text(std::error_code ec) {
  if (ec == std::errc::cross_device_link || ec == std::errc::too_many_symbolic_link_levels) {
    return "refusing to go through a symbolic link that leaves the destination";
  }
  return ec.message();
}

// The file system cannot take the entry for want of space or of a working
// disk: passing it over would leave a truncated or missing file in a tree that
// is then taken for complete, and every later entry would fail the same way.
bool is_write_refusal(int err) { return err == ENOSPC || err == EDQUOT || err == EIO || err == EROFS; }

bool is_write_refusal(std::error_code ec) {
  return (ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
         is_write_refusal(ec.value());
}

// The outcome of one entry.
struct Outcome {
  // WriteRefused: the entry failed as `is_write_refusal` says; it ends the
  // extraction.
  enum class Kind { Done, EntryFailed, WriteRefused, ReaderFailed, Fatal };
  Kind kind = Kind::Done;
  std::string message;

  static Outcome done() { return {}; }
  static Outcome entry_failed(std::string m) { return {Kind::EntryFailed, std::move(m)}; }
  static Outcome reader_failed(std::string m) { return {Kind::ReaderFailed, std::move(m)}; }
  static Outcome fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
};

Outcome entry_failure(std::error_code ec, std::string text) {
  return {is_write_refusal(ec) ? Outcome::Kind::WriteRefused : Outcome::Kind::EntryFailed, std::move(text)};
}
Outcome entry_failure(std::error_code ec) { return entry_failure(ec, ec.message()); }
Outcome entry_failure(int err) { return entry_failure(std::error_code(err, std::system_category())); }

// Applies the entries of one layer. Directory modes and times are set when
// the layer is done: a mode without write permission must not stop the
// directory's own entries, and every entry written into a directory changes
// its modification time.
//
// An image layer (`Kind::ImageLayer`) is written with the headers' owners and
// modes and with its whiteouts; a runtime's save archive (`Kind::Archive`)
// with neither: its files get 0644 and its directories 0755, and a marker
// is an ordinary file.
class LayerWriter {
 public:
  enum class Kind { ImageLayer, Archive };

  LayerWriter(ConfinedTree& tree, const std::filesystem::path& dest, Kind kind)
      : tree_(tree), dest_(dest), layer_(kind == Kind::ImageLayer) {}

  Outcome entry(TarReader& reader, const TarEntry& e) {
    RelPath parts = components(e.path);
    const std::string text = vorn_common::utf8::make_valid(e.path);
    if (layer_ && !parts.empty() && vorn_common::utf8::is_valid(parts.back())) {
      const std::string& name = parts.back();
      if (name == kOpaqueMarker) {
        parts.pop_back();
        return opaque(parts);
      }
      if (name.starts_with(kWhiteoutPrefix)) {
        std::string target = name.substr(kWhiteoutPrefix.size());
        parts.pop_back();
        return whiteout(parts, target);
      }
    }
    // Also passes over names that merely hold two dots in a row (a..b).
    if (text.find("..") != std::string::npos) return Outcome::done();
    return unpack(reader, e, parts);
  }

  // Sets the deferred directory modes and times, deepest-made first. Returns
  // the first failure that `is_write_refusal`, after trying every directory.
  std::optional<std::string> finish() {
    std::optional<std::string> refused;
    for (auto it = fixups_.rbegin(); it != fixups_.rend(); ++it) {
      auto dir = tree_.open_beneath(it->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!dir) {
        // Removed or replaced by a later entry of the layer: nothing to set.
        if (dir.error() == std::errc::no_such_file_or_directory || dir.error() == std::errc::not_a_directory ||
            dir.error() == std::errc::too_many_symbolic_link_levels) {
          continue;
        }
        debug_failure(it->text, lookup_text(dir.error()));
        continue;
      }
      if (::fchmod(dir->get(), it->mode) != 0 || ::futimens(dir->get(), it->times.data()) != 0) {
        const int err = errno;
        if (is_write_refusal(err)) {
          if (!refused) refused = system_text(err);
        } else {
          debug_failure(it->text, system_text(err));
        }
      }
    }
    fixups_.clear();
    return refused;
  }

  static void debug_failure(const std::string& path, const std::string& error) {
    log::event(kTarget, log::Level::Debug, "Failed to extract entry (non-fatal)", {{"path", path}, {"error", error}});
  }

 private:
  struct Fixup {
    RelPath path;
    std::string text;
    mode_t mode;
    std::array<timespec, 2> times;
  };

  [[nodiscard]] mode_t mode_of(const TarEntry& e) const {
    if (layer_) return e.mode;
    return e.kind == EntryKind::Directory ? 0755 : 0644;
  }
  // Sets the owner when the headers' owners apply.
  [[nodiscard]] bool chown_fd(int fd, const char* name, uid_t uid, gid_t gid, int flags) const {
    return !layer_ || ::fchownat(fd, name, uid, gid, flags) == 0;
  }

  std::string shown(const RelPath& parent, std::string_view name = {}) const {
    std::filesystem::path p = dest_;
    for (const auto& part : parent) p /= part;
    if (!name.empty()) p /= name;
    return vorn_common::utf8::make_valid(p.native());
  }

  Outcome opaque(const RelPath& parent) {
    if (has_dot_dot(parent)) return Outcome::done();
    auto dir = tree_.open_beneath(parent, O_RDONLY | O_DIRECTORY);
    if (!dir) {
      const auto ec = dir.error();
      if (ec == std::errc::not_a_directory) {
        // The directory's place holds something else: it exists, and cannot be listed.
        if (tree_.open_beneath(parent, O_PATH)) return Outcome::fatal(ec.message());
        return Outcome::done();
      }
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::cross_device_link ||
          ec == std::errc::too_many_symbolic_link_levels) {
        return Outcome::done();
      }
      return Outcome::fatal(ec.message());
    }
    tree_.forget();
    auto listed = detail::remove_children(dir->get(), [&](const std::string& name, std::error_code ec) {
      log::event(kTarget, log::Level::Warn, "Failed to remove entry during opaque whiteout",
                 {{"path", shown(parent, name)}, {"error", ec.message()}});
    });
    if (!listed) return Outcome::fatal(listed.error().message());
    return Outcome::done();
  }

  Outcome whiteout(const RelPath& parent, const std::string& name) {
    // ".wh." alone, ".wh.." or ".wh..." would name the parent itself or above it.
    if (name.empty() || name == "." || name == ".." || has_dot_dot(parent)) return Outcome::done();
    auto dir = tree_.open_beneath(parent, O_PATH | O_DIRECTORY);
    if (!dir) return Outcome::done();  // missing, or outside the destination
    tree_.forget();
    if (detail::remove_tree(dir->get(), name.c_str())) return Outcome::done();
    RelPath target = parent;
    target.push_back(name);
    if (tree_.open_beneath(target, O_PATH)) {
      log::event(kTarget, log::Level::Warn, "Failed to apply whiteout: could not remove target",
                 {{"path", shown(parent, name)}});
    }
    return Outcome::done();
  }

  // Removes whatever sits at `name` so that an entry can take its place.
  tl::expected<void, std::error_code> clear_place(int dirfd, const std::string& name) {
    tree_.forget();
    return detail::remove_tree(dirfd, name.c_str());
  }

  Outcome unpack(TarReader& reader, const TarEntry& e, RelPath& parts) {
    const std::string text = vorn_common::utf8::make_valid(e.path);
    auto fail = [&](std::string message) { return Outcome::entry_failed(std::move(message)); };
    auto failed = [&](auto&&... error) { return entry_failure(error...); };
    const timespec atime = e.atime.value_or(e.mtime);
    const std::array<timespec, 2> times{atime, e.mtime};

    if (parts.empty()) {
      // The destination itself: a directory entry sets its owner, mode and
      // times; nothing may take its place.
      if (e.kind != EntryKind::Directory) return fail("refusing to replace the destination directory");
      if (!chown_fd(tree_.root(), "", static_cast<uid_t>(e.uid), static_cast<gid_t>(e.gid), AT_EMPTY_PATH)) {
        return failed(errno);
      }
      fixups_.push_back({{}, text, mode_of(e), times});
      return Outcome::done();
    }

    const std::string leaf = parts.back();
    parts.pop_back();
    auto parent = tree_.directory(parts, true);
    if (!parent) return failed(parent.error(), lookup_text(parent.error()));
    const int dirfd = *parent;
    const char* name = leaf.c_str();
    const auto uid = static_cast<uid_t>(e.uid);
    const auto gid = static_cast<gid_t>(e.gid);

    switch (e.kind) {
      case EntryKind::File: {
        Fd file(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid() && errno == EEXIST) {
          if (auto cleared = clear_place(dirfd, leaf); !cleared) return failed(cleared.error());
          file = Fd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        }
        if (!file.valid()) return failed(errno);
        std::int64_t pos = 0;
        while (true) {
          auto block = reader.read_block();
          if (!block) return Outcome::reader_failed(block.error());
          if (!*block) break;
          if ((*block)->offset != pos) {
            if (::lseek(file.get(), (*block)->offset, SEEK_SET) < 0) return failed(errno);
            pos = (*block)->offset;
          }
          auto bytes = (*block)->bytes;
          while (!bytes.empty()) {
            const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(errno);
            if (n == 0) return fail("failed to write whole buffer");
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            pos += n;
          }
        }
        // A sparse file may end in a hole.
        if (pos < e.size && ::ftruncate(file.get(), e.size) != 0) return failed(errno);
        // Owner first: changing it clears the set-user-id and set-group-id bits.
        if (!chown_fd(file.get(), "", uid, gid, AT_EMPTY_PATH)) return failed(errno);
        if (::fchmod(file.get(), mode_of(e)) != 0) return failed(errno);
        if (::futimens(file.get(), times.data()) != 0) return failed(errno);
        return Outcome::done();
      }
      case EntryKind::Directory: {
        if (::mkdirat(dirfd, name, 0700) != 0) {
          if (errno != EEXIST) return failed(errno);
          struct stat st {};
          if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
          if (!S_ISDIR(st.st_mode)) {
            if (auto cleared = clear_place(dirfd, leaf); !cleared) return failed(cleared.error());
            if (::mkdirat(dirfd, name, 0700) != 0) return failed(errno);
          }
        }
        if (!chown_fd(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW)) return failed(errno);
        parts.push_back(leaf);
        fixups_.push_back({std::move(parts), text, mode_of(e), times});
        return Outcome::done();
      }
      case EntryKind::Symlink: {
        if (::symlinkat(e.link.c_str(), dirfd, name) != 0) {
          if (errno != EEXIST) return failed(errno);
          if (auto cleared = clear_place(dirfd, leaf); !cleared) return failed(cleared.error());
          if (::symlinkat(e.link.c_str(), dirfd, name) != 0) return failed(errno);
        }
        if (!chown_fd(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW)) return failed(errno);
        if (::utimensat(dirfd, name, times.data(), AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
        return Outcome::done();
      }
      case EntryKind::HardLink: {
        RelPath target = components(e.link);
        if (target.empty() || has_dot_dot(target)) return fail("hard link target leaves the destination");
        const std::string target_leaf = target.back();
        target.pop_back();
        // Its own descriptor: the cache may drop the parent's while it is used.
        auto target_dir = tree_.open_beneath(target, O_PATH | O_DIRECTORY);
        if (!target_dir) return failed(target_dir.error(), lookup_text(target_dir.error()));
        // Flags 0: a link named as target is linked itself, never followed.
        if (::linkat(target_dir->get(), target_leaf.c_str(), dirfd, name, 0) != 0) {
          if (errno != EEXIST) return failed(errno);
          struct stat from {};
          struct stat to {};
          if (::fstatat(target_dir->get(), target_leaf.c_str(), &from, AT_SYMLINK_NOFOLLOW) == 0 &&
              ::fstatat(dirfd, name, &to, AT_SYMLINK_NOFOLLOW) == 0 && from.st_dev == to.st_dev &&
              from.st_ino == to.st_ino) {
            return Outcome::done();  // already that file
          }
          if (auto cleared = clear_place(dirfd, leaf); !cleared) return failed(cleared.error());
          if (::linkat(target_dir->get(), target_leaf.c_str(), dirfd, name, 0) != 0) return failed(errno);
        }
        return Outcome::done();
      }
      case EntryKind::CharDevice:
      case EntryKind::BlockDevice:
      case EntryKind::Fifo: {
        const mode_t type =
            e.kind == EntryKind::CharDevice ? S_IFCHR : (e.kind == EntryKind::BlockDevice ? S_IFBLK : S_IFIFO);
        if (::mknodat(dirfd, name, type | 0600, e.rdev) != 0) {
          if (errno != EEXIST) return failed(errno);
          if (auto cleared = clear_place(dirfd, leaf); !cleared) return failed(cleared.error());
          if (::mknodat(dirfd, name, type | 0600, e.rdev) != 0) return failed(errno);
        }
        if (!chown_fd(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW)) return failed(errno);
        // The node was just made here by this thread, so following the name is safe.
        if (::fchmodat(dirfd, name, layer_ ? e.mode : 0600, 0) != 0) return failed(errno);
        if (::utimensat(dirfd, name, times.data(), AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
        return Outcome::done();
      }
      case EntryKind::Other: break;
    }
    return fail("unsupported entry type");
  }

  ConfinedTree& tree_;
  const std::filesystem::path& dest_;
  const bool layer_;
  std::vector<Fixup> fixups_;
};

// Applies one layer file; an error is fatal for the whole extraction.
tl::expected<void, std::string> apply_layer(ConfinedTree& tree, const std::filesystem::path& dest,
                                            const std::string& layer) {
  Fd file(::open(layer.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return tl::unexpected(system_text(errno));
  auto stream = detail::open_layer_stream(file.get());
  if (!stream) return tl::unexpected(stream.error());
  TarReader reader(**stream);
  LayerWriter writer(tree, dest, LayerWriter::Kind::ImageLayer);
  std::optional<std::string> fatal;
  while (true) {
    auto entry = reader.next();
    if (!entry) {
      log::event(kTarget, log::Level::Warn, "Skipping invalid tar entry", {{"error", entry.error()}});
      break;
    }
    if (!*entry) break;
    Outcome outcome = writer.entry(reader, **entry);
    if (outcome.kind == Outcome::Kind::EntryFailed) {
      LayerWriter::debug_failure(vorn_common::utf8::make_valid((*entry)->path), outcome.message);
    } else if (outcome.kind == Outcome::Kind::ReaderFailed) {
      log::event(kTarget, log::Level::Warn, "Skipping invalid tar entry", {{"error", outcome.message}});
      break;
    } else if (outcome.kind == Outcome::Kind::Fatal || outcome.kind == Outcome::Kind::WriteRefused) {
      fatal = std::move(outcome.message);
      break;
    }
  }
  if (auto refused = writer.finish(); refused && !fatal) fatal = std::move(refused);
  if (fatal) return tl::unexpected(std::move(*fatal));
  return {};
}

// Unpacks a whole archive; any failure ends it.
tl::expected<void, std::string> unpack_whole(ConfinedTree& tree, const std::filesystem::path& dest,
                                             const std::filesystem::path& archive) {
  Fd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return tl::unexpected(system_text(errno));
  auto stream = detail::open_layer_stream(file.get());
  if (!stream) return tl::unexpected(stream.error());
  TarReader reader(**stream);
  LayerWriter writer(tree, dest, LayerWriter::Kind::Archive);
  std::optional<std::string> failure;
  while (!failure) {
    auto entry = reader.next();
    if (!entry) {
      failure = std::move(entry.error());
      break;
    }
    if (!*entry) break;
    Outcome outcome = writer.entry(reader, **entry);
    if (outcome.kind != Outcome::Kind::Done) {
      failure = outcome.kind == Outcome::Kind::EntryFailed || outcome.kind == Outcome::Kind::WriteRefused
                    ? vorn_common::utf8::make_valid((*entry)->path) + ": " + outcome.message
                    : std::move(outcome.message);
    }
  }
  if (auto refused = writer.finish(); refused && !failure) failure = std::move(refused);
  if (failure) return tl::unexpected(std::move(*failure));
  return {};
}

}  // namespace

tl::expected<void, ExtractError> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest) {
  auto tree = ConfinedTree::open(dest);
  if (!tree) return tl::unexpected(ExtractError{tree.error().message()});
  if (auto unpacked = unpack_whole(*tree, dest, archive); !unpacked) {
    return tl::unexpected(ExtractError{std::move(unpacked.error())});
  }
  return {};
}

tl::expected<void, ExtractError> extract_layers(const std::vector<std::string>& layers,
                                                const std::filesystem::path& dest) {
  if (auto made = vorn_common::make_directories(dest, 0777); !made) {
    return tl::unexpected(ExtractError{made.error().message()});
  }
  auto tree = ConfinedTree::open(dest);
  if (!tree) return tl::unexpected(ExtractError{tree.error().message()});
  for (std::size_t i = 0; i < layers.size(); ++i) {
    log::event(kTarget, log::Level::Info, "Extracting layer", {{"layer", i}, {"path", layers[i]}});
    if (auto applied = apply_layer(*tree, dest, layers[i]); !applied) {
      return tl::unexpected(ExtractError{std::move(applied.error())});
    }
  }
  log::event(kTarget, log::Level::Info, "Rootfs extracted", {{"dest", vorn_common::utf8::make_valid(dest.native())}});
  return {};
}

}  // namespace kavrik::oci
