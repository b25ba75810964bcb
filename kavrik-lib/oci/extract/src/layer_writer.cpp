// The layer writer's dispatch of an entry, its whiteouts and the deferred
// directory modes and times; each kind of entry is written in
// layer_entries.cpp.
#include "layer_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <cerrno>
#include <utility>

namespace kavrik::oci::detail {
namespace {

namespace log = vorn_common::log;

// The marker itself begins with the whiteout prefix, so `entry` has to test for it first;
// otherwise it would be taken as a whiteout of a file named ".wh..opq".
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";
constexpr std::string_view kWhiteoutPrefix = ".wh.";

}  // namespace

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Splits at slashes and drops empty and "." parts, so "/a//./b/" gives {a, b}, and "/" or "."
// gives an empty path, the destination itself. ".." is kept for `has_dot_dot` to find.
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

// Compares whole components, so a name like a..b does not count.
bool has_dot_dot(const RelPath& parts) {
  for (const auto& p : parts) {
    if (p == "..") return true;
  }
  return false;
}

std::string lookup_text(std::error_code ec) {
  if (ec == std::errc::cross_device_link || ec == std::errc::too_many_symbolic_link_levels) {
    return "refusing to go through a symbolic link that leaves the destination";
  }
  return ec.message();
}

// Errors of the destination's file system rather than of one entry: full, over quota, failing or
// read-only. `entry_failure` turns them into `WriteRefused`.
bool is_write_refusal(int err) { return err == ENOSPC || err == EDQUOT || err == EIO || err == EROFS; }

// Values of other categories are not errno numbers and could match one by accident, so the
// category is checked first.
bool is_write_refusal(std::error_code ec) {
  return (ec.category() == std::system_category() || ec.category() == std::generic_category()) &&
         is_write_refusal(ec.value());
}

Outcome entry_failure(std::error_code ec, std::string text) {
  return {is_write_refusal(ec) ? Outcome::Kind::WriteRefused : Outcome::Kind::EntryFailed, std::move(text)};
}
Outcome entry_failure(std::error_code ec) { return entry_failure(ec, ec.message()); }
Outcome entry_failure(int err) { return entry_failure(std::error_code(err, std::system_category())); }

// Handles markers in layers only; in an archive they are ordinary files. Markers are judged before
// the test for two dots, because the opaque marker's own name contains them.
Outcome LayerWriter::entry(TarReader& reader, const TarEntry& e) {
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
  if (!layer_) return unpack(reader, e, parts);
  RelPath path = parts;
  Outcome outcome = unpack(reader, e, parts);
  // Only what was really written is recorded. An entry that failed must not protect a lower
  // layer's file of the same name from an opaque marker.
  if (outcome.kind == Outcome::Kind::Done) written_.add(path);
  return outcome;
}

// Creates the missing nodes on the way, so adding a/b/c also records a and a/b as places to keep.
// Returns null below a `made` node, which already covers everything under it.
LayerWriter::Written* LayerWriter::Written::reach(std::span<const std::string> path) {
  Written* node = this;
  for (const auto& part : path) {
    if (node->made) return nullptr;
    auto& child = node->children[part];
    if (!child) child = std::make_unique<Written>();
    node = child.get();
  }
  return node;
}

void LayerWriter::Written::add(std::span<const std::string> path) { (void)reach(path); }

// With `made` set, the whole directory counts as this layer's, so the single names under it are no
// longer needed.
void LayerWriter::Written::add_made(std::span<const std::string> path) {
  if (Written* node = reach(path)) {
    node->made = true;
    node->children.clear();
  }
}

// Never creates nodes. Stops at a `made` ancestor, which answers for everything below it; null
// means that this layer wrote nothing at or under the path.
const LayerWriter::Written* LayerWriter::Written::find(const RelPath& path) const {
  const Written* node = this;
  for (const auto& part : path) {
    if (node->made) return node;
    auto it = node->children.find(part);
    if (it == node->children.end()) return nullptr;
    node = it->second.get();
  }
  return node;
}

std::optional<std::string> LayerWriter::finish() {
  std::optional<std::string> refused;
  // Goes backwards so that a directory listed after its parent is finished first; a parent's final
  // mode could otherwise bar the way to it.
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
        // Keeps the first refusal and still tries the remaining directories.
        if (!refused) refused = system_text(err);
      } else {
        debug_failure(it->text, system_text(err));
      }
    }
  }
  fixups_.clear();
  return refused;
}

void LayerWriter::debug_failure(const std::string& path, const std::string& error) {
  log::event(kLayerLogTarget, log::Level::Debug, "Failed to extract entry (non-fatal)",
             {{"path", path}, {"error", error}});
}

// Used for log text only. An empty `name` gives the directory itself.
std::string LayerWriter::shown(const RelPath& parent, std::string_view name) const {
  std::filesystem::path p = dest_;
  for (const auto& part : parent) p /= part;
  if (!name.empty()) p /= name;
  return vorn_common::utf8::make_valid(p.native());
}

Outcome LayerWriter::opaque(const RelPath& parent) {
  if (has_dot_dot(parent)) return Outcome::done();
  // A missing directory, or one reached through a link that leaves the destination, has nothing to
  // hide and counts as done. Other failures are fatal, since lower content would stay visible.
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
  // The marker hides what lower layers put in the directory; what this layer
  // wrote there stays, also when written before the marker.
  if (auto removed = remove_lower(dir->get(), parent, written_.find(parent)); !removed) {
    return Outcome::fatal(removed.error().message());
  }
  return Outcome::done();
}

// Removes the children that `kept` does not name, then goes into those it does. For etc/apt with
// keys.d/upper.gpg recorded, old goes at once, keys.d stays, and the inner call removes lower.gpg.
// A null `kept` clears the whole directory. A child that cannot be removed is logged and does not
// stop the rest.
tl::expected<void, std::error_code> LayerWriter::remove_lower(int dirfd, const RelPath& at, const Written* kept) {
  if (kept != nullptr && kept->made) return {};  // nothing of earlier layers in it
  auto listed = remove_children(
      dirfd,
      [&](const std::string& name, std::error_code ec) {
        log::event(kLayerLogTarget, log::Level::Warn, "Failed to remove entry during opaque whiteout",
                   {{"path", shown(at, name)}, {"error", ec.message()}});
      },
      [&](std::string_view name) { return kept != nullptr && kept->children.find(name) != kept->children.end(); });
  if (!listed || kept == nullptr) return listed;
  for (const auto& [name, child] : kept->children) {
    // Not a directory (a file or link of this layer stays as it is), or gone.
    const Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) continue;
    RelPath below = at;
    below.push_back(name);
    if (auto removed = remove_lower(sub.get(), below, child.get()); !removed) return removed;
  }
  return {};
}

Outcome LayerWriter::whiteout(const RelPath& parent, const std::string& name) {
  // ".wh." alone, ".wh.." or ".wh..." would name the parent itself or above it.
  if (name.empty() || name == "." || name == ".." || has_dot_dot(parent)) return Outcome::done();
  auto dir = tree_.open_beneath(parent, O_PATH | O_DIRECTORY);
  if (!dir) return Outcome::done();  // missing, or outside the destination
  tree_.forget();
  if (remove_tree(dir->get(), name.c_str())) return Outcome::done();
  RelPath target = parent;
  target.push_back(name);
  // Tells the two reasons for a failed removal apart: a target that was never there needs no word,
  // one that can still be opened gets a warning. Either way the layer goes on.
  if (tree_.open_beneath(target, O_PATH)) {
    log::event(kLayerLogTarget, log::Level::Warn, "Failed to apply whiteout: could not remove target",
               {{"path", shown(parent, name)}});
  }
  return Outcome::done();
}

tl::expected<void, std::error_code> LayerWriter::clear_place(int dirfd, const std::string& name) {
  tree_.forget();
  return remove_tree(dirfd, name.c_str());
}

}  // namespace kavrik::oci::detail
