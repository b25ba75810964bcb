// Stand-in for the web server that publishes the image list (the images.toml
// file behind VORN_COMPUTE_REGISTRY_URL), for tests on a machine without
// network access. Plain HTTP/1.1 on 127.0.0.1 only; one connection at a time;
// every request gets the same answer, whatever its method and path.
//
// Knobs (environment variables):
//   HTTP_STANDIN_PORT      port to listen on; absent or 0: a free port
//   HTTP_STANDIN_FILE      file whose bytes are the body of a 200 answer
//   HTTP_STANDIN_STATUS    answer with this status code (and a short body)
//                          instead of the file
//   HTTP_STANDIN_REDIRECT  answer 302 with this Location instead
//   HTTP_STANDIN_HANG      "1": accept connections and never answer
// Precedence: HANG, REDIRECT, STATUS, FILE; with none of them, 404.
//
// The first line on standard output is the port, written once the socket
// listens. The program runs until a signal ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // the client gave up (for example at its size limit)
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void read_request_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
}

std::string reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string answer(int code, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\nConnection: close\r\n" + extra_headers +
         "\r\n" + body;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  int port = std::atoi(env("HTTP_STANDIN_PORT").c_str());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "http_file_server_standin: %s\n", std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const bool hang = env("HTTP_STANDIN_HANG") == "1";
  const std::string redirect = env("HTTP_STANDIN_REDIRECT");
  const std::string status = env("HTTP_STANDIN_STATUS");
  const std::string file = env("HTTP_STANDIN_FILE");
  std::vector<int> held;  // hang mode keeps every client waiting
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "http_file_server_standin: accept: %s\n", std::strerror(errno));
      return 1;
    }
    if (hang) {
      held.push_back(c);
      continue;
    }
    read_request_head(c);
    if (!redirect.empty()) {
      send_all(c, answer(302, "", "Location: " + redirect + "\r\n"));
    } else if (!status.empty()) {
      int code = std::atoi(status.c_str());
      send_all(c, answer(code, "status " + status + "\n"));
    } else if (!file.empty()) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        send_all(c, answer(404, "no such file\n"));
      } else {
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        send_all(c, answer(200, body));
      }
    } else {
      send_all(c, answer(404, "nothing to serve\n"));
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}
