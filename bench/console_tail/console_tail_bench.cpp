// One `vm_logs` answer of a 5 MiB console (the default cap of 4 MiB as
// sent), as the server makes it: the tail opened, its start found, then its
// text read in pieces of the connection's read chunk. Consoles of plain
// lines, of NUL bytes (six bytes each as sent) and of lines with characters
// of several bytes.
#include "vorn_compute_server/cloud/hypervisor/console_tail.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace cloud = vorn_compute_server::cloud;
namespace fs = std::filesystem;

constexpr std::size_t kConsoleBytes = std::size_t{5} << 20;
constexpr std::size_t kPieceBytes = 8192;

enum class Kind { PlainLines, Nul, Multibyte };

std::string console_text(Kind kind) {
  std::string text;
  text.reserve(kConsoleBytes);
  for (std::size_t i = 0; text.size() < kConsoleBytes; ++i) {
    switch (kind) {
      case Kind::PlainLines:
        text += "[" + std::to_string(i) + "] guest console line, the quick brown fox jumps over the lazy dog\n";
        break;
      case Kind::Nul: text.append(4096, '\0'); break;
      case Kind::Multibyte:
        text += "[" + std::to_string(i) + "] gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC \xF0\x9F\x99\x82 the lazy dog\n";
        break;
    }
  }
  text.resize(kConsoleBytes);
  return text;
}

void BM_ConsoleAnswer(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const fs::path file = fs::temp_directory_path() / ("console_tail_bench." + std::to_string(::getpid()) + ".log");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << console_text(kind);
  std::vector<char> piece(kPieceBytes);
  std::size_t answered = 0;
  for (auto _ : state) {
    auto source = cloud::open_console_tail(file, cloud::kConsoleTailBytes);
    if (!source) {
      state.SkipWithError(source.error().display().c_str());
      break;
    }
    answered = 0;
    for (;;) {
      auto n = (*source)->read(piece.data(), piece.size());
      if (!n || *n == 0) break;
      answered += *n;
    }
    benchmark::DoNotOptimize(answered);
  }
  state.counters["answer_bytes"] = static_cast<double>(answered);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kConsoleBytes));
  std::error_code ignored;
  fs::remove(file, ignored);
}
BENCHMARK(BM_ConsoleAnswer)->ArgName("plain_lines/nul/multibyte")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
