/*
 * Builds test layers and whole image layouts from plain descriptions. LayerBuilder drives
 * libarchive's writer: the constructor fixes format, compression and destination, add() writes one
 * header with its data, and finish() closes the archive and gives back what append_callback
 * collected in memory. write_oci_layout() stores layers, configuration, manifest and index in that
 * order, because the later documents name the digests of blobs written before them. Layer blobs
 * are recognised by their first bytes, both to name their media type and to unpack them for the
 * diff_id.
 */
#include "kavrik/oci/testsupport/layer_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavrik::oci::layertest {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The client pointer is the bytes string of the builder's Impl. Returning the full size reports
// that everything was taken; a smaller count would make libarchive offer the rest again.
la_ssize_t append_callback(struct archive*, void* client, const void* buffer, std::size_t size) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), size);
  return static_cast<la_ssize_t>(size);
}

// A gzip file may hold several members in a row, so the end of one stream ends the loop only when
// no input is left. Data cut off in mid-member makes inflate report that it cannot progress, which
// is not Z_OK, and so fails.
std::string gunzip_all(std::string_view bytes) {
  std::string out;
  z_stream z{};
  // 16 + MAX_WBITS is 31: the 16 asks for a gzip wrapper and the 15 for the largest window, 32
  // KiB.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) fail("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::array<char, 65536> buffer{};
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = buffer.size();
    const int r = inflate(&z, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so decoding goes on at the next member's header.
      inflateReset(&z);
    } else if (r != Z_OK) {
      inflateEnd(&z);
      fail("gzip data does not decode");
    }
  }
  inflateEnd(&z);
  return out;
}

std::string unzstd_all(std::string_view bytes) {
  ZSTD_DStream* d = ZSTD_createDStream();
  ZSTD_initDStream(d);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::string out;
  std::array<char, 65536> buffer{};
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    const std::size_t r = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(r) != 0) {
      ZSTD_freeDStream(d);
      fail("zstd data does not decode");
    }
    out.append(buffer.data(), o.pos);
  }
  ZSTD_freeDStream(d);
  return out;
}

// The uncompressed tar of a layer blob, for its diff_id.
std::string uncompressed(std::string_view blob) {
  // The cast matters where char is signed: the byte 0x8b would then read as -117 and never equal
  // 0x8b.
  if (blob.size() >= 2 && static_cast<unsigned char>(blob[0]) == 0x1f && static_cast<unsigned char>(blob[1]) == 0x8b) {
    return gunzip_all(blob);
  }
  if (blob.size() >= 4 && blob.substr(0, 4) == std::string_view("\x28\xb5\x2f\xfd", 4)) return unzstd_all(blob);
  return std::string(blob);
}

// Must recognise the same formats as uncompressed(), or a layer's media type and its diff_id would
// disagree about the blob. Whatever matches neither signature, an empty blob included, is declared
// a plain tar.
std::string layer_media_type(std::string_view blob) {
  if (blob.size() >= 2 && static_cast<unsigned char>(blob[0]) == 0x1f && static_cast<unsigned char>(blob[1]) == 0x8b) {
    return "application/vnd.oci.image.layer.v1.tar+gzip";
  }
  if (blob.size() >= 4 && blob.substr(0, 4) == std::string_view("\x28\xb5\x2f\xfd", 4)) {
    return "application/vnd.oci.image.layer.v1.tar+zstd";
  }
  return "application/vnd.oci.image.layer.v1.tar";
}

}  // namespace

Entry Entry::file(std::string path, std::string data, mode_t mode) {
  Entry e;
  e.kind = Kind::File;
  e.path = std::move(path);
  e.data = std::move(data);
  e.mode = mode;
  return e;
}

Entry Entry::dir(std::string path, mode_t mode) {
  Entry e;
  e.kind = Kind::Directory;
  e.path = std::move(path);
  e.mode = mode;
  return e;
}

Entry Entry::symlink(std::string path, std::string target) {
  Entry e;
  e.kind = Kind::Symlink;
  e.path = std::move(path);
  e.link = std::move(target);
  e.mode = 0777;
  return e;
}

Entry Entry::hardlink(std::string path, std::string target) {
  Entry e;
  e.kind = Kind::HardLink;
  e.path = std::move(path);
  e.link = std::move(target);
  return e;
}

Entry Entry::device(Kind kind, std::string path, unsigned major, unsigned minor, mode_t mode) {
  Entry e;
  e.kind = kind;
  e.path = std::move(path);
  e.dev_major = major;
  e.dev_minor = minor;
  e.mode = mode;
  return e;
}

// append_callback is given the address of bytes, so an Impl must stay where it is once the archive
// is open; holding it by unique_ptr sees to that.
struct LayerBuilder::Impl {
  struct archive* a = nullptr;
  std::string bytes;
  bool to_file = false;
  bool finished = false;
};

LayerBuilder::LayerBuilder(Compression compression, std::optional<std::filesystem::path> file)
    : impl_(std::make_unique<Impl>()) {
  impl_->a = archive_write_new();
  // Format, filter and their options have to be set before the archive is opened. Restricted pax
  // writes an extended header only for an entry that the plain ustar fields cannot hold.
  archive_write_set_format_pax_restricted(impl_->a);
  if (compression == Compression::Gzip) {
    archive_write_add_filter_gzip(impl_->a);
    // A gzip header carries the time it was written unless told not to; without
    // one, the same entries always make the same bytes and so the same digest.
    if (archive_write_set_filter_option(impl_->a, "gzip", "timestamp", nullptr) != ARCHIVE_OK) {
      fail(std::string("gzip timestamp option: ") + archive_error_string(impl_->a));
    }
  }
  if (compression == Compression::Zstd) archive_write_add_filter_zstd(impl_->a);
  int r = ARCHIVE_OK;
  if (file) {
    impl_->to_file = true;
    r = archive_write_open_filename(impl_->a, file->c_str());
  } else {
    // No padding of the last block beyond the tar format's own.
    archive_write_set_bytes_in_last_block(impl_->a, 1);
    r = archive_write_open(impl_->a, &impl_->bytes, nullptr, append_callback, nullptr);
  }
  if (r != ARCHIVE_OK) fail(std::string("archive_write_open: ") + archive_error_string(impl_->a));
}

LayerBuilder::~LayerBuilder() {
  // Freeing closes an archive that finish() did not, which can still call append_callback; bytes
  // is alive then, as impl_ is destroyed after this body.
  if (impl_->a != nullptr) archive_write_free(impl_->a);
}

LayerBuilder& LayerBuilder::add(const Entry& entry) {
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, entry.path.c_str());
  archive_entry_set_perm(e, entry.mode & 07777);
  archive_entry_set_uid(e, entry.uid);
  archive_entry_set_gid(e, entry.gid);
  archive_entry_set_mtime(e, entry.mtime, 0);
  switch (entry.kind) {
    case Entry::Kind::File:
      archive_entry_set_filetype(e, AE_IFREG);
      // Tar puts the size ahead of the contents, so it must be known before the header is written.
      archive_entry_set_size(e, static_cast<la_int64_t>(entry.data.size()));
      break;
    case Entry::Kind::Directory: archive_entry_set_filetype(e, AE_IFDIR); break;
    case Entry::Kind::Symlink:
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_copy_symlink(e, entry.link.c_str());
      break;
    case Entry::Kind::HardLink:
      // libarchive has no file type for hard links: the link target marks the entry. Size 0 says
      // that no data follows.
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_copy_hardlink(e, entry.link.c_str());
      archive_entry_set_size(e, 0);
      break;
    case Entry::Kind::CharDevice:
    case Entry::Kind::BlockDevice:
      archive_entry_set_filetype(e, entry.kind == Entry::Kind::CharDevice ? AE_IFCHR : AE_IFBLK);
      archive_entry_set_rdevmajor(e, entry.dev_major);
      archive_entry_set_rdevminor(e, entry.dev_minor);
      break;
    case Entry::Kind::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
  }
  // Warnings (-20) pass; ARCHIVE_FAILED (-25) and below throw. The entry is freed on both paths,
  // as fail() does not return.
  if (archive_write_header(impl_->a, e) < ARCHIVE_WARN) {
    archive_entry_free(e);
    fail(std::string("archive_write_header: ") + archive_error_string(impl_->a));
  }
  archive_entry_free(e);
  if (entry.kind == Entry::Kind::File && !entry.data.empty()) {
    if (archive_write_data(impl_->a, entry.data.data(), entry.data.size()) < 0) {
      fail(std::string("archive_write_data: ") + archive_error_string(impl_->a));
    }
  }
  return *this;
}

std::string LayerBuilder::finish() {
  if (!impl_->finished) {
    if (archive_write_close(impl_->a) != ARCHIVE_OK) {
      fail(std::string("archive_write_close: ") + archive_error_string(impl_->a));
    }
    impl_->finished = true;
  }
  // The string is moved out, so the bytes are there to take once; it is empty when the archive
  // went to a file.
  return std::move(impl_->bytes);
}

std::string make_layer(const std::vector<Entry>& entries, Compression compression) {
  LayerBuilder builder(compression);
  for (const auto& e : entries) builder.add(e);
  return builder.finish();
}

std::string compress(std::string_view bytes, Compression compression) {
  if (compression == Compression::None) return std::string(bytes);
  if (compression == Compression::Zstd) {
    // ZSTD_compressBound is the worst case, so one call has room enough; the string is then cut to
    // the n bytes written.
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
    if (ZSTD_isError(n) != 0) fail("ZSTD_compress");
    out.resize(n);
    return out;
  }
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
  // The buffer covers the worst case, so a single deflate with Z_FINISH must reach Z_STREAM_END;
  // another result counts as a failure. With 200 bytes of room and 150 left in avail_out, the
  // result is cut to 50.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate");
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string sha256_digest(std::string_view bytes) {
  // EVP_MAX_MD_SIZE has room for the longest digest; SHA-256 sets n to 32, so the text is 7 + 64 =
  // 71 characters long.
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) fail("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot read " + path.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string add_blob(const std::filesystem::path& dir, std::string_view bytes) {
  const std::string digest = sha256_digest(bytes);
  std::filesystem::create_directories(dir / "blobs" / "sha256");
  // substr(7) drops "sha256:", as the file is named by the hex digits alone. Equal bytes get the
  // same name, so adding a blob twice rewrites the same file.
  write_file(dir / "blobs" / "sha256" / digest.substr(7), bytes);
  return digest;
}

WrittenLayout write_oci_layout(const std::filesystem::path& dir, const LayoutImage& image) {
  using nlohmann::ordered_json;
  std::filesystem::create_directories(dir);
  WrittenLayout out;
  ordered_json layers = ordered_json::array();
  ordered_json diff_ids = ordered_json::array();
  for (const auto& blob : image.layers) {
    const std::string digest = add_blob(dir, blob);
    out.layer_digests.push_back(digest);
    layers.push_back({{"mediaType", layer_media_type(blob)}, {"digest", digest}, {"size", blob.size()}});
    // The digest above covers the blob as stored, the diff_id the tar inside it; for an
    // uncompressed layer the two are equal.
    diff_ids.push_back(sha256_digest(uncompressed(blob)));
  }
  std::string config = image.config;
  // A configuration given by the caller is stored as it is, so the diff_ids gathered above go only
  // into the default one.
  if (config.empty()) {
    config = ordered_json{{"architecture", "amd64"},
                          {"os", "linux"},
                          {"config", {{"Cmd", {"/bin/sh"}}}},
                          {"rootfs", {{"type", "layers"}, {"diff_ids", diff_ids}}}}
                 .dump();
  }
  out.config_digest = add_blob(dir, config);
  const ordered_json manifest{{"schemaVersion", 2},
                              {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                              {"config",
                               {{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                {"digest", out.config_digest},
                                {"size", config.size()}}},
                              {"layers", layers}};
  // Serialised once, so that digest, size and stored bytes all come from the same text.
  const std::string manifest_text = manifest.dump();
  out.manifest_digest = add_blob(dir, manifest_text);
  ordered_json entry{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                     {"digest", out.manifest_digest},
                     {"size", manifest_text.size()}};
  if (!image.ref_name.empty()) entry["annotations"] = {{"org.opencontainers.image.ref.name", image.ref_name}};
  const ordered_json index{{"schemaVersion", 2}, {"manifests", ordered_json::array({entry})}};
  write_file(dir / "index.json", index.dump());
  write_file(dir / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  return out;
}

}  // namespace kavrik::oci::layertest
