// Stand-in for the explorer service that receives this node's heartbeats
// (`explorer.ExplorerService.node_heartbeat`, one JSON-RPC request line per
// connection on a Unix socket), for tests without a real explorer.
//
// Usage: explorer_standin <socket path>
// Knobs (environment variables):
//   EXPLORER_STANDIN_RECORD  file to which every received request line is
//                            appended (with its line feed) before answering
//   EXPLORER_STANDIN_MODE    how to answer each request:
//     ok       {"jsonrpc":"2.0","id":1,"result":{"accepted":true}} (default)
//     error    {"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"node refused"}}
//     garbage  a line that is not JSON
//     close    close the connection without a byte
//     hang     keep the connection open and never answer
//
// "ready" is written to standard output once the socket listens. Any socket
// file already at the path is replaced. The program runs until a signal
// ends it; connections are served one after the other.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// One line, up to and including its line feed, or whatever came before the
// end of the stream.
std::string read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n' || line.size() > (64u << 20)) break;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: explorer_standin <socket path>\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string path = argv[1];
  const std::string mode = env("EXPLORER_STANDIN_MODE").empty() ? "ok" : env("EXPLORER_STANDIN_MODE");
  const std::string record = env("EXPLORER_STANDIN_RECORD");

  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "explorer_standin: socket path too long\n");
    return 2;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "explorer_standin: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<int> held;  // hang mode keeps every connection waiting
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "explorer_standin: accept: %s\n", std::strerror(errno));
      return 1;
    }
    std::string line = read_line(c);
    if (!record.empty() && !line.empty()) {
      std::ofstream out(record, std::ios::app | std::ios::binary);
      out << line;
      if (line.back() != '\n') out << '\n';
    }
    if (mode == "hang") {
      held.push_back(c);
      continue;
    }
    if (mode == "ok")
      send_all(c, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"accepted\":true}}\n");
    else if (mode == "error")
      send_all(c, "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32000,\"message\":\"node refused\"}}\n");
    else if (mode == "garbage")
      send_all(c, "this is not JSON\n");
    ::close(c);
  }
}
