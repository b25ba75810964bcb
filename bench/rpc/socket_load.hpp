// Shared by the socket benchmarks: a bounded load generator for servers that
// answer one JSON-RPC line per Unix-socket connection, and a minimal epoll
// reference server that answers every request line with fixed bytes.
//
// `load` sends `total` requests with `clients` of them in flight at any time,
// each request on a connection of its own (connect, write the line, read the
// reply line, close). The connections are driven by a few threads with epoll
// each, so that one client thread per connection does not become what is
// measured. It returns requests/s with the p50 and p99 latency of one
// request and the CPU the generator itself used. A request counts as failed
// when it cannot be sent or its reply is empty or does not end with a line
// feed. Stops by itself; never asserts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace socket_load {

using clock_type = std::chrono::steady_clock;

inline const std::string kHealthReply = "{\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"ok\"},\"id\":1}\n";

inline sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  return a;
}

// The reference: `threads` epoll threads (one unless said otherwise) sharing
// the listening socket; each reads up to the first line feed, writes `reply`,
// shuts down its sending side and closes. With several threads it serves as
// the trivial server that measures the load generator's own ceiling.
class ReferenceServer {
 public:
  explicit ReferenceServer(const std::string& path, std::string reply = kHealthReply, std::size_t threads = 1)
      : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto a = address(path);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4096) != 0) {
      std::perror("reference bind");
      std::exit(1);
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
      auto& w = *workers_.emplace_back(std::make_unique<Worker>());
      w.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
      // Exclusive: a new connection wakes one thread, not all of them.
      add(w, listen_fd_, EPOLLIN | EPOLLEXCLUSIVE);
      add(w, stop_fd_, EPOLLIN);
    }
    for (auto& w : workers_) w->thread = std::thread([this, &w = *w] { run(w); });
  }
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;
  ~ReferenceServer() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    for (auto& w : workers_) {
      w->thread.join();
      for (auto& [fd, _] : w->buffers) ::close(fd);
      ::close(w->epoll_fd);
    }
    ::close(listen_fd_);
    ::close(stop_fd_);
  }

 private:
  struct Worker {
    int epoll_fd = -1;
    std::unordered_map<int, std::string> buffers;
    std::thread thread;
  };

  static void add(Worker& w, int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  void run(Worker& w) {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(w.epoll_fd, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_fd_) return;
        if (fd == listen_fd_) {
          for (;;) {
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            w.buffers[c];
            add(w, c, EPOLLIN);
          }
          continue;
        }
        char buf[8192];
        const ssize_t r = ::read(fd, buf, sizeof buf);
        auto& line = w.buffers[fd];
        if (r > 0) line.append(buf, static_cast<std::size_t>(r));
        if (r > 0 && line.find('\n') == std::string::npos) continue;
        if (r < 0 && errno == EAGAIN) continue;
        if (!line.empty()) (void)!::write(fd, reply_.data(), reply_.size());
        ::shutdown(fd, SHUT_WR);
        ::epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        w.buffers.erase(fd);
      }
    }
  }

  std::string reply_;
  int listen_fd_ = -1, stop_fd_ = -1;
  std::vector<std::unique_ptr<Worker>> workers_;
};

struct Result {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t failures = 0;
  // CPU seconds the generator's threads used per second of the run (1.0 =
  // one core kept busy); 0 when not measured.
  double client_cores = 0;
  std::size_t client_threads = 0;
};

// The result of a run that took `seconds`: requests/s over all clients'
// latencies (microseconds, one list per client), and their p50 and p99.
inline Result summarize(const std::vector<std::vector<double>>& latencies, std::size_t failures, double seconds) {
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.failures = failures;
  r.per_second = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// The same for a run that started at `start` and has just ended.
inline Result summarize(const std::vector<std::vector<double>>& latencies, std::size_t failures,
                        clock_type::time_point start) {
  return summarize(latencies, failures, std::chrono::duration<double>(clock_type::now() - start).count());
}

// What `fd` gives until end of stream or a read error.
inline std::string read_to_end(int fd) {
  std::string reply;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return reply;
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

// A new connection to `a` on which `request` has been sent whole; -1, with
// errno saying why, when it cannot be made or the request not sent.
inline int connect_and_send(const sockaddr_un& a, const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    return fd;
  }
  const int e = errno;
  if (fd >= 0) ::close(fd);
  errno = e;
  return -1;
}

// One request on its own connection; the whole reply ("" on failure).
inline std::string request_once(const std::string& path, const std::string& request) {
  const int fd = connect_and_send(address(path), request);
  if (fd < 0) return "";
  std::string reply = read_to_end(fd);
  ::close(fd);
  return reply;
}

// How many threads drive `clients` connections by default: half the cores.
// A thread's cost per request is about a one-thread server's (connect and
// close are most of both), so one or two threads would be what is measured;
// what they use grows with the rate, not with their number, so the server
// keeps the cores it can use.
inline std::size_t default_load_threads(std::size_t clients) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores / 2, 1, std::max<std::size_t>(clients, 1));
}

namespace detail {

inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One generator thread: keeps `connections` requests in flight, taking a
// ticket from `tickets` for each until `total` are taken. Connecting and
// writing block (a short line to a listener with room never waits long);
// replies are awaited with epoll, one read per readiness so that no read
// blocks.
inline void drive(const sockaddr_un& a, const std::string& request, std::size_t total, std::size_t connections,
                  std::atomic<std::size_t>& tickets, std::atomic<std::size_t>& failures, std::vector<double>& latencies,
                  double& cpu_seconds) {
  struct Slot {
    int fd = -1;
    clock_type::time_point started;
    std::string reply;
  };
  const double cpu_start = thread_cpu_seconds();
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(connections);
  // Starts the next request on `s`; false when every ticket is taken.
  const auto begin = [&](Slot& s) {
    while (tickets.fetch_add(1, std::memory_order_relaxed) < total) {
      s.started = clock_type::now();
      s.reply.clear();
      s.fd = connect_and_send(a, request);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &s;
      if (s.fd >= 0 && ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s.fd, &ev) == 0) return true;
      ++failures;
      if (s.fd >= 0) ::close(s.fd);
    }
    return false;
  };
  std::size_t open = 0;
  for (auto& s : slots) open += begin(s) ? 1 : 0;
  std::vector<char> buf(65536);
  epoll_event events[64];
  while (open > 0) {
    const int n = ::epoll_wait(epoll_fd, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      Slot& s = *static_cast<Slot*>(events[i].data.ptr);
      const ssize_t r = ::read(s.fd, buf.data(), buf.size());
      if (r > 0) {
        s.reply.append(buf.data(), static_cast<std::size_t>(r));
        if (std::memchr(buf.data(), '\n', static_cast<std::size_t>(r)) == nullptr) continue;
      } else if (r < 0 && errno == EINTR) {
        continue;
      }
      ::close(s.fd);  // also leaves the epoll set
      if (s.reply.empty() || s.reply.back() != '\n') ++failures;
      latencies.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - s.started).count());
      if (!begin(s)) --open;
    }
  }
  ::close(epoll_fd);
  cpu_seconds = thread_cpu_seconds() - cpu_start;
}

}  // namespace detail

// `total` requests, `clients` connections in flight at a time, driven by
// `threads` threads (0: default_load_threads).
inline Result load(const std::string& path, const std::string& request, std::size_t total, std::size_t clients,
                   std::size_t threads = 0) {
  clients = std::max<std::size_t>(clients, 1);
  threads = std::clamp<std::size_t>(threads ? threads : default_load_threads(clients), 1, clients);
  std::vector<std::vector<double>> latencies(threads);
  std::vector<double> cpu(threads);
  std::atomic<std::size_t> tickets{0}, failures{0};
  const auto a = address(path);
  for (auto& l : latencies) l.reserve(total / threads + 1);
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    const std::size_t connections = clients / threads + (t < clients % threads ? 1 : 0);
    workers.emplace_back([&, t, connections] {
      detail::drive(a, request, total, connections, tickets, failures, latencies[t], cpu[t]);
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  Result r = summarize(latencies, failures.load(), seconds);
  for (double c : cpu) r.client_cores += c / seconds;
  r.client_threads = threads;
  return r;
}

// The host may be busy with other work: run a few rounds and keep the median.
inline Result median_of(std::vector<Result> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Result& a, const Result& b) { return a.per_second < b.per_second; });
  return rounds[rounds.size() / 2];
}

inline void print(const char* what, const Result& r) {
  std::printf("  %-34s %9.0f req/s   p50 %8.1f us   p99 %8.1f us", what, r.per_second, r.p50_us, r.p99_us);
  if (r.client_threads) std::printf("   client CPU %.2f of %zu threads", r.client_cores, r.client_threads);
  std::printf("%s\n", r.failures ? "   (failures!)" : "");
}

}  // namespace socket_load
