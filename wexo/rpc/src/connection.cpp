#include "connection.hpp"

#include "wexo/dispatcher.hpp"
#include "wexo/json.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/utf8.hpp>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <utility>

namespace wexo::detail {

namespace log = vorn_common::log;

namespace {
// Lines up to this size are parsed on the I/O thread they arrived on.
constexpr std::size_t kReadInPlaceBytes = 64 * 1024;
}  // namespace

// At the connection's turn, on an I/O thread (the accepting one when its
// client has a turn free at once).
void Connection::start() {
  if (state_.load() != State::Accepted) {
    // Parked: its limits have run on its strand since its accept (and may
    // have closed it); it goes on there.
    return asio::post(socket_->get_executor(), [self = shared_from_this()] { self->begin(); });
  }
  begin();
}

// The connection waits for its client's turn as `ticket` (called before
// it is queued, so before `start`): it is under the line limit and marked
// idle from now, as any other connection is from its accept, so that a
// client whose turns are all taken cannot park connections beyond every
// limit; once they close it, it leaves the queue.
void Connection::park(ClientTurns::Ticket ticket) {
  adopt_socket();
  if (!socket_) return;  // it waits without limits, as it would have
  ticket_ = ticket;
  state_ = State::Parked;
  arm_line_limits();
}

void Connection::begin() {
  if (state_.load() == State::Closed) return;  // closed while it waited for its turn
  state_ = State::Reading;
  const ssize_t n = ::recv(descriptor(), chunk_.data(), chunk_.size(), MSG_DONTWAIT);
  if (n > 0) {
    if (take(static_cast<std::size_t>(n))) return;
  } else if (n == 0) {
    return close_now();  // connected and closed: nothing to answer
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    return read_failed(std::error_code(errno, std::system_category()));
  }
  go_async();
}

// Adds received bytes; true when the connection has moved on (a complete
// line is being dispatched, or the line was refused).
bool Connection::take(std::size_t n) {
  const auto* lf = static_cast<const char*>(std::memchr(chunk_.data(), '\n', n));
  // Later bytes are not part of this request.
  const std::size_t keep = lf ? static_cast<std::size_t>(lf - chunk_.data()) + 1 : n;
  const std::size_t line_bytes = buffer_.size() + keep - (lf ? 1 : 0);
  if (line_bytes > share_->limits.max_line_bytes) {
    refuse_long_line(share_->limits.max_line_bytes);
    return true;
  }
  if (!make_room(buffer_.size() + keep)) {
    refuse_long_line(buffer_.size());
    return true;
  }
  buffer_.append(chunk_.data(), keep);
  if (lf) {
    dispatch_line();
    return true;
  }
  return false;
}

// Grows the line buffer to hold `needed` bytes within the server's budget:
// doubling where the budget allows, else by what is left of it (never by
// a chunk at a time, which would copy the line over and over). False when
// not even `needed` fits.
bool Connection::make_room(std::size_t needed) {
  if (needed <= buffer_.capacity()) return true;
  const std::size_t cap = share_->limits.max_line_bytes + 1;  // a line at the limit and its line feed
  std::size_t want = std::max(needed, std::min(2 * buffer_.capacity(), cap));
  std::size_t granted = 0;
  if (LineBudget::charge(want) > 0) {
    if (line_id_ == 0) line_id_ = share_->budget->begin_line();
    granted = share_->budget->take_for_line(line_id_, LineBudget::charge(std::max(needed, kReadChunk + 1)),
                                            LineBudget::charge(want));
    if (granted > 0) {
      want = std::max(needed, std::min(want, LineBudget::capacity_for(granted)));
    } else if (LineBudget::charge(needed) == 0) {
      want = needed;  // within the chunk every connection has anyway
    } else {
      return false;
    }
  }
  // A fresh string gets exactly the capacity asked for; growing in place
  // may round it up beyond what was counted.
  std::string bigger;
  bigger.reserve(want);
  bigger.append(buffer_);
  buffer_.swap(bigger);
  std::string().swap(bigger);
  share_->budget->give_back(charged_);
  charged_ = granted;
  if (line_id_ != 0) share_->budget->held_by_line(line_id_, charged_);
  return true;
}

// Hands the descriptor to the reactor on a strand of its own.
void Connection::adopt_socket() {
  socket_.emplace(asio::make_strand(runtime_.io()));
  std::error_code ec;
  socket_->assign(stream(), fd_, ec);
  if (ec) {
    socket_.reset();
    return;  // the descriptor stays ours and is closed with the connection
  }
  fd_ = -1;
}

void Connection::go_async() {
  if (!socket_) {
    adopt_socket();
    if (!socket_) return close_now();
    arm_line_limits();
  }
  read_more();
}

// The line limit, counted from the accept, and the idle mark.
void Connection::arm_line_limits() {
  std::error_code ignored;
  socket_->non_blocking(true, ignored);  // for `read_more`'s reads
  deadline_.emplace(socket_->get_executor());
  deadline_->expires_at(accepted_ + share_->limits.line_timeout);
  wait_for_line();
  // At the cap, a connection still waiting for its line makes room for one
  // that may have a request to send.
  slot_.mark_idle([weak = weak_from_this(), executor = socket_->get_executor()] {
    asio::post(executor, [weak] {
      if (auto self = weak.lock()) self->make_room();
    });
  });
}

void Connection::wait_for_line() {
  deadline_->async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || !self->waits_for_line()) return;
    // A client that never finishes its line must not hold the connection;
    // one whose line came in time is read on.
    if (!self->line_sent()) {
      return self->close_idle("Closing a connection that sent no complete request line in time");
    }
    self->deadline_->expires_after(self->share_->limits.line_timeout);
    self->wait_for_line();
  });
}

void Connection::make_room() {
  if (!waits_for_line()) return;
  if (line_sent()) return slot_.unmark_idle();  // the next idle connection is asked instead
  close_idle("Closing a connection without a complete request line to make room for a new one");
}

// On the connection's strand.
void Connection::close_idle(std::string_view why) {
  const State was = state_.load();
  if (was != State::Parked && was != State::Reading) return;
  log::debug(kServerLogTarget, "{}", why);
  state_ = State::Closed;
  deadline_->cancel();  // its wait would keep the connection, and its slot, alive
  std::error_code ignored;
  socket_->close(ignored);
  if (was != State::Parked) return;
  // Queued for its turn, it would hold its slot (and its client's share),
  // and its memory, until then: it leaves the queue now (unless its turn
  // has just come, and then it ends at once).
  slot_ = vorn_common::ConnectionSlot();
  if (const auto turns = share_->turns.lock()) (void)turns->withdraw(peer_, ticket_);
}

// The bytes are read here, on the strand, after a wait: never ahead of it
// by the reactor, so that a line the client has sent is either still in
// the socket or seen here when `line_sent` looks.
void Connection::read_more() {
  socket_->async_wait(stream::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
    if (ec) return self->on_read(ec, 0);
    const std::size_t n = self->socket_->read_some(asio::buffer(self->chunk_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return self->read_more();
    self->on_read(ec, n);
  });
}

void Connection::on_read(std::error_code ec, std::size_t n) {
  if (state_.load() == State::Closed) return;
  if (n > 0 && take(n)) return;
  if (ec == asio::error::eof) {
    if (buffer_.empty()) return close_now();
    return dispatch_line();  // a last line without its line feed
  }
  if (ec) return read_failed(ec);
  read_more();
}

void Connection::read_failed(std::error_code ec) {
  const std::string text = ec.message();
  log::error(kServerLogTarget, "Read error: {}", text);
  reply_on_pool(response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, text, {}})));
}

void Connection::refuse_long_line(std::size_t limit) {
  const std::string text = fmt::format("request line is longer than {} bytes", limit);
  log::error(kServerLogTarget, "Read error: {}", text);
  drop_line();
  reply_on_pool(response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, text, {}})));
}

void Connection::stop_deadline() {
  state_ = State::Answering;
  slot_.unmark_idle();
  if (deadline_) deadline_->cancel();
}

// A short line is read where it arrived, so that requests that never block
// are answered without waiting for the pool; a long one is read on the pool.
void Connection::dispatch_line() {
  stop_deadline();
  if (buffer_.size() <= kReadInPlaceBytes) return answer(read_line(), false);
  runtime_.spawn_blocking([self = shared_from_this()] { self->answer(self->read_line(), true); });
}

// The request, or the reply line to a line that is none.
tl::expected<JsonRpcRequest, std::string> Connection::read_line() {
  if (!vorn_common::utf8::is_valid(buffer_)) {
    const std::string text = "stream did not contain valid UTF-8";
    log::error(kServerLogTarget, "Read error: {}", text);
    return tl::make_unexpected(response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, text, {}})));
  }
  // What the parse and the request will hold is taken before it is made.
  const std::size_t line_bytes = buffer_.size();
  const std::size_t line_charge = request_charge(buffer_);
  if (!charge_request(line_charge)) {
    drop_line();
    return busy(line_bytes);
  }
  auto request = read_valid_request_line(buffer_);
  free_line();  // the request holds what it needs, in the line's place
  if (!request) {
    drop_request();
    leave_line_place();
    return tl::make_unexpected(
        response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, request.error(), {}})));
  }
  // And what its handler will hold of it (a record text it parses), before
  // the handler has it.
  const bool charged = charge_request(handler_charge(*request));
  leave_line_place();
  if (!charged) {
    drop_request();
    return busy(line_bytes);
  }
  return request;
}

// Adds `charge` to what the request holds, in its line's place among the
// lines being read; false when it does not fit.
bool Connection::charge_request(std::size_t charge) {
  if (charge == 0) return true;
  if (line_id_ == 0) line_id_ = share_->budget->begin_line();
  const std::size_t taken = share_->budget->take_for_line(line_id_, charge, charge);
  request_charged_ += taken;
  return taken > 0;
}

// The reply to a request of a line of `line_bytes` that does not fit beside
// the others.
tl::unexpected<std::string> Connection::busy(std::size_t line_bytes) {
  const std::string text = fmt::format(
      "server is busy: a request of {} bytes does not fit beside the requests being read (at most {} bytes)",
      line_bytes, share_->limits.line_budget_bytes);
  log::warn(kServerLogTarget, "{}", text);
  return tl::make_unexpected(response_to_line(response_error(std::nullopt, JsonRpcError{kInternalError, text, {}})));
}

void Connection::drop_request() {
  if (allowance_) request_charged_ += allowance_->settle();
  const std::size_t charged = std::exchange(request_charged_, 0);
  share_->budget->give_back(charged);
  share_->budget->released(charged, runtime_);
}

void Connection::drop_line() {
  free_line();
  leave_line_place();
}

// Lets the line's buffer go; its place among the lines being read stays.
void Connection::free_line() {
  const std::size_t released = LineBudget::held(charged_, buffer_);
  std::string().swap(buffer_);
  share_->budget->give_back(std::exchange(charged_, 0));
  if (line_id_ != 0) share_->budget->held_by_line(line_id_, 0);
  share_->budget->released(released, runtime_);
}

void Connection::leave_line_place() {
  if (line_id_ != 0) share_->budget->end_line(std::exchange(line_id_, 0));
}

// Requests that never block are answered on the spot; the others are
// dispatched on the pool, and a handler that waits asynchronously answers
// later from an I/O thread without holding a pool thread.
void Connection::answer(tl::expected<JsonRpcRequest, std::string> request, bool on_pool) {
  if (!request) return write_reply(std::move(request.error()));
  if (answers_in_place(*request)) return write_response(dispatch_request(*request, share_->context, share_->server));
  // While the request runs, the work it waits on gives up once its caller
  // has closed the connection or the server stops.
  cancel_ = vorn_common::CancelToken::child(share_->stopping, descriptor());
  // And the texts it reads again are charged as they are read.
  allowance_ = std::make_shared<RequestAllowance>(share_->budget);
  share_->in_flight->begin();
  state_ = State::Dispatched;
  auto dispatch = [self = shared_from_this(), allowance = allowance_, request = std::move(*request)] {
    const vorn_common::CancelToken::Scope scope(self->cancel_.get());
    const vorn_common::client_text::Allowance::Scope allowed(allowance.get());
    const vorn_common::StreamedResult::Scope streamed(&self->streamed_);
    dispatch_request_async(request, self->share_->context, self->share_->server,
                           [self](JsonRpcResponse response) { self->write_response(std::move(response)); });
  };
  if (on_pool && peer_.empty()) return dispatch();
  if (const auto turns = share_->turns.lock()) {
    (void)turns->run(peer_, ClientTurns::Where::Pool, std::move(dispatch));
    return;
  }
  runtime_.spawn_blocking(std::move(dispatch));  // the server has shut down: no one is served ahead of it
}
}  // namespace wexo::detail
