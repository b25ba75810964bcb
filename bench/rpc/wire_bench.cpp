// Request-line reading and response writing of the object server, per core,
// next to nlohmann's own json::parse + dump of the same lines and responses
// in the same run. Prints the ratio of the two rates at the end.
//
// Also the rewrite of a service's JSON answer into the writer's form
// (`rewrite_json_text`), next to a tree of the same text parsed and written:
// an 8 MiB string inside 127 nested objects and inside 127 nested arrays
// (their ratio printed: nesting should cost nothing), an object of 500,000
// members in reverse order, and a list of 100 VM records (81 KB, as
// `list_vms` answers).
#include "wexo/dispatcher.hpp"
#include "wexo/json.hpp"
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
  // Built once, on the first call, and fetched by the benchmarks before their timed loops. Each
  // line must be valid, since the readers use the parse result unchecked. The ids differ in kind
  // (1, 42 and "c-17"), so both numbers and strings are carried over into responses.
  static const std::vector<std::string> l = {
      R"({"jsonrpc":"2.0","method":"rpc.health","id":1})",
      R"({"jsonrpc":"2.0","method":"computeservice.get_vm","params":{"sid":"1a2b","secret":"s3cr3t-value-0123456789"},"id":42})",
      R"({"jsonrpc":"2.0","method":"vm.set","params":{"data":"sid = \"1a2b\"\nname = \"web-1\"\nslice_sids = [\"0001\", \"0002\"]\nstate = \"running\"\nimage = \"docker.io/library/ubuntu:24.04\"\n"},"id":"c-17"})",
  };
  return l;
}

// Parallel to lines(): entry k is the answer to line k, and the loops index both with a k bounded
// by the number of lines, so a line added there needs an entry here. Entry 1 is also the template
// for the records of the VM list in answer_text.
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

// One item is a whole exchange: a line is read, its id moved into a response around the prepared
// result, and the response written as text. No method is dispatched.
void BM_wexo_read_and_write(benchmark::State& state) {
  const auto& l = lines();
  const auto& r = results();
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    // Cycles 0, 1, 2, 0 and so on, so the reported rate is an average over the mix of short and
    // long exchanges.
    const std::size_t k = i++ % l.size();
    auto request = wexo::read_request_line(l[k]);
    std::string out = wexo::response_to_line(wexo::response_ok(std::move(request->id), r[k]));
    bytes += l[k].size() + out.size();
    benchmark::DoNotOptimize(out);
  }
  // This yields the items_per_second counter that RateReporter collects; without it main has no
  // rate to compare.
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
    // The ordered variant writes members in the order they are assigned: jsonrpc, result, id.
    // Assigning a plain json to it converts the whole result tree, and that is part of the timed
    // work.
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
  // The server is set up once outside the loop; an iteration covers dispatching the same request
  // and writing its response.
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

// The parsed schema is local to the loop body, so destroying it is timed along with parsing.
void BM_discover_parse_schema(benchmark::State& state) {
  for (auto _ : state) {
    auto schema = dravin::parse_schema_text(vorn_compute_server::cloud::compute_schema_text());
    benchmark::DoNotOptimize(schema);
  }
}

// Parses once up front and dereferences the result unchecked, so the schema text must parse.
void BM_discover_build_document(benchmark::State& state) {
  auto schema = dravin::parse_schema_text(vorn_compute_server::cloud::compute_schema_text());
  for (auto _ : state) {
    auto doc = generator::build_openrpc_document(*schema);
    benchmark::DoNotOptimize(doc);
  }
}

// The answer texts the rewrite is timed on.
// (Benchmark arguments 0-3.)
enum Answer : int { kDeepObjects, kDeepArrays, kWideObject, kVmList };

std::string answer_text(Answer answer) {
  constexpr int kLevels = 127;
  const std::string long_string = "\"" + std::string(std::size_t{8} << 20, 'x') + "\"";
  std::string text;
  switch (answer) {
    case kDeepObjects:
      // Each level puts "b" before "a", the reverse of key order, with the next level as the value
      // of "a". The wrapping adds 12 bytes a level here and 4 for arrays, 1524 against 508 in all,
      // which is negligible beside 8 MiB, so the two texts can be compared by time.
      for (int i = 0; i < kLevels; ++i) text += R"({"b":0,"a":)";
      text += long_string;
      for (int i = 0; i < kLevels; ++i) text += '}';
      break;
    case kDeepArrays:
      for (int i = 0; i < kLevels; ++i) text += "[0,";
      text += long_string;
      text.append(kLevels, ']');
      break;
    case kWideObject:
      text = "{";
      // Counts down to 1, where the closing brace replaces the comma: the text ends in
      // "m2":0,"m1":0}. The numbers are not padded, so the order descends by number, not strictly
      // as text: "m10" comes before "m9".
      for (int i = 500000; i > 0; --i) text += "\"m" + std::to_string(i) + (i > 1 ? "\":0," : "\":0}");
      break;
    case kVmList: {
      json list = json::array();
      for (int i = 0; i < 100; ++i) {
        json vm = results()[1];
        vm["sid"] = std::to_string(1000 + i);
        vm["logs"] = json::array();
        for (int l = 0; l < 20; ++l) vm["logs"].push_back("[deploy] progress line " + std::to_string(l));
        list.push_back(std::move(vm));
      }
      text = list.dump();  // as a handler writes it: members in order
      break;
    }
  }
  return text;
}

// The text is built before the loop and stays untimed. Throughput counts input bytes only, unlike
// the request benchmarks, which add the output.
void BM_rewrite_answer(benchmark::State& state) {
  const std::string text = answer_text(static_cast<Answer>(state.range(0)));
  for (auto _ : state) {
    auto out = wexo::rewrite_json_text(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same texts as BM_rewrite_answer, so equal arguments compare directly. Building and freeing
// the tree are both timed.
void BM_tree_answer(benchmark::State& state) {
  const std::string text = answer_text(static_cast<Answer>(state.range(0)));
  for (auto _ : state) {
    auto out = wexo::to_json_text(wexo::parse_json_text(text).value());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_wexo_read_and_write);
BENCHMARK(BM_nlohmann_parse_and_dump);
BENCHMARK(BM_discover_dispatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_discover_parse_schema)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_discover_build_document)->Unit(benchmark::kMicrosecond);
// DenseRange includes both ends and appends the argument to the name, giving "/0" to "/3". main
// looks up "/0" and "/1", so the deep objects and deep arrays must keep those enum values.
BENCHMARK(BM_rewrite_answer)->DenseRange(kDeepObjects, kVmList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tree_answer)->DenseRange(kDeepObjects, kVmList)->Unit(benchmark::kMicrosecond);

// Prints the usual console table while keeping figures by benchmark name for main's closing
// summary. A later run of the same name overwrites the earlier one.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
      // CPU time per iteration in the unit the benchmark was registered with, so microseconds for
      // the rewrites.
      times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto own = reporter.rates.find("BM_wexo_read_and_write");
  const auto ref = reporter.rates.find("BM_nlohmann_parse_and_dump");
  // A name is absent when a command-line filter left that benchmark out; the summary line is then
  // skipped.
  if (own != reporter.rates.end() && ref != reporter.rates.end() && ref->second > 0) {
    std::printf("\nrequest+response per core: %.0f/s, nlohmann parse+dump: %.0f/s, ratio %.2fx\n", own->second,
                ref->second, own->second / ref->second);
  }
  const auto objects = reporter.times.find("BM_rewrite_answer/0");
  const auto arrays = reporter.times.find("BM_rewrite_answer/1");
  if (objects != reporter.times.end() && arrays != reporter.times.end() && arrays->second > 0) {
    // Dividing by 1000 turns microseconds into milliseconds, so changing the registered unit means
    // changing this too. These are times, not rates: 6000 against 5000 prints 6.0 ms, 5.0 ms and
    // 1.20x, meaning objects were slower.
    std::printf(
        "8 MiB string rewritten (CPU time) inside 127 objects: %.1f ms, inside 127 arrays: %.1f ms, ratio %.2fx\n",
        objects->second / 1000, arrays->second / 1000, objects->second / arrays->second);
  }
  benchmark::Shutdown();
  return 0;
}
