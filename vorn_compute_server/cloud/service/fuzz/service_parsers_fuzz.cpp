// Fuzz target for the service's readers of outside input: the key-list JSON
// a client sends to `set_ssh_keys`, and the host texts node registration
// reads (/proc/meminfo, df's output, a host name). The first byte picks the
// reader; the rest is its input. Every reader must answer a value or an
// error and never crash.
#include "vorn_compute_server/cloud/service/host_measure.hpp"
#include "vorn_compute_server/cloud/service/ssh_keys.hpp"
#include "vorn_common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace vorn_compute_server::cloud;
  switch (data[0] % 4) {
    case 0: {
      auto keys = parse_key_list_json(text);
      if (keys) {
        // What was read can always be written back.
        auto written = ssh_key_entries_to_json(*keys);
        (void)written;
      }
      break;
    }
    case 1: (void)parse_meminfo_total_gb(text); break;
    case 2: (void)parse_df_size_gb(text); break;
    default: {
      auto lossy = vorn_common::utf8::make_valid(text);
      (void)usable_hostname(lossy);
      break;
    }
  }
  return 0;
}
