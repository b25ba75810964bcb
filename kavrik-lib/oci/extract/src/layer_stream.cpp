#include "layer_stream.hpp"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace kavrik::oci::detail {
namespace {

// Large enough that a read or an inflate call is worth its overhead, small
// enough that memory stays bounded whatever the layer.
constexpr std::size_t kInputBytes = std::size_t{128} << 10;
constexpr std::size_t kOutputBytes = std::size_t{256} << 10;

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// read(2) until `size` bytes or end of file; the count read, or -errno.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

class PlainStream final : public LayerStream {
 public:
  explicit PlainStream(int fd) : fd_(fd), buffer_(kOutputBytes) {}

  tl::expected<std::span<const char>, std::string> next() override {
    const ssize_t n = read_some(fd_, buffer_.data(), buffer_.size());
    if (n < 0) return tl::unexpected(system_text(static_cast<int>(-n)));
    return std::span<const char>(buffer_.data(), static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  std::vector<char> buffer_;
};

class GzipStream final : public LayerStream {
 public:
  explicit GzipStream(int fd) : fd_(fd), in_(kInputBytes), out_(kOutputBytes) {}
  ~GzipStream() override {
    if (initialised_) inflateEnd(&z_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  tl::expected<std::span<const char>, std::string> next() override {
    if (!initialised_) {
      // 16 + window bits: a gzip wrapper is required and its CRC checked.
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return tl::unexpected(std::string("out of memory"));
      initialised_ = true;
    }
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<uInt>(out_.size());
    while (z_.avail_out == out_.size() && !done_) {
      if (member_ended_) {
        // Another member follows when the next two bytes are its magic;
        // anything else after a complete member is ignored, as gzip -d does.
        if (auto more = fill(2); !more) return tl::unexpected(more.error());
        if (z_.avail_in >= 2 && z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b) {
          inflateReset(&z_);
          member_ended_ = false;
        } else {
          done_ = true;
          break;
        }
      }
      if (z_.avail_in == 0) {
        if (auto more = fill(1); !more) return tl::unexpected(more.error());
        if (z_.avail_in == 0) return tl::unexpected(std::string("unexpected end of file"));
      }
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        member_ended_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return tl::unexpected(std::string(z_.msg != nullptr ? z_.msg : zError(r)));
      }
    }
    return std::span<const char>(out_.data(), out_.size() - z_.avail_out);
  }

 private:
  // Makes at least `want` unread input bytes available unless the file ends
  // first; unread bytes move to the front of the buffer.
  tl::expected<void, std::string> fill(std::size_t want) {
    if (z_.avail_in >= want || eof_) return {};
    if (z_.avail_in > 0) std::memmove(in_.data(), z_.next_in, z_.avail_in);
    std::size_t have = z_.avail_in;
    while (have < want && !eof_) {
      const ssize_t n = read_some(fd_, in_.data() + have, in_.size() - have);
      if (n < 0) return tl::unexpected(system_text(static_cast<int>(-n)));
      if (n == 0) eof_ = true;
      have += static_cast<std::size_t>(n);
    }
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(have);
    return {};
  }

  int fd_;
  z_stream z_{};
  bool initialised_ = false;
  bool member_ended_ = false;
  bool eof_ = false;
  bool done_ = false;
  std::vector<char> in_;
  std::vector<char> out_;
};

class ZstdStream final : public LayerStream {
 public:
  ZstdStream(int fd, ZSTD_DStream* stream)
      : fd_(fd), stream_(stream), in_(ZSTD_DStreamInSize()), out_(std::max(kOutputBytes, ZSTD_DStreamOutSize())) {}
  ~ZstdStream() override { ZSTD_freeDStream(stream_); }
  ZstdStream(const ZstdStream&) = delete;
  ZstdStream& operator=(const ZstdStream&) = delete;

  tl::expected<std::span<const char>, std::string> next() override {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    while (out.pos == 0) {
      if (input_.pos == input_.size && !eof_) {
        const ssize_t n = read_some(fd_, in_.data(), in_.size());
        if (n < 0) return tl::unexpected(system_text(static_cast<int>(-n)));
        if (n == 0) eof_ = true;
        input_ = ZSTD_inBuffer{in_.data(), static_cast<std::size_t>(n), 0};
      }
      const bool input_left = input_.pos < input_.size;
      if (!input_left && eof_ && frame_done_) break;
      const std::size_t r = ZSTD_decompressStream(stream_, &out, &input_);
      if (ZSTD_isError(r) != 0) return tl::unexpected(std::string(ZSTD_getErrorName(r)));
      frame_done_ = r == 0;
      if (out.pos == 0 && !input_left && eof_) return tl::unexpected(std::string("incomplete zstd frame"));
    }
    return std::span<const char>(out_.data(), out.pos);
  }

 private:
  int fd_;
  ZSTD_DStream* stream_;
  std::vector<char> in_;
  std::vector<char> out_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool eof_ = false;
  bool frame_done_ = true;
};

}  // namespace

tl::expected<std::unique_ptr<LayerStream>, std::string> open_layer_stream(int fd, LayerFormat* format) {
  unsigned char magic[4];
  std::size_t have = 0;
  while (have < sizeof magic) {
    const ssize_t n = read_some(fd, reinterpret_cast<char*>(magic) + have, sizeof magic - have);
    if (n < 0) return tl::unexpected(system_text(static_cast<int>(-n)));
    if (n == 0) return tl::unexpected(std::string("failed to fill whole buffer"));
    have += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return tl::unexpected(system_text(errno));

  LayerFormat found = LayerFormat::Tar;
  if (magic[0] == 0x1f && magic[1] == 0x8b) {
    found = LayerFormat::Gzip;
  } else if (magic[0] == 0x28 && magic[1] == 0xb5 && magic[2] == 0x2f && magic[3] == 0xfd) {
    found = LayerFormat::Zstd;
  }
  if (format != nullptr) *format = found;
  switch (found) {
    case LayerFormat::Gzip: return std::make_unique<GzipStream>(fd);
    case LayerFormat::Zstd: {
      ZSTD_DStream* stream = ZSTD_createDStream();
      if (stream == nullptr) return tl::unexpected(std::string("failed to create a zstd decompression context"));
      const std::size_t r = ZSTD_initDStream(stream);
      if (ZSTD_isError(r) != 0) {
        ZSTD_freeDStream(stream);
        return tl::unexpected(std::string(ZSTD_getErrorName(r)));
      }
      return std::make_unique<ZstdStream>(fd, stream);
    }
    case LayerFormat::Tar: break;
  }
  return std::make_unique<PlainStream>(fd);
}

}  // namespace kavrik::oci::detail
