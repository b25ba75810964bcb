// Cost of reading the compute-service schema: rpc.discover tokenizes and
// parses it afresh on every call. The tokenizer alone is measured too, so
// that a regression can be placed.
#include <dravin/parser.hpp>
#include <vorn_compute_server/cloud/compute_schema.hpp>

#include <benchmark/benchmark.h>

namespace {

void BM_TokenizeComputeSchema(benchmark::State& state) {
  const auto text = vorn_compute_server::cloud::compute_schema_text();
  for (auto _ : state) {
    auto tokens = dravin::tokenize_schema(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TokenizeComputeSchema);

void BM_ParseComputeSchema(benchmark::State& state) {
  const auto text = vorn_compute_server::cloud::compute_schema_text();
  for (auto _ : state) {
    auto schema = dravin::parse_schema_text(text);
    benchmark::DoNotOptimize(schema);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseComputeSchema);

}  // namespace

BENCHMARK_MAIN();
