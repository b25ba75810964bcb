// Feeds arbitrary text to every /proc parser: process names in stat lines and
// mount points are chosen by other users of the host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../src/proc_text.hpp"

namespace pt = vorn_compute_server::cloud::proc_text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pt::parse_cpu_times(text);
  (void)pt::parse_meminfo(text);
  (void)pt::parse_uptime(text);
  (void)pt::parse_loadavg(text);
  (void)pt::parse_net_dev(text);
  (void)pt::parse_mounts(text);
  (void)pt::parse_process_stat(text);
  (void)pt::parse_process_io(text);
  return 0;
}
