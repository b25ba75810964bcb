/*
 * Maps a method name to the function that answers it and builds the error text for names it does
 * not serve. One constant table drives everything: the lookup index, the "Available" text and the
 * listing are all derived from it, so a new row reaches all three. Record methods go through small
 * adapters to the object handlers, and compute-service methods through wrappers that turn a
 * service outcome into a reply. The asynchronous entry point uses a row's deferred form where
 * there is one and otherwise answers before it returns.
 */
#include "vorn_compute_server/cloud/rpc/router.hpp"

#include "vorn_compute_server/cloud/rpc/object_handlers.hpp"

#include <vorn_compute_server/cloud/lifecycle/methods.hpp>
#include <vorn_compute_server/cloud/service/dispatch.hpp>

#include <unordered_map>

namespace vorn_compute_server::cloud {
namespace {

using Arm = wexo::RpcResponse (*)(wexo::CloudDomain&, const RpcRequest&);

// This adapter and the five after it give the object handlers, whose parameters differ, the single
// signature of `Arm`, so that plain function pointers can stand in the table.
template <class R>
wexo::RpcResponse arm_new(wexo::CloudDomain&, const RpcRequest& r) {
  return object_new<R>(r.id);
}
template <class R>
wexo::RpcResponse arm_get(wexo::CloudDomain& s, const RpcRequest& r) {
  return object_get<R>(s, r.id, r.params);
}
template <class R>
wexo::RpcResponse arm_set(wexo::CloudDomain& s, const RpcRequest& r) {
  return object_set<R>(s, r.id, r.params);
}
template <class R>
wexo::RpcResponse arm_delete(wexo::CloudDomain& s, const RpcRequest& r) {
  return object_delete<R>(s, r.id, r.params);
}
template <class R>
wexo::RpcResponse arm_list(wexo::CloudDomain& s, const RpcRequest& r) {
  // `object_list` wants a directory, so the store that belongs to `R` is picked from the domain
  // here and its root passed on.
  return object_list<R>((s.*wexo::StoredRecord<R>::store).root(), r.id);
}
template <class R>
wexo::RpcResponse arm_exists(wexo::CloudDomain& s, const RpcRequest& r) {
  return object_exists<R>(s, r.id, r.params);
}

// A compute-service arm as a router arm: the service's outcome as the reply.
template <ServiceArm A>
wexo::RpcResponse service(wexo::CloudDomain& s, const RpcRequest& r) {
  // `A` is a template argument, not a captured value. Each instantiation is therefore an ordinary
  // function whose address fits the constant table.
  auto outcome = A(s, r.params);
  if (outcome) return wexo::rpc_response_ok(r.id, std::move(*outcome));
  return wexo::rpc_response_error(r.id, outcome.error());
}

// An arm that may answer later, from another thread.
using AsyncArm = void (*)(wexo::CloudDomain&, const RpcRequest&, ComputeReplyDone);

// The deferred twin of `service`: the same mapping from outcome to reply, but handed to `done`
// whenever `A` reports its outcome.
template <AsyncServiceArm A>
void service_async(wexo::CloudDomain& s, const RpcRequest& r, ComputeReplyDone done) {
  // The id is copied and `done` moved into the callback because it may run on another thread after
  // this function has returned, when `r` may no longer exist. Capturing `r` by reference would
  // leave it dangling.
  A(s, r.params, [id = r.id, done = std::move(done)](ServiceOutcome outcome) {
    if (outcome) return done(wexo::rpc_response_ok(id, std::move(*outcome)));
    done(wexo::rpc_response_error(id, outcome.error()));
  });
}

// One row of the table. `arm` is needed even where `async` is set, because the lookup skips rows
// without it and both dispatchers rely on that lookup.
struct Method {
  std::string_view name;
  Arm arm;                   // null: listed in the "Available" text, but not served
  AsyncArm async = nullptr;  // the same method for callers that can wait without a thread
};

// Every method name the router knows, in the order of the "Available" text,
// which is made from this table. The "<type>.find" names are listed there
// but deliberately have no arm: they answer "Unknown method: ...". The
// "computeservice." names are the methods of the compute schema's service,
// in its order.
constexpr Method kMethods[] = {
    {"computenode.new", arm_new<ComputeNode>},
    {"computenode.get", arm_get<ComputeNode>},
    {"computenode.set", arm_set<ComputeNode>},
    {"computenode.delete", arm_delete<ComputeNode>},
    {"computenode.list", arm_list<ComputeNode>},
    {"computenode.find", nullptr},
    {"computenode.exists", arm_exists<ComputeNode>},
    {"slice.new", arm_new<Slice>},
    {"slice.get", arm_get<Slice>},
    {"slice.set", arm_set<Slice>},
    {"slice.delete", arm_delete<Slice>},
    {"slice.list", arm_list<Slice>},
    {"slice.find", nullptr},
    {"slice.exists", arm_exists<Slice>},
    {"sshkeystore.new", arm_new<SshKeyStore>},
    {"sshkeystore.get", arm_get<SshKeyStore>},
    {"sshkeystore.set", arm_set<SshKeyStore>},
    {"sshkeystore.delete", arm_delete<SshKeyStore>},
    {"sshkeystore.list", arm_list<SshKeyStore>},
    {"sshkeystore.find", nullptr},
    {"sshkeystore.exists", arm_exists<SshKeyStore>},
    {"vm.new", arm_new<Vm>},
    {"vm.get", arm_get<Vm>},
    {"vm.set", arm_set<Vm>},
    {"vm.delete", arm_delete<Vm>},
    {"vm.list", arm_list<Vm>},
    {"vm.find", nullptr},
    {"vm.exists", arm_exists<Vm>},
    {"computeservice.node_register", service<arms::node_register>},
    {"computeservice.node_status", service<arms::node_status>},
    {"computeservice.list_slices", service<arms::list_slices>},
    {"computeservice.get_slice", service<arms::get_slice>},
    {"computeservice.deploy_vm", service<arms::deploy_vm>},
    {"computeservice.start_vm", service<arms::start_vm>},
    {"computeservice.stop_vm", service<arms::stop_vm>},
    {"computeservice.restart_vm", service<arms::restart_vm>},
    {"computeservice.delete_vm", service<arms::delete_vm>, service_async<arms::deferring<arms::delete_vm>>},
    {"computeservice.list_vms", service<arms::list_vms>},
    {"computeservice.get_vm", service<arms::get_vm>},
    {"computeservice.attach_hypervisor", service<arms::attach_hypervisor>},
    {"computeservice.vm_logs", service<arms::vm_logs>},
    {"computeservice.vm_exec", service<arms::vm_exec>, service_async<arms::vm_exec_async>},
    {"computeservice.inject_ssh_keys", service<arms::inject_ssh_keys>},
    {"computeservice.node_stats", service<arms::node_stats>, service_async<arms::node_stats_async>},
    {"computeservice.vm_stats", service<arms::vm_stats>, service_async<arms::vm_stats_async>},
    {"computeservice.get_deployment_logs", service<arms::get_deployment_logs>},
    {"computeservice.list_deployments", service<arms::list_deployments>},
    {"computeservice.migrate_secret", service<arms::migrate_secret>},
    {"computeservice.get_ssh_keys", service<arms::get_ssh_keys>},
    {"computeservice.set_ssh_keys", service<arms::set_ssh_keys>},
    {"computeservice.list_images", service<arms::list_images>},
    {"computeservice.list_jobs", service<arms::list_jobs>},
    {"computeservice.job_logs", service<arms::job_logs>},
};

// Finds the row for an exact, case-sensitive name, so "VM.get" or "vm.get " yields null, just as a
// name that is listed without an arm does.
const Method* served_method(std::string_view name) {
  // Built once, on the first call, and only read afterwards; the language makes that first
  // initialisation safe between threads. Keys and pointers refer to the constant table, which
  // lives as long as the program.
  static const std::unordered_map<std::string_view, const Method*> served = [] {
    std::unordered_map<std::string_view, const Method*> out;
    for (const auto& m : kMethods) {
      // Rows such as "vm.find" are left out here, which is what makes them answer as unknown
      // although they are listed.
      if (m.arm) out.emplace(m.name, &m);
    }
    return out;
  }();
  const auto it = served.find(name);
  return it == served.end() ? nullptr : it->second;
}

}  // namespace

// Builds the text once and returns a reference that stays valid. Grouping looks only at
// neighbouring rows, so the rows of one record type must stay together in the table, or the type
// would appear in two groups.
const std::string& available_methods_text() {
  // Consecutive names of one record type are written as one group,
  // "<type>.{<op>,<op>,...}"; every other name as it is.
  static const std::string text = [] {
    std::string out;
    std::string_view group;  // the record type whose group is open
    for (const auto& m : kMethods) {
      // "vm.get" splits at position 2 into the prefix "vm" and the operation "get". Each name in
      // the table must contain a dot for this split to work.
      const auto dot = m.name.find('.');
      const std::string_view prefix = m.name.substr(0, dot);
      const std::string_view op = m.name.substr(dot + 1);
      // Service names are written whole. A record group still open is closed first and then
      // cleared, so its brace is not written again before the next service name.
      if (prefix == "computeservice") {
        if (!group.empty()) out += '}';
        group = {};
        if (!out.empty()) out += ", ";
        out += m.name;
      } else if (prefix == group) {
        out += ',';
        out += op;
      } else {
        // A new record type closes the group before it: after "computenode.{new,...,exists", the
        // row "slice.new" adds "}", then ", " and then "slice.{new".
        if (!group.empty()) out += '}';
        if (!out.empty()) out += ", ";
        group = prefix;
        out += prefix;
        out += ".{";
        out += op;
      }
    }
    // Needed when the table ends with a record type. With service rows last, the group has already
    // been closed and cleared.
    if (!group.empty()) out += '}';
    return out;
  }();
  return text;
}

// Includes the names without an arm, so being listed does not mean being served. The views point
// at the table's literals and stay valid after the vector is gone.
std::vector<std::string_view> listed_compute_methods() {
  std::vector<std::string_view> out;
  for (const auto& m : kMethods) out.push_back(m.name);
  return out;
}

// Repeats the name exactly as received, stray spaces and letter case included, ahead of the full
// list.
std::string unknown_method_message(std::string_view method) {
  std::string out = "Unknown method: ";
  out += method;
  out += ". Available: ";
  out += available_methods_text();
  return out;
}

// `arm` can be called unchecked because the lookup returns no row whose arm is null.
wexo::RpcResponse dispatch_compute_method(wexo::CloudDomain& store, const RpcRequest& request) {
  if (const Method* m = served_method(request.method)) return m->arm(store, request);
  return wexo::rpc_response_error(request.id, unknown_method_message(request.method));
}

// `done` may run before this returns or later from another thread, depending on the row, so a
// caller must be ready for both.
void dispatch_compute_method_async(wexo::CloudDomain& store, const RpcRequest& request, ComputeReplyDone done) {
  const Method* m = served_method(request.method);
  // `done` is moved only on this path, which returns at once, so the fallback below still holds a
  // usable callback.
  if (m && m->async) return m->async(store, request, std::move(done));
  // Covers rows without a deferred form as well as unknown names. The method runs on the calling
  // thread, and `done` gets the finished reply before this function returns.
  done(dispatch_compute_method(store, request));
}

}  // namespace vorn_compute_server::cloud
