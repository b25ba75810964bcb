// Test fixture: an HTTP peer on a Unix socket that records each request's
// bytes and answers from a script (raw bytes, a close without answer, or a
// hang until the fixture ends). One request per connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace openrpc_test {

// The raw bytes matter only for Reply, which sends them unchanged, so a script can also send a
// broken answer, such as a Content-Length larger than the body that follows.
struct Answer {
  enum class Mode { Reply, Close, Hang };
  Mode mode = Mode::Reply;
  std::string raw;
};

inline Answer reply(int status, const std::string& reason, const std::string& body) {
  return {Answer::Mode::Reply, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
}

class ScriptedUnixServer {
 public:
  using Script = std::function<Answer(const std::string& request, int index)>;

  // Binding and listening are done before the thread starts, so a client may connect as soon as
  // the constructor returns and waits in the backlog until it is accepted.
  ScriptedUnixServer(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUnixServer() {
    // The order matters: the flag ends a hanging answer, the shutdown wakes a blocked accept4, and
    // the descriptor is closed only after the join, when the thread can no longer use it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  [[nodiscard]] std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections accepted so far (test connections included).
  [[nodiscard]] int connections() const { return connections_; }

 private:
  void serve() {
    for (int index = 0;; ++index) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      std::string req;
      char buf[4096];
      // As long as the end of the head has not been seen, npos keeps the loop reading. Then it
      // becomes the full request length.
      std::size_t want = std::string::npos;
      while (req.size() < want) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        const auto end = req.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          std::size_t body = 0;
          for (const char* name : {"Content-Length: ", "content-length: "}) {
            const auto at = req.find(name);
            // Both spellings of the name, with colon and blank, are 16 characters long. The test
            // against end ignores a match inside the body.
            if (at != std::string::npos && at < end) body = std::stoul(req.substr(at + 16));
          }
          want = end + 4 + body;
        }
      }
      if (req.empty()) {  // a test connection
        ::close(c);
        // This cancels the loop's increment, so the script's index counts requests and not test
        // connections.
        --index;
        continue;
      }
      {
        // Recording comes before the answer is sent, so a client holding its answer will find its
        // request in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      const Answer a = script_(req, index);
      if (a.mode == Answer::Mode::Reply) {
        (void)!::write(c, a.raw.data(), a.raw.size());
      } else if (a.mode == Answer::Mode::Hang) {
        // Polling in 50 ms steps lets the loop notice stop_. A read of zero or less means that the
        // peer is gone.
        while (!stop_) {
          pollfd p{c, POLLIN, 0};
          if (::poll(&p, 1, 50) > 0) {
            if (::read(c, buf, sizeof buf) <= 0) break;
          }
        }
      }
      ::close(c);
    }
  }

  std::string path_;
  Script script_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
};

}  // namespace openrpc_test
