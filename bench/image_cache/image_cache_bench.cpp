// Opening the image cache with a 1,000-entry "index.json" (goal: under 20 ms),
// and the two halves of it: reading the text into the index, and writing the
// index as text (what every update and record adds on top of the reload).
//
// Each entry looks like a pulled image: two references, five layer paths, an
// unpacked root file system, a configuration with a few variables and labels.
// Run from a Release build; the index lives in a fresh directory under
// $TMPDIR (or /tmp), removed at the end.
#include <kavrik/oci/cache.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

kavrik::CacheIndex make_index(int entries) {
  kavrik::CacheIndex index;
  for (int i = 0; i < entries; ++i) {
    const std::string hex = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 0x9e3779b97f4a7c15ULL);
    const std::string dir = "/home/user/.kavrik/images/" + hex;
    kavrik::CachedImage e;
    e.digest = "sha256:" + hex;
    e.refs = {fmt::format("registry.example/library/image{}:latest", i), fmt::format("image{}", i)};
    e.size = 50'000'000 + static_cast<std::uint64_t>(i);
    e.created_at = kavrik::UtcTime{1'760'000'000 + i, 123'000'000};
    e.last_used_at = kavrik::UtcTime{1'760'100'000 + i, 456'789'000};
    for (int l = 0; l < 5; ++l) e.layer_paths.push_back(fmt::format("{}/layer-{}-{}.tar.gz", dir, l, hex));
    e.rootfs_path = dir + "/rootfs";
    e.config = kavrik::ImageConfig{
        {"/bin/sh", "-c", "exec server"},
        {"/docker-entrypoint.sh"},
        {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "APP_VERSION=1.2.3"},
        "/srv",
        "app",
        {{"org.opencontainers.image.version", "1.2.3"}, {"maintainer", "ops"}}};
    e.labels = e.config->labels;
    index.images.emplace(hex, std::move(e));
  }
  return index;
}

struct Fixture {
  fs::path dir;
  std::string text;

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/image-cache-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto written = kavrik::cache_index_to_json(make_index(1000));
    if (!written) std::abort();
    text = std::move(*written);
    std::ofstream(dir / "index.json", std::ios::binary) << text;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenImageCache1000(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto cache = kavrik::open_image_cache(f.dir);
    if (!cache || cache->index.images.size() != 1000) std::abort();
    benchmark::DoNotOptimize(cache);
  }
  state.counters["index_bytes"] = static_cast<double>(f.text.size());
}
BENCHMARK(BM_OpenImageCache1000)->Unit(benchmark::kMillisecond);

void BM_ParseIndex1000(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto index = kavrik::parse_cache_index(f.text);
    if (!index) std::abort();
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_ParseIndex1000)->Unit(benchmark::kMillisecond);

void BM_WriteIndex1000(benchmark::State& state) {
  const kavrik::CacheIndex index = make_index(1000);
  for (auto _ : state) {
    auto text = kavrik::cache_index_to_json(index);
    if (!text) std::abort();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteIndex1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
