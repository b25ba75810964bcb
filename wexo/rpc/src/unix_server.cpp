#include "wexo/unix_server.hpp"

#include "bulk_lane.hpp"
#include "client_turns.hpp"
#include "connection.hpp"
#include "wexo/request_memory.hpp"
#include "wexo/wire.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/byte_budget.hpp>
#include <vorn_common/cancel.hpp>
#include <vorn_common/connection_slots.hpp>
#include <vorn_common/log.hpp>
#include <vorn_common/processors.hpp>
#include <vorn_common/text_source.hpp>
#include <vorn_common/unique_task.hpp>
#include <vorn_common/utf8.hpp>

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace wexo {

namespace log = vorn_common::log;
using stream = asio::local::stream_protocol;

namespace {

// Without a cap of its own, a server holds at most a quarter of the
// open-file limit in connections: the rest is the process's own work (and
// what each request opens).
constexpr std::size_t kDescriptorsPerConnection = 4;
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kMaxBackoff{1000};
// The listen queue is first come, first served whoever the client is, and
// a flood of requests that outpaces the server keeps it full: every other
// client's connection then waits behind all of it before the server sees it
// (with the system's usual 4096 at about 8,000 requests a second on two
// cores, half a second). So it holds only a few hundred: past the queue, a
// connection waits in its own client's turn. A client that connects without
// waiting is refused (EAGAIN) only while it is full; one that waits (as
// connect(2) does by default, and the TCP bridge) gets its place as one
// frees up, in no fixed order among the waiting.
constexpr int kListenBacklog = 512;
// How long a shutdown waits for the cancelled requests to answer.
constexpr std::chrono::milliseconds kShutdownGrace{5000};

std::string rule() {
  std::string r;
  for (int i = 0; i < 58; ++i) r += "\u2550";
  return r;
}

std::error_code last_error() { return {errno, std::system_category()}; }

ServeError system_error(std::error_code ec) { return ServeError{ec, ec.message()}; }

}  // namespace

namespace {

using detail::Connection;
using detail::ListenerShare;
using InFlight = UnixServer::InFlight;

// Whether something accepts connections on the socket at `path`.
bool socket_is_live(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos) return false;  // cannot be bound
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int err = errno;
  ::close(fd);
  // EAGAIN: a listener whose queue is full, which is alive all the same.
  return r == 0 || err == EAGAIN || err == EINPROGRESS;
}

tl::expected<int, ServeError> bind_listener(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return tl::make_unexpected(
        ServeError{std::make_error_code(std::errc::invalid_argument), "paths must not contain interior null bytes"});
  }
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    return tl::make_unexpected(
        ServeError{std::make_error_code(std::errc::filename_too_long), "path must be shorter than SUN_LEN"});
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::make_unexpected(system_error(last_error()));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return tl::make_unexpected(system_error(ec));
  }
  return fd;
}

// The peer a connection is charged to: its client process, from the
// socket's credentials. Connections of the server's own process (the TCP
// bridge's, bounded by the bridge per remote client) are charged to no one.
std::string peer_of(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return "unknown";
  if (cred.pid == ::getpid()) return {};
  return fmt::format("{}/{}", cred.uid, cred.pid);
}

// A client at its share gets one error line, whatever it sent (unread), and
// its connection is closed at once: it never holds a place that another
// client is waiting for.
void refuse_at_share(int fd, std::size_t share) {
  std::array<char, kReadChunk> unread{};
  (void)::recv(fd, unread.data(), unread.size(), MSG_DONTWAIT);
  const std::string line = response_to_line(response_error(
      std::nullopt, JsonRpcError{kInternalError,
                                 fmt::format("server is busy: this client has {} connections open, as many as one "
                                             "client may hold at once",
                                             share),
                                 {}}));
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

// The accept loop of one socket. Its acceptor is touched under `mutex` only,
// so that shutdown may close it from another thread.
struct UnixServer::AcceptLoop : std::enable_shared_from_this<UnixServer::AcceptLoop> {
  AcceptLoop(vorn_common::Runtime& rt, std::shared_ptr<const ListenerShare> listener_share,
             std::shared_ptr<vorn_common::ConnectionSlots> open_slots, std::shared_ptr<ClientTurns> dispatch_turns,
             std::shared_ptr<BulkLane> bulk_lane)
      : runtime(rt),
        acceptor(rt.io()),
        retry(rt.io()),
        share(std::move(listener_share)),
        slots(std::move(open_slots)),
        turns(std::move(dispatch_turns)),
        bulk(std::move(bulk_lane)) {}

  void wait() {
    std::lock_guard lock(mutex);
    if (stopped) return;
    acceptor.async_wait(stream::acceptor::wait_read,
                        [self = shared_from_this()](std::error_code ec) { self->on_ready(ec); });
  }

  void on_ready(std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) return on_error(ec);
    // Take what is queued, then wait again; a bounded batch keeps one busy
    // listener from starving the others. A slot is taken only for a client
    // that is there, so that at the cap the idle connection asked to close
    // makes room for someone.
    for (int i = 0; i < 64 && client_waiting(); ++i) {
      if (!take_slot()) return;  // waits for a connection to close
      vorn_common::ConnectionSlot slot(slots);
      int fd;
      {
        std::lock_guard lock(mutex);
        if (stopped) return;
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      }
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED) continue;
        return on_error(std::error_code(err, std::system_category()));
      }
      backoff = kFirstBackoff;
      std::string peer = peer_of(fd);
      if (const auto charged = slot.charge(peer); charged != vorn_common::ConnectionSlots::Charged::Yes) {
        if (charged == vorn_common::ConnectionSlots::Charged::RefusedReport) {
          log::warn(kServerLogTarget, "A client holds {} connections, as many as one client may: refusing more on {}",
                    slots->share(), share->context);
        }
        refuse_at_share(fd, slots->share());
        continue;
      }
      auto connection = std::make_shared<Connection>(runtime, fd, share, std::move(slot), peer);
      (void)turns->run(
          peer, ClientTurns::Where::Io, [connection] { connection->start(); },
          [&connection](ClientTurns::Ticket ticket) { connection->park(ticket); });
    }
    wait();
  }

  bool client_waiting() {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    pollfd pending{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&pending, 1, 0) == 1;
  }

  // True with a slot taken for the next connection; false at the cap, and
  // the loop waits again once a connection has closed.
  bool take_slot() {
    const auto taken =
        slots->take_or_wait([self = shared_from_this()] { asio::post(self->runtime.io(), [self] { self->wait(); }); });
    if (taken == vorn_common::ConnectionSlots::Taken::WaitReport) {
      log::warn(kServerLogTarget, "Open connections reached their cap of {}: accepting on {} waits until one closes",
                slots->cap(), share->context);
    }
    return taken == vorn_common::ConnectionSlots::Taken::Yes;
  }

  void on_error(std::error_code ec) {
    log::error(kServerLogTarget, "Accept error on {}: {}", share->context, ec.message());
    std::lock_guard lock(mutex);
    if (stopped) return;
    retry.expires_after(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
    retry.async_wait([self = shared_from_this()](std::error_code e) {
      if (!e) self->wait();
    });
  }

  void stop() {
    std::lock_guard lock(mutex);
    stopped = true;
    std::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
  }

  vorn_common::Runtime& runtime;
  std::mutex mutex;
  stream::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::milliseconds backoff = kFirstBackoff;
  bool stopped = false;
  std::shared_ptr<const ListenerShare> share;           // what its connections share with it
  std::shared_ptr<vorn_common::ConnectionSlots> slots;  // shared by the server's listeners
  std::shared_ptr<ClientTurns> turns;                   // likewise; the share's is not owned
  std::shared_ptr<BulkLane> bulk;                       // likewise
};

tl::expected<std::unique_ptr<UnixServer>, ServeError> UnixServer::start(vorn_common::Runtime& runtime,
                                                                        ObjectServer server,
                                                                        std::vector<Listener> listeners,
                                                                        ServerLimits limits) {
  std::unique_ptr<UnixServer> self(new UnixServer());
  self->shut_down_ = true;  // nothing to remove until every socket is ready
  keep_freed_memory_returnable();
  auto budget = std::make_shared<LineBudget>(limits.line_budget_bytes);
  auto replies = std::make_shared<vorn_common::ByteBudget>(limits.reply_budget_bytes);
  auto slots = std::make_shared<vorn_common::ConnectionSlots>(
      limits.max_connections > 0 ? limits.max_connections
                                 : vorn_common::ConnectionSlots::cap_from_descriptor_limit(kDescriptorsPerConnection),
      limits.max_connections_per_peer);
  auto turns = std::make_shared<ClientTurns>(runtime, limits.turns_per_peer);
  auto bulk = std::make_shared<BulkLane>(runtime, vorn_common::usable_processors());
  auto stopping = vorn_common::CancelToken::make();
  if (!stopping) return tl::make_unexpected(system_error(stopping.error()));
  self->stopping_ = *stopping;
  self->in_flight_ = std::make_shared<InFlight>();
  for (const auto& l : listeners) {
    if (socket_is_live(l.path)) {
      return tl::make_unexpected(ServeError{std::make_error_code(std::errc::address_in_use),
                                            fmt::format("{} is in use by a running server", l.path)});
    }
    std::error_code ignored;
    std::filesystem::remove(l.path, ignored);  // a stale socket from an earlier run, or nothing
    const auto parent = std::filesystem::path(l.path).parent_path();
    if (!parent.empty()) {
      if (auto made = vorn_common::make_directories(parent, 0777); !made) {
        return tl::make_unexpected(system_error(made.error()));
      }
    }
    auto fd = bind_listener(l.path);
    if (!fd) return tl::make_unexpected(std::move(fd.error()));
    auto share = std::make_shared<const ListenerShare>(
        ListenerShare{l.context, server, limits, budget, replies, self->stopping_, self->in_flight_, turns, bulk});
    auto loop = std::make_shared<AcceptLoop>(runtime, std::move(share), slots, turns, bulk);
    std::error_code assign_error;
    loop->acceptor.assign(stream(), *fd, assign_error);
    if (assign_error) {
      ::close(*fd);
      return tl::make_unexpected(system_error(assign_error));
    }
    log::info(kServerLogTarget, "  {} \u2192 unix://{}", l.context, l.path);
    loop->wait();
    self->loops_.push_back(std::move(loop));
    self->paths_.push_back(l.path);
  }
  self->shut_down_ = false;
  const std::string r = rule();
  log::info(kServerLogTarget, "{}", r);
  log::info(kServerLogTarget, "  Raw JSON-RPC \u2014 {} context(s) active", listeners.size());
  for (const auto& l : listeners) log::info(kServerLogTarget, "  {} \u2192 unix://{}", l.context, l.path);
  log::info(kServerLogTarget, "{}", r);
  return self;
}

void UnixServer::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  stopping_->cancel();
  for (auto& loop : loops_) loop->stop();
  loops_.clear();
  for (const auto& path : paths_) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    log::info(kServerLogTarget, "  Removed socket: {}", path);
  }
  in_flight_->wait_idle(kShutdownGrace);
}

UnixServer::~UnixServer() {
  if (!shut_down_) {
    shutdown();
  } else {
    for (auto& loop : loops_) loop->stop();  // a start-up that failed half-way
  }
}

tl::expected<void, ServeError> run_object_server(vorn_common::Runtime& runtime, const ObjectServer& server,
                                                 std::vector<Listener> listeners, ServerLimits limits) {
  // SIGINT is caught before the first request can be answered (some are
  // answered on the accepting thread at once), so that a client that has
  // seen an answer may rely on SIGINT shutting the server down.
  asio::signal_set signals(runtime.io());
  std::error_code ec;
  signals.add(SIGINT, ec);
  auto started = UnixServer::start(runtime, server, std::move(listeners), limits);
  if (!started) return tl::make_unexpected(std::move(started.error()));
  if (ec) {
    // The sockets keep serving until the process ends, as they would had
    // nothing been built around them.
    (*started).release();
    return tl::make_unexpected(system_error(ec));
  }
  std::promise<void> interrupted;
  signals.async_wait([&](std::error_code, int) { interrupted.set_value(); });
  interrupted.get_future().wait();
  log::info(kServerLogTarget, "Shutting down...");
  (*started)->shutdown();
  return {};
}

}  // namespace wexo
