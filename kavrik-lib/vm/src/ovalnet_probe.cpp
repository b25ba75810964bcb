// After the launch: asking the guest for its overlay address.
#include "kavrik/vm/start.hpp"
#include "kavrik/vsock/exec.hpp"
#include "start_run.hpp"

#include <vorn_common/log.hpp>

#include <thread>

namespace kavrik::start_detail {
namespace {

constexpr std::string_view kTarget = "kavrik_lib::vm::manager";

using vorn_common::log::Level;

}  // namespace

std::optional<std::string> StartRun::probe_once(const std::string& socket) const {
  ExecOptions exec;
  exec.handshake_timeout = options.probe_timeout;
  exec.timeout = options.probe_timeout;
  exec.max_line_bytes = std::size_t{64} << 10;
  exec.max_output_bytes = std::size_t{1} << 20;
  ExecRequest first{{"ip", "-6", "-o", "addr", "show", "dev", "ovalnet", "scope", "global"}, {}, std::nullopt};
  if (auto out = exec_in_guest(socket, first, true, exec); out && out->exit_code == 0) {
    if (auto address = parse_ip_addr_probe(out->output)) return address;
  }
  ExecRequest second{{"cat", "/proc/net/if_inet6"}, {}, std::nullopt};
  if (auto out = exec_in_guest(socket, second, true, exec); out && out->exit_code == 0) {
    if (auto address = parse_if_inet6_probe(out->output)) return address;
  }
  return std::nullopt;
}

tl::expected<void, Error> StartRun::detect_ovalnet_ip() {
  const std::string socket = *state.vm_config.state_dir + "/vsock.sock";
  for (std::uint32_t attempt = 0; attempt < options.probe_attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(options.probe_interval);
    if (auto address = probe_once(socket)) {
      if (state.network_state) state.network_state->ovalnet_ip = *address;
      vorn_common::log::event(kTarget, Level::Info, "Ovalnet IP detected",
                              {{"vm_id", state.id}, {"ovalnet_ip", *address}});
      return manager.save_runtime_state(state);
    }
    vorn_common::log::event(kTarget, Level::Debug, "Ovalnet IP probe attempt failed, retrying", {{"attempt", attempt}});
  }
  vorn_common::log::event(kTarget, Level::Warn, "Could not detect ovalnet IP after retries", {});
  return {};
}

}  // namespace kavrik::start_detail
