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
#include <optional>
#include <sys/socket.h>
#include <utility>

namespace wexo::detail {

namespace log = vorn_common::log;

namespace {
// A streamed result is read until the connection holds this much to send.
constexpr std::size_t kStreamChunk = 32 * 1024;
// A streamed reply beyond this many bytes is made at the waiting pool's
// lower priority.
constexpr std::size_t kBulkReplyBytes = std::size_t{1} << 20;
// A piece of a reply's bulk sends at most about this much before it lets
// the next reader's piece have its turn in the lane.
constexpr std::size_t kBulkPieceBytes = std::size_t{256} << 10;
// Every reply line with a result begins so; a streamed result's text
// follows it.
constexpr std::string_view kStreamHead = "{\"jsonrpc\":\"2.0\",\"result\":\"";

// Whether `response`'s result, as a value or as text, is "".
bool answers_the_empty_string(const JsonRpcResponse& response) {
  if (response.result) return response.result->is_string() && response.result->get_ref<const std::string&>().empty();
  return response.result_text == "\"\"";
}
}  // namespace

void Connection::reply_on_pool(std::string reply) {
  stop_deadline();
  runtime_.spawn_blocking(
      [self = shared_from_this(), reply = std::move(reply)]() mutable { self->write_reply(std::move(reply)); });
}

// A dispatched request's reply. A large one is held until its caller has
// taken it, so it must find room among the replies not yet taken; without
// room its caller gets a short error with the request's id instead. A
// result the handler offered as a source (answering the empty string) is
// written from it as its caller reads, a piece at a time: it holds no more
// than a piece and counts against no budget.
void Connection::write_response(JsonRpcResponse response) {
  // Counted among the requests in flight until its reply is on its way.
  const bool dispatched = state_.load() == State::Dispatched;
  if (auto source = streamed_.take(); source && answers_the_empty_string(response)) {
    std::string line = response_to_line(response);
    if (line.size() > kStreamHead.size() && line.starts_with(kStreamHead) && line[kStreamHead.size()] == '"') {
      drop_request();
      write_streamed(std::move(line), std::move(source));
      if (dispatched) share_->in_flight->end();
      return;
    }
  }
  // The reply is charged before it is made, at the size it is made at.
  std::string line;
  const auto size = response_line_size(response);
  if (const std::size_t charge = size ? LineBudget::charge(*size) : 0; charge > 0) {
    reply_charged_ = share_->replies->take(charge, charge);
    if (reply_charged_ == 0) {
      const std::string text = fmt::format(
          "server is busy: a reply of {} bytes does not fit beside the replies callers have not taken yet "
          "(at most {} bytes)",
          *size, share_->limits.reply_budget_bytes);
      log::warn(kServerLogTarget, "{}", text);
      // It echoes the id, which the request's charge, kept, still counts.
      line = response_to_line(response_error(std::move(response.id), JsonRpcError{kInternalError, text, {}}));
      if (LineBudget::charge(line.size()) == 0) drop_request();
    }
  }
  if (line.empty()) {
    line = response_to_line(response, size ? std::optional(*size) : std::nullopt);
    drop_request();
  }
  write_reply(std::move(line));
  if (dispatched) share_->in_flight->end();
}

// `line` is the reply with the empty string as its result: the text of
// `source` goes between its quotes.
void Connection::write_streamed(std::string line, std::unique_ptr<vorn_common::TextSource> source) {
  state_ = State::Replying;
  stream_ = std::move(source);
  stream_tail_ = line.substr(kStreamHead.size());
  line.resize(kStreamHead.size());
  reply_ = std::move(line);
  fill();
  send_or_wait();
}

// Not on an I/O thread (the source may read a file): adds the stream's
// next pieces, escaped, to what `reply_` holds until it holds a chunk's
// worth, and the rest of the line once the text has ended. A source that
// fails cuts the reply: the caller sees the connection end without a line.
void Connection::fill() {
  while (stream_ && reply_.size() < kStreamChunk) {
    auto n = stream_->read(chunk_.data(), chunk_.size());
    if (n && *n > 0 && append_json_string_content(reply_, std::string_view(chunk_.data(), *n))) continue;
    if (n && *n == 0) {
      reply_ += stream_tail_;
    } else {
      log::warn(kServerLogTarget, "A reply was cut short: {}",
                n ? std::string("its text is not valid UTF-8") : n.error().message());
    }
    stream_.reset();
    std::string().swap(stream_tail_);
  }
}

// On any thread, with no operation of the connection pending: writes what
// the socket takes at once (never waiting) and leaves the rest to the
// reactor, for at most the reply time limit.
void Connection::write_reply(std::string reply) {
  state_ = State::Replying;
  reply_ = std::move(reply);
  send_or_wait();
}

// Sends `reply_` as far as the socket takes it, then a streamed result's
// next pieces while it takes them all; what it cannot take now is written
// as the caller reads, each next piece read on the pool.
void Connection::send_or_wait() {
  const std::size_t streamed_before = streamed_bytes_;
  for (;;) {
    std::size_t sent = 0;
    while (sent < reply_.size()) {
      const ssize_t n = ::send(descriptor(), reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        streamed_bytes_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return close_now();  // the client is gone; nothing to report to anyone
    }
    if (sent < reply_.size()) {
      reply_.erase(0, sent);
      break;
    }
    reply_.clear();
    if (!stream_) return close_now();
    if (hand_off_bulk(streamed_bytes_ - streamed_before)) return;
    fill();
  }
  if (!socket_) adopt_socket();
  if (!socket_) return close_now();
  asio::post(socket_->get_executor(), [self = shared_from_this()] {
    if (!self->deadline_) self->deadline_.emplace(self->socket_->get_executor());
    self->deadline_->expires_after(self->share_->limits.reply_timeout);
    self->deadline_->async_wait([self](std::error_code ec) {
      if (ec || self->state_.load() == State::Closed) return;
      // A caller that never reads must not hold its reply for good.
      log::debug(kServerLogTarget, "Closing a connection that did not take its reply in time");
      std::error_code ignored;
      self->socket_->close(ignored);
    });
    self->write_rest();
  });
}

// A streamed reply past its first megabyte is bulk: the rest is made in
// the server's lane, on the waiting pool, whose threads yield to every
// request's own work, so that callers reading large texts over and over
// slow down their own reads and no one else's requests. A piece of it that
// has sent `sent` bytes while its socket took them all lets the other
// readers' pieces go first. With no operation of the connection pending:
// true when it handed the rest over.
bool Connection::hand_off_bulk(std::size_t sent) {
  if (state_.load() == State::Bulk) {
    if (sent < kBulkPieceBytes) return false;
  } else {
    if (streamed_bytes_ < kBulkReplyBytes) return false;
    state_ = State::Bulk;
  }
  run_bulk([self = shared_from_this()] {
    self->fill();
    self->send_or_wait();
  });
  return true;
}

void Connection::run_bulk(vorn_common::UniqueTask piece) {
  if (const auto lane = share_->bulk.lock()) return lane->run(std::move(piece));
  (void)runtime_.spawn_waiting(std::move(piece));  // the server is going
}

// On the connection's strand.
void Connection::write_rest() {
  asio::async_write(*socket_, asio::buffer(reply_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
    if (!ec && self->stream_) {
      self->reply_.clear();
      self->streamed_bytes_ += n;
      auto next = [self] {
        self->fill();
        asio::post(self->socket_->get_executor(), [self] { self->write_rest(); });
      };
      if (self->streamed_bytes_ >= kBulkReplyBytes) {
        self->run_bulk(std::move(next));
      } else {
        self->runtime_.spawn_blocking(std::move(next));
      }
      return;
    }
    self->deadline_->cancel();
    self->close_now();
  });
}

// Shuts the sending side down (the client sees the end of the reply) and
// closes.
void Connection::close_now() {
  state_ = State::Closed;
  slot_.unmark_idle();
  if (cancel_) cancel_->forget_connection();
  // The line's time limit would keep the connection, and its slot, alive.
  if (deadline_) deadline_->cancel();
  stream_.reset();  // gives back what the source holds (a console read's place)
  if (socket_) {
    std::error_code ignored;
    socket_->shutdown(stream::socket::shutdown_send, ignored);
    socket_->close(ignored);
  } else if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
  }
}
}  // namespace wexo::detail
