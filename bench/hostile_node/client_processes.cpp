/*
 * Opens many connections to one daemon from endless loops meant for forked children, and counts
 * how each connection ends. The counters sit in shared memory, so they have to be mapped before
 * the fork, and the targets, lines and poll arrays are handed in already sized. The idle and
 * large-line loops keep one array slot per connection, poll them all together and refill a slot
 * once its connection is gone. The short-connection loop works on one blocking socket at a time.
 * No loop returns, so each ends only with its process.
 */
#include "client_processes.hpp"

#include "socket_load.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string_view>

namespace hostile_node {

SharedCounts* map_counts() {
  // MAP_SHARED keeps parent and children on the same pages after a fork; a private mapping would
  // leave the parent reading zeros while each child counted in its own copy.
  void* p = ::mmap(nullptr, sizeof(SharedCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap");
  return new (p) SharedCounts();
}

Target unix_target(const std::string& path) {
  Target t;
  const sockaddr_un a = socket_load::address(path);
  // Copied into a sockaddr_storage so that one Target type serves both families; `family` keeps
  // its AF_UNIX default here.
  std::memcpy(&t.addr, &a, sizeof a);
  t.length = sizeof a;
  return t;
}

Target tcp_target(std::uint16_t port) {
  Target t;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&t.addr, &a, sizeof a);
  t.length = sizeof a;
  t.family = AF_INET;
  return t;
}

// A non-blocking connection to `t` (its connect may still be in progress),
// or -1.
int open_to(const Target& t) {
  const int fd = ::socket(t.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // EINPROGRESS means a TCP connect is still under way and counts as success. A Unix socket whose
  // listen queue is full fails with EAGAIN instead, and so gives -1.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.length) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The daemon's soft open-file limit, from which its caps follow.
std::size_t descriptor_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    // 14 is the length of "Max open files"; strtoull skips the blanks after it and stops after the
    // first number, the soft limit.
    if (line.rfind("Max open files", 0) == 0) return std::strtoull(line.c_str() + 14, nullptr, 10);
  }
  return 1024;
}

[[noreturn]] void hold_turns_then_idle(const Target& t, const std::vector<std::string>& holds, std::vector<pollfd>& fds,
                                       SharedCounts& counts) {
  for (const std::string& line : holds) {
    // This descriptor is neither closed nor put into `fds`, so the connection stays open, its
    // answer unread, until the process dies.
    const int fd = open_to(t);
    if (fd < 0) continue;
    pollfd writable{fd, POLLOUT, 0};
    std::size_t sent = 0;
    while (sent < line.size() && ::poll(&writable, 1, 5000) == 1) {
      const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    counts.sent.fetch_add(1);
  }
  hold_idle_connections(t, fds, counts);
}

// In a child: keeps `want` connections to `t` open, sending nothing but one
// byte on each every 5 s; each that the daemon closes (or refuses) is opened
// again at once.
[[noreturn]] void hold_idle_connections(const Target& t, std::vector<pollfd>& fds, SharedCounts& counts) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    // The soft limit is raised to the hard one because `fds` may hold more connections than the
    // inherited soft limit allows.
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // An fd of -1 marks a free slot, which poll skips.
  for (auto& p : fds) p = {-1, POLLIN, 0};
  timespec last_trickle{};
  ::clock_gettime(CLOCK_MONOTONIC, &last_trickle);
  for (;;) {
    for (auto& p : fds) {
      if (p.fd >= 0) continue;
      p.fd = open_to(t);
      if (p.fd < 0) {
        counts.refused_at_connect.fetch_add(1);
        break;  // the listen queue is full: again after the next poll
      }
      counts.open.fetch_add(1);
    }
    (void)::poll(fds.data(), fds.size(), 100);
    char drain[512];
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // Bytes without a hangup are thrown away and the slot is kept. If the daemon sends an error
      // line and then closes, one pass may drain the line and a later one sees recv return 0 and
      // frees the slot.
      if (::recv(p.fd, drain, sizeof drain, MSG_DONTWAIT) > 0 && (p.revents & POLLHUP) == 0) continue;
      ::close(p.fd);
      p.fd = -1;
      counts.open.fetch_sub(1);
      counts.closed_by_daemon.fetch_add(1);
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Only whole seconds are compared: from 10.9 to 15.0 counts as 5, though 4.1 s have passed.
    if (now.tv_sec - last_trickle.tv_sec >= 5) {
      last_trickle = now;
      for (auto& p : fds) {
        // No line feed is ever sent, so these bytes never complete a request line.
        if (p.fd >= 0) (void)::send(p.fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }
}

// In a child: sends `line` on a new connection to `t` and hangs up, over
// and over, as fast as it can.
[[noreturn]] void send_and_hang_up(const Target& t, const std::string& line, SharedCounts& counts) {
  for (;;) {
    // Blocking, unlike open_to, so connect and send wait for the daemon where a non-blocking
    // socket would give up.
    const int fd = ::socket(t.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.length) != 0) {
      counts.refused_at_connect.fetch_add(1);
    } else {
      (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      counts.sent.fetch_add(1);
    }
    ::close(fd);
  }
}

LineCounts* map_line_counts() {
  void* p = ::mmap(nullptr, sizeof(LineCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap");
  return new (p) LineCounts();
}

// `lines[i]` and `fds[i]` describe the same connection, so `fds` needs at least as many entries as
// `lines`. Each connection first sends until `sent` reaches the line's size, then waits for its
// answer or its end, and is then replaced with its progress reset.
void send_large_lines(const Target& t, const std::string& line, bool read, std::vector<LargeLine>& lines,
                      std::vector<pollfd>& fds, LineCounts& counts) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // When the connect fails, fd stays -1 and the next pass tries again.
  const auto reopen = [&](LargeLine& l) {
    if (l.fd >= 0) ::close(l.fd);
    l = LargeLine{};
    l.fd = open_to(t);
    if (l.fd < 0) counts.refused_at_connect.fetch_add(1);
  };
  for (auto& l : lines) l = LargeLine{};
  char answer[65536];
  for (;;) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      LargeLine& l = lines[i];
      if (l.fd < 0) reopen(l);
      const bool sending = l.sent < line.size();
      // Without reading, only the daemon's end of the connection matters.
      fds[i] = {l.fd, static_cast<short>(sending ? POLLOUT : (read ? POLLIN : POLLRDHUP)), 0};
    }
    (void)::poll(fds.data(), fds.size(), 100);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      LargeLine& l = lines[i];
      const short seen = fds[i].revents;
      if (l.fd < 0 || seen == 0) continue;
      if (l.sent < line.size() && (seen & POLLOUT) != 0) {
        const ssize_t n = ::send(l.fd, line.data() + l.sent, line.size() - l.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          l.sent += static_cast<std::size_t>(n);
          if (l.sent == line.size()) counts.sent.fetch_add(1);
          continue;
        }
        // A full buffer or a signal leaves the line to resume at `sent` after the next poll. Other
        // errors mark it as finished without counting it in `counts.sent`, so that the code below
        // looks for an answer.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // Refused while it was sent: the daemon's answer may be waiting.
        l.sent = line.size();
      }
      if (!read) {
        if ((seen & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        // Nothing was read from this connection before, so these are the answer's first bytes. An
        // "error" member among them makes it refused; any other start, or nothing at all, makes it
        // dropped.
        const ssize_t n = ::recv(l.fd, answer, 256, MSG_DONTWAIT);
        const std::string_view head(answer, n > 0 ? static_cast<std::size_t>(n) : 0);
        (head.find("\"error\"") != std::string_view::npos ? counts.refused : counts.dropped).fetch_add(1);
        reopen(l);
        continue;
      }
      for (;;) {
        const ssize_t n = ::recv(l.fd, answer, sizeof answer, MSG_DONTWAIT);
        if (n > 0) {
          // Only the first read decides, and at most 256 bytes of it, so a multi-megabyte answer
          // is not searched and later text cannot change the verdict.
          if (!l.heard)
            l.error =
                std::string_view(answer, std::min<std::size_t>(static_cast<std::size_t>(n), 256)).find("\"error\"") !=
                std::string_view::npos;
          l.heard = true;
          continue;
        }
        // Nothing more to read for now: the connection keeps `heard` and `error` and goes on after
        // the next poll.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        // The end of the answer (or of the connection).
        (!l.heard ? counts.dropped : l.error ? counts.refused : counts.answered).fetch_add(1);
        reopen(l);
        break;
      }
    }
  }
}

}  // namespace hostile_node
