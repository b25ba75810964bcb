// A layer stream of any bytes goes through the extractor into a scratch
// directory; afterwards nothing beside that directory may have changed (a
// canary tree next to it is compared entry by entry) and the directory must
// still be a directory.
#include <sys/stat.h>
#include <unistd.h>

#include <vorn_common/log.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "kavrik/oci/layer.hpp"
#include "kavrik/oci/testsupport/layer_builder.hpp"
#include "kavrik/oci/testsupport/tree_snapshot.hpp"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path base;
  fs::path dest;
  fs::path layer;
  std::map<std::string, std::string> canary;

  Scratch() {
    vorn_common::log::init({}, false);
    char tmpl[] = "/tmp/layer_fuzz.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    base = tmpl;
    dest = base / "dest";
    layer = base / "layer.tar.gz";
    fs::create_directories(base / "outside/sub");
    kavrik::oci::layertest::write_file(base / "outside/canary", "canary");
    kavrik::oci::layertest::write_file(base / "outside/sub/deep", "deep");
    fs::create_symlink("outside", base / "link-to-outside");
    canary = snapshot();
  }
  ~Scratch() {
    loosen(dest);
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  [[nodiscard]] std::map<std::string, std::string> snapshot() const {
    return kavrik::oci::layertest::tree_snapshot(base, {"dest", "layer.tar.gz"});
  }

  // Directories the layer left without permissions must not stop the
  // clean-up of a run without root.
  static void loosen(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
    ::chmod(dir.c_str(), 0700);
    for (const auto& e : fs::directory_iterator(dir, ec)) loosen(e.path());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  kavrik::oci::layertest::write_file(scratch.layer, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)kavrik::oci::extract_layers({scratch.layer.string()}, scratch.dest);
  if (scratch.snapshot() != scratch.canary) {
    std::fprintf(stderr, "the layer changed something outside the destination\n");
    std::abort();
  }
  if (!fs::is_directory(fs::symlink_status(scratch.dest))) {
    std::fprintf(stderr, "the destination is no longer a directory\n");
    std::abort();
  }
  Scratch::loosen(scratch.dest);
  std::error_code ec;
  fs::remove_all(scratch.dest, ec);
  return 0;
}
