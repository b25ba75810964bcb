// The TCP bridge: makes the daemon's Unix-socket JSON-RPC service reachable
// over TCP. Every accepted TCP client gets a fresh connection to the daemon's
// Unix socket, and bytes are relayed unchanged both ways, each direction
// through its own 8 KiB buffer. It knows nothing of the protocol it carries.
//
// End of a connection: when the client half-closes (or its side fails), the
// half-close is passed on to the Unix side and the daemon's reply is still
// relayed; the connection ends when the daemon closes its end or a write to
// the client fails. Then both sockets are closed and DEBUG
// "TCP bridge: connection from <ip>:<port> closed" is logged.
//
// Connecting: while the daemon's listen queue is full, the bridge tries again
// after a short pause (1 ms, growing to 10 ms), as a client that waits in
// connect(2) would, within `reply_timeout`; then, or on any other failure,
// WARN "TCP bridge: failed to connect to <path>: <error>" and the client's
// connection is closed unanswered.
//
// Time limits: the daemon's socket closes a connection whose request line is
// not complete within its line limit, and the bridge then ends the client's
// connection too. From the first byte of the reply on, the client has
// `reply_timeout` to take all of it; a client that does not is closed
// (DEBUG "TCP bridge: client <ip>:<port> did not take its reply in time") and
// its place given back.
//
// One client (a remote address, whatever its port) holds at most
// `max_connections_per_peer` of the cap at once, those waiting for a place
// included; a connection beyond that is refused at once with the line -32603
// "server is busy: this client has <n> connections open, as many as one
// client may hold at once" (id null), as the daemon's socket refuses its own
// clients.
//
// At the cap the bridge goes on accepting, so that it sees who waits: up to
// a quarter of the cap (at least 1) wait for a place, unread. A place goes to
// the waiting client whose address holds the fewest connections, the one
// waiting longest among equals, so that many addresses together cannot keep
// another one out:
//   - An idle connection makes room first: of the connections whose clients
//     have not sent a whole request line within `idle_after` of their start
//     (1 s), the one idle longest is closed; bytes its client has sent but
//     the bridge has not read yet count, so a client that has sent its line
//     keeps its connection, and the next idle one makes room instead. A
//     connection just let in is not idle yet: while clients keep waiting,
//     it would be asked before its client's first bytes could arrive.
//   - A connection whose reply has begun is closed to make room for a
//     waiting address that holds at least two connections fewer than its
//     own: of the address holding the most, the connection whose reply
//     began first (DEBUG "TCP bridge: client <ip>:<port> closed to make room
//     for an address holding fewer connections"). So an address waits
//     behind others' unread replies only while none of them holds two
//     connections more than it does, and then for the next place that
//     frees, which comes within `reply_timeout` when they hold unread
//     replies.
//   - When as many wait as may, the newest waiting connection of the address
//     holding the most (connections and waiting ones together), the new one
//     included, is refused at once with the line -32603 "server is busy:
//     every connection the bridge relays at once is taken, and as many
//     clients wait for one as may" (id null).
//
// The bridge does no authentication: whoever reaches the port can call every
// method, object operations included, exactly as a local client of the Unix
// socket could. Remote explorers rely on that. `tcp_bridge_task` says so in a
// WARN line when it starts.
//
// Log lines (target "vorn_compute_server"):
//   ERROR "TCP bridge on port <port> failed: <error>"  bind failure; no bridge
//         for the rest of the run
//   ERROR "TCP bridge on port <port>: accept error: <error>"  an accept
//         failure of the listener itself, such as running out of descriptors;
//         accepting is retried after a pause that grows from 10 ms to 1 s, so
//         that clients holding every descriptor cannot end the bridge for good
//         nor make it spin a core (errors of one pending client, such as a
//         connection aborted before it was accepted, only skip that client)
//   WARN  "TCP bridge: failed to connect to <path>: <error>"  the daemon's
//         socket is missing or refuses; the client is closed unanswered
//   WARN  "TCP bridge on port <port>: open connections reached their cap of
//         <n>; new clients wait for a place, the addresses holding fewest
//         first"  at most once in 10 s: the connections relayed at once are
//         capped below the open-file limit (by default an eighth of it), so
//         that clients never take every descriptor; clients beyond wait as
//         above
//   WARN  "TCP bridge on port <port>: <ip> holds <n> connections, as many as
//         one client may; refusing more"  at most once in 10 s
//   DEBUG "TCP bridge: connection from <peer> closed"
//
// Thread-safety: the io_context may be run by any number of threads; the
// listener and each connection keep their handlers on a strand of their own.
// The functions may be called from any thread.
#pragma once

// A standard header first: asio decides between aligned_alloc and operator
// new by a libstdc++ macro, and every translation unit must decide alike.
#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <system_error>

namespace vorn_common {
class ConnectionSlot;
class ConnectionSlots;
}  // namespace vorn_common

namespace vorn_compute_server {

namespace tcp_bridge_detail {
class Peers;
}  // namespace tcp_bridge_detail

struct TcpBridgeLimits {
  // The connections relayed at once; 0: an eighth of the open-file limit
  // when the bridge is bound.
  std::size_t max_connections = 0;
  // The connections one remote address may hold at once; 0: the default
  // share of the cap (`vorn_common::ConnectionSlots::default_share`).
  std::size_t max_connections_per_peer = 0;
  // How long a client may take to read the whole reply, from its first byte.
  std::chrono::milliseconds reply_timeout{60'000};
  // How long a new connection's client may take to send its whole request
  // line before the connection counts as idle (see below).
  std::chrono::milliseconds idle_after{1'000};
};

class TcpBridge : public std::enable_shared_from_this<TcpBridge> {
 public:
  // Opens an IPv4 listener on `address`:`port` with address reuse (so the port
  // can be bound again while old connections linger) and the system's largest
  // backlog. Port 0 picks a free port (see `local_endpoint`).
  [[nodiscard]] static tl::expected<std::shared_ptr<TcpBridge>, std::error_code> bind(
      asio::any_io_executor executor, const std::string& address, std::uint16_t port, std::string socket_path,
      const TcpBridgeLimits& limits = {});

  [[nodiscard]] asio::ip::tcp::endpoint local_endpoint() const;

  // Starts accepting; each client is relayed independently, up to the cap.
  void start();
  // Stops accepting and closes the connections waiting for a place;
  // connections already relayed go on.
  void close();

 private:
  TcpBridge(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor, std::string socket_path,
            std::uint16_t port, const TcpBridgeLimits& limits);
  // An accepted client that waits for a place, on the acceptor's strand.
  struct Waiting {
    asio::ip::tcp::socket client;
    std::string address;  // its share of the cap is charged to it
  };

  void accept_next();
  void arrived(asio::ip::tcp::socket client);
  void admit_waiting();
  void refuse_waiting(std::list<Waiting>::iterator which);
  void serve(Waiting waiting, vorn_common::ConnectionSlot slot);
  void retry_later(const std::error_code& ec);

  asio::any_io_executor executor_;    // of the connections
  asio::ip::tcp::acceptor acceptor_;  // on a strand, as is `retry_`
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_;
  std::string socket_path_;
  std::uint16_t port_;
  std::chrono::milliseconds reply_timeout_;
  std::chrono::milliseconds idle_after_;
  std::shared_ptr<vorn_common::ConnectionSlots> slots_;
  std::shared_ptr<tcp_bridge_detail::Peers> peers_;
  std::list<Waiting> waiting_;  // in the order they arrived
  std::size_t max_waiting_;
  bool slot_asked_ = false;   // a slot is waited for: its resume is due
  bool place_asked_ = false;  // a connection has been asked to make room for a waiting address
};

struct TcpBridgeOptions {
  // Tests bind to 127.0.0.1; the daemon listens on every IPv4 address.
  std::string bind_address = "0.0.0.0";
  TcpBridgeLimits limits;
};

// The bridge as the daemon starts it: returns at once; the WARN line, the
// bind and the accept loop follow on the io_context, so the daemon's own
// "TCP bridge listening on 0.0.0.0:<port>" line comes first, also when the
// bind then fails (ERROR line, no bridge for this run).
void tcp_bridge_task(asio::io_context& io, std::string socket_path, std::uint16_t port, TcpBridgeOptions options = {});

}  // namespace vorn_compute_server
