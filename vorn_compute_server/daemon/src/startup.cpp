#include "vorn_compute_server/daemon/startup.hpp"

#include "vorn_common/atomic_file.hpp"
#include "vorn_common/log.hpp"
#include "vorn_common/runtime.hpp"
#include "vorn_compute_server/cloud/compute_schema.hpp"
#include "vorn_compute_server/cloud/guest/guest.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"
#include "vorn_compute_server/cloud/rpc/compute_domain_handler.hpp"
#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/stats/stats.hpp"
#include "vorn_compute_server/daemon/dotenv.hpp"
#include "vorn_compute_server/daemon/fatal.hpp"
#include "vorn_compute_server/daemon/handlers.hpp"
#include "vorn_compute_server/daemon/logging_setup.hpp"
#include "vorn_compute_server/daemon/settings.hpp"
#include "vorn_compute_server/tcp_bridge.hpp"

#include <kavrik/utils/file_lock.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

namespace vorn_compute_server::daemon {
namespace {

namespace vlog = vorn_common::log;

// How long shutdown waits for background VM work to end.
constexpr std::chrono::seconds kShutdownGrace{10};

}  // namespace

StartupHooks default_startup_hooks() {
  StartupHooks hooks;
  hooks.reconcile = [](cloud::ComputeServiceHandler& handler) -> tl::expected<void, std::string> {
    if (auto r = cloud::reconcile(handler); !r) return tl::make_unexpected(r.error().message);
    return {};
  };
  hooks.resume_job_monitors = [](vorn_common::Runtime& runtime, cloud::ComputeServiceHandler& handler) {
    for (auto& monitor : cloud::interrupted_job_monitors(handler)) {
      // Started from the runtime, a monitor waits on a timer between polls
      // instead of holding a thread of its own.
      runtime.spawn_blocking(
          [monitor = std::move(monitor)]() mutable { cloud::spawn_job_monitor(std::move(monitor)); });
    }
  };
  hooks.start_heartbeat = [](vorn_common::Runtime& runtime, HeartbeatSender sender) {
    start_heartbeat_sender(runtime, std::move(sender));
  };
  hooks.start_tcp_bridge = [](vorn_common::Runtime& runtime, std::string socket_path, std::uint16_t port) {
    tcp_bridge_task(runtime.io(), std::move(socket_path), port);
  };
  return hooks;
}

tl::expected<void, std::string> start_object_server(const wexo::ObjectServer& server, const std::string& context,
                                                    const std::string& domain_name,
                                                    const std::shared_ptr<wexo::CloudDomain>& domain) {
  wexo::register_context(server, context);
  if (auto r = wexo::register_domain(server, context, domain_name); !r) return tl::make_unexpected(r.error().display());
  if (auto r = wexo::set_domain_schema(server, context, domain_name, std::string(cloud::compute_schema_text())); !r) {
    return tl::make_unexpected(r.error().display());
  }
  for (const char* type : {"computenode", "slice", "sshkeystore", "vm"}) {
    auto handler = std::make_unique<cloud::ComputeDomainHandler>(domain, type);
    if (auto r = wexo::register_handler(server, context, domain_name, type, std::move(handler)); !r) {
      return tl::make_unexpected(r.error().display());
    }
  }
  return {};
}

bool socket_answers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // A full backlog (EAGAIN) still means that someone is listening.
  bool answers = rc == 0 || errno == EAGAIN;
  ::close(fd);
  return answers;
}

tl::expected<void, std::string> run_daemon(vorn_common::Runtime& runtime, std::optional<std::uint16_t> tcp_port,
                                           const StartupHooks& hooks) {
  // Environment and logging: settings may come from .env files, the log
  // filter included.
  load_env_files();
  install_logging();
  const auto env = process_env();

  // Settings.
  auto settings = read_daemon_settings(env);
  if (!settings) return tl::make_unexpected(settings.error());

  // Banner and paths.
  vlog::info(kDaemonLogTarget, "vorn_compute_server starting");
  const auto home = home_dir(env);
  const auto paths = daemon_paths(home, settings->socket_name);
  vlog::info(kDaemonLogTarget, "Data dir: {}", paths.data_dir);
  vlog::info(kDaemonLogTarget, "Socket: {}", paths.socket_path);

  // One daemon per store: two started at one moment would both pass the
  // socket check below and open, reconcile and rewrite one store. The lock
  // is taken before anything of the store is touched and held until the
  // process ends (the descriptor lives as long as this function runs).
  if (auto made = vorn_common::make_directories(paths.data_dir, 0777); !made) {
    return tl::make_unexpected(
        fmt::format("Failed to create data directory {}: {}", paths.data_dir, made.error().message()));
  }
  auto store_lock = kavrik::try_acquire_dir_lock(std::filesystem::path(paths.data_dir) / "daemon");
  if (!store_lock) {
    return tl::make_unexpected(
        fmt::format("Failed to lock data directory {}: {}", paths.data_dir, store_lock.error().display()));
  }
  if (!*store_lock) return tl::make_unexpected(fmt::format("{} is in use by a running server", paths.socket_path));

  // Socket directory, and no second daemon on it.
  if (paths.socket_dir) {
    if (auto made = vorn_common::make_directories(*paths.socket_dir, 0777); !made) {
      return tl::make_unexpected(
          fmt::format("Failed to create socket directory {}: {}", *paths.socket_dir, made.error().message()));
    }
  }
  // A second daemon on the same HOME would otherwise take the socket over and
  // write into the first one's store (reconciliation alone rewrites VM states).
  if (socket_answers(paths.socket_path)) {
    return tl::make_unexpected(fmt::format("{} is in use by a running server", paths.socket_path));
  }

  // The statistics sampler reads the whole process table twice; it does so
  // while the store opens (which waits on the disk), not after it.
  std::future<std::shared_ptr<cloud::StatsSampler>> early_sampler;
  try {
    early_sampler = std::async(std::launch::async, [] { return cloud::make_shared_stats_sampler(); });
  } catch (const std::exception&) {
    // No thread to spare: init_handlers creates it in line.
  }

  // Object server and store.
  auto server = wexo::new_object_server();
  auto opened = wexo::open_object_store(paths.store_root);
  if (!opened) return tl::make_unexpected(opened.error().display());
  std::shared_ptr<wexo::CloudDomain> domain = std::move(*opened);

  // Compute-service handler.
  InitOptions init;
  if (early_sampler.valid()) init.make_stats_sampler = [&early_sampler] { return early_sampler.get(); };
  init_handlers(domain, init);

  // Reconciliation with the hypervisor driver: each VM is settled in its own
  // queue in the background, so serving begins at once. Started from the
  // runtime's pool, so that a VM busy with another holder waits on a timer
  // of the runtime, holding no thread.
  vlog::info(kDaemonLogTarget, "Reconciling VM states with drel...");
  {
    auto handler = domain->computeservice_handler.read();
    if (handler && hooks.reconcile) {
      std::promise<tl::expected<void, std::string>> reconciled;
      auto outcome = reconciled.get_future();
      cloud::ComputeServiceHandler& h = *handler;
      if (!runtime.spawn_blocking([&] { reconciled.set_value(hooks.reconcile(h)); })) {
        reconciled.set_value(hooks.reconcile(h));
      }
      if (auto r = outcome.get(); !r) vlog::warn(kDaemonLogTarget, "Reconciliation failed: {}", r.error());
    }
    // A restart ended the monitors of the jobs still running; their VMs would
    // otherwise keep their passing state for ever.
    if (handler && hooks.resume_job_monitors) hooks.resume_job_monitors(runtime, *handler);
  }

  // Domain handlers.
  if (auto r = start_object_server(server, "root", "cloud", domain); !r) return tl::make_unexpected(r.error());

  // Heartbeats to the explorers.
  if (settings->explorer_addresses) {
    std::shared_ptr<cloud::StatsSampler> sampler;
    {
      auto handler = domain->computeservice_handler.read();
      if (!handler) fatal("handler must be initialized after init_handlers");
      sampler = handler->stats_sampler;
    }
    auto explorers = vorn_compute_server::clean_explorer_addresses(*settings->explorer_addresses);
    if (!hooks.start_heartbeat) {
      vlog::warn(kDaemonLogTarget, "Explorer heartbeat is not available in this build; EXPLORER_ADDRESSES ignored");
    } else {
      if (!explorers.empty()) {
        HeartbeatSender sender;
        sender.explorer_addresses = std::move(explorers);
        sender.advertise_address = advertise_address(env, paths.socket_path);
        sender.ovalnet_ip = settings->ovalnet_ip;
        sender.interval_secs = settings->heartbeat_interval_secs;
        sender.initial_delay_secs = settings->heartbeat_initial_delay_secs;
        sender.store = domain;
        sender.stats_sampler = std::move(sampler);
        hooks.start_heartbeat(runtime, std::move(sender));
      }
      vlog::info(kDaemonLogTarget, "Explorer heartbeat sender started");
    }
  }

  // Listening banner.
  vlog::info(kDaemonLogTarget, "vorn_compute_server listening on unix:{}", paths.socket_path);
  vlog::info(kDaemonLogTarget, "Protocol: raw JSON-RPC 2.0 (newline-delimited)");

  // TCP bridge.
  if (tcp_port) {
    if (hooks.start_tcp_bridge) {
      hooks.start_tcp_bridge(runtime, paths.socket_path, *tcp_port);
      vlog::info(kDaemonLogTarget, "TCP bridge listening on 0.0.0.0:{}", *tcp_port);
    } else {
      vlog::warn(kDaemonLogTarget, "TCP bridge is not available in this build; --tcp-port {} ignored", *tcp_port);
    }
  }

  // Serve until SIGINT.
  if (auto served = wexo::serve_unix_listeners(runtime, server, {wexo::Listener{"root", paths.socket_path}}); !served) {
    return tl::make_unexpected(served.error().message);
  }
  // Shutdown: the store and the handler stay alive with each other. No guest
  // chore starts any more (each would run for a node that is going; one
  // still running is killed with the daemon). Background VM work gets a
  // short while to end; work that takes longer (a pull, a guest that does
  // not answer) is not waited for.
  cloud::stop_guest_commands();
  if (!cloud::wait_background_tasks_for(kShutdownGrace)) {
    vlog::warn(kDaemonLogTarget, "Background VM tasks still running at shutdown: {}",
               cloud::background_tasks_running());
  }
  return {};
}

}  // namespace vorn_compute_server::daemon
