// The explorer heartbeat: at a fixed interval, every configured explorer
// service gets one JSON-RPC 2.0 request line
// `explorer.ExplorerService.node_heartbeat` on its Unix socket, telling it
// that this node exists and what it offers (host name, advertised and overlay
// addresses, capacity, free slices, running VMs) and its current load.
//
// Schedule: the loop sleeps the initial delay, then ticks at creation time +
// k * interval (the first tick at once). Cycles never overlap; a cycle that
// runs past tick times is followed by the missed cycles one right after the
// other, without shifting the schedule.
//
// One cycle: read the first stored `ComputeNode` (none, or unreadable: DEBUG
// "Heartbeat: no node registered yet, skipping" and nothing is sent); count
// the stored slices that are free and the stored VMs that are running
// (unreadable records are not counted); take a node statistics sample; then
// send the same request line to every explorer in order, one attempt each:
// INFO "Heartbeat sent to <address>" when accepted, WARN
// "Heartbeat failed for <address>: <error>" otherwise. The reply is one line;
// a JSON object with an "error" member is a refusal
// ("Explorer returned error: <value as compact JSON>"), any other JSON text is
// accepted, anything else fails with the JSON reader's message.
//
// Every explorer exchange (connect, write, read of the reply) has a time
// limit, 10 seconds by default, and the reply line is capped (1 MiB), so one
// explorer that accepts and never answers, or answers without end, cannot
// hold up the others or later cycles.
//
// Log target: "vorn_compute_server::heartbeat_sender".
//
// Thread-safety: the loop is one task; its store reads and explorer
// exchanges run on the runtime's blocking pool, its timers on the
// io_context. The sampler is shared with the statistics methods and held
// only while sampling. The free functions are thread-safe.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_common/runtime.hpp"
#include "vorn_compute_server/cloud/stats/stats.hpp"

namespace wexo {
class CloudDomain;
}

namespace vorn_compute_server {

// The address cleaning of `EXPLORER_ADDRESSES`: the text is cut at every ",";
// each piece is trimmed of white space, then stripped of every leading
// "unix://" (not trimmed again); empty pieces are dropped. Each call consumes
// pieces from the front of `rest` and yields the next kept address, or
// nothing at the end.
[[nodiscard]] std::optional<std::string> next_explorer_address(std::string_view& rest);
// All kept addresses, in the order written.
[[nodiscard]] std::vector<std::string> clean_explorer_addresses(std::string_view text);

// The registered node as the heartbeat reports it.
struct RegisteredNode {
  std::string hostname;
  std::uint32_t total_memory_gb = 0;
  std::uint64_t total_disk_gb = 0;
  std::uint32_t slice_count = 0;
};

// What one cycle reads from the store.
struct NodeInventory {
  std::optional<RegisteredNode> node;  // nothing: no node registered (or unreadable)
  std::uint32_t available_slices = 0;  // stored slices whose status is free
  std::uint32_t running_vms = 0;       // stored VMs whose state is running
};

// Reads the inventory from the store (blocking file reads).
[[nodiscard]] NodeInventory read_node_inventory(const wexo::CloudDomain& store);

// The request line: compact JSON, members of every object in ascending
// bytewise order of their names, followed by one line feed.
[[nodiscard]] std::string heartbeat_request_line(const RegisteredNode& node, std::uint32_t available_slices,
                                                 std::uint32_t running_vms, const cloud::NodeStats& stats,
                                                 std::string_view advertise_address, std::string_view ovalnet_ip);

// Judges one reply line (trailing white space is ignored).
[[nodiscard]] tl::expected<void, std::string> check_heartbeat_reply(std::string_view line);

struct ExplorerLimits {
  std::chrono::milliseconds timeout{10'000};  // for the whole exchange
  std::size_t max_reply_bytes = std::size_t{1} << 20;
};

// One exchange with one explorer: connect, write the request line, read one
// reply line, judge it. Blocks the calling thread (blocking pool only).
// Errors: the system's text for a failed connect, write or read; "timed out
// after <n> ms"; "reply line longer than <n> bytes"; the reply judgement.
[[nodiscard]] tl::expected<void, std::string> exchange_with_explorer(const std::string& address,
                                                                     std::string_view request_line,
                                                                     const ExplorerLimits& limits);

// The heartbeat's settings and handles, filled once at start-up.
struct HeartbeatSender {
  std::vector<std::string> explorer_addresses;  // cleaned
  std::string advertise_address;
  std::string ovalnet_ip;
  std::shared_ptr<wexo::CloudDomain> store;
  cloud::SharedStatsSampler stats_sampler;
  std::uint64_t interval_secs = 60;  // 0 is taken as 1 (the start-up refuses 0)
  std::uint64_t initial_delay_secs = 10;
  ExplorerLimits limits;
};

// Runs one cycle to its end on the calling thread (blocking pool only).
void heartbeat_round(const NodeInventory& inventory, const std::vector<std::string>& explorer_addresses,
                     std::string_view advertise_address, std::string_view ovalnet_ip,
                     const cloud::SharedStatsSampler& stats_sampler, const ExplorerLimits& limits);

// Starts the loop on the runtime and returns at once; the loop lives as long
// as the runtime runs. `read_inventory` runs on the blocking pool at every
// cycle.
void heartbeat_loop(vorn_common::Runtime& runtime, HeartbeatSender sender,
                    std::function<NodeInventory()> read_inventory);
// The same with the inventory read from `sender.store`.
void heartbeat_loop(vorn_common::Runtime& runtime, HeartbeatSender sender);

// What the daemon's start-up calls when the cleaned address list is not
// empty: logs INFO "Heartbeat sender configured for <n> explorer(s)" and
// starts `heartbeat_loop`.
void start_heartbeat_sender(vorn_common::Runtime& runtime, HeartbeatSender sender);

}  // namespace vorn_compute_server
