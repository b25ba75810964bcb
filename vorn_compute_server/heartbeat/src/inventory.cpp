// The store half of the heartbeat: what one cycle reads.
#include <wexo/db/store.hpp>

#include "vorn_compute_server/heartbeat_sender.hpp"

namespace vorn_compute_server {

NodeInventory read_node_inventory(const wexo::CloudDomain& store) {
  namespace records = vorn_compute_server::cloud;
  NodeInventory inventory;
  // The first node listed is this node's registration (registration stores one).
  auto nodes = wexo::db_list_compute_node(store);
  if (nodes.empty()) return inventory;
  auto node = wexo::db_get_compute_node(store, nodes.front());
  if (!node) return inventory;
  inventory.node = RegisteredNode{node->hostname, node->total_memory_gb, node->total_disk_gb, node->slice_count};
  for (const auto& sid : wexo::db_list_slice(store)) {
    auto slice = wexo::db_get_slice(store, sid);
    if (slice && slice->status == records::SliceStatus::Free) ++inventory.available_slices;
  }
  for (const auto& sid : wexo::db_list_vm(store)) {
    auto vm = wexo::db_get_vm(store, sid);
    if (vm && vm->state == records::VmState::Running) ++inventory.running_vms;
  }
  return inventory;
}

}  // namespace vorn_compute_server
