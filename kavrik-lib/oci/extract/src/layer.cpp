// Layer extraction and archive unpacking: the layer's or archive's stream
// read entry by entry into the layer writer (layer_writer.hpp), and what
// each entry's outcome means for the rest.
#include "kavrik/oci/layer.hpp"

#include <fcntl.h>

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "confined_tree.hpp"
#include "layer_stream.hpp"
#include "layer_writer.hpp"
#include "tar_reader.hpp"

namespace kavrik::oci {
namespace {

using detail::ConfinedTree;
using detail::Fd;
using detail::LayerWriter;
using detail::Outcome;
using detail::system_text;
using detail::TarReader;
namespace log = vorn_common::log;

constexpr std::string_view kTarget = detail::kLayerLogTarget;

// A layer or archive file open with its decoder; the decoder reads the
// file's descriptor, so it is destroyed before the file is closed.
struct OpenedStream {
  Fd file;
  std::unique_ptr<detail::LayerStream> stream;

  // The system's text when the file cannot be opened, or the decoder's.
  static tl::expected<OpenedStream, std::string> open(const std::filesystem::path& path) {
    OpenedStream out{Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), nullptr};
    if (!out.file.valid()) return tl::unexpected(system_text(errno));
    auto stream = detail::open_layer_stream(out.file.get());
    if (!stream) return tl::unexpected(stream.error());
    out.stream = std::move(*stream);
    return out;
  }
};

// Applies one layer file; an error is fatal for the whole extraction.
tl::expected<void, std::string> apply_layer(ConfinedTree& tree, const std::filesystem::path& dest,
                                            const std::string& layer) {
  auto opened = OpenedStream::open(layer);
  if (!opened) return tl::unexpected(opened.error());
  TarReader reader(*opened->stream);
  LayerWriter writer(tree, dest, LayerWriter::Kind::ImageLayer);
  std::optional<std::string> fatal;
  while (true) {
    // A layer not read to its end (a damaged or truncated stream, a read
    // error) would leave a tree without the rest of it, taken for complete.
    auto entry = reader.next();
    if (!entry) {
      fatal = std::move(entry.error());
      break;
    }
    if (!*entry) break;
    Outcome outcome = writer.entry(reader, **entry);
    if (outcome.kind == Outcome::Kind::EntryFailed) {
      LayerWriter::debug_failure(vorn_common::utf8::make_valid((*entry)->path), outcome.message);
    } else if (outcome.kind != Outcome::Kind::Done) {
      fatal = std::move(outcome.message);
      break;
    }
  }
  if (auto refused = writer.finish(); refused && !fatal) fatal = std::move(refused);
  if (fatal) return tl::unexpected(std::move(*fatal));
  return {};
}

// Unpacks a whole archive; any failure ends it.
tl::expected<void, std::string> unpack_whole(ConfinedTree& tree, const std::filesystem::path& dest,
                                             const std::filesystem::path& archive) {
  auto opened = OpenedStream::open(archive);
  if (!opened) return tl::unexpected(opened.error());
  TarReader reader(*opened->stream);
  LayerWriter writer(tree, dest, LayerWriter::Kind::Archive);
  std::optional<std::string> failure;
  while (!failure) {
    auto entry = reader.next();
    if (!entry) {
      failure = std::move(entry.error());
      break;
    }
    if (!*entry) break;
    Outcome outcome = writer.entry(reader, **entry);
    if (outcome.kind != Outcome::Kind::Done) {
      failure = outcome.kind == Outcome::Kind::EntryFailed || outcome.kind == Outcome::Kind::WriteRefused
                    ? vorn_common::utf8::make_valid((*entry)->path) + ": " + outcome.message
                    : std::move(outcome.message);
    }
  }
  if (auto refused = writer.finish(); refused && !failure) failure = std::move(refused);
  if (failure) return tl::unexpected(std::move(*failure));
  return {};
}

}  // namespace

tl::expected<void, ExtractError> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest) {
  auto tree = ConfinedTree::open(dest);
  if (!tree) return tl::unexpected(ExtractError{tree.error().message()});
  if (auto unpacked = unpack_whole(*tree, dest, archive); !unpacked) {
    return tl::unexpected(ExtractError{std::move(unpacked.error())});
  }
  return {};
}

tl::expected<void, ExtractError> extract_layers(const std::vector<std::string>& layers,
                                                const std::filesystem::path& dest) {
  if (auto made = vorn_common::make_directories(dest, 0777); !made) {
    return tl::unexpected(ExtractError{made.error().message()});
  }
  auto tree = ConfinedTree::open(dest);
  if (!tree) return tl::unexpected(ExtractError{tree.error().message()});
  for (std::size_t i = 0; i < layers.size(); ++i) {
    log::event(kTarget, log::Level::Info, "Extracting layer", {{"layer", i}, {"path", layers[i]}});
    if (auto applied = apply_layer(*tree, dest, layers[i]); !applied) {
      return tl::unexpected(ExtractError{std::move(applied.error())});
    }
  }
  log::event(kTarget, log::Level::Info, "Rootfs extracted", {{"dest", vorn_common::utf8::make_valid(dest.native())}});
  return {};
}

}  // namespace kavrik::oci
