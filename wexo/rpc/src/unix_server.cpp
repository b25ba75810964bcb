#include "wexo/unix_server.hpp"

#include "client_turns.hpp"
#include "request_memory.hpp"
#include "wexo/dispatcher.hpp"
#include "wexo/json.hpp"
#include "wexo/wire.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/byte_budget.hpp>
#include <vorn_common/cancel.hpp>
#include <vorn_common/connection_slots.hpp>
#include <vorn_common/log.hpp>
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

// Lines up to this size are parsed on the I/O thread they arrived on.
constexpr std::size_t kReadInPlaceBytes = 64 * 1024;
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
// Freeing this much at once is worth a trim of the allocator's arenas.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;
// How long a shutdown waits for the cancelled requests to answer.
constexpr std::chrono::milliseconds kShutdownGrace{5000};
// A streamed result is read until the connection holds this much to send.
constexpr std::size_t kStreamChunk = 32 * 1024;
// A streamed reply beyond this many bytes is made at the waiting pool's
// lower priority.
constexpr std::size_t kBulkReplyBytes = std::size_t{1} << 20;
// Every reply line with a result begins so; a streamed result's text
// follows it.
constexpr std::string_view kStreamHead = "{\"jsonrpc\":\"2.0\",\"result\":\"";

std::string rule() {
  std::string r;
  for (int i = 0; i < 58; ++i) r += "\u2550";
  return r;
}

std::error_code last_error() { return {errno, std::system_category()}; }

ServeError system_error(std::error_code ec) { return ServeError{ec, ec.message()}; }

}  // namespace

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

namespace {

using InFlight = UnixServer::InFlight;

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
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(vorn_common::Runtime& runtime, int fd, std::string context, ObjectServer server, ServerLimits limits,
             std::shared_ptr<LineBudget> budget, std::shared_ptr<LineBudget> replies,
             std::shared_ptr<const vorn_common::CancelToken> stopping, std::shared_ptr<InFlight> in_flight,
             vorn_common::ConnectionSlot slot, std::string peer, std::shared_ptr<ClientTurns> turns)
      : runtime_(runtime),
        fd_(fd),
        context_(std::move(context)),
        server_(std::move(server)),
        limits_(limits),
        budget_(std::move(budget)),
        replies_(std::move(replies)),
        stopping_(std::move(stopping)),
        in_flight_(std::move(in_flight)),
        slot_(std::move(slot)),
        peer_(std::move(peer)),
        turns_(std::move(turns)) {}

  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
    const bool large =
        charged_ >= kTrimAfterBytes || reply_.capacity() >= kTrimAfterBytes || request_charged_ >= kTrimAfterBytes;
    std::string().swap(buffer_);
    std::string().swap(reply_);
    budget_->give_back(charged_);
    budget_->give_back(request_charged_);
    replies_->give_back(reply_charged_);
    if (dispatched_) in_flight_->end();  // a handler that never answered
    if (large) budget_->trim_soon(runtime_);
  }

  // At the connection's turn, on an I/O thread (the accepting one when its
  // client has a turn free at once).
  void start() {
    if (parked_) {
      // Its limits have run on its strand since its accept: it goes on there.
      return asio::post(socket_->get_executor(), [self = shared_from_this()] { self->begin(); });
    }
    begin();
  }

  // The connection waits for its client's turn (called before it is queued,
  // so before `start`): it is under the line limit and marked idle from now,
  // as any other connection is from its accept, so that a client whose turns
  // are all taken cannot park connections beyond every limit.
  void park() {
    adopt_socket();
    if (!socket_) return;  // it waits without limits, as it would have
    parked_ = true;
    arm_line_limits();
  }

 private:
  void begin() {
    if (timed_out_) return;  // closed while it waited for its turn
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
  bool take(std::size_t n) {
    const auto* lf = static_cast<const char*>(std::memchr(chunk_.data(), '\n', n));
    // Later bytes are not part of this request.
    const std::size_t keep = lf ? static_cast<std::size_t>(lf - chunk_.data()) + 1 : n;
    const std::size_t line_bytes = buffer_.size() + keep - (lf ? 1 : 0);
    if (line_bytes > limits_.max_line_bytes) {
      refuse_long_line(limits_.max_line_bytes);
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
  bool make_room(std::size_t needed) {
    if (needed <= buffer_.capacity()) return true;
    const std::size_t cap = limits_.max_line_bytes + 1;  // a line at the limit and its line feed
    std::size_t want = std::max(needed, std::min(2 * buffer_.capacity(), cap));
    if (LineBudget::charge(want) > 0) {
      if (const std::size_t granted = budget_->take(std::max(needed, kReadChunk + 1), want); granted > 0) {
        want = granted;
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
    budget_->give_back(charged_);
    charged_ = LineBudget::charge(want);
    return true;
  }

  // Hands the descriptor to the reactor on a strand of its own.
  void adopt_socket() {
    socket_.emplace(asio::make_strand(runtime_.io()));
    std::error_code ec;
    socket_->assign(stream(), fd_, ec);
    if (ec) {
      socket_.reset();
      return;  // the descriptor stays ours and is closed with the connection
    }
    fd_ = -1;
  }

  int descriptor() { return socket_ ? socket_->native_handle() : fd_; }

  void go_async() {
    if (!socket_) {
      adopt_socket();
      if (!socket_) return close_now();
      arm_line_limits();
    }
    read_more();
  }

  // The line limit, counted from the accept, and the idle mark.
  void arm_line_limits() {
    std::error_code ignored;
    socket_->non_blocking(true, ignored);  // for `read_more`'s reads
    deadline_.emplace(socket_->get_executor());
    deadline_->expires_at(accepted_ + limits_.line_timeout);
    wait_for_line();
    // At the cap, a connection still waiting for its line makes room for one
    // that may have a request to send.
    slot_.mark_idle([weak = weak_from_this(), executor = socket_->get_executor()] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->make_room();
      });
    });
  }

  // On the connection's strand. The reads may lag behind the client (its
  // bytes wait in the socket while the read that takes them is still to
  // run), so a line the client has sent counts even if it is not read yet.
  bool line_sent() { return line_complete_ || vorn_common::unread_request_waiting(descriptor()); }

  void wait_for_line() {
    deadline_->async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || self->line_complete_ || self->timed_out_) return;
      // A client that never finishes its line must not hold the connection;
      // one whose line came in time is read on.
      if (!self->line_sent()) {
        return self->close_idle("Closing a connection that sent no complete request line in time");
      }
      self->deadline_->expires_after(self->limits_.line_timeout);
      self->wait_for_line();
    });
  }

  void make_room() {
    if (line_complete_ || timed_out_) return;
    if (line_sent()) return slot_.unmark_idle();  // the next idle connection is asked instead
    close_idle("Closing a connection without a complete request line to make room for a new one");
  }

  // On the connection's strand.
  void close_idle(std::string_view why) {
    if (line_complete_ || timed_out_) return;
    log::debug(kServerLogTarget, "{}", why);
    timed_out_ = true;
    deadline_->cancel();  // its wait would keep the connection, and its slot, alive
    std::error_code ignored;
    socket_->close(ignored);
    // Queued for its turn, it would hold its slot (and its client's share)
    // until then.
    if (parked_) slot_ = vorn_common::ConnectionSlot();
  }

  // The bytes are read here, on the strand, after a wait: never ahead of it
  // by the reactor, so that a line the client has sent is either still in
  // the socket or seen here when `line_sent` looks.
  void read_more() {
    socket_->async_wait(stream::socket::wait_read, [self = shared_from_this()](std::error_code ec) {
      if (ec) return self->on_read(ec, 0);
      const std::size_t n = self->socket_->read_some(asio::buffer(self->chunk_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return self->read_more();
      self->on_read(ec, n);
    });
  }

  void on_read(std::error_code ec, std::size_t n) {
    if (timed_out_) return;
    if (n > 0 && take(n)) return;
    if (ec == asio::error::eof) {
      if (buffer_.empty()) return close_now();
      return dispatch_line();  // a last line without its line feed
    }
    if (ec) return read_failed(ec);
    read_more();
  }

  void read_failed(std::error_code ec) {
    const std::string text = ec.message();
    log::error(kServerLogTarget, "Read error: {}", text);
    reply_on_pool(response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, text, {}})));
  }

  void refuse_long_line(std::size_t limit) {
    const std::string text = fmt::format("request line is longer than {} bytes", limit);
    log::error(kServerLogTarget, "Read error: {}", text);
    std::string().swap(buffer_);
    budget_->give_back(std::exchange(charged_, 0));
    reply_on_pool(response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, text, {}})));
  }

  void stop_deadline() {
    line_complete_ = true;
    slot_.unmark_idle();
    if (deadline_) deadline_->cancel();
  }

  // A short line is read where it arrived, so that requests that never block
  // are answered without waiting for the pool; a long one is read on the pool.
  void dispatch_line() {
    stop_deadline();
    if (buffer_.size() <= kReadInPlaceBytes) return answer(read_line(), false);
    runtime_.spawn_blocking([self = shared_from_this()] { self->answer(self->read_line(), true); });
  }

  // The request, or the reply line to a line that is none.
  tl::expected<JsonRpcRequest, std::string> read_line() {
    if (!vorn_common::utf8::is_valid(buffer_)) {
      const std::string text = "stream did not contain valid UTF-8";
      log::error(kServerLogTarget, "Read error: {}", text);
      return tl::make_unexpected(response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, text, {}})));
    }
    // What the parse and the request will hold is taken before it is made.
    if (const std::size_t charge = request_charge(buffer_); charge > 0) {
      request_charged_ = budget_->take(charge, charge);
      if (request_charged_ == 0) {
        const std::string text = fmt::format(
            "server is busy: a request of {} bytes does not fit beside the requests being read (at most {} bytes)",
            buffer_.size(), limits_.line_budget_bytes);
        log::warn(kServerLogTarget, "{}", text);
        drop_line();
        return tl::make_unexpected(
            response_to_line(response_error(std::nullopt, JsonRpcError{kInternalError, text, {}})));
      }
    }
    auto request = read_valid_request_line(buffer_);
    drop_line();  // the request holds what it needs
    if (!request) {
      drop_request();
      return tl::make_unexpected(
          response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, request.error(), {}})));
    }
    return request;
  }

  void drop_line() {
    const bool large = charged_ >= kTrimAfterBytes;
    std::string().swap(buffer_);
    budget_->give_back(std::exchange(charged_, 0));
    if (large) budget_->trim_soon(runtime_);
  }

  // The request and what its reply copied from it are gone.
  void drop_request() { budget_->give_back(std::exchange(request_charged_, 0)); }

  // Requests that never block are answered on the spot; the others are
  // dispatched on the pool, and a handler that waits asynchronously answers
  // later from an I/O thread without holding a pool thread.
  void answer(tl::expected<JsonRpcRequest, std::string> request, bool on_pool) {
    if (!request) return write_reply(std::move(request.error()));
    if (answers_in_place(*request)) return write_response(dispatch_request(*request, context_, server_));
    // While the request runs, the work it waits on gives up once its caller
    // has closed the connection or the server stops.
    cancel_ = vorn_common::CancelToken::child(stopping_, descriptor());
    in_flight_->begin();
    dispatched_ = true;
    auto dispatch = [self = shared_from_this(), request = std::move(*request)] {
      const vorn_common::CancelToken::Scope scope(self->cancel_.get());
      const vorn_common::StreamedResult::Scope streamed(&self->streamed_);
      dispatch_request_async(request, self->context_, self->server_,
                             [self](JsonRpcResponse response) { self->write_response(std::move(response)); });
    };
    if (on_pool && peer_.empty()) return dispatch();
    if (const auto turns = turns_.lock()) {
      (void)turns->run(peer_, ClientTurns::Where::Pool, std::move(dispatch));
      return;
    }
    runtime_.spawn_blocking(std::move(dispatch));  // the server has shut down: no one is served ahead of it
  }

  void reply_on_pool(std::string reply) {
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
  void write_response(JsonRpcResponse response) {
    if (auto source = streamed_.take(); source && response.result && response.result->is_string() &&
                                        response.result->get_ref<const std::string&>().empty()) {
      std::string line = response_to_line(response);
      if (line.size() > kStreamHead.size() && line.starts_with(kStreamHead) && line[kStreamHead.size()] == '"') {
        drop_request();
        write_streamed(std::move(line), std::move(source));
        if (std::exchange(dispatched_, false)) in_flight_->end();
        return;
      }
    }
    // The reply is charged before it is made, at the size it is made at.
    std::string line;
    if (const auto size = response_line_size(response); size && LineBudget::charge(*size) > 0) {
      reply_charged_ = replies_->take(*size, *size);
      if (reply_charged_ == 0) {
        const std::string text = fmt::format(
            "server is busy: a reply of {} bytes does not fit beside the replies callers have not taken yet "
            "(at most {} bytes)",
            *size, limits_.reply_budget_bytes);
        log::warn(kServerLogTarget, "{}", text);
        // It echoes the id, which the request's charge, kept, still counts.
        line = response_to_line(response_error(std::move(response.id), JsonRpcError{kInternalError, text, {}}));
        if (LineBudget::charge(line.size()) == 0) drop_request();
      }
    }
    if (line.empty()) {
      line = response_to_line(response);
      drop_request();
    }
    write_reply(std::move(line));
    if (std::exchange(dispatched_, false)) in_flight_->end();
  }

  // `line` is the reply with the empty string as its result: the text of
  // `source` goes between its quotes.
  void write_streamed(std::string line, std::unique_ptr<vorn_common::TextSource> source) {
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
  void fill() {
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
  void write_reply(std::string reply) {
    reply_ = std::move(reply);
    send_or_wait();
  }

  // Sends `reply_` as far as the socket takes it, then a streamed result's
  // next pieces while it takes them all; what it cannot take now is written
  // as the caller reads, each next piece read on the pool.
  void send_or_wait() {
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
      if (hand_off_bulk()) return;
      fill();
    }
    if (!socket_) adopt_socket();
    if (!socket_) return close_now();
    asio::post(socket_->get_executor(), [self = shared_from_this()] {
      if (!self->deadline_) self->deadline_.emplace(self->socket_->get_executor());
      self->deadline_->expires_after(self->limits_.reply_timeout);
      self->deadline_->async_wait([self](std::error_code ec) {
        if (ec || self->reply_taken_) return;
        // A caller that never reads must not hold its reply for good.
        log::debug(kServerLogTarget, "Closing a connection that did not take its reply in time");
        std::error_code ignored;
        self->socket_->close(ignored);
      });
      self->write_rest();
    });
  }

  // A streamed reply past its first megabyte is bulk: the rest is made on
  // the waiting pool, whose threads yield to every request's own work, so
  // that callers reading large texts over and over slow down their own reads
  // and no one else's requests. With no operation of the connection pending:
  // true when it handed the rest over.
  bool hand_off_bulk() {
    if (bulk_ || streamed_bytes_ < kBulkReplyBytes) return false;
    bulk_ = true;
    runtime_.spawn_waiting([self = shared_from_this()] {
      self->fill();
      self->send_or_wait();
    });
    return true;
  }

  // On the connection's strand.
  void write_rest() {
    asio::async_write(*socket_, asio::buffer(reply_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      if (!ec && self->stream_) {
        self->reply_.clear();
        self->streamed_bytes_ += n;
        auto next = [self] {
          self->fill();
          asio::post(self->socket_->get_executor(), [self] { self->write_rest(); });
        };
        if (self->streamed_bytes_ >= kBulkReplyBytes) {
          self->runtime_.spawn_waiting(std::move(next));
        } else {
          self->runtime_.spawn_blocking(std::move(next));
        }
        return;
      }
      self->reply_taken_ = true;
      self->deadline_->cancel();
      self->close_now();
    });
  }

  // Shuts the sending side down (the client sees the end of the reply) and
  // closes.
  void close_now() {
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

  vorn_common::Runtime& runtime_;
  int fd_ = -1;
  std::optional<stream::socket> socket_;
  std::optional<asio::steady_timer> deadline_;
  std::string context_;
  ObjectServer server_;
  ServerLimits limits_;
  std::shared_ptr<LineBudget> budget_;
  std::shared_ptr<LineBudget> replies_;  // the bytes of replies not yet taken
  std::size_t reply_charged_ = 0;        // of `reply_`, taken from `replies_`
  bool reply_taken_ = false;
  std::shared_ptr<const vorn_common::CancelToken> stopping_;  // the server's, cancelled at its shutdown
  std::shared_ptr<vorn_common::CancelToken> cancel_;          // the request's, while it is dispatched
  std::shared_ptr<InFlight> in_flight_;
  bool dispatched_ = false;                          // counted in `in_flight_` until answered
  vorn_common::StreamedResult streamed_;             // where the request's handler may offer its result's text
  std::unique_ptr<vorn_common::TextSource> stream_;  // that text while it is written
  std::string stream_tail_;                          // the rest of the line after it
  std::size_t streamed_bytes_ = 0;                   // of the reply, sent so far
  bool bulk_ = false;                                // handed over to the waiting pool by send_or_wait
  std::size_t charged_ = 0;                          // of `buffer_`, taken from `budget_`
  std::size_t request_charged_ = 0;                  // of the request read from it, likewise
  std::array<char, kReadChunk> chunk_{};
  std::string buffer_;
  std::string reply_;
  vorn_common::ConnectionSlot slot_;  // given back once the connection is gone
  std::string peer_;                  // the client, as `peer_of` names it
  // Not owned: the turns' queues hold the connections waiting in them, and
  // a connection that held its turns would keep them, and itself, for good
  // once the work that drains them is dropped at a shutdown.
  std::weak_ptr<ClientTurns> turns_;
  bool line_complete_ = false;
  bool timed_out_ = false;
  bool parked_ = false;  // waited for its client's turn, its limits running
  const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
};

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
  AcceptLoop(vorn_common::Runtime& rt, std::string name, ObjectServer srv, ServerLimits lim,
             std::shared_ptr<LineBudget> shared_budget, std::shared_ptr<LineBudget> shared_replies,
             std::shared_ptr<const vorn_common::CancelToken> stop_token, std::shared_ptr<InFlight> requests,
             std::shared_ptr<vorn_common::ConnectionSlots> open_slots, std::shared_ptr<ClientTurns> dispatch_turns)
      : runtime(rt),
        acceptor(rt.io()),
        retry(rt.io()),
        context(std::move(name)),
        server(std::move(srv)),
        limits(lim),
        budget(std::move(shared_budget)),
        replies(std::move(shared_replies)),
        stopping(std::move(stop_token)),
        in_flight(std::move(requests)),
        slots(std::move(open_slots)),
        turns(std::move(dispatch_turns)) {}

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
                    slots->share(), context);
        }
        refuse_at_share(fd, slots->share());
        continue;
      }
      auto connection = std::make_shared<Connection>(runtime, fd, context, server, limits, budget, replies, stopping,
                                                     in_flight, std::move(slot), peer, turns);
      (void)turns->run(
          peer, ClientTurns::Where::Io, [connection] { connection->start(); }, [&connection] { connection->park(); });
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
                slots->cap(), context);
    }
    return taken == vorn_common::ConnectionSlots::Taken::Yes;
  }

  void on_error(std::error_code ec) {
    log::error(kServerLogTarget, "Accept error on {}: {}", context, ec.message());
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
  std::string context;
  ObjectServer server;
  ServerLimits limits;
  std::shared_ptr<LineBudget> budget;
  std::shared_ptr<LineBudget> replies;
  std::shared_ptr<const vorn_common::CancelToken> stopping;
  std::shared_ptr<InFlight> in_flight;
  std::shared_ptr<vorn_common::ConnectionSlots> slots;  // shared by the server's listeners
  std::shared_ptr<ClientTurns> turns;                   // likewise
};

tl::expected<std::unique_ptr<UnixServer>, ServeError> UnixServer::start(vorn_common::Runtime& runtime,
                                                                        ObjectServer server,
                                                                        std::vector<Listener> listeners,
                                                                        ServerLimits limits) {
  std::unique_ptr<UnixServer> self(new UnixServer());
  self->shut_down_ = true;  // nothing to remove until every socket is ready
  auto budget = std::make_shared<LineBudget>(limits.line_budget_bytes);
  auto replies = std::make_shared<LineBudget>(limits.reply_budget_bytes);
  auto slots = std::make_shared<vorn_common::ConnectionSlots>(
      limits.max_connections > 0 ? limits.max_connections
                                 : vorn_common::ConnectionSlots::cap_from_descriptor_limit(kDescriptorsPerConnection),
      limits.max_connections_per_peer);
  auto turns = std::make_shared<ClientTurns>(runtime, limits.turns_per_peer);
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
    auto loop = std::make_shared<AcceptLoop>(runtime, l.context, server, limits, budget, replies, self->stopping_,
                                             self->in_flight_, slots, turns);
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
