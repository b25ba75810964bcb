// Bounded load generator for the object server on a loopback Unix socket:
// a fixed number of requests, one connection per request, from 1 and from 16
// concurrent clients, against the real server (rpc.health, rpc.discover with
// the compute service's schema, and vm.get of a stored VM through the
// daemon's own domain handlers and object store) and against a minimal epoll
// reference server measured in the same run (fixed reply, same
// one-request-per-connection rule; for vm.get it answers the very bytes the
// daemon answers). Prints requests/s, p50, p99, the CPU the generator used
// and the ratio to the reference. At 16 clients it also measures the
// generator's own ceiling against a trivial server with several threads (same
// reply), prints the ratio to that server too, and says "reference is
// client-bound" when the reference comes within 10% of the ceiling: the
// ratio then measures the generator, not the servers.
// Stops by itself; touches nothing outside its temporary directory.
//
//   bench_rpc_socket [requests per run, default 20000] [discover requests, default 2000]
#include "socket_load.hpp"
#include "wexo/object_server.hpp"
#include "wexo/unix_server.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/compute_schema.hpp>
#include <vorn_compute_server/cloud/model.hpp>
#include <vorn_compute_server/cloud/rpc/compute_domain_handler.hpp>
#include <wexo/db/store.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace socket_load;

const std::string kHealth = "{\"jsonrpc\":\"2.0\",\"method\":\"rpc.health\",\"id\":1}\n";
const std::string kDiscover = "{\"jsonrpc\":\"2.0\",\"method\":\"rpc.discover\",\"id\":1}\n";

// A VM as deployments store it: a config, a hypervisor id and a few log lines.
std::string store_vm(wexo::CloudDomain& store) {
  vorn_compute_server::cloud::Vm vm;
  vm.created_at = vm.updated_at = 1700000000;
  vm.name = "web-1";
  vm.state = vorn_compute_server::cloud::VmState::Running;
  vm.config.cpu_count = 2;
  vm.config.image = "docker.io/library/alpine:latest";
  vm.secret = "s3cret";
  vm.hypervisor_id = "hv-web-1";
  for (int l = 0; l < 8; ++l) vm.logs.push_back("[deploy] progress line " + std::to_string(l));
  auto sid = wexo::db_set_vm(store, vm);
  if (!sid) {
    std::fprintf(stderr, "store: %s\n", sid.error().display().c_str());
    std::exit(1);
  }
  return *sid;
}

// Threads of the trivial server that measures the generator's ceiling.
std::size_t ceiling_threads() { return std::max(2u, std::thread::hardware_concurrency() / 2); }

// Compares the object server with the reference for one request at 1 and 16
// clients; the median of 3 alternating rounds of each. At 16 clients the
// generator's ceiling is measured alongside: with one request in flight the
// rate is a round trip of client and server together whatever the generator
// could do.
void compare(const char* title, const std::string& own_path, const std::string& ref_path,
             const std::string& ceiling_path, const std::string& request, std::size_t requests) {
  for (std::size_t clients : {std::size_t{1}, std::size_t{16}}) {
    std::printf("%s, %zu client(s):\n", title, clients);
    const bool with_ceiling = clients > 1;
    std::vector<Result> refs, mines, ceilings;
    for (int round = 0; round < 3; ++round) {
      refs.push_back(load(ref_path, request, requests, clients));
      mines.push_back(load(own_path, request, requests, clients));
      if (with_ceiling) ceilings.push_back(load(ceiling_path, request, requests, clients));
    }
    const Result ref = median_of(refs);
    const Result mine = median_of(mines);
    print("reference (epoll, fixed reply)", ref);
    print("object server", mine);
    std::printf("  ratio to reference: %.2fx\n", mine.per_second / ref.per_second);
    if (!with_ceiling) continue;
    const Result ceiling = median_of(ceilings);
    const std::string what = "ceiling (" + std::to_string(ceiling_threads()) + "-thread trivial server)";
    print(what.c_str(), ceiling);
    std::printf("  ratio to the %zu-thread trivial server: %.2fx\n", ceiling_threads(),
                mine.per_second / ceiling.per_second);
    if (ref.per_second >= 0.9 * ceiling.per_second) {
      std::printf("  reference is client-bound: %.2fx of the generator's ceiling\n",
                  ref.per_second / ceiling.per_second);
    } else {
      std::printf("  reference at %.2fx of the generator's ceiling\n", ref.per_second / ceiling.per_second);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::size_t discovers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  std::signal(SIGPIPE, SIG_IGN);
  vorn_common::log::init(*vorn_common::log::parse_directives("warn"), false);

  std::string tmpl = (fs::temp_directory_path() / "bench_rpc_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const std::string own_path = (dir / "wexo.sock").string();
  const std::string ref_path = (dir / "reference.sock").string();
  const std::string daemon_path = (dir / "daemon.sock").string();
  const std::string vm_ref_path = (dir / "vm_reference.sock").string();
  const std::string ceiling_path = (dir / "ceiling.sock").string();
  const std::string vm_ceiling_path = (dir / "vm_ceiling.sock").string();

  int rc = 0;
  {
    vorn_common::Runtime runtime;
    wexo::ObjectServer server = wexo::new_object_server();
    wexo::register_context(server, "root");
    (void)wexo::register_domain(server, "root", "cloud");
    (void)wexo::set_domain_schema(server, "root", "cloud",
                                  std::string(vorn_compute_server::cloud::compute_schema_text()));

    // The daemon's own arrangement: domain "cloud" over the object store with
    // the compute domain handler for each record type.
    auto opened = wexo::open_object_store((dir / "store" / "root" / "cloud").string());
    if (!opened) {
      std::fprintf(stderr, "store: %s\n", opened.error().display().c_str());
      return 1;
    }
    std::shared_ptr<wexo::CloudDomain> store = std::move(*opened);
    const std::string vm_get =
        "{\"jsonrpc\":\"2.0\",\"method\":\"vm.get\",\"params\":{\"sid\":\"" + store_vm(*store) + "\"},\"id\":1}\n";
    wexo::ObjectServer daemon = wexo::new_object_server();
    wexo::register_context(daemon, "root");
    (void)wexo::register_domain(daemon, "root", "cloud");
    (void)wexo::set_domain_schema(daemon, "root", "cloud",
                                  std::string(vorn_compute_server::cloud::compute_schema_text()));
    for (const char* type : {"computenode", "slice", "sshkeystore", "vm"}) {
      (void)wexo::register_handler(daemon, "root", "cloud", type,
                                   std::make_unique<vorn_compute_server::cloud::ComputeDomainHandler>(store, type));
    }

    auto own = wexo::UnixServer::start(runtime, server, {wexo::Listener{"root", own_path}});
    auto own_daemon = wexo::UnixServer::start(runtime, daemon, {wexo::Listener{"root", daemon_path}});
    if (!own || !own_daemon) {
      std::fprintf(stderr, "start failed: %s\n", (own ? own_daemon.error() : own.error()).message.c_str());
      rc = 1;
    } else {
      const std::string vm_reply = request_once(daemon_path, vm_get);
      if (vm_reply.find("\"result\":\"") == std::string::npos) {
        std::fprintf(stderr, "vm.get did not answer the stored VM: %s\n", vm_reply.c_str());
        rc = 1;
      } else {
        ReferenceServer reference(ref_path);
        ReferenceServer vm_reference(vm_ref_path, vm_reply);
        ReferenceServer ceiling(ceiling_path, kHealthReply, ceiling_threads());
        ReferenceServer vm_ceiling(vm_ceiling_path, vm_reply, ceiling_threads());
        std::printf(
            "%zu I/O threads, %zu requests per run, one connection per request, median of 3 rounds;\n"
            "generator: %zu thread(s) at 16 clients, epoll\n",
            runtime.io_thread_count(), requests, default_load_threads(16));
        (void)load(own_path, kHealth, 2000, 4);  // warm-up: pool threads, page cache
        (void)load(ref_path, kHealth, 2000, 4);
        compare("rpc.health", own_path, ref_path, ceiling_path, kHealth, requests);
        std::printf("rpc.discover (compute schema), 1 client:\n");
        print("object server",
              median_of({load(own_path, kDiscover, discovers, 1), load(own_path, kDiscover, discovers, 1),
                         load(own_path, kDiscover, discovers, 1)}));
        std::printf("(vm.get reply: %zu bytes; the reference answers the same bytes)\n", vm_reply.size());
        (void)load(daemon_path, vm_get, 2000, 4);
        compare("vm.get of a stored VM", daemon_path, vm_ref_path, vm_ceiling_path, vm_get, requests);
      }
      (*own)->shutdown();
      (*own_daemon)->shutdown();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
