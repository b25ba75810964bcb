// The hostile node's clients that run in processes of their own: the
// daemon counts a client's connections and requests per process (and per
// remote address on its TCP bridge), so a load that stands for other clients
// than the benchmark's measured calls runs in child processes. A child only
// makes system calls on what was prepared before the fork (the benchmark has
// threads, and the child must not allocate); it runs until it is killed.
#pragma once

#include <sys/socket.h>

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hostile_node {

// Counters the children share with the benchmark (in memory mapped shared
// before the forks).
struct SharedCounts {
  std::atomic<std::uint64_t> sent{0}, refused_at_connect{0}, closed_by_daemon{0}, open{0};
};
[[nodiscard]] SharedCounts* map_counts();

// An address to connect to: the daemon's socket or its TCP bridge.
struct Target {
  sockaddr_storage addr{};
  socklen_t length = 0;
  int family = AF_UNIX;
};
[[nodiscard]] Target unix_target(const std::string& path);
[[nodiscard]] Target tcp_target(std::uint16_t port);

// A non-blocking connection to `t` (its connect may still be in progress),
// or -1.
[[nodiscard]] int open_to(const Target& t);

// The daemon's soft open-file limit, from which its caps follow.
[[nodiscard]] std::size_t descriptor_limit(pid_t pid);

// In a child: keeps `fds.size()` connections to `t` open, sending nothing
// but one byte on each every 5 s; each that the daemon closes (or refuses)
// is opened again at once.
[[noreturn]] void hold_idle_connections(const Target& t, std::vector<pollfd>& fds, SharedCounts& counts);

// In a child: sends each of `holds` on a connection of its own and never
// reads the answers (calls that hold the child's turns while their guest
// never answers), then does as `hold_idle_connections`.
[[noreturn]] void hold_turns_then_idle(const Target& t, const std::vector<std::string>& holds, std::vector<pollfd>& fds,
                                       SharedCounts& counts);

// In a child: sends `line` on a new connection to `t` and hangs up, over
// and over, as fast as it can.
[[noreturn]] void send_and_hang_up(const Target& t, const std::string& line, SharedCounts& counts);

// What the large lines of one child came to.
struct LineCounts {
  std::atomic<std::uint64_t> sent{0};      // whole lines sent
  std::atomic<std::uint64_t> answered{0};  // with a result
  std::atomic<std::uint64_t> refused{0};   // with an error line
  std::atomic<std::uint64_t> dropped{0};   // closed by the daemon without a whole answer read
  std::atomic<std::uint64_t> refused_at_connect{0};
};
[[nodiscard]] LineCounts* map_line_counts();

struct LargeLine {
  int fd = -1;
  std::size_t sent = 0;  // of the line
  bool error = false;    // the answer's first bytes are an error
  bool heard = false;    // some of the answer was read
};

// In a child: keeps `lines.size()` connections to `t` each sending `line`
// (as fast as the daemon reads it). With `read`, each answer is read to its
// end and the connection opened again at once; without, no answer is ever
// read, and only a connection the daemon closes is opened again.
[[noreturn]] void send_large_lines(const Target& t, const std::string& line, bool read, std::vector<LargeLine>& lines,
                                   std::vector<pollfd>& fds, LineCounts& counts);

}  // namespace hostile_node
