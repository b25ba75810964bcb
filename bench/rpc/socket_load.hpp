// Shared by the socket benchmarks: a bounded load generator for servers that
// answer one JSON-RPC line per Unix-socket connection, and a minimal epoll
// reference server that answers every request line with fixed bytes.
//
// `load` sends `total` requests split over `clients` threads, each request on
// a connection of its own (connect, write the line, read to end of stream),
// and returns requests/s with the p50 and p99 latency of one request. A
// request counts as failed when it cannot be sent or its reply is empty or
// does not end with a line feed. Stops by itself; never asserts.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The reference: one epoll thread, reads up to the first line feed, writes
// `reply`, shuts down its sending side and closes.
class ReferenceServer {
 public:
  explicit ReferenceServer(const std::string& path, std::string reply = kHealthReply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto a = address(path);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4096) != 0) {
      std::perror("reference bind");
      std::exit(1);
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(listen_fd_);
    add(stop_fd_);
    thread_ = std::thread([this] { run(); });
  }
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;
  ~ReferenceServer() {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, _] : buffers_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_fd_);
    ::close(epoll_fd_);
  }

 private:
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  void run() {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_fd_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == stop_fd_) return;
        if (fd == listen_fd_) {
          for (;;) {
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            buffers_[c];
            add(c);
          }
          continue;
        }
        char buf[8192];
        const ssize_t r = ::read(fd, buf, sizeof buf);
        auto& line = buffers_[fd];
        if (r > 0) line.append(buf, static_cast<std::size_t>(r));
        if (r > 0 && line.find('\n') == std::string::npos) continue;
        if (r < 0 && errno == EAGAIN) continue;
        if (!line.empty()) (void)!::write(fd, reply_.data(), reply_.size());
        ::shutdown(fd, SHUT_WR);
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        buffers_.erase(fd);
      }
    }
  }

  std::string reply_;
  int listen_fd_ = -1, stop_fd_ = -1, epoll_fd_ = -1;
  std::unordered_map<int, std::string> buffers_;
  std::thread thread_;
};

struct Result {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  std::size_t failures = 0;
};

// The result of a run that started at `start` and has just ended: requests/s
// over all clients' latencies (microseconds, one list per client), and their
// p50 and p99.
inline Result summarize(const std::vector<std::vector<double>>& latencies, std::size_t failures,
                        clock_type::time_point start) {
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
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

// One request on its own connection; the whole reply ("" on failure).
inline std::string request_once(const std::string& path, const std::string& request) {
  const auto a = address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// `total` requests split over `clients` threads, one connection each.
inline Result load(const std::string& path, const std::string& request, std::size_t total, std::size_t clients) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<std::size_t> failures{0};
  const auto a = address(path);
  const auto start = clock_type::now();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::size_t share = total / clients + (c < total % clients ? 1 : 0);
      latencies[c].reserve(share);
      std::string reply;
      char buf[65536];
      for (std::size_t i = 0; i < share; ++i) {
        const auto t0 = clock_type::now();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          ++failures;
          ::close(fd);
          continue;
        }
        reply.clear();
        for (;;) {
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) break;
          reply.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (reply.empty() || reply.back() != '\n') ++failures;
        latencies[c].push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  return summarize(latencies, failures.load(), start);
}

// The host may be busy with other work: run a few rounds and keep the median.
inline Result median_of(std::vector<Result> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Result& a, const Result& b) { return a.per_second < b.per_second; });
  return rounds[rounds.size() / 2];
}

inline void print(const char* what, const Result& r) {
  std::printf("  %-34s %9.0f req/s   p50 %8.1f us   p99 %8.1f us%s\n", what, r.per_second, r.p50_us, r.p99_us,
              r.failures ? "   (failures!)" : "");
}

}  // namespace socket_load
