#include "vorn_compute_server/tcp_bridge.hpp"

#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket client, std::string peer, std::string socket_path, vorn_common::ConnectionSlot slot)
      : client_(std::move(client)),
        daemon_(client_.get_executor()),
        peer_(std::move(peer)),
        socket_path_(std::move(socket_path)),
        slot_(std::move(slot)) {}

  void start() {
    asio::local::stream_protocol::endpoint endpoint;
    try {
      endpoint = asio::local::stream_protocol::endpoint(socket_path_);
    } catch (const std::exception&) {
      // A path too long for a Unix socket address: as the system would say.
      vlog::warn(kTarget, "TCP bridge: failed to connect to {}: {}", socket_path_,
                 std::error_code(ENAMETOOLONG, std::system_category()).message());
      finish();
      return;
    }
    daemon_.async_connect(endpoint, [self = shared_from_this()](const std::error_code& ec) {
      if (ec) {
        vlog::warn(kTarget, "TCP bridge: failed to connect to {}: {}", self->socket_path_, ec.message());
        self->finish();
        return;
      }
      self->read_client();
      self->read_daemon();
    });
  }

 private:
  // Client to daemon. Its end (end of stream or a failure on either side) is
  // passed on as a half-close, so the daemon still answers a request whose
  // sender has stopped sending.
  void read_client() {
    client_.async_read_some(asio::buffer(up_), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
      if (ec) return self->end_upstream();
      asio::async_write(self->daemon_, asio::buffer(self->up_.data(), n),
                        [self](const std::error_code& wec, std::size_t) {
                          if (wec) return self->end_upstream();
                          self->read_client();
                        });
    });
  }

  void end_upstream() {
    if (closed_) return;
    std::error_code ignored;
    daemon_.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  // Daemon to client. The daemon closes after its reply; that, or any
  // failure, ends the connection.
  void read_daemon() {
    daemon_.async_read_some(asio::buffer(down_), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
      if (ec) return self->finish();
      asio::async_write(self->client_, asio::buffer(self->down_.data(), n),
                        [self](const std::error_code& wec, std::size_t) {
                          if (wec) return self->finish();
                          self->read_daemon();
                        });
    });
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    client_.shutdown(asio::socket_base::shutdown_send, ignored);
    client_.close(ignored);
    daemon_.close(ignored);
    vlog::debug(kTarget, "TCP bridge: connection from {} closed", peer_);
  }

  asio::ip::tcp::socket client_;
  asio::local::stream_protocol::socket daemon_;
  std::string peer_;
  std::string socket_path_;
  std::array<char, 8192> up_{};
  std::array<char, 8192> down_{};
  bool closed_ = false;
  vorn_common::ConnectionSlot slot_;  // given back once both sockets are gone
};

}  // namespace

TcpBridge::TcpBridge(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor, std::string socket_path,
                     std::uint16_t port, std::size_t max_connections)
    : executor_(std::move(executor)),
      acceptor_(std::move(acceptor)),
      retry_(acceptor_.get_executor()),
      backoff_(kFirstBackoff),
      socket_path_(std::move(socket_path)),
      port_(port),
      slots_(std::make_shared<vorn_common::ConnectionSlots>(
          max_connections > 0 ? max_connections
                              : vorn_common::ConnectionSlots::cap_from_descriptor_limit(kDescriptorsPerConnection))) {}

tl::expected<std::shared_ptr<TcpBridge>, std::error_code> TcpBridge::bind(asio::any_io_executor executor,
                                                                          const std::string& address,
                                                                          std::uint16_t port, std::string socket_path,
                                                                          std::size_t max_connections) {
  std::error_code ec;
  auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return tl::unexpected(ec);
  asio::ip::tcp::acceptor acceptor(asio::make_strand(executor));
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(asio::ip::tcp::endpoint(ip, port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected(ec);
  return std::shared_ptr<TcpBridge>(
      new TcpBridge(std::move(executor), std::move(acceptor), std::move(socket_path), port, max_connections));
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

void TcpBridge::accept_next() {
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
                           std::error_code pec;
                           auto peer = client.remote_endpoint(pec);
                           std::string peer_str = pec ? std::string("unknown peer") : peer_text(peer);
                           auto strand = client.get_executor();
                           auto conn = std::make_shared<Connection>(std::move(client), std::move(peer_str),
                                                                    self->socket_path_, std::move(*slot));
                           asio::post(strand, [conn] { conn->start(); });
                           self->accept_next();
                         });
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
        TcpBridge::bind(io.get_executor(), options.bind_address, port, std::move(socket_path), options.max_connections);
    if (!bridge) {
      vlog::error(kTarget, "TCP bridge on port {} failed: {}", port, bridge.error().message());
      return;
    }
    (*bridge)->start();
  });
}

}  // namespace vorn_compute_server
