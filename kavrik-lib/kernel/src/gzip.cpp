/*
 * Inflates one gzip member through a fixed buffer into a growing string, and returns it only when
 * zlib reports the end of the stream.
 */
#include "gzip.hpp"

#include <zlib.h>

#include <climits>

namespace kavrik::detail {

std::optional<std::string> gunzip_member(std::string_view data) {
  z_stream zs{};
  // The added 16 makes zlib accept the gzip wrapper only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::string out;
  char buffer[32 * 1024];
  std::size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0 && offset < data.size()) {
      // zlib counts input in a 32-bit uInt, so larger data is fed in pieces.
      const std::size_t chunk = std::min<std::size_t>(data.size() - offset, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(chunk);
      offset += chunk;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset >= data.size()) break;  // truncated
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace kavrik::detail
