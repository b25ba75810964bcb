// A connection of the object server (unix_server.hpp says what it does for
// its clients): one line read, one request dispatched, one reply written.
// Its reading side (the line, its limits, its charge, its dispatch) is in
// connection.cpp; its replying side (the reply's charge, streamed results,
// the reply limit) in connection_reply.cpp.
#pragma once

#include "bulk_lane.hpp"
#include "client_turns.hpp"
#include "wexo/request_memory.hpp"
#include "wexo/object_server.hpp"
#include "wexo/unix_server.hpp"
#include "wexo/wire.hpp"

#include <vorn_common/byte_budget.hpp>
#include <vorn_common/cancel.hpp>
#include <vorn_common/client_text.hpp>
#include <vorn_common/connection_slots.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_common/text_source.hpp>

#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace wexo {

// The requests of a server that are being dispatched, so that its shutdown
// can let the cancelled ones answer before the process goes on to end.
class UnixServer::InFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    idle_.notify_all();
  }
  void wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, limit, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

namespace detail {

using InFlight = UnixServer::InFlight;
using stream = asio::local::stream_protocol;

// What the connections of one listener share with it: one copy per
// listener, not per connection.
struct ListenerShare {
  std::string context;
  ObjectServer server;
  ServerLimits limits;
  std::shared_ptr<LineBudget> budget;
  std::shared_ptr<vorn_common::ByteBudget> replies;          // the bytes of replies not yet taken
  std::shared_ptr<const vorn_common::CancelToken> stopping;  // the server's, cancelled at its shutdown
  std::shared_ptr<InFlight> in_flight;
  // Not owned: the turns' queues hold the connections waiting in them, and
  // a connection that held its turns would keep them, and itself, for good
  // once the work that drains them is dropped at a shutdown.
  std::weak_ptr<ClientTurns> turns;
  // Where the rest of large streamed replies is made; not owned, likewise.
  std::weak_ptr<BulkLane> bulk;
};

// One connection: read one line, dispatch it on the blocking pool, write one
// line, close.
//
// The common case costs at most one hand-over: the line is usually there
// when the connection is accepted, so the accepting I/O thread reads it at
// once and answers a request that never blocks itself; otherwise the pool
// thread that dispatches it (or, for a handler that waited asynchronously,
// the I/O thread that completes it) writes the reply and closes, and the
// descriptor never meets the reactor. Only a line that arrives in pieces, or
// a reply the socket cannot take at once, goes through asynchronous
// operations on the connection's strand (with the line deadline).
// What the texts a request's handler reads again take from the line budget
// as they are read (vorn_common/client_text.hpp): held as the request's own
// charge is, and given back with it.
class RequestAllowance final : public vorn_common::client_text::Allowance {
 public:
  explicit RequestAllowance(std::shared_ptr<LineBudget> budget) : budget_(std::move(budget)) {}
  ~RequestAllowance() override { budget_->give_back(taken_.exchange(0)); }
  RequestAllowance(const RequestAllowance&) = delete;
  RequestAllowance& operator=(const RequestAllowance&) = delete;

  [[nodiscard]] bool take(std::size_t bytes) override {
    if (budget_->take(bytes, bytes) == 0) return false;
    taken_.fetch_add(bytes);
    return true;
  }
  // What was taken so far, now the caller's to give back.
  [[nodiscard]] std::size_t settle() { return taken_.exchange(0); }

 private:
  std::shared_ptr<LineBudget> budget_;
  std::atomic<std::size_t> taken_{0};
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(vorn_common::Runtime& runtime, int fd, std::shared_ptr<const ListenerShare> share,
             vorn_common::ConnectionSlot slot, std::string peer)
      : runtime_(runtime), fd_(fd), share_(std::move(share)), slot_(std::move(slot)), peer_(std::move(peer)) {}

  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
    // A streamed reply's buffer (a piece of its text at a time) is charged
    // nothing and is as large as any other connection's: freeing it leaves
    // nothing for a trim to give back that the next reply will not take.
    const std::size_t released = LineBudget::held(charged_, buffer_) + request_charged_ +
                                 (reply_charged_ > 0 ? LineBudget::held(reply_charged_, reply_) : 0);
    std::string().swap(buffer_);
    std::string().swap(reply_);
    share_->budget->give_back(charged_);
    share_->budget->give_back(request_charged_);
    if (line_id_ != 0) share_->budget->end_line(line_id_);
    share_->replies->give_back(reply_charged_);
    if (state_.load() == State::Dispatched) share_->in_flight->end();  // a handler that never answered
    share_->budget->released(released, runtime_);
  }

  // At the connection's turn, on an I/O thread (the accepting one when its
  // client has a turn free at once).
  void start();

  // The connection waits for its client's turn as `ticket` (called before
  // it is queued, so before `start`): it is under the line limit and marked
  // idle from now, as any other connection is from its accept, so that a
  // client whose turns are all taken cannot park connections beyond every
  // limit; once they close it, it leaves the queue.
  void park(ClientTurns::Ticket ticket);

 private:
  // Where the connection is. One state, so that what it is doing (waiting,
  // reading, answering, closed) never disagrees with itself. Read from any
  // thread; changed by whoever holds the connection's work at the time (its
  // strand once it has one).
  enum class State : std::uint8_t {
    Accepted,    // its turn came at its accept: its first bytes are read there
    Parked,      // waits for its client's turn, its line limits running on its strand
    Reading,     // its line is being read, under the line limits
    Answering,   // its line is complete (or refused): its request is read and answered
    Dispatched,  // its request is with a handler, counted in the share's `in_flight` until answered
    Replying,    // its reply is being written
    Bulk,        // its streamed reply's rest is made on the waiting pool
    Closed,      // closed: its line never came, it made room at the cap, its caller left, or its reply was written
  };

  // Whether it still waits for (the rest of) its line.
  bool waits_for_line() const {
    const State now = state_.load();
    return now == State::Parked || now == State::Reading;
  }

  void begin();

  // Adds received bytes; true when the connection has moved on (a complete
  // line is being dispatched, or the line was refused).
  bool take(std::size_t n);

  // Grows the line buffer to hold `needed` bytes within the server's budget:
  // doubling where the budget allows, else by what is left of it (never by
  // a chunk at a time, which would copy the line over and over). False when
  // not even `needed` fits.
  bool make_room(std::size_t needed);

  // Hands the descriptor to the reactor on a strand of its own.
  void adopt_socket();

  int descriptor() { return socket_ ? socket_->native_handle() : fd_; }

  void go_async();

  // The line limit, counted from the accept, and the idle mark.
  void arm_line_limits();

  // On the connection's strand, while it waits for its line. The reads may
  // lag behind the client (its bytes wait in the socket while the read that
  // takes them is still to run), so a line the client has sent counts even
  // if it is not read yet.
  bool line_sent() { return vorn_common::unread_request_waiting(descriptor()); }

  void wait_for_line();

  void make_room();

  // On the connection's strand.
  void close_idle(std::string_view why);

  // The bytes are read here, on the strand, after a wait: never ahead of it
  // by the reactor, so that a line the client has sent is either still in
  // the socket or seen here when `line_sent` looks.
  void read_more();

  void on_read(std::error_code ec, std::size_t n);

  void read_failed(std::error_code ec);

  void refuse_long_line(std::size_t limit);

  void stop_deadline();

  // A short line is read where it arrived, so that requests that never block
  // are answered without waiting for the pool; a long one is read on the pool.
  void dispatch_line();

  // The request, or the reply line to a line that is none.
  tl::expected<JsonRpcRequest, std::string> read_line();

  // Lets the line go, buffer and place; `free_line` lets the buffer go and
  // keeps the place (where its request is charged), which
  // `leave_line_place` then gives up.
  void drop_line();
  void free_line();
  void leave_line_place();

  bool charge_request(std::size_t charge);
  tl::unexpected<std::string> busy(std::size_t line_bytes);

  // The request and what its reply copied from it are gone (and, after a
  // large one, the memory it freed is handed back to the system).
  void drop_request();

  // Requests that never block are answered on the spot; the others are
  // dispatched on the pool, and a handler that waits asynchronously answers
  // later from an I/O thread without holding a pool thread.
  void answer(tl::expected<JsonRpcRequest, std::string> request, bool on_pool);

  void reply_on_pool(std::string reply);

  // A dispatched request's reply. A large one is held until its caller has
  // taken it, so it must find room among the replies not yet taken; without
  // room its caller gets a short error with the request's id instead. A
  // result the handler offered as a source (answering the empty string) is
  // written from it as its caller reads, a piece at a time: it holds no more
  // than a piece and counts against no budget.
  void write_response(JsonRpcResponse response);

  // `line` is the reply with the empty string as its result: the text of
  // `source` goes between its quotes.
  void write_streamed(std::string line, std::unique_ptr<vorn_common::TextSource> source);

  // Not on an I/O thread (the source may read a file): adds the stream's
  // next pieces, escaped, to what `reply_` holds until it holds a chunk's
  // worth, and the rest of the line once the text has ended. A source that
  // fails cuts the reply: the caller sees the connection end without a line.
  void fill();

  // On any thread, with no operation of the connection pending: writes what
  // the socket takes at once (never waiting) and leaves the rest to the
  // reactor, for at most the reply time limit.
  void write_reply(std::string reply);

  // Sends `reply_` as far as the socket takes it, then a streamed result's
  // next pieces while it takes them all; what it cannot take now is written
  // as the caller reads, each next piece read on the pool.
  void send_or_wait();

  // A streamed reply past its first megabyte is bulk: the rest is made in
  // the server's lane (bulk_lane.hpp), a piece at a time. With no operation
  // of the connection pending, `sent` bytes sent by the piece running: true
  // when it handed the rest over.
  bool hand_off_bulk(std::size_t sent);
  // Runs a piece of the rest of a large streamed reply in the server's lane.
  void run_bulk(vorn_common::UniqueTask piece);

  // On the connection's strand.
  void write_rest();

  // Shuts the sending side down (the client sees the end of the reply) and
  // closes.
  void close_now();

  vorn_common::Runtime& runtime_;
  int fd_ = -1;
  std::optional<stream::socket> socket_;
  std::optional<asio::steady_timer> deadline_;
  std::shared_ptr<const ListenerShare> share_;
  std::atomic<State> state_{State::Accepted};
  ClientTurns::Ticket ticket_ = 0;                    // its place in its client's queue while parked
  std::size_t reply_charged_ = 0;                     // of `reply_`, taken from the share's `replies`
  std::shared_ptr<vorn_common::CancelToken> cancel_;  // the request's, while it is dispatched
  std::shared_ptr<RequestAllowance> allowance_;       // likewise
  vorn_common::StreamedResult streamed_;              // where the request's handler may offer its result's text
  std::unique_ptr<vorn_common::TextSource> stream_;   // that text while it is written
  std::string stream_tail_;                           // the rest of the line after it
  std::size_t streamed_bytes_ = 0;                    // of the reply, sent so far
  std::size_t charged_ = 0;                           // of `buffer_`, taken from `share_->budget`
  std::size_t request_charged_ = 0;                   // of the request read from it, likewise
  std::uint64_t line_id_ = 0;                         // its place among the lines read (`begin_line`); 0: none
  std::array<char, kReadChunk> chunk_{};
  std::string buffer_;
  std::string reply_;
  vorn_common::ConnectionSlot slot_;  // given back once the connection is gone
  std::string peer_;                  // the client, as `peer_of` names it
  const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
};

}  // namespace detail
}  // namespace wexo
