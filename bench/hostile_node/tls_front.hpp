// A TLS front for a plain-HTTP server on 127.0.0.1, for a benchmark whose
// client speaks only https to registries: it listens on a free loopback port
// with the given certificate and key and, after each connection's TLS
// handshake, relays its bytes to the server's port and back, unchanged, so
// that whatever pace or fault the server has reaches the client as it is.
//
// One thread accepts; each connection has a thread of its own. `stop` (the
// destructor runs it too) closes the listener, so that later clients are
// refused, and every open connection, so that both sides see it end, and
// joins the threads.
//
// Errors: the constructor throws std::runtime_error when the certificate,
// the key or the listening socket cannot be set up; a connection that fails
// (handshake, upstream connect) is closed and forgotten. Construct, read the
// port and stop from one thread; the connection threads are internal.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace hostile_node {

class TlsFront {
 public:
  TlsFront(const std::filesystem::path& certificate, const std::filesystem::path& key, int upstream_port);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  [[nodiscard]] int port() const { return port_; }
  void stop();

 private:
  void accept_loop();
  void relay(int client);
  // Tracks a descriptor that `stop` must shut down; false when stopping already.
  bool track(int fd);
  void forget(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int upstream_port_ = 0;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace hostile_node
