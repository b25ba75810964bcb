/*
 * Terminates TLS on a loopback port and carries the decrypted bytes to and from a plain TCP port,
 * one thread per connection. The constructor starts the acceptor, which hands each client to a
 * relay thread. Relay sockets are registered in a list under a mutex together with the stop flag,
 * and stopping shuts them down to wake threads blocked on them. The loops also poll with a 100 ms
 * limit, so they notice the flag when idle.
 */
#include "tls_front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace hostile_node {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ssl_write_all(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TlsFront::TlsFront(const std::filesystem::path& certificate, const std::filesystem::path& key, int upstream_port)
    : upstream_port_(upstream_port) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // The destructor does not run when a constructor throws, so each failure path here releases what
  // was acquired before it.
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    throw std::runtime_error("TLS front: cannot use " + certificate.string() + " and " + key.string());
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port; getsockname then overwrites the address with the
  // real one.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    throw std::runtime_error("TLS front: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  stop();
  SSL_CTX_free(ctx_);
}

// The flag test and the insertion share the lock that stop holds while it sets the flag and walks
// the list, so a descriptor is either shut down there or refused here.
bool TlsFront::track(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_.push_back(fd);
  return true;
}

void TlsFront::forget(int fd) {
  std::lock_guard lock(mutex_);
  std::erase(open_, fd);
}

void TlsFront::stop() {
  {
    std::lock_guard lock(mutex_);
    // A repeated call, such as the destructor after an explicit stop, returns here and joins
    // nothing twice.
    if (stopping_.exchange(true)) return;
    // Only shut down, not closed: each relay still owns its descriptors and closes them itself.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first because the acceptor polls the listening socket and appends to the relay list
  // without a lock.
  acceptor_.join();
  // A client that comes later is refused at once rather than left waiting.
  ::close(listen_fd_);
  listen_fd_ = -1;
  // The acceptor has ended, so no relay is added any more.
  for (auto& t : relays_) t.join();
}

void TlsFront::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (!track(client)) {
      ::close(client);
      break;
    }
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void TlsFront::relay(int client) {
  SSL* ssl = SSL_new(ctx_);
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool upstream = up >= 0 && track(up);
  timeval handshake{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &handshake, sizeof handshake);
  const sockaddr_in a = loopback(upstream_port_);
  if (ssl != nullptr && upstream && SSL_set_fd(ssl, client) == 1 && SSL_accept(ssl) == 1 &&
      ::connect(up, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    char buf[65536];
    bool client_open = true;
    while (!stopping_) {
      // poll skips a negative descriptor and leaves its revents at 0, so a client that has ended
      // its side no longer wakes the loop while the upstream's answer still flows.
      pollfd p[2] = {{client_open ? client : -1, POLLIN, 0}, {up, POLLIN, 0}};
      // Bytes already decrypted wait in the TLS buffer, not on the socket.
      const bool buffered = client_open && SSL_pending(ssl) > 0;
      if (!buffered && ::poll(p, 2, 100) <= 0) continue;
      if (buffered || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          if (!send_all(up, buf, static_cast<std::size_t>(n))) break;
        } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
          // The half-close passes the client's end of input upstream.
          client_open = false;
          ::shutdown(up, SHUT_WR);
        }
      }
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !ssl_write_all(ssl, buf, static_cast<std::size_t>(n))) break;
      }
    }
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  if (ssl != nullptr) SSL_free(ssl);
  // Forgotten before closing, since the kernel may reuse the number and stop would then shut down
  // an unrelated socket.
  if (upstream) forget(up);
  if (up >= 0) ::close(up);
  forget(client);
  ::close(client);
}

}  // namespace hostile_node
