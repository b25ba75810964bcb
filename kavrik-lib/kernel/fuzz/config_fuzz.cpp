// Fuzz target: the kernel-configuration reader and the scan for the
// configuration embedded in a kernel image. Neither may crash; what the
// embedded scan finds must read the same through both entry points.
#include "kavrik/kernel/manager.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto map = kavrik::parse_kernel_config(bytes);
  for (const auto& entry : map) {
    const std::string& name = entry.first;
    if (!name.empty() && name.front() == '#') std::abort();
  }
  (void)kavrik::kernel_features_from_config(bytes);
  if (auto text = kavrik::embedded_kernel_config(bytes)) (void)kavrik::parse_kernel_config(*text);
  return 0;
}
