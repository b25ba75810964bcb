// The decompressed byte stream of one layer file.
//
// The format is told by the file's first four bytes, never by its name:
// 1f 8b is gzip, 28 b5 2f fd is zstd, anything else is read as plain tar.
// A gzip stream is decoded member after member, as `gzip -d` does, so a layer
// made of several members (which some registries serve) yields every file;
// bytes after the last member that do not start another member end the
// stream. A zstd stream is decoded frame after frame with the library's
// streaming interface. Memory is bounded by a few fixed buffers whatever the
// layer's size.
//
// Errors: `open_layer_stream` fails only where extraction must stop (the
// file is shorter than four bytes, cannot be read or rewound, or a zstd
// context cannot be set up); damage inside the stream is reported by `next`,
// with the decoder's text, and ends the stream.
//
// A `LayerStream` is used by one thread; it reads the descriptor it was
// given, which stays owned by the caller.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace kavrik::oci::detail {

enum class LayerFormat { Gzip, Zstd, Tar };

class LayerStream {
 public:
  virtual ~LayerStream() = default;
  // The next decompressed bytes; an empty span at the end of the stream.
  // The bytes stay valid until the next call.
  [[nodiscard]] virtual tl::expected<std::span<const char>, std::string> next() = 0;
};

// Reads the first four bytes of `fd`, rewinds it and returns the decoder for
// the format found.
[[nodiscard]] tl::expected<std::unique_ptr<LayerStream>, std::string> open_layer_stream(int fd,
                                                                                        LayerFormat* format = nullptr);

}  // namespace kavrik::oci::detail
