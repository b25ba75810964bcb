// Crafted image layers and OCI image layouts for tests and benchmarks.
//
// `LayerBuilder` writes tar entries with libarchive's writer (pax format, so
// long names, large ids and sub-second times survive), optionally through
// its gzip or zstd filter, into memory or straight into a file. It writes
// exactly the entry it is given: paths with "..", absolute paths, links to
// anywhere, device nodes, whiteout markers; that is its point.
//
// `write_oci_layout` lays out an image in OCI image-layout form: blobs under
// "blobs/sha256", "oci-layout", and an "index.json" naming the manifest
// (optionally with the reference as "org.opencontainers.image.ref.name").
//
// Throw std::runtime_error on failure (a test failure). Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik::oci::layertest {

struct Entry {
  enum class Kind { File, Directory, Symlink, HardLink, CharDevice, BlockDevice, Fifo };
  Kind kind = Kind::File;
  std::string path;
  std::string data;  // File: contents
  std::string link;  // Symlink: its text; HardLink: the target path
  mode_t mode = 0644;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::time_t mtime = 1'600'000'000;
  unsigned dev_major = 0;
  unsigned dev_minor = 0;

  static Entry file(std::string path, std::string data, mode_t mode = 0644);
  static Entry dir(std::string path, mode_t mode = 0755);
  static Entry symlink(std::string path, std::string target);
  static Entry hardlink(std::string path, std::string target);
  static Entry device(Kind kind, std::string path, unsigned major, unsigned minor, mode_t mode = 0600);
  Entry& owner(std::int64_t u, std::int64_t g) {
    uid = u;
    gid = g;
    return *this;
  }
};

enum class Compression { None, Gzip, Zstd };

class LayerBuilder {
 public:
  // Into memory (take the bytes with `finish`), or into `file` when given.
  explicit LayerBuilder(Compression compression = Compression::None,
                        std::optional<std::filesystem::path> file = std::nullopt);
  ~LayerBuilder();
  LayerBuilder(const LayerBuilder&) = delete;
  LayerBuilder& operator=(const LayerBuilder&) = delete;

  LayerBuilder& add(const Entry& entry);
  // Closes the archive (end blocks, compressor trailer); the bytes when in memory.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The entries as one archive.
[[nodiscard]] std::string make_layer(const std::vector<Entry>& entries, Compression compression = Compression::None);
// `bytes` compressed as one gzip member or one zstd frame.
[[nodiscard]] std::string compress(std::string_view bytes, Compression compression);

[[nodiscard]] std::string sha256_digest(std::string_view bytes);  // "sha256:<hex>"
void write_file(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

struct LayoutImage {
  std::vector<std::string> layers;  // blob bytes, base layer first
  // The configuration document; empty: a linux/amd64 one with the layers'
  // diff_ids and "Cmd": ["/bin/sh"].
  std::string config;
  std::string ref_name;  // annotation of the index entry; empty: none
};

struct WrittenLayout {
  std::string manifest_digest;
  std::vector<std::string> layer_digests;
  std::string config_digest;
};

// Writes the layout into `dir` (created when missing).
WrittenLayout write_oci_layout(const std::filesystem::path& dir, const LayoutImage& image);
// Adds a blob to the layout in `dir`; returns its digest.
std::string add_blob(const std::filesystem::path& dir, std::string_view bytes);

}  // namespace kavrik::oci::layertest
