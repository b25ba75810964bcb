// Request-line reading and response writing of the object server, per core,
// next to nlohmann's own json::parse + dump of the same lines and responses
// in the same run. Prints the ratio of the two rates at the end.
#include "wexo/dispatcher.hpp"
#include "wexo/object_server.hpp"
#include "wexo/wire.hpp"

#include <dravin/parser.hpp>
#include <generator/schemas/openrpc.hpp>
#include <vorn_compute_server/cloud/compute_schema.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Typical traffic: a health probe, a service call whose answer is a record,
// and an object write whose answer is a sid.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> l = {
      R"({"jsonrpc":"2.0","method":"rpc.health","id":1})",
      R"({"jsonrpc":"2.0","method":"computeservice.get_vm","params":{"sid":"1a2b","secret":"s3cr3t-value-0123456789"},"id":42})",
      R"({"jsonrpc":"2.0","method":"vm.set","params":{"data":"sid = \"1a2b\"\nname = \"web-1\"\nslice_sids = [\"0001\", \"0002\"]\nstate = \"running\"\nimage = \"docker.io/library/ubuntu:24.04\"\n"},"id":"c-17"})",
  };
  return l;
}

const std::vector<json>& results() {
  static const std::vector<json> r = {
      json{{"status", "ok"}},
      json::parse(R"({"sid":"1a2b","name":"web-1","node_sid":"0001","slice_sids":["0002","0003"],"state":"running",
        "image":"docker.io/library/ubuntu:24.04","cpu_count":2,"memory_mb":4096,"disk_gb":40,"ip":"10.1.0.7",
        "ovalnet_ip":"fd00::7","created_at":1734180000,"updated_at":1734180300,"job_id":"17",
        "deployment_log":{"deployment_id":"d-1","lines":["Pulling image","Creating VM","Started"],"status":"done",
        "started_at":1734180000,"updated_at":1734180300}})"),
      json("1a2b"),
  };
  return r;
}

void BM_wexo_read_and_write(benchmark::State& state) {
  const auto& l = lines();
  const auto& r = results();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % l.size();
    auto request = wexo::read_request_line(l[k]);
    std::string out = wexo::response_to_line(wexo::response_ok(std::move(request->id), r[k]));
    bytes += l[k].size() + out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_nlohmann_parse_and_dump(benchmark::State& state) {
  const auto& l = lines();
  const auto& r = results();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::size_t k = i++ % l.size();
    json request = json::parse(l[k]);
    nlohmann::ordered_json response;
    response["jsonrpc"] = "2.0";
    response["result"] = r[k];
    response["id"] = request["id"];
    std::string out = response.dump();
    out += '\n';
    bytes += l[k].size() + out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// rpc.discover without the socket, and its two main steps alone.
void BM_discover_dispatch(benchmark::State& state) {
  wexo::ObjectServer server;
  wexo::register_context(server, "root");
  (void)wexo::register_domain(server, "root", "cloud");
  (void)wexo::set_domain_schema(server, "root", "cloud",
                                std::string(vorn_compute_server::cloud::compute_schema_text()));
  const wexo::JsonRpcRequest request{"2.0", "rpc.discover", std::nullopt, json(1)};
  for (auto _ : state) {
    std::string out = wexo::response_to_line(wexo::dispatch_request(request, "root", server));
    benchmark::DoNotOptimize(out);
  }
}

void BM_discover_parse_schema(benchmark::State& state) {
  for (auto _ : state) {
    auto schema = dravin::parse_schema_text(vorn_compute_server::cloud::compute_schema_text());
    benchmark::DoNotOptimize(schema);
  }
}

void BM_discover_build_document(benchmark::State& state) {
  auto schema = dravin::parse_schema_text(vorn_compute_server::cloud::compute_schema_text());
  for (auto _ : state) {
    auto doc = generator::build_openrpc_document(*schema);
    benchmark::DoNotOptimize(doc);
  }
}

BENCHMARK(BM_wexo_read_and_write);
BENCHMARK(BM_nlohmann_parse_and_dump);
BENCHMARK(BM_discover_dispatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_discover_parse_schema)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_discover_build_document)->Unit(benchmark::kMicrosecond);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto own = reporter.rates.find("BM_wexo_read_and_write");
  const auto ref = reporter.rates.find("BM_nlohmann_parse_and_dump");
  if (own != reporter.rates.end() && ref != reporter.rates.end() && ref->second > 0) {
    std::printf("\nrequest+response per core: %.0f/s, nlohmann parse+dump: %.0f/s, ratio %.2fx\n", own->second,
                ref->second, own->second / ref->second);
  }
  benchmark::Shutdown();
  return 0;
}
