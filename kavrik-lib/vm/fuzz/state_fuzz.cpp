// Fuzz target: the "state.json" reader. Whatever it accepts must be written
// and read back to the same record.
#include "kavrik/vm/state.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = kavrik::parse_runtime_state(text);
  if (!state) return 0;
  auto written = kavrik::runtime_state_to_json(*state);
  if (!written) std::abort();
  auto again = kavrik::parse_runtime_state(*written);
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
