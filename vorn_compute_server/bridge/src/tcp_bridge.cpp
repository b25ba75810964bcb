#include "vorn_compute_server/tcp_bridge.hpp"

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <system_error>

#include "vorn_common/connection_slots.hpp"
#include "vorn_common/log.hpp"

namespace vorn_compute_server {
namespace {

namespace vlog = vorn_common::log;
constexpr std::string_view kTarget = "vorn_compute_server";

constexpr std::chrono::milliseconds kFirstBackoff{10};
// Without a cap of its own, the bridge holds at most an eighth of the
// open-file limit in connections: each takes two descriptors here and one of
// the Unix socket's server, and the rest is the process's own work.
constexpr std::size_t kDescriptorsPerConnection = 8;
constexpr std::chrono::milliseconds kMaxBackoff{1000};
constexpr std::chrono::milliseconds kMaxConnectBackoff{10};

std::string peer_text(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// accept(2) hands back network errors of a pending connection; they concern
// that one client, and the listener itself is fine (see accept(2), "Error
// handling"). A remote peer must not be able to end the bridge with them.
bool client_side_accept_error(const std::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
    case EAGAIN: return true;
    default: return false;
  }
}

// A client at its share gets one error line, as the daemon's socket gives
// its own clients at theirs, and its connection is closed at once.
void refuse_at_share(asio::ip::tcp::socket& client, std::size_t share) {
  const std::string line = fmt::format(
      "{{\"jsonrpc\":\"2.0\",\"error\":{{\"code\":-32603,\"message\":\"server is busy: this client has {} "
      "connections open, as many as one client may hold at once\"}},\"id\":null}}\n",
      share);
  (void)::send(client.native_handle(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::error_code ignored;
  client.shutdown(asio::socket_base::shutdown_send, ignored);
  client.close(ignored);
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket client, std::string peer, std::string socket_path, vorn_common::ConnectionSlot slot,
             std::chrono::milliseconds reply_timeout)
      : client_(std::move(client)),
        daemon_(client_.get_executor()),
        reply_deadline_(client_.get_executor()),
        connect_retry_(client_.get_executor()),
        peer_(std::move(peer)),
        socket_path_(std::move(socket_path)),
        slot_(std::move(slot)),
        reply_timeout_(reply_timeout) {}

  // On the connection's strand.
  void start() {
    // Until its client has sent a whole request line, the connection is idle:
    // at the cap it makes room for a new client.
    slot_.mark_idle([weak = weak_from_this(), executor = client_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->make_room();
      });
    });
    std::error_code ignored;
    client_.non_blocking(true, ignored);  // for `read_client`'s reads
    try {
      daemon_endpoint_ = asio::local::stream_protocol::endpoint(socket_path_);
    } catch (const std::exception&) {
      // A path too long for a Unix socket address: as the system would say.
      return failed_to_connect(std::error_code(ENAMETOOLONG, std::system_category()));
    }
    std::error_code ec;
    daemon_.open(daemon_endpoint_.protocol(), ec);
    if (!ec) daemon_.non_blocking(true, ec);
    if (ec) return failed_to_connect(ec);
    connect_limit_ = std::chrono::steady_clock::now() + reply_timeout_;
    connect_daemon();
  }

 private:
  // A Unix socket whose listen queue is full refuses a connection that would
  // not wait (EAGAIN) at once, where a client that blocks waits its turn;
  // asio's asynchronous connect would even take that refusal for a
  // connection in progress and hand over a socket that is not connected. So
  // the bridge connects itself and, while the daemon's queue is full, tries
  // again after a short pause (growing to 10 ms), within the reply time
  // limit: a burst of clients on the daemon's socket delays a bridged client
  // as it delays the daemon's own, and refuses none.
  void connect_daemon() {
    if (closed_) return;
    if (::connect(daemon_.native_handle(), daemon_endpoint_.data(), static_cast<socklen_t>(daemon_endpoint_.size())) ==
        0) {
      read_client();
      read_daemon();
      return;
    }
    const int err = errno;
    if ((err == EAGAIN || err == EINTR) && std::chrono::steady_clock::now() < connect_limit_) {
      connect_retry_.expires_after(connect_backoff_);
      connect_backoff_ = std::min(connect_backoff_ * 2, kMaxConnectBackoff);
      connect_retry_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec) self->connect_daemon();
      });
      return;
    }
    failed_to_connect(std::error_code(err, std::system_category()));
  }

  void failed_to_connect(const std::error_code& ec) {
    vlog::warn(kTarget, "TCP bridge: failed to connect to {}: {}", socket_path_, ec.message());
    finish();
  }

  // Client to daemon. Its end (end of stream or a failure on either side) is
  // passed on as a half-close, so the daemon still answers a request whose
  // sender has stopped sending. The client's bytes are read here, on the
  // connection's strand, after a wait: never ahead of it by the reactor, so
  // that what the client has sent is either still in the socket or seen
  // here when `make_room` looks.
  void read_client() {
    client_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](const std::error_code& ec) {
      if (ec) return self->end_upstream();
      std::error_code rec;
      const std::size_t n = self->client_.read_some(asio::buffer(self->up_), rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) return self->read_client();
      if (rec) return self->end_upstream();
      if (std::memchr(self->up_.data(), '\n', n) != nullptr) self->request_sent();
      asio::async_write(self->daemon_, asio::buffer(self->up_.data(), n),
                        [self](const std::error_code& wec, std::size_t) {
                          if (wec) return self->end_upstream();
                          self->read_client();
                        });
    });
  }

  void end_upstream() {
    if (closed_) return;
    request_sent();  // it has ended, with or without a line feed
    std::error_code ignored;
    daemon_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  // Daemon to client. The daemon closes after its reply; that, or any
  // failure, ends the connection. From the reply's first bytes on, the
  // client has the reply time limit to take all of it: a client that stops
  // reading must not keep its place (the daemon's side has a limit of its
  // own, but the bytes relayed so far would wait here for good).
  void read_daemon() {
    daemon_.async_read_some(asio::buffer(down_), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
      if (ec) return self->finish();
      if (!self->replying_) {
        self->replying_ = true;
        self->request_sent();
        self->reply_deadline_.expires_after(self->reply_timeout_);
        self->reply_deadline_.async_wait([self](const std::error_code& tec) {
          if (tec || self->closed_) return;
          vlog::debug(kTarget, "TCP bridge: client {} did not take its reply in time", self->peer_);
          self->finish();
        });
      }
      asio::async_write(self->client_, asio::buffer(self->down_.data(), n),
                        [self](const std::error_code& wec, std::size_t) {
                          if (wec) return self->finish();
                          self->read_daemon();
                        });
    });
  }

  void request_sent() {
    request_sent_ = true;
    slot_.unmark_idle();
  }

  // Asked to make room at the cap. The reads here may lag behind the client
  // (a read still to run, a relay waiting for the daemon to take the bytes
  // before), so what the client has sent but the bridge has not read yet
  // counts too: a client that has sent its whole request keeps its
  // connection.
  void make_room() {
    if (closed_) return;
    if (request_sent_ || vorn_common::unread_request_waiting(client_.native_handle())) return request_sent();
    finish();
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    slot_.unmark_idle();
    reply_deadline_.cancel();
    connect_retry_.cancel();
    std::error_code ignored;
    client_.shutdown(asio::socket_base::shutdown_send, ignored);
    client_.close(ignored);
    daemon_.close(ignored);
    vlog::debug(kTarget, "TCP bridge: connection from {} closed", peer_);
  }

  asio::ip::tcp::socket client_;
  asio::local::stream_protocol::socket daemon_;
  asio::steady_timer reply_deadline_;
  asio::steady_timer connect_retry_;  // while the daemon's listen queue is full
  asio::local::stream_protocol::endpoint daemon_endpoint_;
  std::chrono::steady_clock::time_point connect_limit_;
  std::chrono::milliseconds connect_backoff_{1};
  bool replying_ = false;
  std::string peer_;
  std::string socket_path_;
  std::array<char, 8192> up_{};
  std::array<char, 8192> down_{};
  bool closed_ = false;
  bool request_sent_ = false;         // a line feed, the end of the stream, or a reply seen
  vorn_common::ConnectionSlot slot_;  // given back once both sockets are gone
  std::chrono::milliseconds reply_timeout_;
};

}  // namespace

TcpBridge::TcpBridge(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor, std::string socket_path,
                     std::uint16_t port, const TcpBridgeLimits& limits)
    : executor_(std::move(executor)),
      acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      backoff_(kFirstBackoff),
      socket_path_(std::move(socket_path)),
      port_(port),
      reply_timeout_(limits.reply_timeout),
      slots_(std::make_shared<vorn_common::ConnectionSlots>(
          limits.max_connections > 0
              ? limits.max_connections
              : vorn_common::ConnectionSlots::cap_from_descriptor_limit(kDescriptorsPerConnection),
          limits.max_connections_per_peer)) {}

tl::expected<std::shared_ptr<TcpBridge>, std::error_code> TcpBridge::bind(asio::any_io_executor executor,
                                                                          const std::string& address,
                                                                          std::uint16_t port, std::string socket_path,
                                                                          const TcpBridgeLimits& limits) {
  std::error_code ec;
  auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return tl::unexpected(ec);
  asio::ip::tcp::acceptor acceptor(asio::make_strand(executor));
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(asio::ip::tcp::endpoint(ip, port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(ec);
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();  // what port 0 became, for the log lines
  return std::shared_ptr<TcpBridge>(
      new TcpBridge(std::move(executor), std::move(acceptor), std::move(socket_path), ec ? port : bound, limits));
}

asio::ip::tcp::endpoint TcpBridge::local_endpoint() const {
  std::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void TcpBridge::start() { accept_next(); }

void TcpBridge::close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    std::error_code ignored;
    self->acceptor_.close(ignored);
    self->retry_.cancel();
  });
}

// A slot is taken only once a client is waiting, so that at the cap the
// idle connection it closes makes room for someone.
void TcpBridge::accept_next() {
  acceptor_.async_wait(asio::ip::tcp::acceptor::wait_read, [self = shared_from_this()](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // closed
    if (ec) return self->retry_later(ec);
    self->accept_waiting();
  });
}

void TcpBridge::accept_waiting() {
  // At the cap, the next accept waits until a connection has closed.
  const auto taken = slots_->take_or_wait([self = shared_from_this()] {
    asio::post(self->acceptor_.get_executor(), [self] {
      if (self->acceptor_.is_open()) self->accept_next();
    });
  });
  if (taken == vorn_common::ConnectionSlots::Taken::WaitReport) {
    vlog::warn(kTarget,
               "TCP bridge on port {}: open connections reached their cap of {}; accepting waits until one closes",
               port_, slots_->cap());
  }
  if (taken != vorn_common::ConnectionSlots::Taken::Yes) return;
  // Each client's socket gets a strand of its own, so its two directions never
  // run at the same time on different I/O threads.
  acceptor_.async_accept(asio::make_strand(executor_),
                         [self = shared_from_this(), slot = std::make_shared<vorn_common::ConnectionSlot>(slots_)](
                             const std::error_code& ec, asio::ip::tcp::socket client) mutable {
                           if (ec == asio::error::operation_aborted) return;  // closed
                           if (ec && client_side_accept_error(ec)) {
                             slot->reset();
                             return self->accept_next();
                           }
                           if (ec) {
                             slot->reset();
                             return self->retry_later(ec);
                           }
                           self->backoff_ = kFirstBackoff;
                           self->serve(std::move(client), std::move(*slot));
                           self->accept_next();
                         });
}

void TcpBridge::serve(asio::ip::tcp::socket client, vorn_common::ConnectionSlot slot) {
  std::error_code pec;
  auto peer = client.remote_endpoint(pec);
  // A client is its remote address, whatever port it comes from.
  const auto charged = slot.charge(pec ? std::string("unknown peer") : peer.address().to_string());
  if (charged != vorn_common::ConnectionSlots::Charged::Yes) {
    if (charged == vorn_common::ConnectionSlots::Charged::RefusedReport) {
      vlog::warn(kTarget, "TCP bridge on port {}: {} holds {} connections, as many as one client may; refusing more",
                 port_, peer.address().to_string(), slots_->share());
    }
    return refuse_at_share(client, slots_->share());
  }
  std::string peer_str = pec ? std::string("unknown peer") : peer_text(peer);
  auto strand = client.get_executor();
  auto conn = std::make_shared<Connection>(std::move(client), std::move(peer_str), socket_path_, std::move(slot),
                                           reply_timeout_);
  asio::post(strand, [conn] { conn->start(); });
}

// Out of descriptors (or memory), accept(2) fails until clients let go; the
// pending connection stays queued, so an immediate retry would only spin.
void TcpBridge::retry_later(const std::error_code& ec) {
  vlog::error(kTarget, "TCP bridge on port {}: accept error: {}", port_, ec.message());
  if (!acceptor_.is_open()) return;
  retry_.expires_after(backoff_);
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
  retry_.async_wait([self = shared_from_this()](const std::error_code& e) {
    if (!e && self->acceptor_.is_open()) self->accept_next();
  });
}

void tcp_bridge_task(asio::io_context& io, std::string socket_path, std::uint16_t port, TcpBridgeOptions options) {
  asio::post(io, [&io, socket_path = std::move(socket_path), port, options = std::move(options)]() mutable {
    vlog::warn(kTarget,
               "TCP bridge on port {} relays every method, object operations included, without authentication; "
               "expose the port to trusted networks only",
               port);
    auto bridge =
        TcpBridge::bind(io.get_executor(), options.bind_address, port, std::move(socket_path), options.limits);
    if (!bridge) {
      vlog::error(kTarget, "TCP bridge on port {} failed: {}", port, bridge.error().message());
      return;
    }
    (*bridge)->start();
  });
}

}  // namespace vorn_compute_server
