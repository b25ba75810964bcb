// Layer extraction: an image's layer files applied, base layer first, to one
// root file system directory, with the OCI whiteouts honoured.
//
// `extract_layers` creates `dest` with its missing parents (0777 before the
// umask), then streams each layer file through its decoder (told by the
// first bytes: gzip, also of several members; zstd; plain tar) and the tar
// reader and writes every entry: files, directories, symbolic and hard
// links, device nodes and FIFOs, with the header's mode in full (set-user-id,
// set-group-id and sticky bits kept), owner, group and modification time;
// directories get their mode and times once their layer is done. Extended
// attributes (file capabilities included) are not applied: they would come
// from an untrusted layer onto a tree that the host mounts. A file already
// at an entry's place is replaced (unlinked first, never written through).
// "<dir>/.wh..wh..opq" removes from <dir> what earlier layers put there
// (what its own layer writes in <dir> stays, wherever the marker stands among
// the layer's entries); "<dir>/.wh.<name>" removes <dir>/<name>; markers are
// never written.
//
// Confinement: nothing outside `dest` is written or removed. Entry paths
// are taken relative to `dest`; an entry whose path text holds ".." is
// passed over without a log line; every parent directory is resolved beneath
// `dest` (links that leave it refuse the entry), the last component is never
// followed; a hard link's target is resolved inside `dest` the same way; a
// whiteout whose parent has a ".." component, or whose target is empty, "."
// or "..", is ignored; nothing replaces `dest` itself.
//
// Continuation: an entry that is read whole but cannot be written gives
// DEBUG "Failed to extract entry (non-fatal)" and the next entry follows.
// Fatal (returned; later layers not applied; what was written stays): `dest`
// cannot be created or opened; a layer file cannot be opened, is shorter
// than four bytes, cannot be read or rewound; a zstd context cannot be set
// up; a layer cannot be read to its end (a damaged or truncated compressed
// stream or archive, a read error; the reader's text), since the tree would
// lack the rest of that layer and still be taken for complete; an opaque
// whiteout's directory exists but cannot be listed; writing an entry (or a
// directory's mode and times) fails with ENOSPC, EDQUOT, EIO or EROFS,
// whichever call meets it (file creation or write, truncation, mkdir, mknod,
// link, symlink, owner, mode, times), since the tree would otherwise be left
// with truncated or missing files that nothing reports. The error text is
// the failing operation's (for example "No space left on device").
//
// Log target "kavrik_lib::oci::layer": INFO "Extracting layer" layer= path=,
// DEBUG "Failed to extract entry (non-fatal)" path= error=, WARN "Failed to
// remove entry during opaque whiteout" path= error=, WARN "Failed to apply
// whiteout: could not remove target" path=, INFO "Rootfs extracted" dest=.
//
// Blocking, on the calling thread; takes no lock (the caller serialises
// extractions into one directory). Memory is bounded by fixed buffers
// whatever the layer size, plus the names of the directories and entries a
// layer has written, kept until that layer is done for its opaque markers.
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace kavrik::oci {

struct ExtractError {
  std::string message;
};

[[nodiscard]] tl::expected<void, ExtractError> extract_layers(const std::vector<std::string>& layers,
                                                              const std::filesystem::path& dest);

// Unpacks a whole tar archive (gzip, zstd or plain, told by its first bytes)
// into the existing directory `dest`, under the same confinement, for a
// container runtime's save archive: modification times are kept; owners and
// the archive's permission bits are not applied (files 0644, directories
// 0755, device nodes 0600, before the umask); whiteout markers are ordinary
// files; entries whose path holds ".." are passed over. Any other entry that
// cannot be written, or a damaged archive, ends the call with the error
// ("<entry path>: <error>" for an entry, the reader's text for the archive,
// the system's text for a directory's mode or times that ENOSPC, EDQUOT, EIO
// or EROFS refused).
// Logs nothing.
[[nodiscard]] tl::expected<void, ExtractError> unpack_archive(const std::filesystem::path& archive,
                                                              const std::filesystem::path& dest);

}  // namespace kavrik::oci
