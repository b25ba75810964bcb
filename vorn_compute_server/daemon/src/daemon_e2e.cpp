/*
 * Runs the daemon binary as a child process for tests and exchanges newline-delimited messages
 * with it over a Unix socket. Starting builds the child's command and environment, sends its two
 * output streams to files in the home and returns once the child is spawned; callers then poll for
 * the socket, an output text or the end. The exit result is stored as soon as it is observed, and
 * the waiting, signalling and destroying paths look at it first, so a reaped child is not
 * signalled again. The gtest fixture holds one such process and stops it in TearDown.
 */
#include "daemon_e2e.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vorn_compute_server::testing {
namespace {

namespace proc = vorn_common::process;
using Clock = std::chrono::steady_clock;

// Variables of the test's own environment that would reach outside the home.
const char* const kScrubbed[] = {
    "SUDO_USER",  "DOAS_USER",          "KAVRIK_HOME", "VORN_PROC_SOCKET", "EXPLORER_ADDRESSES",
    "OVALNET_IP", "DREL_OVALNET_PEERS", "TCP_PORT",    "VORN_COMPUTE_LOG",
};

// The order of the entries carries the override rule: removals first, then HOME and NO_COLOR, then
// the caller's options. A test that sets KAVRIK_HOME or another HOME relies on its entry coming
// last.
proc::Command daemon_command(const std::filesystem::path& home, const DaemonOptions& options) {
  std::vector<std::string> argv{daemon_binary().string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  proc::Command c(std::move(argv));
  for (const char* name : kScrubbed) c.env.emplace_back(name, std::nullopt);
  // Matching by prefix also removes settings that no list here names: "VORN_COMPUTE_X=1" in the
  // test's environment yields a removal of "VORN_COMPUTE_X".
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("VORN_COMPUTE_", 0) == 0)
      c.env.emplace_back(std::string(entry.substr(0, entry.find('='))), std::nullopt);
  }
  c.env.emplace_back("HOME", home.string());
  c.env.emplace_back("NO_COLOR", "1");
  for (const auto& name : options.unset_env) c.env.emplace_back(name, std::nullopt);
  for (const auto& [name, value] : options.env) c.env.emplace_back(name, value);
  c.cwd = options.cwd.value_or(home);
  return c;
}

// A file that cannot be opened reads as an empty string, and a file still being written yields
// what it holds so far, so pollers can call this at any time.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Exit codes stay as they are and a signal becomes its negative: exit 1 gives 1, SIGTERM gives
// -15. The two ranges cannot overlap.
int code_of(const proc::ExitStatus& s) { return s.code ? *s.code : -s.signal.value_or(0); }

// A built program, or the one an environment variable names instead: a
// bench compares another build's daemon and tool against this one's.
std::filesystem::path built_or(const char* variable, const char* built) {
  // A variable that is set but empty counts as unset.
  const char* other = std::getenv(variable);
  return other != nullptr && *other != '\0' ? other : built;
}

}  // namespace

std::filesystem::path daemon_binary() { return built_or("VORN_E2E_DAEMON_BINARY", VORN_DAEMON_BINARY); }
std::filesystem::path kavrik_tool() { return built_or("VORN_E2E_KAVRIK_TOOL", VORN_KAVRIK_TOOL); }
std::filesystem::path cloud_hypervisor_standin() { return VORN_CH_STANDIN; }

void use_standby_driver(DaemonOptions& options, const std::filesystem::path& home) {
  const auto blocker = home / "no-vm-manager";
  // The temporary stream closes at the end of the statement, so the blocker exists before a daemon
  // starts. Creating a directory beneath a regular file fails for root too, which removing
  // permissions would not achieve.
  std::ofstream(blocker) << "a file where the VM-manager home would need a directory\n";
  options.env["KAVRIK_HOME"] = (blocker / "kavrik").string();
}

DaemonOptions vm_host_options(const std::filesystem::path& home, const std::map<std::string, std::string>& knobs) {
  namespace fs = std::filesystem;
  DaemonOptions options;
  const fs::path kavrik_home = home / "kavrik";
  fs::create_directories(kavrik_home / "kernels");
  std::ofstream(kavrik_home / "kernels" / "vmlinux", std::ios::binary)
      << "fixture kernel: the stand-in boots nothing\n";
  fs::create_directories(home / "bin");
  // Overwriting lets a test ask for the options twice on one home.
  fs::copy_file(VORN_KAVRIK_INIT_STANDIN, home / "bin" / "kavrik-init", fs::copy_options::overwrite_existing);
  const char* path = std::getenv("PATH");
  options.env["PATH"] = kavrik_tool().parent_path().string() + ":" +
                        fs::path(VORN_VIRTIOFSD_STANDIN).parent_path().string() + ":" +
                        (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  options.env["KAVRIK_HOME"] = kavrik_home.string();
  options.env["KAVRIK_CH_BIN"] = cloud_hypervisor_standin().string();
  // Knobs go in last, so one named PATH or KAVRIK_CH_BIN replaces the value set above.
  for (const auto& [name, value] : knobs) options.env[name] = value;
  return options;
}

std::string default_socket_path(const std::filesystem::path& home) {
  return home.string() + "/vorn/var/sockets/vorn_compute_server.sock";
}

tl::expected<std::string, std::string> unix_request(const std::string& socket_path, const std::string& line,
                                                    std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well: with Linux's 108-byte sun_path, 107 characters pass and
  // 108 are refused.
  if (socket_path.size() >= sizeof addr.sun_path) return tl::make_unexpected(std::string("socket path too long"));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::make_unexpected(std::string("socket: ") + std::strerror(errno));
  // Closes the descriptor on every return below, the error paths included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::make_unexpected(std::string("connect: ") + std::strerror(errno));
  }
  std::string out = line + "\n";
  std::string_view rest = out;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error; a SIGPIPE would end the
    // whole test program. A send may take only part of the line, hence the loop.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(std::string("send: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The limit counts from here, after connecting and sending.
  const auto deadline = Clock::now() + limit;
  std::string reply;
  char buf[65536];
  for (;;) {
    // Only the first line is returned: "ab\ncd" gives "ab", and the rest is dropped with the
    // connection.
    auto nl = reply.find('\n');
    if (nl != std::string::npos) return reply.substr(0, nl);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return tl::make_unexpected("no reply line in time; got so far: " + reply);
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // A poll that timed out goes round again, so that the deadline check above reports the error
    // together with the partial reply.
    if (rc <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::make_unexpected(std::string("recv: ") + std::strerror(errno));
    // Bytes that end without a line feed still count as a reply; only a close before the first
    // byte is an error.
    if (n == 0) {
      if (reply.empty()) return tl::make_unexpected(std::string("connection closed without a reply"));
      return reply;
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
}

// Success means that the child was spawned, not that it serves.
tl::expected<DaemonProcess, std::string> DaemonProcess::start(const std::filesystem::path& home,
                                                              DaemonOptions options) {
  auto c = daemon_command(home, options);
  auto out = home / (options.output_name + ".out");
  auto err = home / (options.output_name + ".err");
  c.out = proc::Sink::to_file(out, false);
  c.err = proc::Sink::to_file(err, false);
  auto child = proc::spawn(c);
  if (!child) return tl::make_unexpected(child.error().message);
  std::string socket = default_socket_path(home);
  // Only a socket name given in the options is seen here. When the name comes from elsewhere, such
  // as a .env file, the caller must use set_socket_path.
  if (auto it = options.env.find("VORN_COMPUTE_SERVER_SOCKET_NAME"); it != options.env.end()) {
    socket = home.string() + "/vorn/var/sockets/" + it->second;
  }
  return DaemonProcess(std::move(*child), out, err, socket);
}

DaemonProcess::~DaemonProcess() {
  // A recorded exit means the child was already reaped, and its pid may since belong to another
  // process.
  if (child_.pid() > 0 && !exit_) {
    (void)child_.kill(SIGKILL);
    (void)child_.wait();
  }
}

// Not a mere query: it reaps a child that has ended and records its exit. A failed try_wait counts
// as still running.
bool DaemonProcess::running() {
  if (exit_) return false;
  auto r = child_.try_wait();
  if (r && *r) exit_ = code_of(**r);
  return !exit_;
}

bool DaemonProcess::wait_for_socket(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Checked in each round, so a daemon that fails at start-up ends the wait at once instead of
    // using up the limit.
    if (!running()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connecting, rather than looking for the file, tells a live server from a socket file left
    // behind. Each attempt takes a new socket, since one whose connect failed is not portably
    // reusable.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool DaemonProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (stdout_text().find(text) != std::string::npos) return true;
    // The daemon may have written the text and ended after the read above, so the file is read
    // once more.
    if (!running()) return stdout_text().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

tl::expected<std::string, std::string> DaemonProcess::request(const std::string& line) {
  return unix_request(socket_path_, line);
}

// dump() without indentation keeps the object on one line, as the line framing requires.
nlohmann::json DaemonProcess::exchange(const nlohmann::json& request_object) {
  return vorn_test_support::parse_reply(request(request_object.dump()));
}

int DaemonProcess::wait(std::chrono::milliseconds limit) {
  if (exit_) return *exit_;
  auto r = child_.wait_for(limit);
  if (r && *r) {
    exit_ = code_of(**r);
    return *exit_;
  }
  (void)child_.kill(SIGKILL);
  auto killed = child_.wait();
  // The real status of the kill is recorded, so after a timeout this call returns 1000, a value no
  // exit code or signal gives, while a later call normally returns -9.
  exit_ = killed ? code_of(*killed) : -SIGKILL;
  return 1000;  // did not end in time
}

int DaemonProcess::signal_and_wait(int sig, std::chrono::milliseconds limit) {
  // With an exit already recorded nothing is sent, and wait returns the stored value.
  if (!exit_) (void)child_.kill(sig);
  return wait(limit);
}

bool DaemonProcess::wait_for_sigint_handler(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto status_file = "/proc/" + std::to_string(pid()) + "/status";
  while (Clock::now() < deadline && running()) {
    std::ifstream in(status_file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      // SigCgt is a hexadecimal mask in which signal n has bit n-1. SIGINT is 2, so a mask of 4002
      // has its bit set; stoull skips the tab after the colon.
      const auto caught = std::stoull(line.substr(7), nullptr, 16);
      if (caught & (1ull << (SIGINT - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The signal is sent even when no handler appeared, so that the child still ends. Both waits get
// the full limit, which makes the longest wait twice `limit`.
int DaemonProcess::interrupt_and_wait(std::chrono::milliseconds limit) {
  (void)wait_for_sigint_handler(limit);
  return signal_and_wait(SIGINT, limit);
}

std::string DaemonProcess::stdout_text() const { return slurp(out_); }
std::string DaemonProcess::stderr_text() const { return slurp(err_); }

// The streams come back in the result and output_name plays no part, so this can run beside a
// started daemon on the same home.
tl::expected<proc::Output, std::string> run_daemon_to_end(const std::filesystem::path& home, DaemonOptions options,
                                                          std::chrono::milliseconds limit) {
  auto c = daemon_command(home, options);
  c.timeout = limit;
  auto r = proc::run(c);
  if (!r) return tl::make_unexpected(r.error().message);
  return *r;
}

void DaemonTest::start(DaemonOptions options) {
  auto d = DaemonProcess::start(home_.path(), std::move(options));
  ASSERT_TRUE(d) << d.error();
  // Stored before the wait, so that TearDown still stops a daemon whose socket never came up.
  daemon_.emplace(std::move(*d));
  ASSERT_TRUE(daemon_->wait_for_socket()) << daemon_->stderr_text() << daemon_->stdout_text();
}

void DaemonTest::TearDown() {
  if (daemon_) {
    // If the test already ended the daemon, this checks the recorded exit, so a test that ends it
    // with another code fails here.
    EXPECT_EQ(daemon_->interrupt_and_wait(), 0) << daemon_->stderr_text();
  }
}

nlohmann::json DaemonTest::exchange(const nlohmann::json& request) {
  if (!daemon_) {
    ADD_FAILURE() << "no daemon started";
    return nlohmann::json();
  }
  // Goes through the public request, because DaemonProcess::exchange is protected.
  return vorn_test_support::parse_reply(daemon_->request(request.dump()));
}

}  // namespace vorn_compute_server::testing
