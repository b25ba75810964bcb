// Encode and decode of a typical stored VM (20 log lines, 4 SSH keys, a
// secret) with the canonical PELTO codec, against toml++ on the same data in
// the same run: toml++'s writer (toml_formatter) for encoding and toml::parse
// alone for decoding. Prints the ratios after the table.
#include "vorn_compute_server/cloud/pelto_codec.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

using namespace vorn_compute_server::cloud;

namespace {

// Every optional field that toml_tree() dereferences unchecked has to be set here: name, secret,
// job_id, hypervisor_id, ovalnet_ip and log_status.
Vm typical_vm() {
  Vm v;
  v.sid = wexo::Sid{1234, 4};
  v.created_at = 1717171717;
  v.updated_at = 1717181818;
  v.name = "build-runner-07";
  v.slice_sid = "002k";
  v.node_sid = "0001";
  v.state = VmState::Running;
  v.config = VmConfig{4, "registry.example.net/images/ubuntu:24.04", "bridge=br0", std::nullopt};
  v.secret = "5f2088e3f13463b3f168b91f634cc90deda454c19f31e5bf5dadea279fef8ea8";
  v.job_id = "deploy_vm_0ya";
  v.hypervisor_id = "vm-7f3a9c2e";
  v.ovalnet_ip = "fd00:7a::1c";
  for (int i = 0; i < 4; ++i) {
    v.ssh_keys.push_back(fmt::format(
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI{}Hq7m2kP9sT4vW8xY1zB3cD5eF6gH7jK8lM9nO0pQ user{}@workstation", i, i));
  }
  // The quotation marks inside each line make the encoders deal with quoting as well as plain
  // text.
  for (int i = 0; i < 20; ++i) {
    v.logs.push_back(fmt::format("[2024-06-01 12:{:02}:07] step {}: pulling layer sha256:9f8e7d6c5b4a \"ok\"", i, i));
  }
  v.log_status = "completed";
  return v;
}

// Builds the toml++ counterpart of the record, so that both writers get the same data. The casts
// are there because TOML integers are signed 64-bit in toml++.
toml::table toml_tree(const Vm& v) {
  toml::table config{{"cpu_count", static_cast<std::int64_t>(v.config.cpu_count)}, {"image", v.config.image}};
  if (v.config.network_config) config.insert("network_config", *v.config.network_config);
  // Prints config as a single-line { ... } value instead of a section of its own.
  config.is_inline(true);
  toml::array keys;
  for (const auto& k : v.ssh_keys) keys.push_back(k);
  toml::array logs;
  for (const auto& l : v.logs) logs.push_back(l);
  toml::table t{{"sid", wexo::sid_display(v.sid)},
                {"created_at", static_cast<std::int64_t>(v.created_at)},
                {"updated_at", static_cast<std::int64_t>(v.updated_at)},
                {"name", *v.name},
                {"slice_sid", v.slice_sid},
                {"node_sid", v.node_sid},
                {"state", std::string(vm_state_text(v.state))},
                {"config", std::move(config)},
                {"secret", *v.secret},
                {"job_id", *v.job_id},
                {"hypervisor_id", *v.hypervisor_id},
                {"ovalnet_ip", *v.ovalnet_ip},
                {"ssh_keys", std::move(keys)},
                {"logs", std::move(logs)},
                {"log_status", *v.log_status}};
  return t;
}

// The record is built outside the loop, so an iteration covers encoding alone; DoNotOptimize keeps
// the unused result from being optimised away.
void BM_EncodeCanonical(benchmark::State& state) {
  const Vm vm = typical_vm();
  for (auto _ : state) {
    auto text = encode_vm_pelto(vm);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeCanonical);

// The tree is ready before the loop, so this times formatting only, a head start that the
// canonical encoder, which begins from a Vm, does not get.
void BM_EncodeTomlppWriter(benchmark::State& state) {
  const toml::table tree = toml_tree(typical_vm());
  for (auto _ : state) {
    std::ostringstream out;
    out << toml::toml_formatter(tree);
    std::string text = out.str();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeTomlppWriter);

// Rebuilds the tree in each iteration, so like the canonical encoder it goes from a Vm to text.
void BM_EncodeTomlppTreeAndWriter(benchmark::State& state) {
  const Vm vm = typical_vm();
  for (auto _ : state) {
    std::ostringstream out;
    out << toml::toml_formatter(toml_tree(vm));
    std::string text = out.str();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeTomlppTreeAndWriter);

void BM_DecodeCanonical(benchmark::State& state) {
  const std::string text = *encode_vm_pelto(typical_vm());
  for (auto _ : state) {
    auto vm = decode_vm_pelto(text);
    benchmark::DoNotOptimize(vm);
  }
}
BENCHMARK(BM_DecodeCanonical);

// The same VM with one log line in French: characters toml++ cannot classify
// safely make the decoder parse a screened copy first.
void BM_DecodeCanonicalLatin1Text(benchmark::State& state) {
  Vm vm = typical_vm();
  // Replaces one of the 20 lines, so the text stays close in size to that of BM_DecodeCanonical
  // and the two times can be compared.
  vm.logs[3] = "étape 3 : image téléchargée";
  const std::string text = *encode_vm_pelto(vm);
  for (auto _ : state) {
    auto decoded = decode_vm_pelto(text);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeCanonicalLatin1Text);

void BM_DecodeTomlppParse(benchmark::State& state) {
  const std::string text = *encode_vm_pelto(typical_vm());
  // toml::parse gets the encoder's output without its first three bytes. The view does not own its
  // characters, so text has to outlive the loop.
  const std::string_view body = std::string_view(text).substr(3);
  for (auto _ : state) {
    auto parsed = toml::parse(body);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_DecodeTomlppParse);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Collects the times, then hands the runs on to the console reporter, which prints the usual
  // table.
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // emplace keeps the first value while the median below overwrites: repetitions of 100, 120
      // and 110 store 100 first and end with 110. The key is the bare function name, without
      // suffixes for arguments or repetitions, so it matches the names in print_ratios().
      if (r.run_type == Run::RT_Iteration) ns_.emplace(r.run_name.function_name, r.GetAdjustedRealTime());
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    // Prints nothing if either benchmark has no stored time, for example because a filter left it
    // out or it ended in an error. Times of 30000 and 12000 print 2.50.
    const auto ratio = [&](const char* slow, const char* fast) {
      auto a = ns_.find(slow);
      auto b = ns_.find(fast);
      if (a == ns_.end() || b == ns_.end() || b->second == 0) return;
      std::printf("%-30s / %-22s = %.2f\n", slow, fast, a->second / b->second);
    };
    std::printf("\n");
    // The names must match the benchmark functions exactly, or the line silently disappears. In
    // the two encoding pairs toml++ is the numerator, so above 1 means the canonical encoder is
    // faster; in the two decoding pairs the canonical decoder is, so above 1 is its cost over a
    // bare parse.
    ratio("BM_EncodeTomlppWriter", "BM_EncodeCanonical");
    ratio("BM_EncodeTomlppTreeAndWriter", "BM_EncodeCanonical");
    ratio("BM_DecodeCanonical", "BM_DecodeTomlppParse");
    ratio("BM_DecodeCanonicalLatin1Text", "BM_DecodeTomlppParse");
  }

 private:
  // Time per iteration by function name. The ratios need equal units, which holds because no
  // benchmark here sets its own.
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the run, since it reads the benchmark options, such as filter and
  // repetitions, from the command line.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
