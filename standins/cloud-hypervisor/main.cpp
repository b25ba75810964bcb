// Stand-in for cloud-hypervisor, the virtual machine monitor the VM manager
// starts for every VM. No VM runs here (no KVM is needed): the program takes
// the real command line, plays the two sockets the VM manager talks to, and
// writes console text.
//
//   --api-socket <path>   the REST API, HTTP/1.1, one request per connection:
//       PUT /api/v1/vm.shutdown  204, then the program exits with status 0
//       GET /api/v1/vmm.ping     200 {"version":"stand-in"}
//       GET /api/v1/vm.info      200 {"args":[...],"pid":n,"kavrik":{...}}:
//                                the arguments it was given and the guest
//                                kernel's "kavrik." parameters (cmd and env
//                                decoded from base64 into lists of texts,
//                                the others as written)
//       anything else            404
//   --vsock cid=<n>,socket=<path>   the guest's vsock as the hypervisor shows
//       it on the host: "CONNECT 1024" and a line feed is answered "OK
//       1073741824" and a line feed; then the guest init's side of the exec
//       protocol: one JSON request line ({"cmd":[...],"env":[...],
//       "working_dir":...}), "OUTPUT:<line>" lines, and the final line
//       {"exit_code":n,"error":...}. Built-in guest commands: echo, true,
//       false, exit <n>, sleep <seconds>, cat <file>... (the guest files
//       /etc/hostname, /proc/net/if_inet6 and, below CH_STANDIN_GUEST_ROOT,
//       any other), the host's naming script (sh -c "hostname '<n>' && echo
//       '<n>' > /etc/hostname", after which /etc/hostname holds <n>), its
//       key script (the keys are appended to /root/.ssh/authorized_keys),
//       "ip -6 -o addr show dev ovalnet scope global", and replay <host file>,
//       which sends that file's bytes as the whole rest of the stream
//       (scripted guest transcripts for tests). Hostile guests for tests:
//       flood <bytes> <line bytes> [<exit code>] sends that many bytes of "x"
//       as output lines of at most <line bytes> each (<bytes> "forever":
//       until the host hangs up), then ends with the exit code (0 if none);
//       hang sends the output line "hanging" and then nothing, holding the
//       connection until the host closes it; a script that holds the word
//       `standin-hang` (a key the host sends, for one) is taken as hang: a
//       command the guest accepts and never ends. Any other script ends with
//       127 and "sh: only the naming and key scripts run here", anything
//       else with 127 and "<name>: command not found".
//   --console file=<path> and the other options are only recorded.
// Console text (a boot line, the guest kernel command line) goes to standard
// output, one line to standard error.
//
// Knobs (environment variables):
//   CH_STANDIN_OVALNET_IP    the guest's overlay (IPv6) address that the
//                            address probes report; unset: no such device
//   CH_STANDIN_GUEST_ROOT    directory that holds the guest's other files
//   CH_STANDIN_EXIT_AT_ONCE  exit at once with this status, creating nothing
//   CH_STANDIN_NO_SOCKET     "1": run without ever creating the API socket
//   CH_STANDIN_HOLD_API      <name>: while a file of that name stands beside
//                            the API socket (in that VM's directory), the
//                            socket is not made; it is made once the file is
//                            gone: one VM's hypervisor slow to answer, or
//                            silent while the file stays
//   CH_STANDIN_HANG          "1": accept API connections, never answer
//   CH_STANDIN_HTTP_500      "1": answer every API request 500 with a body
//   CH_STANDIN_LINGER        "1": answer the shutdown 204 and keep running
//   CH_STANDIN_LINGER_IF     <name>: the same while a file of that name
//                            stands beside the API socket (one VM's guest
//                            that ignores its shutdown)
//   CH_STANDIN_REFUSE_CONNECT  "1": answer CONNECT with a refusal and close
//   CH_STANDIN_SPLIT_REPLY   "1": send the CONNECT reply in two writes
//   CH_STANDIN_CUT_STREAM    "1": send the command's output, then close
//                            without the final line
//   CH_STANDIN_LONG_LINE     <n>: send an output line of n bytes first
//   CH_STANDIN_BAD_UTF8      "1": send an output line that is not UTF-8 first
//   CH_STANDIN_GUEST_SILENT  <path>: a guest that never answers: every
//                            vsock connection is held open without a byte
//                            (not even the CONNECT reply) until that file
//                            exists, then closed (a test's way to end it)
// The program runs until a shutdown request or a signal ends it.
#include <arpa/inet.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vorn_common/unique_fd.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_args;
std::string g_cmdline;
std::string g_api_socket;
std::string g_vsock_socket;

bool knob(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == "1";
}

std::optional<std::string> knob_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Whether the file that the knob `name` names stands beside the API socket.
bool beside_api_socket(const char* name) {
  const auto file = knob_text(name);
  return file && ::access((g_api_socket.substr(0, g_api_socket.rfind('/') + 1) + *file).c_str(), F_OK) == 0;
}

// False when the peer is gone.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line without its line feed; nothing at the end of the stream.
// A line without its line feed. What follows the line stays in the socket
// for the next reader: the line is looked for with a peek and then taken,
// two calls a line rather than one a byte.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const auto* end = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    const std::size_t take = end != nullptr ? static_cast<std::size_t>(end - buf) + 1 : static_cast<std::size_t>(n);
    ssize_t got = 0;
    do {
      got = ::recv(fd, buf, take, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(take)) return std::nullopt;
    line.append(buf, end != nullptr ? take - 1 : take);
    if (end != nullptr) return line;
    if (line.size() > (1u << 20)) return std::nullopt;
  }
}

int listen_on(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    std::fprintf(stderr, "socket path too long: %s\n", path.c_str());
    std::exit(1);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 128) != 0) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

std::string base64_decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;
    value = (value << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// Every NUL separates: an empty text is one empty item, a last NUL ends with one.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> items(1);
  for (const char c : s) {
    if (c == '\0') {
      items.emplace_back();
    } else {
      items.back() += c;
    }
  }
  return items;
}

nlohmann::json kavrik_params() {
  nlohmann::json params = nlohmann::json::object();
  std::istringstream words(g_cmdline);
  std::string word;
  while (words >> word) {
    if (word.rfind("kavrik.", 0) != 0) continue;
    const auto eq = word.find('=');
    const std::string name = word.substr(7, eq == std::string::npos ? std::string::npos : eq - 7);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (name == "cmd" || name == "env") {
      params[name] = split_nul(base64_decode(value));
    } else {
      params[name] = value;
    }
  }
  return params;
}

// ---- the REST API ----

void answer(int fd, int status, std::string_view reason, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (!body.empty()) head += "Content-Type: application/json\r\n";
  if (status != 204) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  write_all(fd, head + body);
}

// Answers one request; the connection closes when this returns.
void serve_api(vorn_common::UniqueFd conn) {
  const int fd = conn.get();
  if (knob("CH_STANDIN_HANG")) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    return;
  }
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return;  // a readiness probe: connected and gone
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::istringstream request_line(head.substr(0, head.find("\r\n")));
  std::string method, target;
  request_line >> method >> target;

  if (knob("CH_STANDIN_HTTP_500")) {
    answer(fd, 500, "Internal Server Error", "{\"error\":\"stand-in failure\"}");
  } else if (method == "PUT" && target == "/api/v1/vm.shutdown") {
    answer(fd, 204, "No Content", "");
    conn.reset();
    std::puts("guest shut down");
    std::fflush(stdout);
    if (!knob("CH_STANDIN_LINGER") && !beside_api_socket("CH_STANDIN_LINGER_IF")) {
      ::unlink(g_api_socket.c_str());
      std::_Exit(0);
    }
    return;
  } else if (method == "GET" && target == "/api/v1/vmm.ping") {
    answer(fd, 200, "OK", "{\"version\":\"stand-in\"}");
  } else if (method == "GET" && target == "/api/v1/vm.info") {
    nlohmann::json info = {{"args", g_args}, {"pid", ::getpid()}, {"kavrik", kavrik_params()}};
    answer(fd, 200, "OK", info.dump());
  } else {
    answer(fd, 404, "Not Found", "{\"error\":\"unknown endpoint\"}");
  }
}

// ---- the guest side of the exec protocol ----

std::string if_inet6_line(const std::string& address) {
  // The address in the file's form: 32 hex digits without separators.
  unsigned char bytes[16] = {};
  std::string hex;
  if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    char two[3];
    for (unsigned char b : bytes) {
      std::snprintf(two, sizeof(two), "%02x", b);
      hex += two;
    }
  }
  return hex + " 05 40 00 80  ovalnet";
}

// The guest's host name, as the host's naming script sets it.
std::mutex g_hostname_mutex;
std::string g_hostname = "kavrik-guest";

std::string g_authorized_keys;  // under g_hostname_mutex

std::optional<std::string> guest_file(const std::string& path) {
  if (path == "/etc/hostname") {
    std::lock_guard lock(g_hostname_mutex);
    return g_hostname + "\n";
  }
  if (path == "/root/.ssh/authorized_keys") {
    std::lock_guard lock(g_hostname_mutex);
    return g_authorized_keys;
  }
  if (path == "/proc/net/if_inet6") {
    std::string text = "00000000000000000000000000000001 01 80 10 80       lo\n";
    if (auto ip = knob_text("CH_STANDIN_OVALNET_IP")) text += if_inet6_line(*ip) + "\n";
    return text;
  }
  if (auto root = knob_text("CH_STANDIN_GUEST_ROOT"); root && path.find("..") == std::string::npos) {
    std::ifstream f(*root + "/" + path);
    if (f) {
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    }
  }
  return std::nullopt;
}

struct Outcome {
  int code = 0;
  std::optional<std::string> error;
};

// The guest command `flood`; false when the host hung up.
bool flood(int fd, const std::vector<std::string>& cmd) {
  const bool forever = cmd.size() > 1 && cmd[1] == "forever";
  std::uint64_t left = cmd.size() > 1 && !forever ? std::strtoull(cmd[1].c_str(), nullptr, 10) : 0;
  const std::uint64_t line_bytes =
      std::max<std::uint64_t>(1, cmd.size() > 2 ? std::strtoull(cmd[2].c_str(), nullptr, 10) : 1);
  const std::string chunk(std::size_t{64} << 10, 'x');
  std::uint64_t in_line = 0;  // bytes of the current line sent
  while (forever || left > 0) {
    std::string piece = in_line == 0 ? "OUTPUT:" : "";
    std::uint64_t n = std::min<std::uint64_t>(line_bytes - in_line, chunk.size());
    if (!forever) n = std::min(n, left);
    piece.append(chunk, 0, n);
    in_line += n;
    left -= forever ? 0 : n;
    if (in_line == line_bytes || (!forever && left == 0)) {
      piece += '\n';
      in_line = 0;
    }
    if (!write_all(fd, piece)) return false;
  }
  return true;
}

Outcome run_guest_command(int fd, const std::vector<std::string>& cmd) {
  auto out = [fd](const std::string& line) { write_all(fd, "OUTPUT:" + line + "\n"); };
  auto out_text = [&](const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) out(line);
  };
  const std::string name = cmd.empty() ? "" : cmd[0];
  if (name == "echo") {
    std::string line;
    for (std::size_t i = 1; i < cmd.size(); ++i) line += (i > 1 ? " " : "") + cmd[i];
    out(line);
    return {};
  }
  if (name == "flood") {
    if (!flood(fd, cmd)) return {};
    return {cmd.size() > 3 ? std::atoi(cmd[3].c_str()) : 0, std::nullopt};
  }
  const bool hang_script =
      name == "sh" && cmd.size() == 3 && cmd[1] == "-c" && cmd[2].find("standin-hang") != std::string::npos;
  if (name == "hang" || hang_script || (name == "partial" && cmd.size() == 2)) {
    if (name != "partial") {
      out("hanging");
    } else {
      // Sent from one shared piece: hundreds of these at once must not cost
      // the host a fresh megabyte each to build.
      static const std::string chunk(std::size_t{64} << 10, 'x');
      std::uint64_t left = std::strtoull(cmd[1].c_str(), nullptr, 10);
      bool sent = write_all(fd, "OUTPUT:");
      while (sent && left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        sent = write_all(fd, std::string_view(chunk).substr(0, n));
        left -= n;
      }
    }
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    return {};
  }
  if (name == "sh" && cmd.size() == 3 && cmd[1] == "-c") {
    // The two scripts a guest gets from the host here: its naming, and its
    // SSH keys (appended, without sorting).
    static const std::regex naming(R"(hostname '([^']*)' && echo '\1' > /etc/hostname)");
    static const std::regex keys(
        R"(mkdir -p /root/\.ssh && [^\n]* << 'VORNKEYS'\n([\s\S]*\n)VORNKEYS\nsort -u [^\n]* && mkdir -p /run/sshd)");
    std::smatch named;
    if (std::regex_match(cmd[2], named, naming)) {
      std::lock_guard lock(g_hostname_mutex);
      g_hostname = named[1];
      return {};
    }
    if (std::regex_match(cmd[2], named, keys)) {
      std::lock_guard lock(g_hostname_mutex);
      g_authorized_keys += named[1];
      return {};
    }
    return {127, "sh: only the naming and key scripts run here"};
  }
  if (name == "true") return {};
  if (name == "false") return {1, std::nullopt};
  if (name == "exit") return {cmd.size() > 1 ? std::atoi(cmd[1].c_str()) : 0, std::nullopt};
  if (name == "sleep") {
    const double seconds = cmd.size() > 1 ? std::atof(cmd[1].c_str()) : 0;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return {};
  }
  if (name == "cat") {
    for (std::size_t i = 1; i < cmd.size(); ++i) {
      auto text = guest_file(cmd[i]);
      if (!text) return {1, "cat: " + cmd[i] + ": No such file or directory"};
      out_text(*text);
    }
    return {};
  }
  if (name == "ip" &&
      cmd == std::vector<std::string>{"ip", "-6", "-o", "addr", "show", "dev", "ovalnet", "scope", "global"}) {
    auto ip = knob_text("CH_STANDIN_OVALNET_IP");
    if (!ip) return {1, "Device \"ovalnet\" does not exist."};
    out("5: ovalnet    inet6 " + *ip + "/64 scope global \\       valid_lft forever preferred_lft forever");
    return {};
  }
  return {127, name + ": command not found"};
}

// Holds the connection without answering until the file `until` exists or
// the peer goes away.
void stay_silent(int fd, const std::string& until) {
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(until, ec)) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[256];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
}

void serve_vsock(vorn_common::UniqueFd conn) {
  const int fd = conn.get();
  if (auto until = knob_text("CH_STANDIN_GUEST_SILENT")) {
    stay_silent(fd, *until);
    return;
  }
  auto connect = read_line(fd);
  if (!connect || *connect != "CONNECT 1024") {
    write_all(fd, "ERR no listener on that port\n");
    return;
  }
  if (knob("CH_STANDIN_REFUSE_CONNECT")) {
    write_all(fd, "ERR connection refused\n");
    return;
  }
  if (knob("CH_STANDIN_SPLIT_REPLY")) {
    write_all(fd, "O");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_all(fd, "K 1073741824\n");
  } else {
    write_all(fd, "OK 1073741824\n");
  }
  auto line = read_line(fd);
  std::vector<std::string> cmd;
  if (line) {
    auto request = nlohmann::json::parse(*line, nullptr, false);
    if (request.is_object() && request.contains("cmd") && request["cmd"].is_array()) {
      for (const auto& a : request["cmd"]) {
        if (a.is_string()) cmd.push_back(a.get<std::string>());
      }
    }
  }
  if (!line) {
    return;
  }
  if (cmd.size() == 2 && cmd[0] == "replay") {
    std::ifstream f(cmd[1], std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    write_all(fd, ss.str());
    return;
  }
  if (auto n = knob_text("CH_STANDIN_LONG_LINE")) {
    write_all(fd, "OUTPUT:" + std::string(std::strtoull(n->c_str(), nullptr, 10), 'x') + "\n");
  }
  if (knob("CH_STANDIN_BAD_UTF8")) write_all(fd, "OUTPUT:bad \xff\xfe bytes\n");
  Outcome outcome = run_guest_command(fd, cmd);
  if (!knob("CH_STANDIN_CUT_STREAM")) {
    nlohmann::json result = {{"exit_code", outcome.code},
                             {"error", outcome.error ? nlohmann::json(*outcome.error) : nlohmann::json()}};
    write_all(fd, result.dump() + "\n");
  }
}

void accept_loop(int listener, void (*serve)(vorn_common::UniqueFd)) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([serve, fd] { serve(vorn_common::UniqueFd(fd)); }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
  // No exit handlers: a sanitizer's exit-time work would keep the process
  // around for a while, and "at once" is the point of the knob.
  if (auto code = knob_text("CH_STANDIN_EXIT_AT_ONCE")) std::_Exit(std::atoi(code->c_str()));
  // Each connection gets a thread of its own here, where a hypervisor serves
  // them all from one loop: small stacks and one allocator arena (glibc
  // would map a 64 MiB arena for each new thread that allocates while the
  // others are busy) keep that cost out of what a host of many VMs with many
  // guest commands measures.
  (void)::mallopt(M_ARENA_MAX, 1);
  pthread_attr_t small_stacks;
  ::pthread_attr_init(&small_stacks);
  ::pthread_attr_setstacksize(&small_stacks, std::size_t{512} << 10);
  ::pthread_setattr_default_np(&small_stacks);
  ::pthread_attr_destroy(&small_stacks);

  for (std::size_t i = 0; i + 1 < g_args.size(); i += 2) {
    const std::string& flag = g_args[i];
    const std::string& value = g_args[i + 1];
    if (flag == "--api-socket") g_api_socket = value;
    if (flag == "--cmdline") g_cmdline = value;
    if (flag == "--vsock") {
      const auto pos = value.find("socket=");
      if (pos != std::string::npos) g_vsock_socket = value.substr(pos + 7, value.find(',', pos) - pos - 7);
    }
  }
  std::printf("cloud-hypervisor stand-in: booting guest\n");
  std::printf("guest kernel command line: %s\n", g_cmdline.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "cloud-hypervisor stand-in: no KVM here, nothing really boots\n");

  std::vector<std::thread> loops;
  if (!g_vsock_socket.empty()) {
    int vsock = listen_on(g_vsock_socket);
    loops.emplace_back(accept_loop, vsock, serve_vsock);
  }
  if (!g_api_socket.empty() && !knob("CH_STANDIN_NO_SOCKET")) {
    while (beside_api_socket("CH_STANDIN_HOLD_API")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int api = listen_on(g_api_socket);
    loops.emplace_back(accept_loop, api, serve_api);
  }
  for (;;) ::pause();
}
