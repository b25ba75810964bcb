// Pull of a multi-layer image of about 1 GB (random, incompressible layers)
// from a registry on the loopback interface, against `skopeo copy
// docker://... oci:DIR` of the same image in the same run (goal: ratio
// skopeo time / pull time of at least 1.0).
//
// The registry is the distribution server with TLS from a CA made for the
// run (see the test support's LocalRegistry); the program runs itself again
// in a private mount namespace where that CA is trusted, so it needs root.
// Each round pulls into a fresh directory, then lets skopeo copy into a
// fresh OCI layout (accepting uncompressed layers, so neither side
// compresses). Everything lives under $TMPDIR (or /tmp) and is removed at
// the end. Arguments: [rounds (default 3)] [layer MiB (default 256)] [layers
// (default 4)]. Run from a Release build.
#include <kavrik/oci/pull.hpp>
#include <kavrik/oci/testsupport/local_registry.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kavrik::oci::testsupport;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int inner(int rounds, std::size_t layer_mib, int layer_count) {
  const fs::path t = make_temp_dir("pullbench");
  int rc = 0;
  try {
    LocalRegistry registry(t);
    OciLayout layout(t / "layout");
    std::vector<std::string> layers;
    for (int i = 0; i < layer_count; ++i)
      layers.push_back(random_bytes(layer_mib << 20, 1000 + static_cast<unsigned>(i)));
    const auto image = layout.image("amd64", layers);
    layers.clear();
    layers.shrink_to_fit();
    layout.tags({{"v1", image.digest, "application/vnd.oci.image.manifest.v1+json", image.size}});
    registry.push(layout.dir(), "v1", "bench/app:v1");
    fs::remove_all(layout.dir());
    const std::string ref = registry.host() + "/bench/app:v1";
    std::printf("image: %d layers x %zu MiB = %zu MiB, registry %s\n", layer_count, layer_mib,
                layer_mib * static_cast<std::size_t>(layer_count), registry.host().c_str());

    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < rounds; ++round) {
      const fs::path images = t / "images";
      const auto a = Clock::now();
      auto pulled = kavrik::oci::pull_image(ref, images, std::nullopt);
      ours.push_back(seconds_since(a));
      if (!pulled) {
        std::fprintf(stderr, "pull failed: %s\n", pulled.error().message.c_str());
        rc = 1;
        break;
      }
      fs::remove_all(images);

      const fs::path oci = t / "skopeo-oci";
      const auto b = Clock::now();
      run_checked({"skopeo", "--insecure-policy", "copy", "--dest-oci-accept-uncompressed-layers", "docker://" + ref,
                   "oci:" + oci.string() + ":v1"},
                  t / "skopeo.log");
      theirs.push_back(seconds_since(b));
      fs::remove_all(oci);
      std::printf("round %d: pull_image %.3f s, skopeo copy %.3f s\n", round + 1, ours.back(), theirs.back());
    }
    if (rc == 0) {
      const double mib = static_cast<double>(layer_mib) * layer_count;
      std::printf("median: pull_image %.3f s (%.0f MiB/s), skopeo copy %.3f s (%.0f MiB/s)\n", median(ours),
                  mib / median(ours), median(theirs), mib / median(theirs));
      std::printf("ratio (skopeo time / pull time, goal >= 1.0): %.2f\n", median(theirs) / median(ours));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(t, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::size_t layer_mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 256;
  const int layer_count = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
  if (in_private_mount_namespace()) return inner(rounds, layer_mib, layer_count);
  if (::geteuid() != 0) {
    std::printf("registry_pull_bench needs root (a private mount namespace for the test CA); skipped\n");
    return 0;
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto [ok, output] = run_in_private_mount_namespace(args, std::chrono::milliseconds(1'800'000));
  std::fputs(output.c_str(), stdout);
  return ok ? 0 : 1;
}
