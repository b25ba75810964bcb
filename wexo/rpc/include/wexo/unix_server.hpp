// The object server's network side: one Unix-domain stream socket per
// context, one accept loop per socket, and one short-lived task per
// connection that reads one request line, dispatches it (on the runtime's
// blocking pool, unless it is one of the requests that never block, see
// `answers_in_place`; handlers that wait asynchronously hold no pool thread
// meanwhile), writes one response line, shuts its sending side down and
// closes. Bytes after the first line feed are discarded unanswered.
//
// Socket preparation, per listener in list order:
//   1. A file already at the path is removed, unless it is a socket that a
//      running server still answers on: then start-up fails with EADDRINUSE
//      ("<path> is in use by a running server") instead of stealing it.
//   2. Missing parent directories are created (0777 less the umask).
//   3. The socket is bound (a path of 108 bytes or more fails with "path must
//      be shorter than SUN_LEN") and listens with a backlog of 512 (the
//      listen queue serves first come first, whoever the client: a deeper
//      one that a flood keeps full makes every other client wait behind all
//      of it). The socket file gets no explicit permission bits.
//   4. INFO "  <name> → unix://<path>"; the accept loop starts.
// Then the banner: a rule of 58 "═", "  Raw JSON-RPC — <n> context(s)
// active", one "  <name> → unix://<path>" per listener, the rule again.
//
// Connections: a line longer than `max_line_bytes` (not counting its line
// feed) gets a -32700 answer and the connection is closed. The request lines
// that all connections of a server hold together, and the requests read from
// them, are bounded by `line_budget_bytes`: a line is charged the buffer it
// holds; a connection whose line would take the total beyond it is refused at
// once with the same -32700 "request line is longer than <n> bytes", <n>
// being what it holds so far, rather than made to wait (waiting lines would
// hold the budget, their descriptors and every later large request until
// their time limit). A whole line is then charged, before it is read, what
// reading it and answering it may hold (`request_charge`, request_memory.hpp:
// a parsed value takes several times its text) until its reply is made, and
// its line is let go once read; an object's `set` is also charged, before
// its handler has it, what the handler's parse of its record text holds
// (`wexo::record_text_charge`); a request that does not fit is answered
// with -32603 "server is busy: a request of <n> bytes does not fit beside the
// requests being read (at most <budget> bytes)" (and a WARN line). A line
// that fits in one 8 KiB read is never refused for the budget, nor is a
// request whose charge is at most 64 KiB, so small requests are served
// during a flood of large ones; that is all a client can count on while
// others fill the budget. Lines take the budget in the order they began to
// need it (a newer line leaves the older ones room to double), so that under
// a flood the oldest lines are read to their end. Once lines, requests and
// replies of a megabyte in all have been let go, the freed memory is handed
// back to the system. A connection that sends no complete line
// within `line_timeout` (10 s by default, counted from its accept, also
// while it waits for its client's turn: a trickle of bytes does not extend
// it) is closed without an answer.
// Replies: a reply the socket cannot take at once is held until the caller
// reads it, for at most `reply_timeout`, after which the connection is
// closed. Replies larger than one read chunk (8 KiB) are counted against
// `reply_budget_bytes` while the connection holds them, at the size they are
// made at, and are charged before they are made; a reply that would take the
// total beyond it is answered instead with -32603 "server is busy: a reply
// of <n> bytes does not fit beside the replies callers have not taken yet
// (at most <budget> bytes)" (and a WARN line; it echoes the id, so its
// request's charge is kept while it is held), so callers that never read
// their answers hold a bounded amount of memory. A handler may
// instead offer its result's text as a source (`vorn_common::StreamedResult`,
// text_source.hpp) and answer the empty string: the reply is then the same
// line with the source's text in that string, escaped as the writer escapes
// strings, written as fast as the caller reads; the connection holds at most
// about 32 KiB of it plus one escaped piece (six times 8 KiB), reads each
// next piece on the blocking pool once the last was taken, and counts
// against no budget. The time limit covers the whole reply; a source that
// fails cuts the reply (the connection ends without a complete line, and a
// WARN "A reply was cut short: <error>"). The source is destroyed once its
// text is written or the connection closes.
// A line that is not UTF-8 or cannot be read gets -32700 with the read error
// and an ERROR "Read error: <error>" log line; a line that does not parse
// gets -32700 silently; a connection closed before any byte gets nothing.
// Open connections are capped (`max_connections`, by default a quarter of the
// open-file limit), so that clients never take every descriptor and the
// requests being served can still open what they need: at the cap the accept
// loops stop accepting (clients wait in the listen queue) and go on as soon as
// a connection has closed, with a WARN "Open connections reached their cap of
// <n>: accepting on <name> waits until one closes" (at most once in 10 s).
// When a client waits at the cap, the connection that has waited longest for
// its request line (also one waiting for its client's turn) is closed to make
// room (DEBUG "Closing a connection without
// a complete request line to make room for a new one"). A line its client has
// sent counts though the server has not read it yet: that connection is kept
// (also past its line limit, as it is read on) and the next idle one makes
// room. One client process
// (its pid from the socket's credentials) holds at most
// `max_connections_per_peer` of the cap (by default a thirty-second; with a
// small cap up to 16, but no more than a quarter); a connection beyond that is
// refused at once with the line -32603 "server is busy: this client has <n>
// connections open, as many as one client may hold at once" (id null; what it
// sent is not read) and a WARN "A client holds <n> connections, as many as one
// client may: refusing more on <name>" (at most once in 10 s), so that no
// client fills the cap that the others need. The server's own process (the TCP
// bridge, which bounds its remote clients alike) is not counted per client.
// Likewise a client process has at most `turns_per_peer` pieces of work under
// way at once (reading and parsing a new connection's request, or dispatching
// it on the blocking pool); its later ones wait in its own queue, in order
// (client_turns.hpp). A connection waiting there is under its line limit and
// marked idle from its accept; once its turn comes it is read on its own
// strand, as a line that arrives in pieces is.
// Connections are accepted as soon as they come and wait there, not in the
// listen queue, so that a flood of requests from one client is served in turn
// with every other client's, not ahead of them.
// Accept failures log ERROR "Accept error on <name>: <error>" and are retried
// after a pause that grows from 10 ms to 1 s, so that running out of
// descriptors does not spin a core.
//
// While a request is dispatched on the pool, the pool thread's current
// cancellation (`vorn_common::CancelToken::current()`) is the request's: it
// is cancelled once the caller has closed its connection (a caller that only
// shut its sending side down still waits for its answer) or the server shuts
// down, so that work that waits on an outside party (a guest command) can
// give up at once instead of holding its thread and its allowance. A handler
// that answers later may go on using it until it has called or dropped its
// completion (which keeps the connection, and with it the token, alive).
//
// Logs go to the target "vorn_rpc_wexo::rpc::unix_server".
//
// Thread-safety: `UnixServer` members may be called from any thread but not
// from the runtime's I/O threads (shutdown waits for the accept loops);
// connections run concurrently on the runtime and share only the registry.
#pragma once

#include "wexo/object_server.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_common/runtime.hpp>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace wexo {

inline constexpr std::string_view kServerLogTarget = "vorn_rpc_wexo::rpc::unix_server";

struct Listener {
  std::string context;
  std::string path;
};

struct ServerLimits {
  std::size_t max_line_bytes = 16 * 1024 * 1024;
  std::chrono::milliseconds line_timeout{10'000};
  // The lines being read and the requests read from them, shared by every
  // connection of the server, over all its listeners. With the replies'
  // budget, what bounds the server's memory beside its connections' own
  // (the README gives the sum). A line of the largest size read alone fits
  // with its request (16 MiB of one string: 16 MiB of line and 48 MiB).
  std::size_t line_budget_bytes = 72 * 1024 * 1024;
  // The replies callers have not taken yet, over all connections; and how
  // long a caller may take to read its reply.
  std::size_t reply_budget_bytes = 32 * 1024 * 1024;
  std::chrono::milliseconds reply_timeout{60'000};
  // The connections open at once, over all listeners; 0: a quarter of the
  // open-file limit when the server starts.
  std::size_t max_connections = 0;
  // The connections one client process may hold at once; 0: the default
  // share of the cap (`vorn_common::ConnectionSlots::default_share`).
  std::size_t max_connections_per_peer = 0;
  // The requests of one client process being read or dispatched at once;
  // its later ones wait their turn in its own queue.
  std::size_t turns_per_peer = 4;
};

struct ServeError {
  std::error_code code;
  std::string message;  // what start-up reports
};

class UnixServer {
 public:
  // Prepares every socket, starts the accept loops and logs the banner. On
  // failure the sockets bound so far are closed (their files stay).
  [[nodiscard]] static tl::expected<std::unique_ptr<UnixServer>, ServeError> start(vorn_common::Runtime& runtime,
                                                                                   ObjectServer server,
                                                                                   std::vector<Listener> listeners,
                                                                                   ServerLimits limits = {});

  // Cancels the requests in progress and every later one (their work that
  // heeds the cancellation gives up and they are answered with its error),
  // stops the accept loops in binding order (connections already accepted
  // run to their end), removes each bound socket file, whatever the outcome,
  // and logs "  Removed socket: <path>" for each; then waits, at most 5 s,
  // until the requests being dispatched have been answered. Idempotent.
  void shutdown();

  ~UnixServer();
  UnixServer(const UnixServer&) = delete;
  UnixServer& operator=(const UnixServer&) = delete;

  [[nodiscard]] const std::vector<std::string>& paths() const noexcept { return paths_; }

  struct AcceptLoop;
  class InFlight;

 private:
  UnixServer() = default;

  std::vector<std::shared_ptr<AcceptLoop>> loops_;
  std::vector<std::string> paths_;
  std::shared_ptr<vorn_common::CancelToken> stopping_;
  std::shared_ptr<InFlight> in_flight_;
  bool shut_down_ = false;
};

// Starts serving, waits for SIGINT, logs "Shutting down..." and shuts the
// server down. Blocks the calling thread, which must not be an I/O thread of
// the runtime. Fails with the system error of socket preparation or of
// installing the SIGINT listener.
[[nodiscard]] tl::expected<void, ServeError> run_object_server(vorn_common::Runtime& runtime,
                                                               const ObjectServer& server,
                                                               std::vector<Listener> listeners,
                                                               ServerLimits limits = {});

// The same under the name the daemon's start-up uses.
[[nodiscard]] inline tl::expected<void, ServeError> serve_unix_listeners(vorn_common::Runtime& runtime,
                                                                         const ObjectServer& server,
                                                                         std::vector<Listener> listeners,
                                                                         ServerLimits limits = {}) {
  return run_object_server(runtime, server, std::move(listeners), limits);
}

}  // namespace wexo
