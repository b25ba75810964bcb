// A layer's download: bounded by its declared size, a progress floor and the
// pull's deadline, hashed as it arrives, written to a temporary file beside
// its final name and renamed there only once digest and size matched and the
// file was synced.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#include "kavrik/oci/digest_hasher.hpp"
#include "registry_client.hpp"

namespace kavrik::oci::detail {
namespace {

namespace http = vorn_common::http;

// The cap of an error document answered for a layer.
constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// Nothing is rounded: 30'000 ms gives "30 s", 1'500 ms gives "1500 ms" and 0 gives "0 s".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string took_too_long(const PullDeadline& d) {
  return "download of image " + d.image + " took longer than " + seconds_text(d.limit);
}

// Picks 12 characters out of 36, so the literal's closing NUL at index 36 is never chosen. The
// generator is per thread because layers are downloaded in parallel and would otherwise share its
// state.
std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out;
  for (int i = 0; i < 12; ++i) out += kChars[gen() % 36];
  return out;
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

// Sets the limits of one blob request and returns an error text instead when the pull's time has
// run out; nullopt means go ahead. The timeout is what remains of the deadline shared by the
// pull's layers, not a fresh allowance. Rounding up turns a remainder of 0.4 ms into 1 ms, where
// truncation would give 0 and refuse it.
std::optional<std::string> RegistryClient::bound_blob_request(http::Request& req, const BlobBounds& blob) const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(blob.deadline->at - Clock::now());
  if (left.count() <= 0) return took_too_long(*blob.deadline);
  req.timeout = left;
  req.max_sink_bytes = blob.layer->size;
  req.progress_floor = {settings_.min_blob_rate, settings_.blob_rate_window};
  return std::nullopt;
}

// Words the failures that come from the limits set in `bound_blob_request`; nullopt leaves other
// failures to the caller.
std::optional<std::string> RegistryClient::blob_failure(const http::HttpError& e, const BlobBounds& blob) const {
  // The status matters: an oversized body on a 404 is an error document that passed its own cap,
  // and says nothing about the layer's declared size.
  if (e.kind == http::HttpError::Kind::BodyTooLarge && e.status >= 200 && e.status < 300) {
    return "blob " + blob.layer->digest + " is larger than its declared size " + std::to_string(blob.layer->size);
  }
  if (e.kind == http::HttpError::Kind::TooSlow) {
    return "download of layer " + blob.layer->digest + " too slow: less than " +
           std::to_string(settings_.min_blob_rate) + " bytes/s over " + seconds_text(settings_.blob_rate_window);
  }
  if (e.timed_out) return took_too_long(*blob.deadline);
  return std::nullopt;
}

// The digest is validated first because it goes into the URL and picks the hash. The sink has
// already consumed the bytes when digest and size are judged, so the caller must discard its
// output on an error.
Result<void> RegistryClient::pull_blob(const Descriptor& layer, const std::function<bool(std::string_view)>& sink) {
  auto algorithm = validate_digest(layer.digest);
  if (!algorithm) return tl::unexpected(algorithm.error());
  DigestHasher hasher(*algorithm);
  std::uint64_t received = 0;
  auto got = get(
      "/v2/" + ref_.repository + "/blobs/" + layer.digest, {}, kMaxErrorBodyBytes,
      [&](std::string_view chunk) {
        hasher.update(chunk);
        received += chunk.size();
        return sink(chunk);
      },
      "layer", BlobBounds{&layer, &deadline_});
  if (!got) return tl::unexpected(got.error());
  // Tested before the digest, so that a refused request is reported by its status and not as a
  // content mismatch.
  if (got->status != 200) return tl::unexpected(status_error("layer", layer.digest, *got));
  const std::string actual = hasher.finish();
  // Comparing text is enough, as both sides are lowercase hex with the algorithm in front. A
  // truncated body normally ends here; the size test below catches a descriptor whose digest is
  // right but whose size is not, such as 12 declared and 10 received.
  if (actual != layer.digest) return tl::unexpected(digest_mismatch(layer.digest, actual));
  if (received != layer.size) {
    return tl::unexpected("size mismatch for " + layer.digest + ": expected " + std::to_string(layer.size) +
                          " bytes, got " + std::to_string(received));
  }
  return {};
}

Result<void> download_layer(RegistryClient& client, const Descriptor& layer, const std::filesystem::path& final_path,
                            vorn_common::FileSystem& fs) {
  // The temporary file shares the final file's directory, so the rename stays within one file
  // system and replaces the name in one step.
  const std::filesystem::path temp =
      final_path.parent_path() / ("." + final_path.filename().string() + "." + random_suffix() + ".tmp");
  const int fd = fs.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(system_text(errno) + " at path " + temp.string());
  // One client fetches several layers in turn; a text left from an earlier one must not be
  // reported for this layer.
  client.sink_error_.clear();
  // Writeback is started as the blob arrives, so that the fsync before the
  // rename only waits for the last few megabytes instead of the whole layer.
  constexpr off_t kWritebackChunk = off_t{8} << 20;
  off_t written = 0;
  off_t flushed = 0;
  // For use only while `fd` is open. Once `fs.close` has been called below, the error paths just
  // unlink: a second close could hit a descriptor that another download thread has opened under
  // the same number.
  auto fail = [&](std::string message) -> Result<void> {
    fs.close(fd);
    fs.unlink(temp.c_str());
    return tl::unexpected(std::move(message));
  };
  auto pulled = client.pull_blob(layer, [&](std::string_view chunk) {
    // A write may take fewer bytes than offered, so the rest is offered again. EINTR is retried,
    // while a result of 0 counts as failure because repeating it might never end.
    while (!chunk.empty()) {
      const ssize_t n = fs.write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        client.sink_error_ =
            (n < 0 ? system_text(errno) : std::string("failed to write whole buffer")) + " at path " + temp.string();
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      written += n;
    }
    // With 1 MiB chunks every eighth one starts writeback of the 8 MiB since `flushed`. The result
    // is ignored because this only spreads the work; the fsync below decides whether the data was
    // stored.
    if (written - flushed >= kWritebackChunk) {
      (void)::sync_file_range(fd, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
    return true;
  });
  if (!pulled) return fail(pulled.error());
  if (fs.fsync(fd) != 0) return fail(system_text(errno));
  const int closed = fs.close(fd);
  if (closed != 0) {
    // Saved before the unlink, which may overwrite errno.
    const int err = errno;
    fs.unlink(temp.c_str());
    return tl::unexpected(system_text(err));
  }
  if (fs.rename(temp.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    fs.unlink(temp.c_str());
    return tl::unexpected(system_text(err));
  }
  return {};
}

}  // namespace kavrik::oci::detail
