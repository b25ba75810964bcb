// The guest's side of an exec stream (output lines and the final result),
// fed in two pieces split where the first byte says, in both output modes,
// with small limits so that the line and output caps are reached too.
#include "kavrik/vsock/exec.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = data[0] % (all.size() + 1);
  kavrik::ExecOptions options;
  options.max_line_bytes = 512;
  options.max_output_bytes = 2048;
  options.out = [](std::string_view) {};
  options.err = [](std::string_view) {};
  for (bool capture : {true, false}) {
    kavrik::ExecStreamReader reader(capture, options);
    auto done = reader.feed(all.substr(0, split));
    if (!done) done = reader.feed(all.substr(split));
    if (!done) (void)reader.finish();
  }
  (void)kavrik::parse_exec_response(all);
  return 0;
}
