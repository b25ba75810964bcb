// The daemon's start-up body, `run_daemon`, and the steps it is made of.
//
// In order: load the `.env` files and install the log output; read the
// settings (a bad number or a heartbeat interval of 0 stops start-up); log
// "vorn_compute_server starting", "Data dir: <dir>", "Socket: <path>";
// create the data directory ("Failed to create data directory <dir>:
// <error>") and take the exclusive lock of its "daemon.lock", held for the
// rest of the process's life, without waiting: held by another daemon, the
// answer is "<socket path> is in use by a running server" before anything
// else is touched ("Failed to lock data directory <dir>: <error>" when the
// lock cannot be taken at all); create the socket directory ("Failed to
// create socket directory <dir>: <error>"); refuse to go on when a running
// server answers on the socket (the same message), so that a second daemon
// never opens the first one's store; open the object store at
// "<data dir>/root/cloud" (its error text); `init_handlers`; reconcile stored
// VM states (a failure is a WARN), which marks the VMs it has work for and
// settles each in its own queue in the background, so that serving begins
// without waiting for any VM; start the job monitors of jobs submitted
// before the restart again; register context "root" and domain "cloud"
// with the object server; start the heartbeat when explorers are configured;
// log the listening lines; start the TCP bridge when a port is given; serve
// the Unix socket until SIGINT ("Shutting down...", socket removed). Every
// stop returns its one message text; what was started stays (the process
// ends right after).
//
// Other modules provide some steps through `StartupHooks`; a hook that is
// empty is skipped with a WARN line where a setting asked for it.
//
// Fatal internal errors (no handler after `init_handlers`) end the process
// with status 101 (see fatal.hpp).
//
// Thread-safety: runs on the main thread, which it blocks until SIGINT; it
// sets environment variables before any thread of its own exists, so it must
// be called before anything else starts threads that read the environment.
#pragma once

#include "vorn_compute_server/heartbeat_sender.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wexo {
class CloudDomain;
class ObjectServer;
}  // namespace wexo
namespace vorn_compute_server::cloud {
class ComputeServiceHandler;
class StatsSampler;
}  // namespace vorn_compute_server::cloud

namespace vorn_compute_server::daemon {

inline constexpr std::string_view kDaemonLogTarget = "vorn_compute_server";

struct StartupHooks {
  // Aligns the stored VM states with the driver; the error text is logged.
  std::function<tl::expected<void, std::string>(cloud::ComputeServiceHandler&)> reconcile;
  // Starts again, on the runtime, the job monitors that the previous
  // daemon's end stopped; returns at once.
  std::function<void(vorn_common::Runtime&, cloud::ComputeServiceHandler&)> resume_job_monitors;
  // Starts the heartbeat task (which logs its own "configured" line).
  std::function<void(vorn_common::Runtime&, HeartbeatSender)> start_heartbeat;
  // Starts the TCP bridge to the socket; returns at once.
  std::function<void(vorn_common::Runtime&, std::string socket_path, std::uint16_t port)> start_tcp_bridge;
};

// The hooks this build provides.
[[nodiscard]] StartupHooks default_startup_hooks();

// Registers context "root" and domain "cloud" with the store, the compute
// schema text and the domain handlers of computenode, slice, sshkeystore
// and vm. Error: the object server's text.
[[nodiscard]] tl::expected<void, std::string> start_object_server(const wexo::ObjectServer& server,
                                                                  const std::string& context,
                                                                  const std::string& domain_name,
                                                                  const std::shared_ptr<wexo::CloudDomain>& domain);

// Whether a server accepts connections on the Unix socket at `path` now.
[[nodiscard]] bool socket_answers(const std::string& path);

[[nodiscard]] tl::expected<void, std::string> run_daemon(vorn_common::Runtime& runtime,
                                                         std::optional<std::uint16_t> tcp_port,
                                                         const StartupHooks& hooks = default_startup_hooks());

}  // namespace vorn_compute_server::daemon
