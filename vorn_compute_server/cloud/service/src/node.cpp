/*
 * Registers this host as a compute node with its slices, and reads both back from the store.
 * Registration measures memory, disk and host name first, works out the layout, then stores the
 * node and after it the slices, which need the node's sid. The first node in the store stands for
 * this host, so a later registration returns that record without measuring again. Registration
 * failures are internal errors, while failed lookups of a node or slice are reported as not found.
 */
#include "vorn_compute_server/cloud/service/node.hpp"

#include "vorn_compute_server/cloud/service/handler.hpp"
#include "vorn_compute_server/cloud/service/host_measure.hpp"
#include "vorn_compute_server/cloud/service/vm_access.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/process.hpp>
#include <vorn_common/utf8.hpp>
#include <wexo/db/store.hpp>

#include <chrono>

namespace vorn_compute_server::cloud {

namespace vlog = vorn_common::log;

namespace {

// `df` can hang on a stale network mount; registration must not hang with it.
constexpr std::chrono::seconds kProgramTimeLimit{30};

tl::expected<std::string, std::string> run_for_output(const std::vector<std::string>& argv) {
  vorn_common::process::Command command;
  command.argv = argv;
  command.err = vorn_common::process::Sink::null();
  command.timeout = kProgramTimeLimit;
  auto out = vorn_common::process::run(command);
  if (!out) return tl::make_unexpected(out.error().message);
  // Program output may hold any bytes, so ill-formed UTF-8 is replaced before the text is parsed
  // or stored.
  return vorn_common::utf8::make_valid(out->out);
}

// The file is tried first; if it is unreadable or blank, the program is run. An error arises only
// when the program fails too or prints nothing but whitespace.
tl::expected<std::string, std::string> measure_hostname(const HostSources& host) {
  if (auto text = vorn_common::read_file(host.hostname_path)) {
    if (auto name = usable_hostname(*text)) return *name;
  }
  auto out = run_for_output(host.hostname_argv);
  if (!out) return tl::make_unexpected(out.error());
  if (auto name = usable_hostname(*out)) return *name;
  return tl::make_unexpected(std::string("Could not detect hostname"));
}

ServiceError internal(std::string message) { return ServiceError::internal(std::move(message)); }

tl::expected<ComputeNode, ServiceError> register_new_node(ComputeServiceHandler& handler) {
  auto& store = *handler.store;
  // Checked before any measuring, so a zero setting is reported without reading files or starting
  // programs.
  if (handler.slice_size_gb == 0) return tl::make_unexpected(internal(std::string(kZeroSliceSizeMessage)));

  auto meminfo = vorn_common::read_file(handler.host.meminfo_path);
  if (!meminfo) return tl::make_unexpected(internal(meminfo.error().message()));
  auto memory_gb = parse_meminfo_total_gb(*meminfo);
  if (!memory_gb) return tl::make_unexpected(internal(memory_gb.error()));
  // The record keeps memory as 32 bits; hosts are far below 4 EB.
  auto total_memory_gb = static_cast<std::uint32_t>(*memory_gb);

  auto df = run_for_output(handler.host.df_argv);
  if (!df) return tl::make_unexpected(internal(df.error()));
  auto disk_gb = parse_df_size_gb(*df);
  if (!disk_gb) return tl::make_unexpected(internal(disk_gb.error()));

  auto hostname = measure_hostname(handler.host);
  if (!hostname) return tl::make_unexpected(internal(hostname.error()));

  auto layout = compute_slice_layout(total_memory_gb, *disk_gb, handler.reserved_memory_gb, handler.slice_size_gb);
  if (!layout) return tl::make_unexpected(internal(layout.error()));

  vlog::info(kRpcLogTarget, "Registering node: hostname={} ram={}GB disk={}GB slices={}", *hostname, total_memory_gb,
             *disk_gb, layout->slice_count);

  // Nothing has been stored up to this point, so a failed measurement leaves the store as it was
  // and registration can be tried again.
  ComputeNode node;
  node.created_at = node.updated_at = now_secs();
  node.hostname = *hostname;
  node.total_memory_gb = total_memory_gb;
  node.total_disk_gb = *disk_gb;
  node.reserved_memory_gb = handler.reserved_memory_gb;
  node.slice_count = layout->slice_count;
  node.status = NodeStatus::Online;
  auto node_sid = wexo::db_set_compute_node(store, node);
  if (!node_sid) return tl::make_unexpected(internal(node_sid.error().display()));
  vlog::info(kRpcLogTarget, "Node registered: sid={}", *node_sid);

  // Indexes are stored from 0 but logged from 1, so the first of three slices appears as 1/3. With
  // a slice count of 0 the node is stored without slices.
  for (std::uint32_t i = 0; i < layout->slice_count; ++i) {
    Slice slice;
    slice.created_at = slice.updated_at = now_secs();
    slice.node_sid = *node_sid;
    slice.index = i;
    slice.memory_gb = handler.slice_size_gb;
    slice.disk_gb = layout->disk_per_slice_gb;
    slice.status = SliceStatus::Free;
    auto slice_sid = wexo::db_set_slice(store, slice);
    if (!slice_sid) return tl::make_unexpected(internal(slice_sid.error().display()));
    vlog::info(kRpcLogTarget, "  Slice {}/{}: sid={} memory={}GB disk={}GB", i + 1, layout->slice_count, *slice_sid,
               slice.memory_gb, slice.disk_gb);
  }
  return node;
}

}  // namespace

tl::expected<ComputeNode, ServiceError> node_register(ComputeServiceHandler& handler) {
  // Held across both the lookup and the storing. Without it, two simultaneous calls could each
  // find the store empty and register a node of their own.
  std::lock_guard registering(handler.registration_lock);
  auto& store = *handler.store;
  auto nodes = wexo::db_list_compute_node(store);
  if (!nodes.empty()) {
    // The stored record wins even if the host or the settings have changed since. A record that
    // cannot be read is an error and does not lead to a new registration.
    auto node = wexo::db_get_compute_node(store, nodes.front());
    if (!node) return tl::make_unexpected(internal(node.error().display()));
    return std::move(*node);
  }
  return register_new_node(handler);
}

tl::expected<ComputeNode, ServiceError> node_status(ComputeServiceHandler& handler) {
  auto& store = *handler.store;
  auto nodes = wexo::db_list_compute_node(store);
  if (nodes.empty()) {
    return tl::make_unexpected(ServiceError::not_found("No node registered yet. Call node_register first."));
  }
  auto node = wexo::db_get_compute_node(store, nodes.front());
  if (!node) return tl::make_unexpected(ServiceError::not_found(node.error().display()));
  return std::move(*node);
}

// A slice that cannot be read is left out instead of failing the list, so the result can be
// shorter than the node's slice count.
std::vector<Slice> list_slices(ComputeServiceHandler& handler) {
  auto& store = *handler.store;
  std::vector<Slice> out;
  for (const auto& sid : wexo::db_list_slice(store)) {
    if (auto slice = wexo::db_get_slice(store, sid)) out.push_back(std::move(*slice));
  }
  return out;
}

// Every store failure is reported as not found, a malformed sid included, with the store's own
// text as the message.
tl::expected<Slice, ServiceError> get_slice(ComputeServiceHandler& handler, std::string_view sid) {
  auto slice = wexo::db_get_slice(*handler.store, sid);
  if (!slice) return tl::make_unexpected(ServiceError::not_found(slice.error().display()));
  return std::move(*slice);
}

}  // namespace vorn_compute_server::cloud
