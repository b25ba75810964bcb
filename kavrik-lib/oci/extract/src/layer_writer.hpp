// The writer of one layer's (or archive's) entries into a confined tree
// (layer.hpp states the rules it keeps).
//
// Its parts: the entry's dispatch, the whiteouts, the deferred directory
// modes and times and the helpers in layer_writer.cpp; each kind of entry
// written in layer_entries.cpp.
//
// A `LayerWriter` is used by one thread, for one layer; it writes through the
// `ConfinedTree` it was given, which must outlive it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <tl/expected.hpp>

#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "confined_tree.hpp"
#include "tar_reader.hpp"

namespace kavrik::oci::detail {

inline constexpr std::string_view kLayerLogTarget = "kavrik_lib::oci::layer";

[[nodiscard]] std::string system_text(int err);

// The components of an entry's path: a leading '/' and "." parts dropped,
// ".." kept for the caller to judge.
[[nodiscard]] RelPath components(std::string_view path);

[[nodiscard]] bool has_dot_dot(const RelPath& parts);

// What a failed lookup means for the entry, in words a reader of the log
// understands (EXDEV from openat2 is the refusal to leave the tree).
[[nodiscard]] std::string lookup_text(std::error_code ec);

// The file system cannot take the entry for want of space or of a working
// disk: passing it over would leave a truncated or missing file in a tree that
// is then taken for complete, and every later entry would fail the same way.
[[nodiscard]] bool is_write_refusal(int err);
[[nodiscard]] bool is_write_refusal(std::error_code ec);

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

[[nodiscard]] Outcome entry_failure(std::error_code ec, std::string text);
[[nodiscard]] Outcome entry_failure(std::error_code ec);
[[nodiscard]] Outcome entry_failure(int err);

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

  [[nodiscard]] Outcome entry(TarReader& reader, const TarEntry& e);

  // Sets the deferred directory modes and times, deepest-made first. Returns
  // the first failure that `is_write_refusal`, after trying every directory.
  [[nodiscard]] std::optional<std::string> finish();

  static void debug_failure(const std::string& path, const std::string& error);

 private:
  struct Fixup {
    RelPath path;
    std::string text;
    mode_t mode;
    std::array<timespec, 2> times;
  };

  // Where an entry goes: its parent directory, resolved (and made) beneath
  // the root, and its last component.
  struct Place {
    int dirfd;
    const std::string& leaf;
    [[nodiscard]] const char* name() const { return leaf.c_str(); }
  };

  [[nodiscard]] mode_t mode_of(const TarEntry& e) const {
    if (layer_) return e.mode;
    return e.kind == EntryKind::Directory ? 0755 : 0644;
  }
  // Sets the entry's owner when the headers' owners apply.
  [[nodiscard]] bool chown_fd(int fd, const char* name, const TarEntry& e, int flags) const {
    return !layer_ || ::fchownat(fd, name, static_cast<uid_t>(e.uid), static_cast<gid_t>(e.gid), flags) == 0;
  }
  [[nodiscard]] std::string shown(const RelPath& parent, std::string_view name = {}) const;

  // The paths this layer has written, as a tree of their components
  // (directories made on the way included): what its opaque markers keep.
  // Below a directory the layer made itself nothing is remembered: all there
  // is the layer's own, so a marker has nothing to remove in it, and a layer
  // unpacked into an empty tree keeps next to nothing.
  struct Written {
    std::map<std::string, std::unique_ptr<Written>, std::less<>> children;
    bool made = false;  // made by this layer

    void add(std::span<const std::string> path);
    // Marks the directory `path` as made by this layer.
    void add_made(std::span<const std::string> path);
    // The node of `path`, or of a directory above it that the layer made;
    // null when the layer wrote nothing at or beneath it.
    [[nodiscard]] const Written* find(const RelPath& path) const;

   private:
    // The node of `path`, made on the way; null below a directory the layer
    // made.
    Written* reach(std::span<const std::string> path);
  };

  // The whiteouts.
  Outcome opaque(const RelPath& parent);
  // Removes from the open directory `dirfd` (at `at`) what earlier layers
  // left there: every child that `kept` does not hold, and the same below
  // each directory it holds.
  tl::expected<void, std::error_code> remove_lower(int dirfd, const RelPath& at, const Written* kept);
  Outcome whiteout(const RelPath& parent, const std::string& name);

  // Removes whatever sits at `name` so that an entry can take its place.
  tl::expected<void, std::error_code> clear_place(int dirfd, const std::string& name);

  Outcome unpack(TarReader& reader, const TarEntry& e, RelPath& parts);
  // The destination itself: a directory entry sets its owner, mode and
  // times; nothing may take its place.
  Outcome unpack_root(const TarEntry& e, const std::array<timespec, 2>& times);

  // The kinds of entry.
  Outcome write_file(TarReader& reader, const TarEntry& e, const Place& at, const std::array<timespec, 2>& times);
  Outcome make_directory(const TarEntry& e, const Place& at, RelPath& parts, const std::array<timespec, 2>& times);
  Outcome make_symlink(const TarEntry& e, const Place& at, const std::array<timespec, 2>& times);
  Outcome make_hard_link(const TarEntry& e, const Place& at);
  Outcome make_node(const TarEntry& e, const Place& at, const std::array<timespec, 2>& times);

  ConfinedTree& tree_;
  const std::filesystem::path& dest_;
  const bool layer_;
  std::vector<Fixup> fixups_;
  Written written_;
};

}  // namespace kavrik::oci::detail
