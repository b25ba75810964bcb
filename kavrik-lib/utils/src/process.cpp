#include "kavrik/utils/process.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/utf8.hpp>

#include <string>

namespace kavrik {

bool is_vmm_process_alive_in(std::string_view proc_root, std::int32_t pid) {
  if (pid <= 0) return false;
  auto bytes = vorn_common::read_file(std::string(proc_root) + "/" + std::to_string(pid) + "/cmdline");
  if (!bytes) return false;
  return vorn_common::utf8::make_valid(*bytes).find("cloud-hypervisor") != std::string::npos;
}

bool is_vmm_process_alive(std::int32_t pid) { return is_vmm_process_alive_in("/proc", pid); }

}  // namespace kavrik
