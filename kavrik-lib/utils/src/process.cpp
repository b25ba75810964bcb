#include "kavrik/utils/process.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/utf8.hpp>

#include <signal.h>

#include <string>
#include <thread>

namespace kavrik {

bool is_vmm_process_alive_in(std::string_view proc_root, std::int32_t pid) {
  if (pid <= 0) return false;
  auto bytes = vorn_common::read_file(std::string(proc_root) + "/" + std::to_string(pid) + "/cmdline");
  if (!bytes) return false;
  return vorn_common::utf8::make_valid(*bytes).find("cloud-hypervisor") != std::string::npos;
}

bool is_vmm_process_alive(std::int32_t pid) { return is_vmm_process_alive_in("/proc", pid); }

void kill_vmm_process(std::int32_t pid) {
  if (pid > 0 && is_vmm_process_alive(pid)) (void)::kill(pid, SIGKILL);
}

void wait_for_vmm_exit(std::int32_t pid, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!is_vmm_process_alive(pid)) return;
    if (std::chrono::steady_clock::now() > deadline) {
      kill_vmm_process(pid);
      return;
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace kavrik
