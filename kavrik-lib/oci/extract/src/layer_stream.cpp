/*
 * Turns a layer file into a sequence of decoded byte spans, whatever its compression.
 * open_layer_stream looks at the leading bytes, rewinds the descriptor and pairs a decoder with a
 * stream: plain data is read on the caller's thread, while gzip and zstd are decoded on a thread
 * of their own that passes buffers through two queues. The decoders share one contract, at least
 * one byte per call or 0 at the end, and the streams report the end as an empty span. The
 * descriptor is borrowed, so it must stay open until the stream is destroyed. A span from `next`
 * is valid until the following call.
 */
#include "layer_stream.hpp"
#include "layer_writer.hpp"

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <system_error>
#include <vector>

namespace kavrik::oci::detail {
namespace {

// Large enough that a read or an inflate call is worth its overhead, small
// enough that memory stays bounded whatever the layer.
constexpr std::size_t kInputBytes = std::size_t{128} << 10;
constexpr std::size_t kOutputBytes = std::size_t{256} << 10;

// read(2) until `size` bytes or end of file; the count read, or -errno.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buffer, size);
    // One successful read is returned as it is, so the count may be less than `size`; callers that
    // need a certain number of bytes loop around this.
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

// Writes the next decoded bytes into `out`: at least one byte unless the
// stream has ended (0).
class Decoder {
 public:
  virtual ~Decoder() = default;
  // `out` must not be empty: the decoders take "nothing written yet" as the reason to go on, and a
  // result of 0 means the end.
  [[nodiscard]] virtual tl::expected<std::size_t, std::string> fill(std::span<char> out) = 0;
};

class PlainDecoder final : public Decoder {
 public:
  explicit PlainDecoder(int fd) : fd_(fd) {}

  tl::expected<std::size_t, std::string> fill(std::span<char> out) override {
    const ssize_t n = read_some(fd_, out.data(), out.size());
    if (n < 0) return tl::unexpected(system_text(static_cast<int>(-n)));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

class GzipDecoder final : public Decoder {
 public:
  explicit GzipDecoder(int fd) : fd_(fd), in_(kInputBytes) {}
  ~GzipDecoder() override {
    if (initialised_) inflateEnd(&z_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  tl::expected<std::size_t, std::string> fill(std::span<char> out) override {
    if (!initialised_) {
      // 16 + window bits: a gzip wrapper is required and its CRC checked.
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return tl::unexpected(std::string("out of memory"));
      initialised_ = true;
    }
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // Stops as soon as something was written. A member that decodes to nothing leaves avail_out
    // untouched, so the loop goes on to the next member instead of returning a 0 that would read
    // as the end.
    while (z_.avail_out == out.size() && !done_) {
      if (member_ended_) {
        // Another member follows when the next two bytes are its magic;
        // anything else after a complete member is ignored, as gzip -d does.
        if (auto more = fill(2); !more) return tl::unexpected(more.error());
        if (z_.avail_in >= 2 && z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b) {
          // The reset keeps the unread input and the output position, so the next member starts at
          // the magic just checked.
          inflateReset(&z_);
          member_ended_ = false;
        } else {
          done_ = true;
          break;
        }
      }
      if (z_.avail_in == 0) {
        if (auto more = fill(1); !more) return tl::unexpected(more.error());
        // The file ended inside a member, since the end of a member is handled above; the data is
        // cut short and must not pass for a complete stream.
        if (z_.avail_in == 0) return tl::unexpected(std::string("unexpected end of file"));
      }
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        // Z_BUF_ERROR below is no failure: it says that no progress was possible with the present
        // input, and the next round reads more.
        member_ended_ = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return tl::unexpected(std::string(z_.msg != nullptr ? z_.msg : zError(r)));
      }
    }
    return out.size() - z_.avail_out;
  }

 private:
  // Makes at least `want` unread input bytes available unless the file ends
  // first; unread bytes move to the front of the buffer.
  tl::expected<void, std::string> fill(std::size_t want) {
    if (z_.avail_in >= want || eof_) return {};
    // The move makes room behind the unread bytes. If a buffer ends with the 0x1f of the next
    // member's magic, that byte goes to the front and the 0x8b is read in after it, so the two can
    // be checked together.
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
};

// Decodes a file of one or more zstd frames. It takes over `stream` and frees it; frame_done_
// records whether the last call ended on a frame boundary, which is what tells a proper end from a
// truncated file.
class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(int fd, ZSTD_DStream* stream) : fd_(fd), stream_(stream), in_(ZSTD_DStreamInSize()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  tl::expected<std::size_t, std::string> fill(std::span<char> buffer) override {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    while (out.pos == 0) {
      if (input_.pos == input_.size && !eof_) {
        const ssize_t n = read_some(fd_, in_.data(), in_.size());
        if (n < 0) return tl::unexpected(system_text(static_cast<int>(-n)));
        if (n == 0) eof_ = true;
        input_ = ZSTD_inBuffer{in_.data(), static_cast<std::size_t>(n), 0};
      }
      // Taken before the call, because the decoder may hold decoded bytes after its last input was
      // consumed. At the end of the file it is called once more without input, and only if that
      // yields nothing is the frame reported as incomplete.
      const bool input_left = input_.pos < input_.size;
      if (!input_left && eof_ && frame_done_) break;
      const std::size_t r = ZSTD_decompressStream(stream_, &out, &input_);
      if (ZSTD_isError(r) != 0) return tl::unexpected(std::string(ZSTD_getErrorName(r)));
      // 0 means that a frame is fully decoded and flushed. Further input then starts a new frame
      // on the same context.
      frame_done_ = r == 0;
      if (out.pos == 0 && !input_left && eof_) return tl::unexpected(std::string("incomplete zstd frame"));
    }
    return out.pos;
  }

 private:
  int fd_;
  ZSTD_DStream* stream_;
  std::vector<char> in_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  bool eof_ = false;
  bool frame_done_ = true;
};

// Decodes on the calling thread.
class InlineStream final : public LayerStream {
 public:
  explicit InlineStream(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)), buffer_(kOutputBytes) {}

  tl::expected<std::span<const char>, std::string> next() override {
    auto n = decoder_->fill(buffer_);
    if (!n) return tl::unexpected(std::move(n.error()));
    return std::span<const char>(buffer_.data(), *n);
  }

 private:
  std::unique_ptr<Decoder> decoder_;
  std::vector<char> buffer_;
};

// Decodes on a thread of its own, a few buffers ahead of the reader, so that
// decompression and the writing of entries overlap.
class AheadStream final : public LayerStream {
 public:
  // The thread starts last, when the buffers are queued and the other members are initialised.
  // From then on the decoder is used by that thread alone.
  explicit AheadStream(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {
    for (auto& b : buffers_) {
      b.bytes.resize(kAheadBufferBytes);
      free_.push_back(&b);
    }
    thread_ = std::thread([this] { run(); });
  }
  // The flag is looked at when the thread asks for a free buffer, so a buffer being filled is
  // finished first. The join must come before the members go, since the thread uses them until it
  // returns.
  ~AheadStream() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  AheadStream(const AheadStream&) = delete;
  AheadStream& operator=(const AheadStream&) = delete;

  tl::expected<std::span<const char>, std::string> next() override {
    std::unique_lock lock(mutex_);
    // The buffer handed out last time goes back to the decoder here, which is why its span ends
    // with this call. At most one of the four is with the reader.
    if (current_ != nullptr) {
      free_.push_back(current_);
      current_ = nullptr;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !filled_.empty(); });
    Buffer* b = filled_.front();
    // The end, or an error, stays at the front for any later call.
    if (b->error) return tl::unexpected(*b->error);
    if (b->size == 0) return std::span<const char>();
    filled_.pop_front();
    current_ = b;
    return std::span<const char>(b->bytes.data(), b->size);
  }

 private:
  static constexpr std::size_t kAheadBufferBytes = std::size_t{1} << 20;

  struct Buffer {
    std::vector<char> bytes;
    std::size_t size = 0;
    std::optional<std::string> error;
  };

  // Takes a free buffer, fills it without holding the lock and queues it for the reader. With no
  // free buffer it waits, which bounds the decoded data held to four buffers of 1 MiB.
  void run() {
    while (true) {
      Buffer* b = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        b = free_.front();
        free_.pop_front();
      }
      // Whole buffers, so that the reader wakes once per megabyte.
      b->size = 0;
      b->error.reset();
      while (b->size < b->bytes.size()) {
        auto n = decoder_->fill(std::span<char>(b->bytes).subspan(b->size));
        if (!n) {
          b->error = std::move(n.error());
          break;
        }
        if (*n == 0) break;
        b->size += *n;
      }
      // A buffer left short means the end or an error. A stream of 2.5 MiB gives two full buffers,
      // one half full and then end_; one of exactly 2 MiB gives two full buffers and then an empty
      // one that is itself the end.
      const bool last = b->error || b->size < b->bytes.size();
      {
        std::lock_guard lock(mutex_);
        if (last && b->size > 0) {
          // The bytes before the end (or the error) first; then the end.
          end_.size = 0;
          // The error moves from the buffer to end_, because `next` checks the error before the
          // size and would otherwise drop the bytes decoded ahead of it.
          end_.error = std::exchange(b->error, std::nullopt);
          filled_.push_back(b);
          filled_.push_back(&end_);
        } else {
          filled_.push_back(b);
        }
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  std::unique_ptr<Decoder> decoder_;
  std::array<Buffer, 4> buffers_;
  Buffer end_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Buffer*> free_;
  std::deque<Buffer*> filled_;
  Buffer* current_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// Picks decoder and stream by content, not by file name. A file of fewer than four bytes is an
// error, and one with neither magic is taken as plain tar without a further check. `format`, when
// given, is set before the decoder is made.
tl::expected<std::unique_ptr<LayerStream>, std::string> open_layer_stream(int fd, LayerFormat* format) {
  unsigned char magic[4];
  std::size_t have = 0;
  while (have < sizeof magic) {
    const ssize_t n = read_some(fd, reinterpret_cast<char*>(magic) + have, sizeof magic - have);
    if (n < 0) return tl::unexpected(system_text(static_cast<int>(-n)));
    if (n == 0) return tl::unexpected(std::string("failed to fill whole buffer"));
    have += static_cast<std::size_t>(n);
  }
  // The decoders read from the descriptor's position, so the bytes looked at must be given back.
  // This needs a seekable file; a pipe fails here.
  if (::lseek(fd, 0, SEEK_SET) != 0) return tl::unexpected(system_text(errno));

  LayerFormat found = LayerFormat::Tar;
  if (magic[0] == 0x1f && magic[1] == 0x8b) {
    found = LayerFormat::Gzip;
  } else if (magic[0] == 0x28 && magic[1] == 0xb5 && magic[2] == 0x2f && magic[3] == 0xfd) {
    found = LayerFormat::Zstd;
  }
  if (format != nullptr) *format = found;
  switch (found) {
    case LayerFormat::Gzip: return std::make_unique<AheadStream>(std::make_unique<GzipDecoder>(fd));
    case LayerFormat::Zstd: {
      ZSTD_DStream* stream = ZSTD_createDStream();
      if (stream == nullptr) return tl::unexpected(std::string("failed to create a zstd decompression context"));
      const std::size_t r = ZSTD_initDStream(stream);
      if (ZSTD_isError(r) != 0) {
        // Freed by hand, as no ZstdDecoder owns the context yet.
        ZSTD_freeDStream(stream);
        return tl::unexpected(std::string(ZSTD_getErrorName(r)));
      }
      return std::make_unique<AheadStream>(std::make_unique<ZstdDecoder>(fd, stream));
    }
    case LayerFormat::Tar: break;
  }
  return std::make_unique<InlineStream>(std::make_unique<PlainDecoder>(fd));
}

}  // namespace kavrik::oci::detail
