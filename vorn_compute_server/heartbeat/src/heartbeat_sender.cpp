/*
 * Turns the node's stored inventory and a load sample into one request line and delivers it to a
 * list of Unix sockets on a fixed schedule. The private `Loop` hops between two places: timers and
 * schedule state live on the io_context, while store reads and socket exchanges run on the
 * blocking pool. A cycle goes from inventory to sample to exchanges, and only its end arms the
 * next tick. `heartbeat_round` runs the same steps on the caller's thread. Both paths must pass
 * `skip_without_node` before sending, because the sending step dereferences the node.
 */
#include "vorn_compute_server/heartbeat_sender.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "vorn_common/log.hpp"
#include "vorn_common/text.hpp"
#include "vorn_common/unique_fd.hpp"

namespace vorn_compute_server {
namespace {

namespace vlog = vorn_common::log;
constexpr std::string_view kTarget = "vorn_compute_server::heartbeat_sender";

// Callers pass `errno` directly, so nothing that could change it may run between the failed call
// and this one.
std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

using Clock = std::chrono::steady_clock;

// Waits for `events` until the deadline; false on time-out.
tl::expected<bool, std::string> wait_until(int fd, short events, Clock::time_point deadline) {
  // The time left is computed anew on every turn, so neither a signal nor the 60 s cap on one poll
  // moves the deadline. With 90 s left, the first poll waits 60 s, returns 0, and the next waits
  // the remaining 30 s.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast to milliseconds truncates, so less than 1 ms left already counts as a time-out.
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return tl::unexpected(system_text(errno));
    // This is also reached on an error or hang-up of the peer; the caller's next socket call then
    // reports what happened.
    if (rc > 0) return true;
  }
}

std::chrono::seconds clamp_secs(std::uint64_t secs) {
  // Far beyond any real setting, and safe to add to a steady-clock time.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  // The cap is 3,153,600,000 seconds, which still fits the clock's 64-bit count if that is in
  // nanoseconds (about 292 years).
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

// Sends the cycle's line to every explorer in order, one attempt each.
void send_to_explorers(const NodeInventory& inventory, const cloud::NodeStats& stats,
                       const std::vector<std::string>& addresses, std::string_view advertise_address,
                       std::string_view ovalnet_ip, const ExplorerLimits& limits) {
  // Requires `inventory.node` to be set. The line is built once, so every explorer gets the same
  // bytes.
  const std::string line = heartbeat_request_line(*inventory.node, inventory.available_slices, inventory.running_vms,
                                                  stats, advertise_address, ovalnet_ip);
  for (const auto& address : addresses) {
    // A failure is only logged, and the next address gets a fresh time limit. Three silent
    // explorers at 10 s each therefore hold a cycle for about 30 s.
    auto outcome = exchange_with_explorer(address, line, limits);
    if (outcome)
      vlog::info(kTarget, "Heartbeat sent to {}", address);
    else
      vlog::warn(kTarget, "Heartbeat failed for {}: {}", address, outcome.error());
  }
}

bool skip_without_node(const NodeInventory& inventory) {
  if (inventory.node) return false;
  vlog::debug(kTarget, "Heartbeat: no node registered yet, skipping");
  return true;
}

}  // namespace

std::optional<std::string> next_explorer_address(std::string_view& rest) {
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // `rest` moves on before the piece is judged, so dropped pieces cannot stall the loop.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    piece = vorn_common::text::trim_ascii(piece);
    while (piece.substr(0, 7) == "unix://") piece.remove_prefix(7);
    if (!piece.empty()) return std::string(piece);
  }
  return std::nullopt;
}

std::vector<std::string> clean_explorer_addresses(std::string_view text) {
  // `text` is this function's own copy of the view and serves as the cursor; the caller's view
  // stays as it was.
  std::vector<std::string> out;
  while (auto address = next_explorer_address(text)) out.push_back(std::move(*address));
  return out;
}

std::string heartbeat_request_line(const RegisteredNode& node, std::uint32_t available_slices,
                                   std::uint32_t running_vms, const cloud::NodeStats& stats,
                                   std::string_view advertise_address, std::string_view ovalnet_ip) {
  // nlohmann::json keeps object members sorted bytewise by name, which is the
  // order the explorers expect.
  nlohmann::json params = {
      {"available_slices", available_slices},
      {"cpu_usage", stats.cpu_usage},
      {"disk_percent", stats.disk_percent},
      {"hostname", node.hostname},
      {"load_avg_1", stats.load_avg_1},
      {"memory_percent", stats.memory_percent},
      {"network_rx_bytes_per_sec", stats.network_rx_bytes_per_sec},
      {"network_rx_bytes_total", stats.network_rx_bytes_total},
      {"network_tx_bytes_per_sec", stats.network_tx_bytes_per_sec},
      {"network_tx_bytes_total", stats.network_tx_bytes_total},
      {"ovalnet_ip", std::string(ovalnet_ip)},
      {"running_vms", running_vms},
      {"slice_count", node.slice_count},
      {"socket_path", std::string(advertise_address)},
      {"total_disk_gb", node.total_disk_gb},
      {"total_memory_gb", node.total_memory_gb},
      {"uptime_secs", stats.uptime_secs},
  };
  nlohmann::json request = {
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "explorer.ExplorerService.node_heartbeat"},
      {"params", std::move(params)},
  };
  // The texts come from the store and the environment and are UTF-8 already;
  // replacing keeps a stray byte from ending the cycle.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

tl::expected<void, std::string> check_heartbeat_reply(std::string_view line) {
  // A peer that closes without answering gives an empty text here, which the parser rejects, so
  // silence is not taken as acceptance.
  line = vorn_common::text::trim_end(line, vorn_common::text::kAsciiWhiteSpace);
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    std::string_view message = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!message.empty() && message.front() == '[') {
      if (auto close = message.find("] "); close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    return tl::unexpected(std::string(message));
  }
  if (reply.is_object()) {
    // Presence alone decides: {"error":null} is a refusal too, reported as "Explorer returned
    // error: null".
    if (auto it = reply.find("error"); it != reply.end()) {
      return tl::unexpected("Explorer returned error: " +
                            it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  return {};
}

tl::expected<void, std::string> exchange_with_explorer(const std::string& address, std::string_view request_line,
                                                       const ExplorerLimits& limits) {
  // One deadline covers all three phases: if connecting takes 4 s of 10, writing and reading share
  // the remaining 6.
  const auto deadline = Clock::now() + limits.timeout;
  const std::string timed_out = fmt::format("timed out after {} ms", limits.timeout.count());
  sockaddr_un addr{};
  // The size must stay below the array's, so that the zeroed struct leaves a terminating NUL after
  // the copied path.
  if (address.size() >= sizeof addr.sun_path) return tl::unexpected(system_text(ENAMETOOLONG));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());

  // Non-blocking, so that a stalled peer shows up as EAGAIN and the waiting is done in
  // `wait_until` under the deadline. The owner closes the descriptor on every return below.
  const vorn_common::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return tl::unexpected(system_text(errno));

  // A Unix socket whose backlog is full answers EAGAIN instead of queueing a
  // non-blocking connect; try again until the deadline.
  for (;;) {
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Clock::now() >= deadline) return tl::unexpected(timed_out);
      ::usleep(10'000);
      continue;
    }
    if (errno == EINPROGRESS) {
      // Writability only says that the connect has finished; whether it succeeded is read from
      // SO_ERROR.
      auto ready = wait_until(sock.get(), POLLOUT, deadline);
      if (!ready) return tl::unexpected(ready.error());
      if (!*ready) return tl::unexpected(timed_out);
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return tl::unexpected(system_text(err));
      break;
    }
    return tl::unexpected(system_text(errno));
  }

  std::size_t sent = 0;
  while (sent < request_line.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE, which by default ends the
    // process; with it the send fails with EPIPE. A send may take only part of the line, hence the
    // offset.
    ssize_t n = ::send(sock.get(), request_line.data() + sent, request_line.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return tl::unexpected(system_text(errno));
    auto ready = wait_until(sock.get(), POLLOUT, deadline);
    if (!ready) return tl::unexpected(ready.error());
    if (!*ready) return tl::unexpected(timed_out);
  }

  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n == 0) break;  // end of stream: the line is what came
    if (n > 0) {
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      auto nl = chunk.find('\n');
      // Keeps the line feed and drops whatever follows it in the chunk.
      reply.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
      // Checked before the line feed is looked at, so an overlong line fails even when it is
      // complete. The line feed counts: a limit of 10 admits 9 characters plus the line feed.
      if (reply.size() > limits.max_reply_bytes) {
        return tl::unexpected(fmt::format("reply line longer than {} bytes", limits.max_reply_bytes));
      }
      if (nl != std::string_view::npos) break;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return tl::unexpected(system_text(errno));
    auto ready = wait_until(sock.get(), POLLIN, deadline);
    if (!ready) return tl::unexpected(ready.error());
    if (!*ready) return tl::unexpected(timed_out);
  }
  return check_heartbeat_reply(reply);
}

void heartbeat_round(const NodeInventory& inventory, const std::vector<std::string>& explorer_addresses,
                     std::string_view advertise_address, std::string_view ovalnet_ip,
                     const cloud::SharedStatsSampler& stats_sampler, const ExplorerLimits& limits) {
  if (skip_without_node(inventory)) return;
  cloud::NodeStats stats = stats_sampler->node_stats_blocking(inventory.running_vms);
  send_to_explorers(inventory, stats, explorer_addresses, advertise_address, ovalnet_ip, limits);
}

namespace {

// The loop's state; kept alive by the handlers that carry it.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  // `interval_` is read from `sender_`, not from the moved-from parameter, which relies on
  // `sender_` being declared first. The minimum of 1 matters because a zero interval would never
  // advance `next_tick_`, and cycles would follow each other without pause.
  Loop(vorn_common::Runtime& runtime, HeartbeatSender sender, std::function<NodeInventory()> read_inventory)
      : runtime_(runtime),
        sender_(std::move(sender)),
        read_inventory_(std::move(read_inventory)),
        timer_(runtime.io()),
        interval_(clamp_secs(std::max<std::uint64_t>(sender_.interval_secs, 1))) {}

  // Separate from the constructor because `shared_from_this` works only once a shared_ptr owns the
  // object.
  void start() {
    timer_.expires_after(clamp_secs(sender_.initial_delay_secs));
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      self->next_tick_ = Clock::now();  // the schedule's origin; its first tick is now
      self->wait_for_tick();
    });
  }

 private:
  void wait_for_tick() {
    // An absolute time rather than a delay, so the length of a cycle does not shift later ticks.
    timer_.expires_at(next_tick_);
    timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      self->run_cycle();
    });
  }

  void cycle_done() {
    // Called from pool threads, so the step is posted back to where the timer and `next_tick_` are
    // used. With a 60 s interval, a cycle that starts at 0 and takes 130 s is followed at once by
    // those due at 60 and 120; if these are quick, the next waits until 180.
    asio::post(runtime_.io(), [self = shared_from_this()] {
      // Missed ticks are not dropped: a late cycle leaves next_tick_ in the
      // past, and the timer then fires at once.
      self->next_tick_ += self->interval_;
      self->wait_for_tick();
    });
  }

  void run_cycle() {
    // Every path through a cycle must end in exactly one `cycle_done`: without it no further tick
    // is armed, and a second call would start overlapping cycles.
    runtime_.spawn_blocking([self = shared_from_this()] {
      NodeInventory inventory = self->read_inventory_();
      if (skip_without_node(inventory)) return self->cycle_done();
      // The sampler's window passes on a timer, holding no thread.
      self->sender_.stats_sampler->async_collect_node_stats(
          self->runtime_, inventory.running_vms, [self, inventory](cloud::NodeStats stats) {
            // The exchanges block, so they go back to the pool instead of running in the sampler's
            // callback.
            self->runtime_.spawn_blocking([self, inventory, stats] {
              const auto& s = self->sender_;
              send_to_explorers(inventory, stats, s.explorer_addresses, s.advertise_address, s.ovalnet_ip, s.limits);
              self->cycle_done();
            });
          });
    });
  }

  // Held by reference, so the runtime must outlive the loop.
  vorn_common::Runtime& runtime_;
  // Not changed after construction, which lets pool threads read it without a lock.
  HeartbeatSender sender_;
  std::function<NodeInventory()> read_inventory_;
  asio::steady_timer timer_;
  std::chrono::seconds interval_;
  Clock::time_point next_tick_;
};

}  // namespace

void heartbeat_loop(vorn_common::Runtime& runtime, HeartbeatSender sender,
                    std::function<NodeInventory()> read_inventory) {
  auto loop = std::make_shared<Loop>(runtime, std::move(sender), std::move(read_inventory));
  // Posted so that the timer is first armed on the io_context, whichever thread calls this.
  asio::post(runtime.io(), [loop] { loop->start(); });
}

void heartbeat_loop(vorn_common::Runtime& runtime, HeartbeatSender sender) {
  // Copied before `sender` is moved away; the lambda's copy keeps the store alive for as long as
  // the loop holds the reader.
  auto store = sender.store;
  heartbeat_loop(runtime, std::move(sender), [store] { return read_node_inventory(*store); });
}

void start_heartbeat_sender(vorn_common::Runtime& runtime, HeartbeatSender sender) {
  vlog::info(kTarget, "Heartbeat sender configured for {} explorer(s)", sender.explorer_addresses.size());
  heartbeat_loop(runtime, std::move(sender));
}

}  // namespace vorn_compute_server
