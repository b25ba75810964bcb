// Bounded load generator for the object server on a loopback Unix socket:
// a fixed number of requests, one connection per request, from 1 and from 16
// concurrent clients, against the real server (rpc.health, rpc.discover with
// the compute service's schema) and against a minimal epoll reference server
// measured in the same run (fixed reply, same one-request-per-connection
// rule). Prints requests/s, p50, p99 and the ratio to the reference. Stops by
// itself; touches nothing outside its temporary directory.
//
//   bench_rpc_socket [requests per run, default 20000] [discover requests, default 2000]
#include "wexo/object_server.hpp"
#include "wexo/unix_server.hpp"

#include <vorn_common/log.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/compute_schema.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const std::string kHealth = "{\"jsonrpc\":\"2.0\",\"method\":\"rpc.health\",\"id\":1}\n";
const std::string kHealthReply = "{\"jsonrpc\":\"2.0\",\"result\":{\"status\":\"ok\"},\"id\":1}\n";
const std::string kDiscover = "{\"jsonrpc\":\"2.0\",\"method\":\"rpc.discover\",\"id\":1}\n";

sockaddr_un address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// The reference: one epoll thread, reads up to the first line feed, writes a
// fixed reply, shuts down its sending side and closes.
class ReferenceServer {
 public:
  explicit ReferenceServer(const std::string& path) {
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
        if (!line.empty()) (void)!::write(fd, kHealthReply.data(), kHealthReply.size());
        ::shutdown(fd, SHUT_WR);
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        buffers_.erase(fd);
      }
    }
  }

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

// `total` requests split over `clients` threads, one connection each.
Result load(const std::string& path, const std::string& request, std::size_t total, std::size_t clients) {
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
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Result r;
  r.failures = failures.load();
  r.per_second = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return r;
}

// The host may be busy with other work: alternate the two servers for a few
// rounds and keep the median round of each.
Result median_of(std::vector<Result> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Result& a, const Result& b) { return a.per_second < b.per_second; });
  return rounds[rounds.size() / 2];
}

void print(const char* what, const Result& r) {
  std::printf("  %-34s %9.0f req/s   p50 %8.1f us   p99 %8.1f us%s\n", what, r.per_second, r.p50_us, r.p99_us,
              r.failures ? "   (failures!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t requests = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::size_t discovers = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  std::signal(SIGPIPE, SIG_IGN);
  vorn_common::log::init(*vorn_common::log::parse_directives("warn"), false);

  std::string tmpl = (fs::temp_directory_path() / "bench_rpc_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;
  const std::string own_path = (dir / "wexo.sock").string();
  const std::string ref_path = (dir / "reference.sock").string();

  int rc = 0;
  {
    vorn_common::Runtime runtime;
    wexo::ObjectServer server = wexo::new_object_server();
    wexo::register_context(server, "root");
    (void)wexo::register_domain(server, "root", "cloud");
    (void)wexo::set_domain_schema(server, "root", "cloud",
                                  std::string(vorn_compute_server::cloud::compute_schema_text()));
    auto own = wexo::UnixServer::start(runtime, server, {wexo::Listener{"root", own_path}});
    if (!own) {
      std::fprintf(stderr, "start failed: %s\n", own.error().message.c_str());
      rc = 1;
    } else {
      ReferenceServer reference(ref_path);
      std::printf("%zu I/O threads, %zu requests per run, one connection per request, median of 3 rounds\n",
                  runtime.io_thread_count(), requests);
      (void)load(own_path, kHealth, 2000, 4);  // warm-up: pool threads, page cache
      (void)load(ref_path, kHealth, 2000, 4);
      for (std::size_t clients : {std::size_t{1}, std::size_t{16}}) {
        std::printf("rpc.health, %zu client(s):\n", clients);
        std::vector<Result> refs, mines;
        for (int round = 0; round < 3; ++round) {
          refs.push_back(load(ref_path, kHealth, requests, clients));
          mines.push_back(load(own_path, kHealth, requests, clients));
        }
        const Result ref = median_of(refs);
        const Result mine = median_of(mines);
        print("reference (epoll, fixed reply)", ref);
        print("object server", mine);
        std::printf("  ratio to reference: %.2fx\n", mine.per_second / ref.per_second);
      }
      std::printf("rpc.discover (compute schema), 1 client:\n");
      print("object server", median_of({load(own_path, kDiscover, discovers, 1), load(own_path, kDiscover, discovers, 1),
                                        load(own_path, kDiscover, discovers, 1)}));
      (*own)->shutdown();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
