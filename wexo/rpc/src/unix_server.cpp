#include "wexo/unix_server.hpp"

#include "wexo/dispatcher.hpp"
#include "wexo/json.hpp"
#include "wexo/wire.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>

#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace wexo {

namespace log = vorn_common::log;
using stream = asio::local::stream_protocol;

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::chrono::milliseconds kFirstBackoff{10};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

std::string rule() {
  std::string r;
  for (int i = 0; i < 58; ++i) r += "\u2550";
  return r;
}

std::error_code last_error() { return {errno, std::system_category()}; }

ServeError system_error(std::error_code ec) { return ServeError{ec, ec.message()}; }

// One connection: read one line, dispatch it on the blocking pool, write one
// line, close. Every handler runs on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(vorn_common::Runtime& runtime, stream::socket socket, std::string context, ObjectServer server,
             ServerLimits limits)
      : runtime_(runtime),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        context_(std::move(context)),
        server_(std::move(server)),
        limits_(limits) {}

  void start() {
    deadline_.expires_after(limits_.line_timeout);
    deadline_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec || self->line_complete_) return;
      // A client that never finishes its line must not hold the connection.
      log::debug(kServerLogTarget, "Closing a connection that sent no complete request line in time");
      self->timed_out_ = true;
      std::error_code ignored;
      self->socket_.close(ignored);
    });
    read_more();
  }

 private:
  void read_more() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(std::error_code ec, std::size_t n) {
    if (timed_out_) return;
    if (n > 0) {
      const std::size_t scanned = buffer_.size();
      buffer_.append(chunk_.data(), n);
      const auto lf = buffer_.find('\n', scanned);
      if (lf != std::string::npos) {
        buffer_.resize(lf + 1);  // later bytes are not part of this request
        if (lf > limits_.max_line_bytes) return refuse_long_line();
        return dispatch_line();
      }
      if (buffer_.size() > limits_.max_line_bytes) return refuse_long_line();
    }
    if (ec == asio::error::eof) {
      if (buffer_.empty()) return finish();  // connected and closed: nothing to answer
      return dispatch_line();                // a last line without its line feed
    }
    if (ec) {
      const std::string text = ec.message();
      log::error(kServerLogTarget, "Read error: {}", text);
      return respond(response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, text, {}})));
    }
    read_more();
  }

  void refuse_long_line() {
    const std::string text = fmt::format("request line is longer than {} bytes", limits_.max_line_bytes);
    log::error(kServerLogTarget, "Read error: {}", text);
    buffer_.clear();
    buffer_.shrink_to_fit();
    respond(response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, text, {}})));
  }

  void dispatch_line() {
    line_complete_ = true;
    deadline_.cancel();
    runtime_.run_blocking(
        socket_.get_executor(),
        [line = std::move(buffer_), context = context_, server = server_]() -> std::string {
          if (!is_valid_utf8(line)) {
            const std::string text = "stream did not contain valid UTF-8";
            log::error(kServerLogTarget, "Read error: {}", text);
            return response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, text, {}}));
          }
          auto request = read_request_line(line);
          if (!request) {
            return response_to_line(response_error(std::nullopt, JsonRpcError{kParseError, request.error(), {}}));
          }
          return response_to_line(dispatch_request(*request, context, server));
        },
        [self = shared_from_this()](std::string reply) { self->respond(std::move(reply)); });
  }

  void respond(std::string reply) {
    line_complete_ = true;
    deadline_.cancel();
    reply_ = std::move(reply);
    asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](std::error_code, std::size_t) {
      self->finish();  // a failed write is not reported anywhere: the client is gone
    });
  }

  void finish() {
    std::error_code ignored;
    socket_.shutdown(stream::socket::shutdown_send, ignored);
    socket_.close(ignored);
    deadline_.cancel();
  }

  vorn_common::Runtime& runtime_;
  stream::socket socket_;
  asio::steady_timer deadline_;
  std::string context_;
  ObjectServer server_;
  ServerLimits limits_;
  std::array<char, kReadChunk> chunk_{};
  std::string buffer_;
  std::string reply_;
  bool line_complete_ = false;
  bool timed_out_ = false;
};

// Whether something accepts connections on the socket at `path`.
bool socket_is_live(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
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
      ::listen(fd, std::numeric_limits<int>::max()) != 0) {  // the kernel caps it at its maximum
    const auto ec = last_error();
    ::close(fd);
    return tl::make_unexpected(system_error(ec));
  }
  return fd;
}

}  // namespace

// The accept loop of one socket. Its acceptor is touched under `mutex` only,
// so that shutdown may close it from another thread.
struct UnixServer::AcceptLoop : std::enable_shared_from_this<UnixServer::AcceptLoop> {
  AcceptLoop(vorn_common::Runtime& rt, std::string name, ObjectServer srv, ServerLimits lim)
      : runtime(rt),
        acceptor(rt.io()),
        retry(rt.io()),
        context(std::move(name)),
        server(std::move(srv)),
        limits(lim) {}

  void wait() {
    std::lock_guard lock(mutex);
    if (stopped) return;
    acceptor.async_wait(stream::acceptor::wait_read, [self = shared_from_this()](std::error_code ec) {
      self->on_ready(ec);
    });
  }

  void on_ready(std::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) return on_error(ec);
    // Take what is queued, then wait again; a bounded batch keeps one busy
    // listener from starving the others.
    for (int i = 0; i < 64; ++i) {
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
      stream::socket socket(asio::make_strand(runtime.io()));
      std::error_code assign_error;
      socket.assign(stream(), fd, assign_error);
      if (assign_error) {
        ::close(fd);
        log::error(kServerLogTarget, "Accept error on {}: {}", context, assign_error.message());
        continue;
      }
      std::make_shared<Connection>(runtime, std::move(socket), context, server, limits)->start();
    }
    wait();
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
};

tl::expected<std::unique_ptr<UnixServer>, ServeError> UnixServer::start(vorn_common::Runtime& runtime,
                                                                      ObjectServer server,
                                                                      std::vector<Listener> listeners,
                                                                      ServerLimits limits) {
  std::unique_ptr<UnixServer> self(new UnixServer());
  self->shut_down_ = true;  // nothing to remove until every socket is ready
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
    auto loop = std::make_shared<AcceptLoop>(runtime, l.context, server, limits);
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
  for (auto& loop : loops_) loop->stop();
  loops_.clear();
  for (const auto& path : paths_) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    log::info(kServerLogTarget, "  Removed socket: {}", path);
  }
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
  auto started = UnixServer::start(runtime, server, std::move(listeners), limits);
  if (!started) return tl::make_unexpected(std::move(started.error()));
  asio::signal_set signals(runtime.io());
  std::error_code ec;
  signals.add(SIGINT, ec);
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
