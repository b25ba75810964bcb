#include "vorn_compute_server/cloud/rpc/router.hpp"

#include "computeservice_arms.hpp"
#include "vorn_compute_server/cloud/rpc/object_handlers.hpp"

#include <array>
#include <unordered_map>

namespace vorn_compute_server::cloud {
namespace {

using Arm = wexo::RpcResponse (*)(wexo::CloudDomain&, const RpcRequest&);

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
  return object_list<R>((s.*wexo::StoredRecord<R>::store).root(), r.id);
}
template <class R>
wexo::RpcResponse arm_exists(wexo::CloudDomain& s, const RpcRequest& r) {
  return object_exists<R>(s, r.id, r.params);
}

// There is deliberately no "<type>.find" arm.
constexpr std::array<std::pair<std::string_view, Arm>, 24> kObjectArms{{
    {"computenode.new", arm_new<ComputeNode>},       {"computenode.get", arm_get<ComputeNode>},
    {"computenode.set", arm_set<ComputeNode>},       {"computenode.delete", arm_delete<ComputeNode>},
    {"computenode.list", arm_list<ComputeNode>},     {"computenode.exists", arm_exists<ComputeNode>},
    {"slice.new", arm_new<Slice>},                   {"slice.get", arm_get<Slice>},
    {"slice.set", arm_set<Slice>},                   {"slice.delete", arm_delete<Slice>},
    {"slice.list", arm_list<Slice>},                 {"slice.exists", arm_exists<Slice>},
    {"sshkeystore.new", arm_new<SshKeyStore>},       {"sshkeystore.get", arm_get<SshKeyStore>},
    {"sshkeystore.set", arm_set<SshKeyStore>},       {"sshkeystore.delete", arm_delete<SshKeyStore>},
    {"sshkeystore.list", arm_list<SshKeyStore>},     {"sshkeystore.exists", arm_exists<SshKeyStore>},
    {"vm.new", arm_new<Vm>},                         {"vm.get", arm_get<Vm>},
    {"vm.set", arm_set<Vm>},                         {"vm.delete", arm_delete<Vm>},
    {"vm.list", arm_list<Vm>},                       {"vm.exists", arm_exists<Vm>},
}};

constexpr std::array<std::string_view, 25> kServiceMethods{
    "node_register",       "node_status",      "list_slices",   "get_slice",   "deploy_vm",
    "start_vm",            "stop_vm",          "restart_vm",    "delete_vm",   "list_vms",
    "get_vm",              "attach_hypervisor", "vm_logs",      "vm_exec",     "inject_ssh_keys",
    "node_stats",          "vm_stats",         "get_deployment_logs", "list_deployments", "migrate_secret",
    "get_ssh_keys",        "set_ssh_keys",     "list_images",   "list_jobs",   "job_logs",
};

const std::unordered_map<std::string_view, Arm>& object_arms() {
  static const std::unordered_map<std::string_view, Arm> arms(kObjectArms.begin(), kObjectArms.end());
  return arms;
}

}  // namespace

const std::string& available_methods_text() {
  static const std::string text = [] {
    std::string out;
    for (std::string_view type : {"computenode", "slice", "sshkeystore", "vm"}) {
      if (!out.empty()) out += ", ";
      out += type;
      out += ".{new,get,set,delete,list,find,exists}";
    }
    for (std::string_view method : kServiceMethods) {
      out += ", computeservice.";
      out += method;
    }
    return out;
  }();
  return text;
}

std::string unknown_method_message(std::string_view method) {
  std::string out = "Unknown method: ";
  out += method;
  out += ". Available: ";
  out += available_methods_text();
  return out;
}

wexo::RpcResponse dispatch_compute_method(wexo::CloudDomain& store, const RpcRequest& request) {
  const auto& arms = object_arms();
  if (const auto it = arms.find(request.method); it != arms.end()) return it->second(store, request);
  if (auto answered = dispatch_computeservice_arm(store, request)) return std::move(*answered);
  return wexo::rpc_response_error(request.id, unknown_method_message(request.method));
}

}  // namespace vorn_compute_server::cloud
