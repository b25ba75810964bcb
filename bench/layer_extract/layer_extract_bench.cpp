// Extraction of one gzip layer of about 1 GiB of file data in about 40,000
// files, against GNU `tar -xzf` and `umoci unpack` of an image holding that
// layer, in the same run (goal: tar time / our time >= 1.0 and umoci time /
// our time >= 1.5).
//
// The fixture is generated for the run under $TMPDIR (or /tmp): an
// uncompressed tar written with libarchive, then gzip-compressed (level 6)
// while its diff_id and the blob digest are computed, and an OCI layout whose
// blob is a hard link to the layer file. Each round runs the three unpackers
// one after the other into fresh directories, with a sync before each run so
// that one run's writeback is not charged to the next; the best round of
// each is reported. Everything is removed at the end. Run as root (tar and
// umoci then keep owners, as the extractor does) from a Release build.
// The peak memory of the extraction is reported too (this process's VmHWM,
// reset just before each extraction, beside its RSS at that moment): what
// the extractor keeps grows with the paths of a layer, so run it with many
// small files to see that, for example "1 300000 64" (300,000 files).
// Arguments: [rounds (default 3)] [files (default 40000)] [MiB (default 1024)]
// ["ours": run only the extractor, for its memory].
#include <kavrik/oci/digest_hasher.hpp>
#include <kavrik/oci/layer.hpp>
#include <kavrik/oci/testsupport/layer_builder.hpp>
#include <unistd.h>
#include <zlib.h>

#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace lt = kavrik::oci::layertest;
using Clock = std::chrono::steady_clock;

// Text-like contents (words from a small vocabulary), which compress about
// as well as the binaries and text of a typical root file system.
std::string contents(std::size_t n, std::mt19937_64& gen) {
  static const std::array<std::string_view, 16> kWords{"static ", "const ", "return ", "value",   "0x7f3a", "\n",
                                                       "buffer",  "(int)",  "struct ", "size_t ", "lib",    "{\n",
                                                       "}\n",     "error",  "; ",      "if ("};
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const auto r = gen();
    out += kWords[r & 15];
    out += static_cast<char>('a' + (r >> 8) % 26);
    out += static_cast<char>('0' + (r >> 16) % 10);
  }
  out.resize(n);
  return out;
}

struct Fixture {
  fs::path dir;
  fs::path layer;
  fs::path layout;
  std::uint64_t bytes = 0;
};

Fixture make_fixture(const fs::path& dir, std::size_t files, std::uint64_t total_bytes) {
  Fixture f;
  f.dir = dir;
  const fs::path tar = dir / "layer.tar";
  {
    lt::LayerBuilder builder(lt::Compression::None, tar);
    std::mt19937_64 gen(42);
    const std::size_t per_dir = 100;
    const std::uint64_t mean = total_bytes / files;
    for (std::size_t i = 0; i < files; ++i) {
      const std::string d = "usr/share/d" + std::to_string(i / per_dir / 20) + "/s" + std::to_string(i / per_dir);
      if (i % per_dir == 0) {
        if (i % (per_dir * 20) == 0) builder.add(lt::Entry::dir("usr/share/d" + std::to_string(i / per_dir / 20)));
        builder.add(lt::Entry::dir(d));
      }
      const std::size_t size = static_cast<std::size_t>(gen() % (2 * mean));
      f.bytes += size;
      builder.add(lt::Entry::file(d + "/f" + std::to_string(i), contents(size, gen), i % 10 == 0 ? 0755 : 0644));
    }
    builder.finish();
  }
  // gzip, as registries serve layers, hashing both sides for the layout.
  f.layer = dir / "layer.tar.gz";
  kavrik::oci::DigestHasher diff_id(kavrik::oci::DigestAlgorithm::Sha256);
  kavrik::oci::DigestHasher blob(kavrik::oci::DigestAlgorithm::Sha256);
  {
    std::ifstream in(tar, std::ios::binary);
    std::ofstream out(f.layer, std::ios::binary);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::vector<char> ibuf(1 << 20);
    std::vector<char> obuf(1 << 20);
    bool done = false;
    while (!done) {
      in.read(ibuf.data(), static_cast<std::streamsize>(ibuf.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      diff_id.update(ibuf.data(), got);
      z.next_in = reinterpret_cast<Bytef*>(ibuf.data());
      z.avail_in = static_cast<uInt>(got);
      const int flush = got < ibuf.size() ? Z_FINISH : Z_NO_FLUSH;
      int r = Z_OK;
      do {
        z.next_out = reinterpret_cast<Bytef*>(obuf.data());
        z.avail_out = static_cast<uInt>(obuf.size());
        r = deflate(&z, flush);
        const std::size_t n = obuf.size() - z.avail_out;
        blob.update(obuf.data(), n);
        out.write(obuf.data(), static_cast<std::streamsize>(n));
      } while (z.avail_out == 0);
      done = flush == Z_FINISH && r == Z_STREAM_END;
    }
    deflateEnd(&z);
  }
  fs::remove(tar);

  // The layout for umoci: the blob is the layer file itself.
  using nlohmann::ordered_json;
  f.layout = dir / "layout";
  const std::string blob_digest = blob.finish();
  const std::string config = ordered_json{{"architecture", "amd64"},
                                          {"os", "linux"},
                                          {"config", ordered_json::object()},
                                          {"rootfs", {{"type", "layers"}, {"diff_ids", {diff_id.finish()}}}}}
                                 .dump();
  fs::create_directories(f.layout / "blobs/sha256");
  fs::create_hard_link(f.layer, f.layout / "blobs/sha256" / blob_digest.substr(7));
  const std::string config_digest = lt::add_blob(f.layout, config);
  const std::string manifest = ordered_json{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config",
       {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config_digest}, {"size", config.size()}}},
      {"layers",
       {{{"mediaType", "application/vnd.oci.image.layer.v1.tar+gzip"},
         {"digest", blob_digest},
         {"size", fs::file_size(
                      f.layer)}}}}}.dump();
  const std::string manifest_digest = lt::add_blob(f.layout, manifest);
  lt::write_file(f.layout / "index.json",
                 ordered_json{{"schemaVersion", 2},
                              {"manifests",
                               {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                 {"digest", manifest_digest},
                                 {"size", manifest.size()},
                                 {"annotations", {{"org.opencontainers.image.ref.name", "bench"}}}}}}}
                     .dump());
  lt::write_file(f.layout / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  return f;
}

void run_checked(const std::vector<std::string>& argv) {
  auto out = vorn_common::process::run(vorn_common::process::Command(argv));
  if (!out) throw std::runtime_error(argv[0] + ": " + out.error().message);
  if (!out->success()) throw std::runtime_error(argv[0] + " failed: " + out->err);
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Makes VmHWM start again from the present RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class F>
double timed(F&& f) {
  ::sync();
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t files = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 40'000;
  const std::uint64_t mib = argc > 3 ? static_cast<std::uint64_t>(std::atol(argv[3])) : 1024;
  const bool only_ours = argc > 4 && std::string(argv[4]) == "ours";
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/layer_extract_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int rc = 0;
  try {
    std::printf("generating %zu files, %llu MiB ...\n", files, static_cast<unsigned long long>(mib));
    std::fflush(stdout);
    const Fixture f = make_fixture(dir, files, mib << 20);
    std::printf("layer: %.1f MiB of file data, %.1f MiB gzip\n", static_cast<double>(f.bytes) / (1 << 20),
                static_cast<double>(fs::file_size(f.layer)) / (1 << 20));
    vorn_common::log::init({{"", vorn_common::log::Level::Warn}}, false);
    double ours = 1e9;
    double tar = 1e9;
    double umoci = 1e9;
    long peak_kib = 0;
    long base_kib = 0;
    for (int r = 0; r < rounds; ++r) {
      const fs::path out = dir / "out";
      reset_peak();
      const long before_kib = status_kib("VmRSS");
      const double t_ours = timed([&] {
        if (auto ok = kavrik::oci::extract_layers({f.layer.string()}, out); !ok) {
          throw std::runtime_error(ok.error().message);
        }
      });
      const long hwm_kib = status_kib("VmHWM");
      std::printf("round %d: extract_layers peak memory %.1f MiB (RSS before it %.1f MiB, after it %.1f MiB)\n", r + 1,
                  static_cast<double>(hwm_kib) / 1024, static_cast<double>(before_kib) / 1024,
                  static_cast<double>(status_kib("VmRSS")) / 1024);
      if (hwm_kib > peak_kib) {
        peak_kib = hwm_kib;
        base_kib = before_kib;
      }
      fs::remove_all(out);
      ours = std::min(ours, t_ours);
      if (only_ours) continue;
      fs::create_directories(out);
      const double t_tar = timed([&] { run_checked({"tar", "-xzf", f.layer.string(), "-C", out.string()}); });
      fs::remove_all(out);
      const double t_umoci = timed([&] {
        run_checked({"umoci", "unpack", "--image", f.layout.string() + ":bench", out.string()});
      });
      fs::remove_all(out);
      std::printf("round %d: extract_layers %.2f s, tar -xzf %.2f s, umoci unpack %.2f s\n", r + 1, t_ours, t_tar,
                  t_umoci);
      std::fflush(stdout);
      tar = std::min(tar, t_tar);
      umoci = std::min(umoci, t_umoci);
    }
    if (only_ours) {
      std::printf("best: extract_layers %.2f s\n", ours);
    } else {
      std::printf("best: extract_layers %.2f s (%.0f MiB/s), tar -xzf %.2f s, umoci unpack %.2f s\n", ours,
                  static_cast<double>(f.bytes) / (1 << 20) / ours, tar, umoci);
      std::printf("ratio tar/ours %.2f (goal >= 1.0), umoci/ours %.2f (goal >= 1.5)\n", tar / ours, umoci / ours);
    }
    std::printf("extract_layers peak memory %.1f MiB for %zu files (RSS before it %.1f MiB)\n",
                static_cast<double>(peak_kib) / 1024, files, static_cast<double>(base_kib) / 1024);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "layer_extract_bench: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
