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
//   HTTP_STANDIN_ROOT      registry mode (below) serving files beneath this
//                          directory
// Precedence: HANG, ROOT, REDIRECT, STATUS, FILE; with none of them, 404.
//
// Registry mode stands in for a container registry that misbehaves in ways a
// real one will not. A GET of /P answers with the bytes of the file <ROOT>/P
// (paths with ".." or a NUL are refused with 400; a missing file is 404) and,
// when a file <ROOT>/P.type exists, its text as Content-Type. What the file
// holds is served as it is, so a blob whose bytes do not match its digest, a
// multi-platform index or an over-long manifest is just a file the test
// writes. Knobs of this mode:
//   HTTP_STANDIN_BASIC     "user:password": requests need this Basic login
//                          (401 with a Basic challenge otherwise); with
//                          BEARER, only the token request needs it
//   HTTP_STANDIN_BEARER    a token: requests under /v2/ need "Authorization:
//                          Bearer <token>" (401 with a Bearer challenge whose
//                          realm is http://127.0.0.1:<port>/token otherwise);
//                          GET /token answers {"token":"<token>"}
//   HTTP_STANDIN_DROP_AFTER  blobs (paths with /blobs/) announce their full
//                          length but the connection closes after this many
//                          bytes of the body
//   HTTP_STANDIN_BLOB_REDIRECT  blobs answer 307 with Location set to this
//                          prefix followed by the request path
//   HTTP_STANDIN_LOG       append every request head to this file
// A blob can misbehave on its own: a file <ROOT>/P.fault beside it holds one
// of these words (and a number where one is shown):
//   endless                no Content-Length; the file's bytes, then zeros
//                          without end (it stops after 64 MiB, so that a
//                          client with no bound still ends) until the
//                          client hangs up
//   long <n>               Content-Length and body of the file's bytes plus
//                          <n> zeros
//   announce <n>           Content-Length <n>, then the file's bytes, then
//                          nothing until the client hangs up
//   trickle <n>            the file's bytes at <n> bytes per second (in tenths
//                          of a second), with their true Content-Length
//
// The first line on standard output is the port, written once the socket
// listens. The program runs until a signal ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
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

std::string read_request_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return head;
    head.append(buf, static_cast<std::size_t>(n));
  }
  return head;
}

std::string reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string answer(int code, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason(code) +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

std::string read_file(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of header `name` (exact name as clients send it), or empty.
std::string header_value(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  auto at = head.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// Waits until the client closes its end (or a minute passes).
void wait_for_hangup(int fd) {
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Serves a blob the way its fault file says.
void serve_faulty_blob(int c, const std::string& body, const std::string& fault) {
  const auto space = fault.find(' ');
  const std::string word = fault.substr(0, space);
  const std::size_t n = space == std::string::npos ? 0 : std::strtoull(fault.c_str() + space + 1, nullptr, 10);
  const std::string type = "Content-Type: application/octet-stream\r\nConnection: close\r\n";
  if (word == "endless") {
    if (!send_all(c, "HTTP/1.1 200 OK\r\n" + type + "\r\n" + body)) return;
    const std::string zeros(64 * 1024, '\0');
    for (int i = 0; i < 1024 && send_all(c, zeros); ++i) {
    }
  } else if (word == "long") {
    const std::string longer = body + std::string(n, '\0');
    send_all(c,
             "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(longer.size()) + "\r\n" + type + "\r\n" + longer);
  } else if (word == "announce") {
    if (send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n" + type + "\r\n" + body)) {
      wait_for_hangup(c);
    }
  } else if (word == "trickle") {
    if (!send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + type + "\r\n")) {
      return;
    }
    const std::size_t step = std::max<std::size_t>(1, n / 10);
    for (std::size_t off = 0; off < body.size(); off += step) {
      if (!send_all(c, body.substr(off, step))) return;  // the client gave up
      ::usleep(100'000);
    }
  } else {
    send_all(c, answer(500, "unknown fault " + fault + "\n"));
  }
}

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

void serve_registry(int c, const std::string& head, const std::string& root, int port) {
  const std::string basic = env("HTTP_STANDIN_BASIC");
  const std::string bearer = env("HTTP_STANDIN_BEARER");
  const std::string drop_after = env("HTTP_STANDIN_DROP_AFTER");
  const std::string blob_redirect = env("HTTP_STANDIN_BLOB_REDIRECT");
  const std::string log = env("HTTP_STANDIN_LOG");
  if (!log.empty()) {
    std::ofstream(log, std::ios::app) << head.substr(0, head.find("\r\n\r\n")) << "\n\n";
  }
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    send_all(c, answer(400, "bad request\n"));
    return;
  }
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  if (path.find("..") != std::string::npos || path.find('\0') != std::string::npos) {
    send_all(c, answer(400, "bad path\n"));
    return;
  }
  const std::string authorization = header_value(head, "Authorization");
  const bool basic_ok = basic.empty() || authorization == "Basic " + base64(basic);
  if (!bearer.empty()) {
    if (path == "/token") {
      if (!basic_ok) {
        send_all(c, answer(401, "login needed\n", "WWW-Authenticate: Basic realm=\"standin\"\r\n"));
      } else {
        send_all(c, answer(200, "{\"token\":\"" + bearer + "\"}"));
      }
      return;
    }
    if (path.rfind("/v2/", 0) == 0 && authorization != "Bearer " + bearer) {
      send_all(c, answer(401, "{\"errors\":[{\"code\":\"UNAUTHORIZED\"}]}",
                         "WWW-Authenticate: Bearer realm=\"http://127.0.0.1:" + std::to_string(port) +
                             "/token\",service=\"standin\",scope=\"repository:x:pull\"\r\n"));
      return;
    }
  } else if (!basic_ok) {
    send_all(c, answer(401, "login needed\n", "WWW-Authenticate: Basic realm=\"standin\"\r\n"));
    return;
  }
  const bool blob = path.find("/blobs/") != std::string::npos;
  if (blob && !blob_redirect.empty()) {
    send_all(c, answer(307, "", "Location: " + blob_redirect + path + "\r\n"));
    return;
  }
  bool ok = false;
  std::string body = read_file(root + path, ok);
  if (!ok) {
    send_all(c, answer(404, "{\"errors\":[{\"code\":\"NOT_FOUND\"}]}"));
    return;
  }
  bool faulty = false;
  std::string fault = read_file(root + path + ".fault", faulty);
  while (!fault.empty() && (fault.back() == '\n' || fault.back() == '\r')) fault.pop_back();
  if (blob && faulty) {
    serve_faulty_blob(c, body, fault);
    return;
  }
  bool typed = false;
  std::string type = read_file(root + path + ".type", typed);
  while (!type.empty() && (type.back() == '\n' || type.back() == '\r')) type.pop_back();
  std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: " + (typed ? type : std::string("application/octet-stream")) +
                    "\r\nConnection: close\r\n\r\n";
  if (blob && !drop_after.empty()) {
    send_all(c, out + body.substr(0, std::strtoul(drop_after.c_str(), nullptr, 10)));
    return;
  }
  send_all(c, out + body);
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
  const std::string root = env("HTTP_STANDIN_ROOT");
  const int bound_port = ntohs(addr.sin_port);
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
    const std::string head = read_request_head(c);
    if (!root.empty()) {
      serve_registry(c, head, root, bound_port);
    } else if (!redirect.empty()) {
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
