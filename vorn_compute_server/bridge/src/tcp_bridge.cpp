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
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <sys/socket.h>
#include <system_error>

#include "vorn_common/connection_slots.hpp"
#include "vorn_common/log.hpp"

namespace vorn_compute_server {

namespace tcp_bridge_detail {

// The connections relayed for each remote address, and among them those
// whose reply has begun, in the order their replies began: what the accept
// loop needs to find a place for a waiting address. Any thread; the `close`
// calls are made after the mutex is released and only post work.
class Peers {
 public:
  void admitted(const std::string& address) {
    const std::lock_guard lock(mutex_);
    ++peers_[address].held;
  }

  // A connection of `address` is gone, with its reply's mark (0: none).
  void ended(const std::string& address, std::uint64_t reply) {
    std::function<void()> dropped;  // destroyed outside the lock
    const std::lock_guard lock(mutex_);
    const auto it = peers_.find(address);
    if (it == peers_.end()) return;
    if (const auto r = it->second.replying.find(reply); r != it->second.replying.end()) {
      dropped = std::move(r->second);
      it->second.replying.erase(r);
    }
    if (--it->second.held == 0) peers_.erase(it);
  }

  // Marks a connection of `address` as replying; `close` asks it to make
  // room. Marks are never 0 and grow in the order replies began.
  [[nodiscard]] std::uint64_t reply_began(const std::string& address, std::function<void()> close) {
    const std::lock_guard lock(mutex_);
    const std::uint64_t mark = next_reply_++;
    peers_[address].replying.emplace(mark, std::move(close));
    return mark;
  }

  [[nodiscard]] std::size_t held_by(const std::string& address) const {
    const std::lock_guard lock(mutex_);
    const auto it = peers_.find(address);
    return it == peers_.end() ? 0 : it->second.held;
  }

  // For an address holding `held` connections: the `close` of the
  // connection, of the address holding the most and at least two more than
  // `held`, whose reply began first; it is unmarked, so it is asked once.
  // Empty when no address holds that many with a reply begun: taking a place
  // from an address holding one more would only swap who waits.
  [[nodiscard]] std::function<void()> place_for(std::size_t held) {
    const std::lock_guard lock(mutex_);
    Peer* most = nullptr;
    for (auto& [address, peer] : peers_) {
      if (peer.replying.empty() || peer.held < held + 2) continue;
      if (most == nullptr || peer.held > most->held ||
          (peer.held == most->held && peer.replying.begin()->first < most->replying.begin()->first)) {
        most = &peer;
      }
    }
    if (most == nullptr) return {};
    auto close = std::move(most->replying.begin()->second);
    most->replying.erase(most->replying.begin());
    return close;
  }

 private:
  struct Peer {
    std::size_t held = 0;
    std::map<std::uint64_t, std::function<void()>> replying;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Peer> peers_;
  std::uint64_t next_reply_ = 1;
};

}  // namespace tcp_bridge_detail

namespace {

using tcp_bridge_detail::Peers;

namespace vlog = vorn_common::log;
constexpr std::string_view kTarget = "vorn_compute_server";

constexpr std::chrono::milliseconds kFirstBackoff{10};
// Without a cap of its own, the bridge holds at most an eighth of the
// open-file limit in connections: each takes two descriptors here and one of
// the Unix socket's server, and the rest is the process's own work.
constexpr std::size_t kDescriptorsPerConnection = 8;
constexpr std::chrono::milliseconds kMaxBackoff{1000};
// At the cap, up to a quarter of it wait for a place, accepted: one more
// descriptor each.
constexpr std::size_t kWaitingPerCap = 4;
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

// A refused client gets one error line, as the daemon's socket gives its
// own clients, and its connection is closed at once.
void refuse(asio::ip::tcp::socket& client, const std::string& message) {
  const std::string line =
      fmt::format("{{\"jsonrpc\":\"2.0\",\"error\":{{\"code\":-32603,\"message\":\"{}\"}},\"id\":null}}\n", message);
  (void)::send(client.native_handle(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::error_code ignored;
  client.shutdown(asio::socket_base::shutdown_send, ignored);
  client.close(ignored);
}

void refuse_at_share(asio::ip::tcp::socket& client, std::size_t share) {
  refuse(client,
         fmt::format("server is busy: this client has {} connections open, as many as one client may hold at once",
                     share));
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket client, std::string peer, std::string socket_path, vorn_common::ConnectionSlot slot,
             std::chrono::milliseconds reply_timeout, std::chrono::milliseconds idle_after, std::string address,
             std::shared_ptr<vorn_common::ConnectionSlots> slots, std::shared_ptr<Peers> peers)
      : client_(std::move(client)),
        daemon_(client_.get_executor()),
        reply_deadline_(client_.get_executor()),
        connect_retry_(client_.get_executor()),
        idle_after_timer_(client_.get_executor()),
        peer_(std::move(peer)),
        socket_path_(std::move(socket_path)),
        slot_(std::move(slot)),
        reply_timeout_(reply_timeout),
        idle_after_(idle_after),
        address_(std::move(address)),
        slots_(std::move(slots)),
        peers_(std::move(peers)) {
    peers_->admitted(address_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The address's charge and count go with the last handler; the slot after
  // them.
  ~Connection() {
    peers_->ended(address_, reply_);
    slots_->discharge(address_);
  }

  // On the connection's strand.
  void start() {
    // A connection whose client has not sent a whole request line within
    // `idle_after` is idle: at the cap it makes room for a new client. Not
    // before: while clients wait at the cap, a connection just let in would
    // be the one asked, before its client's first bytes could arrive.
    if (idle_after_ <= std::chrono::milliseconds::zero()) {
      mark_idle();
    } else {
      idle_after_timer_.expires_after(idle_after_);
      idle_after_timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
        if (!ec && !self->closed_ && !self->request_sent_) self->mark_idle();
      });
    }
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

  void mark_idle() {
    slot_.mark_idle([weak = weak_from_this(), executor = client_.get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->make_room();
      });
    });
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
        self->reply_ = self->peers_->reply_began(
            self->address_, [weak = self->weak_from_this(), executor = self->client_.get_executor()] {
              asio::post(executor, [weak] {
                if (auto conn = weak.lock()) conn->make_room_for_another();
              });
            });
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
    idle_after_timer_.cancel();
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

  // Asked to make room for an address holding fewer connections than this
  // one's.
  void make_room_for_another() {
    if (closed_) return;
    vlog::debug(kTarget, "TCP bridge: client {} closed to make room for an address holding fewer connections", peer_);
    finish();
  }

  void finish() {
    if (closed_) return;
    closed_ = true;
    slot_.unmark_idle();
    reply_deadline_.cancel();
    connect_retry_.cancel();
    idle_after_timer_.cancel();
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
  asio::steady_timer idle_after_timer_;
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
  std::chrono::milliseconds idle_after_;
  std::string address_;  // the remote address its share is charged to
  std::shared_ptr<vorn_common::ConnectionSlots> slots_;
  std::shared_ptr<Peers> peers_;
  std::uint64_t reply_ = 0;  // its mark with `peers_` once its reply has begun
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
      idle_after_(limits.idle_after),
      slots_(std::make_shared<vorn_common::ConnectionSlots>(
          limits.max_connections > 0
              ? limits.max_connections
              : vorn_common::ConnectionSlots::cap_from_descriptor_limit(kDescriptorsPerConnection),
          limits.max_connections_per_peer)),
      peers_(std::make_shared<Peers>()),
      max_waiting_(std::max<std::size_t>(1, slots_->cap() / kWaitingPerCap)) {}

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
    while (!self->waiting_.empty()) {
      self->waiting_.front().client.close(ignored);
      self->slots_->discharge(self->waiting_.front().address);
      self->waiting_.pop_front();
    }
  });
}

// Accepting goes on at the cap, so that the bridge knows which addresses
// wait: the kernel's listen queue would serve them in arrival order, and
// many addresses could keep another one behind theirs for good.
void TcpBridge::accept_next() {
  // Each client's socket gets a strand of its own, so its two directions never
  // run at the same time on different I/O threads.
  acceptor_.async_accept(asio::make_strand(executor_),
                         [self = shared_from_this()](const std::error_code& ec, asio::ip::tcp::socket client) {
                           if (ec == asio::error::operation_aborted) return;  // closed
                           if (ec && client_side_accept_error(ec)) return self->accept_next();
                           if (ec) return self->retry_later(ec);
                           self->backoff_ = kFirstBackoff;
                           self->arrived(std::move(client));
                           self->accept_next();
                         });
}

// On the acceptor's strand.
void TcpBridge::arrived(asio::ip::tcp::socket client) {
  std::error_code pec;
  const auto peer = client.remote_endpoint(pec);
  // A client is its remote address, whatever port it comes from.
  std::string address = pec ? std::string("unknown peer") : peer.address().to_string();
  const auto charged = slots_->charge(address);
  if (charged != vorn_common::ConnectionSlots::Charged::Yes) {
    if (charged == vorn_common::ConnectionSlots::Charged::RefusedReport) {
      vlog::warn(kTarget, "TCP bridge on port {}: {} holds {} connections, as many as one client may; refusing more",
                 port_, address, slots_->share());
    }
    return refuse_at_share(client, slots_->share());
  }
  waiting_.push_back(Waiting{std::move(client), std::move(address)});
  if (waiting_.size() > max_waiting_) {
    // Of the address holding the most, its newest: the one just come, when
    // that is its own.
    auto refused = waiting_.end();
    std::size_t most = 0;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      const std::size_t held = slots_->held_by(it->address);  // waiting ones included
      if (held >= most) {
        most = held;
        refused = it;
      }
    }
    refuse_waiting(refused);
  }
  admit_waiting();
}

void TcpBridge::refuse_waiting(std::list<Waiting>::iterator which) {
  refuse(which->client,
         "server is busy: every connection the bridge relays at once is taken, and as many clients wait for one as "
         "may");
  slots_->discharge(which->address);
  waiting_.erase(which);
}

// On the acceptor's strand: gives free places to the waiting clients whose
// addresses hold the fewest connections (the longest waiting among equals);
// at the cap, asks for room.
void TcpBridge::admit_waiting() {
  while (!waiting_.empty()) {
    auto next = waiting_.begin();
    std::size_t fewest = peers_->held_by(next->address);
    for (auto it = std::next(next); it != waiting_.end() && fewest > 0; ++it) {
      if (const std::size_t held = peers_->held_by(it->address); held < fewest) {
        fewest = held;
        next = it;
      }
    }
    if (!slot_asked_) {
      // At the cap, the slots ask the idle connection marked longest ago to
      // close; the resume clears both asks, as a place has come.
      const auto taken = slots_->take_or_wait([self = shared_from_this()] {
        asio::post(self->acceptor_.get_executor(), [self] {
          self->slot_asked_ = false;
          self->place_asked_ = false;
          self->admit_waiting();
        });
      });
      if (taken == vorn_common::ConnectionSlots::Taken::Yes) {
        Waiting admitted = std::move(*next);
        waiting_.erase(next);
        serve(std::move(admitted), vorn_common::ConnectionSlot(slots_));
        continue;
      }
      slot_asked_ = true;
      if (taken == vorn_common::ConnectionSlots::Taken::WaitReport) {
        vlog::warn(kTarget,
                   "TCP bridge on port {}: open connections reached their cap of {}; new clients wait for a place, "
                   "the addresses holding fewest first",
                   port_, slots_->cap());
      }
    }
    // One connection at a time makes room, so that one waiting client does
    // not end several.
    if (!place_asked_) {
      if (auto close = peers_->place_for(fewest)) {
        place_asked_ = true;
        close();
      }
    }
    return;
  }
}

void TcpBridge::serve(Waiting waiting, vorn_common::ConnectionSlot slot) {
  std::error_code pec;
  auto peer = waiting.client.remote_endpoint(pec);
  std::string peer_str = pec ? std::string("unknown peer") : peer_text(peer);
  auto strand = waiting.client.get_executor();
  auto conn =
      std::make_shared<Connection>(std::move(waiting.client), std::move(peer_str), socket_path_, std::move(slot),
                                   reply_timeout_, idle_after_, std::move(waiting.address), slots_, peers_);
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
