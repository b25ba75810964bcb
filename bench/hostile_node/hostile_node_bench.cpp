// Another tenant's VM operations while the parties a node does not control
// misbehave: the daemon binary with its real hypervisor driver and VM
// manager (in-process tasks, no process manager), the stand-in hypervisor,
// virtiofsd and guest init, in fresh network and mount namespaces (root).
// The daemon is driven only through its socket and the stand-ins' knobs, so
// the figures compare across versions of the daemon.
//
// Four VMs of one image from a local registry (the first deployment pulls
// it, the rest find it cached):
//   D  the measured VM: `vm_logs`, `vm_stats` and `get_vm` of it, each from
//      a few clients, p50 and p99 over at most a given number of requests
//      in a time window, with how many were answered, refused as busy,
//      failed, or still unanswered when the window closed ("cut": their
//      wait so far counts as their latency, so a percentile that reaches
//      one is only a lower bound, shown ">=");
//   A  a guest that floods output: `vm_exec` of `replay <file>` (the
//      stand-in guest sends the file's bytes) over and over from two
//      clients; the file holds a long line, control bytes (ESC and OSC
//      sequences, NUL), invalid UTF-8, a line forged as the daemon's own
//      ERROR line, and plain lines, and ends with exit code 0;
//   B  a guest without an overlay device, restarted over and over: each
//      start probes the guest's overlay address and never gets one (the VM
//      manager starts the stand-in hypervisor through a small script that
//      drops the stand-in's overlay-address knob for B once B runs);
//   C  a deployment of a new image from a registry that sends its layer at
//      20 KiB/s, just above the pull's 16 KiB/s progress floor (the stand-in
//      registry's trickle fault behind a TLS front, since pulls speak only
//      https), so the pull is in progress throughout;
//   E  commands whose callers went away: `vm_exec hang` (the stand-in guest
//      answers one line and then nothing) from 16 clients, each closing its
//      connection after a second, over and over; after the stop, one
//      `vm_exec true` of E shows whether E's slots came back;
//   F  a console burst: F's console holds 8 MiB of NUL bytes (six bytes
//      each once escaped in an answer); 150 clients read it with `vm_logs`
//      over and over, and 50 more send `vm_logs` and never read the answer,
//      holding their connections open until the stop.
// First a baseline window with D alone, then the same window with A, B and
// C at work (started in its first two seconds, in that order). For each: the daemon's
// VmHWM at the window's end and its highest VmRSS sampled during it, the
// bytes it wrote to standard output (its log), how many log lines begin
// with the forged daemon line, and how many raw ESC and NUL bytes the log
// carries.
//
// The daemon's standard output goes to a FIFO that the benchmark reads and
// counts without keeping it. Podman (the daemon's fallback when a pull
// fails) and skopeo (the registry push) keep their state in the scratch
// directory. Everything it starts it stops; the namespaces, the scratch
// directory and every process go with the run, and the root tests' check
// that no process, mount or device is left runs at its end. Not a test: it
// never asserts; it exits non-zero only when it cannot run (or that check
// finds something, which it prints).
//
// With the first argument "loads", one tenant's loads against every other
// VM instead, each alone in a window of its own after a baseline window
// (the node's memory reads 128 GiB in the run's mount namespace, so that it
// has slices for all its VMs: D, a VM S, 64 more of the same tenant, 44 to
// be deleted and one deployment per window, deleted at the window's end):
//   4 readers x 16 VMs   4 clients on each of 16 VMs read its 5 MiB console
//                        with `vm_logs` over and over;
//   16 answers never read  one client asks for the consoles of 4 other VMs
//                        (4 MiB less 128 bytes of "x") 4 times each, one
//                        request once the last is on its way, and never
//                        reads (one the daemon drops is asked again);
//   64 VMs x 8 hanging   8 `vm_exec hang` in each of the 64 VMs, their
//                        callers connected to the window's end;
//   stuck VM             S is stopped and its hypervisor then never makes
//                        its API socket (the stand-in's CH_STANDIN_HOLD_API),
//                        so its start never comes up: 72 `start_vm` of S, and
//                        80 callers that send `delete_vm` of S and go away
//                        after 2 to 3 s, over and over; once S's starts are
//                        answered, another VM is restarted and how long
//                        it took to run is noted;
//   64 VMs x 8 partial lines  as "hanging", but each guest first sends an
//                        unfinished output line of 1 MiB (the stand-in's
//                        `partial`);
//   held state lock      this process holds one VM's "state.lock" to the
//                        window's end; another VM is restarted meanwhile;
//   power flood on one VM  16 clients send stop, start and restart of one VM
//                        in turn, each as soon as the last is answered;
//   44 VMs, deletions waiting  44 more VMs whose guests ignore their
//                        shutdown (the stand-in's CH_STANDIN_LINGER_IF):
//                        one `stop_vm` of each, then 12 callers per VM that
//                        send `delete_vm` and wait to the window's end;
//   idle connections to the cap  one client process keeps the socket's
//                        cap and 64 more connections open (a quarter of the
//                        daemon's open-file limit), another the TCP bridge's
//                        (an eighth) and 64 more, sending nothing but one
//                        byte every 5 s, and opens again each one closed;
//   bridge clients never read  28 bridge clients ask for a 4 MiB console
//                        with a small receive buffer and never read; each
//                        one the bridge closes asks again;
//   flood of short connections  16 client processes send `get_vm` and hang
//                        up, back to back;
//   8 MiB lines, reopened  one client process sends `get_vm` padded with
//                        blanks to 8 MiB on 156 connections, reads each
//                        answer and sends again on a new connection;
//   8 MiB replies never read  one client process sends `list_slices` with
//                        an 8 MiB id on 128 connections and never reads the
//                        answers (which echo the id); each connection the
//                        daemon closes is opened again;
//   guest output never pausing  `vm_exec flood forever` (the stand-in guest
//                        sends output without a pause) in 8 VMs, 2 callers
//                        each, every caller going away after 3 s and asking
//                        again;
//   turns held, parked reopened  8 client processes each send 4
//                        `inject_ssh_keys` to the tenant's own VM with a key
//                        its guest takes as a command it never ends (the
//                        stand-in's `standin-hang`), holding the process's
//                        turns, then keep the rest of their share of
//                        connections open without a whole line (parked
//                        behind those turns), opening again each one closed;
//   8 MiB TOML record text  one client process sends `vm.set` whose record
//                        text is 8 MiB of `a=[0,0,...]` on 32 connections,
//                        reads each answer and sends again;
//   nested arrays        one client process sends `get_vm` with a member of
//                        1,000 arrays 120 deep (about 250 KB a line) on 32
//                        connections, reads each answer and sends again;
//   8 MiB ids from 40 processes  40 client processes each send
//                        `list_slices` with an 8 MiB id (echoed in its
//                        answer) on 4 connections, read each answer and send
//                        again;
//   8 MiB numbers from 40 processes  the same with an id that is a number
//                        of 8 MiB (1.000...).
// After each window the daemon's VmRSS is read again 10 s after its load
// has stopped: what the load's memory left behind.
// The daemon tells clients apart by their processes (a client process holds
// a small share of the connections and has a few requests under way at a
// time), so the other tenant, whose calls are measured, is a process of its
// own in every window, forked for it. The hostile clients of "idle
// connections to the cap", "flood of short connections" and the two 8 MiB
// loads run in processes of their own as well (client_processes.hpp); the other loads' clients share this process, and
// so the share of connections the daemon grants one client process (156 at an open-file limit of 20,000): of the 512
// hanging commands, the 512 partial lines and the 528 waiting deletions, those beyond it are refused as busy. The
// daemon serves a TCP bridge, and in the first three windows another tenant's `get_vm` of D through the bridge (from
// 127.0.0.2) is timed too. In every window the other tenant deploys a new VM once the load is at work, and how long its
// answer took and how long it then took to run are noted (in "held state lock" and "stuck VM" it also restarts another
// VM). A load's measured calls begin once it is at work (the readers for 2 s, the 16 answers on their way, S's starts
// answered). D's console holds 100 KiB there. For each window: D's `vm_logs`, `vm_stats`, `get_vm`, `vm_exec true` and
// `rpc.discover` (p50, p99, and how many were answered, refused, failed or cut), the daemon's VmHWM (reset when the
// window starts), highest VmRSS and most threads, and what the load got.
//
// With BENCH_WINDOWS="<name>|<name>" in the environment, "loads" runs the
// baseline and only the windows named (e.g. "64 VMs x 8 hanging").
// With BENCH_LOG=<file>, the daemon's log is kept in that file;
// BENCH_LOG_FILTER=<directives> sets what it logs.
//
// Usage: bench_hostile_node [loads] [window seconds, default 30] [baseline window seconds, default 10]
//                           [requests per method, default 200] [clients per method, default 3]
//                           [flood file MiB, default 128]
// Built in Release with -DVORN_BENCH=ON, as root, e.g.
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON
//   cmake --build build/release --target bench_hostile_node
//   build/release/bench/hostile_node/bench_hostile_node loads
#include "client_processes.hpp"
#include "daemon_e2e.hpp"
#include "socket_load.hpp"
#include "standin_process.hpp"
#include "tls_front.hpp"
#include "vm_host.hpp"

#include <kavrik/oci/testsupport/local_registry.hpp>
#include <vorn_common/process.hpp>
#include <vorn_test_support/json_rpc.hpp>
#include <vorn_test_support/podman.hpp>
#include <vorn_test_support/root_test.hpp>

#include <gtest/gtest-spi.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace hostile_node;
namespace e2e = vorn_compute_server::testing;
namespace ts = kavrik::oci::testsupport;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char* kSecret = "bench";
constexpr const char* kOverlayIp = "fd00:76:6f72::42";
// Bytes per second of the trickling layer; the pull's progress floor is 16 KiB/s.
constexpr std::size_t kTrickleRate = 20 * 1024;
// Long enough that the trickle outlasts the run.
constexpr std::size_t kSlowLayerBytes = std::size_t{8} << 20;
// A timestamp no real log line of this run carries.
constexpr std::string_view kForgedLine = "1999-12-31T23:59:59.999999Z ERROR vorn_compute_server::daemon: ";
// Clients that keep A's flood going, each one exec after another.
constexpr int kFlooders = 2;
// E's callers, each gone after a second.
constexpr int kGoneCallers = 16;
constexpr auto kGoneAfter = std::chrono::seconds(1);
// F's console and its readers.
constexpr std::size_t kNulConsoleBytes = std::size_t{8} << 20;
constexpr int kBurstReaders = 150;
constexpr int kUnreadCallers = 50;

struct Options {
  double window_s = 30;
  double baseline_s = 10;
  std::size_t requests = 200;
  std::size_t clients = 3;
  std::size_t flood_mib = 128;
};

// ---- one request per connection, bounded in time ----

enum class Outcome { Ok, Refused, Failed, Cut };

struct Reply {
  Outcome outcome = Outcome::Failed;
  json result;          // Ok: the result
  std::string message;  // otherwise: why
};

std::string request_line(std::string_view method, json params) {
  return vorn_test_support::rpc_request(method, std::move(params)).dump() + "\n";
}

// Sends `line` on a new connection and reads the reply line; Cut when
// `deadline` passes or `abandon` is set first. An error that says the node
// is busy, or that too many of something are under way, counts as Refused.
// A reply longer than this is a result (errors are short); a caller that
// does not need the result has it counted without parsing it.
constexpr std::size_t kUnparsedReply = 64 << 10;

Reply call(const std::string& socket, const std::string& line, Clock::time_point deadline,
           const std::atomic<bool>* abandon = nullptr, bool want_result = true) {
  const int fd = socket_load::connect_and_send(socket_load::address(socket), line);
  if (fd < 0) return {Outcome::Failed, {}, std::string("connect: ") + std::strerror(errno)};
  std::string got;
  char buf[65536];
  bool closed = false;
  // Only the bytes of the last read are searched for the line's end: a
  // client that searched the whole reply after each read would spend the
  // processor it shares with the daemon on a multi-MiB console quadratically.
  std::size_t nl = std::string::npos;
  while (nl == std::string::npos) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || (abandon != nullptr && *abandon)) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      break;
    }
    const std::size_t from = got.size();
    got.append(buf, static_cast<std::size_t>(n));
    nl = got.find('\n', from);
  }
  ::close(fd);
  if (nl == std::string::npos) {
    return closed ? Reply{Outcome::Failed, {}, "connection closed without a reply"}
                  : Reply{Outcome::Cut, {}, "no reply in time"};
  }
  if (!want_result && nl > kUnparsedReply && got.front() == '{' && got[nl - 1] == '}') return {Outcome::Ok, {}, ""};
  const json reply = json::parse(got.substr(0, nl), nullptr, false);
  if (reply.is_object() && reply.contains("result")) return {Outcome::Ok, reply["result"], ""};
  const std::string message = reply.is_object() && reply.contains("error") && reply["error"].is_object()
                                  ? reply["error"].value("message", "")
                                  : "unreadable reply: " + got.substr(0, 200);
  const bool refused = message.find("busy") != std::string::npos || message.find("too many") != std::string::npos;
  return {refused ? Outcome::Refused : Outcome::Failed, {}, message};
}

// ---- the measured requests ----

struct Measured {
  std::size_t ok = 0, refused = 0, failed = 0, cut = 0;
  double p50_ms = 0, p99_ms = 0;
  bool p50_bound = false, p99_bound = false;  // the value reaches a cut request's wait
  std::string first_failure;
};

// At most `requests` requests from `clients` clients until `end`.
Measured measure(const std::string& socket, const std::string& line, std::size_t requests, std::size_t clients,
                 Clock::time_point end) {
  std::vector<std::vector<double>> latencies(clients);
  std::vector<Measured> each(clients);
  std::vector<double> cut_us(clients, 0);
  std::atomic<std::size_t> tickets{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (Clock::now() < end && tickets.fetch_add(1) < requests) {
        const auto t0 = Clock::now();
        const Reply r = call(socket, line, end);
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        latencies[c].push_back(us);
        Measured& m = each[c];
        switch (r.outcome) {
          case Outcome::Ok: ++m.ok; break;
          case Outcome::Refused: ++m.refused; break;
          case Outcome::Failed: ++m.failed; break;
          case Outcome::Cut:
            ++m.cut;
            cut_us[c] = us;
            break;
        }
        if (r.outcome != Outcome::Ok && m.first_failure.empty()) m.first_failure = r.message;
        if (r.outcome == Outcome::Cut) break;  // the window has closed
      }
    });
  }
  for (auto& t : threads) t.join();
  Measured out;
  double shortest_cut = 0;
  for (std::size_t c = 0; c < clients; ++c) {
    out.ok += each[c].ok;
    out.refused += each[c].refused;
    out.failed += each[c].failed;
    out.cut += each[c].cut;
    if (out.first_failure.empty()) out.first_failure = each[c].first_failure;
    if (cut_us[c] > 0) shortest_cut = shortest_cut == 0 ? cut_us[c] : std::min(shortest_cut, cut_us[c]);
  }
  const socket_load::Result r = socket_load::summarize(latencies, out.failed, start);
  out.p50_ms = r.p50_us / 1000;
  out.p99_ms = r.p99_us / 1000;
  out.p50_bound = shortest_cut > 0 && r.p50_us >= shortest_cut;
  out.p99_bound = shortest_cut > 0 && r.p99_us >= shortest_cut;
  return out;
}

// ---- the daemon's memory and log ----

// The number after `field` in process `pid`'s status file (KiB for the
// memory fields), or 0 when it cannot be read.
std::size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(field, 0) == 0) return std::strtoull(l.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

// Samples VmRSS and the thread count of a process every 20 ms until
// stopped; VmHWM at the stop.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            peak_rss_kib_ = std::max(peak_rss_kib_.load(), status_kib(pid_, "VmRSS:"));
            peak_threads_ = std::max(peak_threads_.load(), status_kib(pid_, "Threads:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~MemoryWatch() { (void)stop(); }
  MemoryWatch(const MemoryWatch&) = delete;
  MemoryWatch& operator=(const MemoryWatch&) = delete;

  struct Peak {
    std::size_t hwm_kib = 0, rss_kib = 0, threads = 0;
  };
  Peak stop() {
    if (!stop_.exchange(true)) thread_.join();
    return {status_kib(pid_, "VmHWM:"), peak_rss_kib_, peak_threads_};
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_rss_kib_{0};
  std::atomic<std::size_t> peak_threads_{0};
  std::thread thread_;
};

// The daemon's standard output: a FIFO where the end-to-end helper puts its
// output file, read as fast as it comes and counted, never stored (a flood
// may write gigabytes). Created before the daemon starts and destroyed after
// it ends; opened for reading and writing so the daemon's open never waits
// and a read never sees the end while the daemon lives.
class LogDrain {
 public:
  struct Count {
    std::uint64_t bytes = 0, forged_lines = 0, raw_controls = 0;
  };

  explicit LogDrain(const fs::path& fifo) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + fifo.string());
    // BENCH_LOG=<file>: the daemon's whole log is kept there too.
    if (const char* keep = std::getenv("BENCH_LOG")) copy_ = std::fopen(keep, "we");
    fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("open " + fifo.string());
    (void)::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
    thread_ = std::thread([this] { run(); });
  }
  ~LogDrain() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (copy_ != nullptr) std::fclose(copy_);
  }
  LogDrain(const LogDrain&) = delete;
  LogDrain& operator=(const LogDrain&) = delete;

  [[nodiscard]] Count count() const { return {bytes_, forged_, controls_}; }
  // The last few KiB written, for a report of what went wrong.
  [[nodiscard]] std::string tail() const {
    std::lock_guard lock(mutex_);
    return tail_;
  }

 private:
  void run() {
    const std::string forged = "\n" + std::string(kForgedLine);
    std::vector<char> buf(std::size_t{1} << 20);
    std::string window;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      bytes_ += chunk.size();
      if (copy_ != nullptr) std::fwrite(chunk.data(), 1, chunk.size(), copy_);
      controls_ += static_cast<std::uint64_t>(
          std::count_if(chunk.begin(), chunk.end(), [](char c) { return c == '\x1b' || c == '\0'; }));
      // A forged line may straddle two reads: keep the end of the last one.
      window.append(chunk);
      for (std::size_t at = window.find(forged); at != std::string::npos; at = window.find(forged, at + 1)) ++forged_;
      window.erase(0, window.size() - std::min(window.size(), forged.size() - 1));
      std::lock_guard lock(mutex_);
      tail_.append(chunk.substr(chunk.size() - std::min<std::size_t>(chunk.size(), 8192)));
      if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 8192);
    }
  }

  int fd_ = -1;
  std::FILE* copy_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> bytes_{0}, forged_{0}, controls_{0};
  mutable std::mutex mutex_;
  std::string tail_;
  std::thread thread_;
};

// ---- what the hostile parties send ----

// The guest transcript that VM A replays: exec-protocol output lines, then
// the final line with exit code 0.
void write_flood_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const std::string long_line = "OUTPUT:" + std::string(256 << 10, 'g') + "\n";
  const std::string nasty = std::string("OUTPUT:\x1b[2J\x1b[31mred\x1b]0;guest title\x07 nul ") + std::string(2, '\0') +
                            " bad \xff\xfe end\n";
  const std::string forged = "OUTPUT:" + std::string(kForgedLine) + "forged by the guest\n";
  std::size_t written = 0;
  // One line of an eighth of the whole first.
  out << "OUTPUT:" << std::string(bytes / 8, 'h') << "\n";
  written += bytes / 8;
  for (int block = 0; written < bytes; ++block) {
    std::string text = long_line + nasty + forged;
    for (int i = 0; i < 32; ++i) {
      text += "OUTPUT:guest line " + std::to_string(block) + "." + std::to_string(i) +
              ": the quick brown fox jumps over the lazy dog\n";
    }
    out << text;
    written += text.size();
  }
  out << "{\"exit_code\":0,\"error\":null}\n";
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The hypervisor the VM manager starts: the stand-in, except that the VM
// whose identifier is in "<script>.no-overlay" gets a guest without an
// overlay device. The identifier shows in the VM's directory, which is in
// the command line.
fs::path write_hypervisor_wrapper(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path script = dir / "cloud-hypervisor";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "hid=$(cat \"$0.no-overlay\" 2>/dev/null)\n"
                        << "case \" $* \" in\n"
                        << "  *\"/vms/$hid/\"*) [ -n \"$hid\" ] && unset CH_STANDIN_OVALNET_IP ;;\n"
                        << "esac\n"
                        << "exec '" << e2e::cloud_hypervisor_standin().string() << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return script;
}

// A one-layer image "vorn/slow:1" in the stand-in registry's tree under
// `root`, whose layer (a tar of random bytes) trickles.
void write_slow_image(const fs::path& root, const fs::path& work) {
  fs::create_directories(work / "tree");
  ts::write_file(work / "tree" / "payload", ts::random_bytes(kSlowLayerBytes, 34));
  ts::run_checked({"tar", "--numeric-owner", "--owner=0", "--group=0", "-C", (work / "tree").string(), "-cf",
                   (work / "layer.tar").string(), "."},
                  work / "tar.log");
  const std::string layer = ts::read_file(work / "layer.tar");
  const std::string layer_digest = ts::sha256_digest(layer);
  const std::string config = json{{"architecture", "amd64"},
                                  {"os", "linux"},
                                  {"config", json::object()},
                                  {"rootfs", {{"type", "layers"}, {"diff_ids", json::array({layer_digest})}}}}
                                 .dump();
  const std::string config_digest = ts::sha256_digest(config);
  const json manifest = {
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config",
       {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config_digest}, {"size", config.size()}}},
      {"layers", json::array({json{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
                                   {"digest", layer_digest},
                                   {"size", layer.size()}}})}};
  const fs::path repo = root / "v2" / "vorn" / "slow";
  ts::write_file(repo / "blobs" / layer_digest, layer);
  ts::write_file(repo / "blobs" / (layer_digest + ".fault"), "trickle " + std::to_string(kTrickleRate));
  ts::write_file(repo / "blobs" / config_digest, config);
  const std::string text = manifest.dump();
  for (const std::string& ref : {std::string("1"), ts::sha256_digest(text)}) {
    ts::write_file(repo / "manifests" / ref, text);
    ts::write_file(repo / "manifests" / (ref + ".type"), "application/vnd.oci.image.manifest.v1+json");
  }
}

// ---- the run ----

struct Vm {
  std::string sid, hid;
};

json of_vm(const std::string& sid) { return {{"sid", sid}, {"secret", kSecret}}; }

Vm deploy_running(e2e::DaemonProcess& d, const std::string& name, const std::string& image) {
  const json vm = d.result(
      "computeservice.deploy_vm",
      {{"name", name}, {"slice_count", 1}, {"secret", kSecret}, {"image", image}, {"ssh_keys", json::array()}});
  if (!vm.is_object()) throw std::runtime_error("deploy_vm " + name + " refused");
  const std::string sid = vm["sid"];
  const json running = e2e::wait_for_vm_state(d, sid, kSecret, "running");
  if (running.value("state", "") != "running") {
    throw std::runtime_error("VM " + name + " did not run: " + running.dump());
  }
  return {sid, running.value("hypervisor_id", "")};
}

// Waits (at most a minute) until the deployment's guest steps after the
// start have ended, so that they are not part of what is measured.
void wait_deployment_done(e2e::DaemonProcess& d, const Vm& vm) {
  const auto limit = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < limit) {
    const json got = d.result("computeservice.get_vm", of_vm(vm.sid));
    const std::string status = got.is_object() ? got.value("log_status", "") : "";
    if (status == "completed" || status == "failed") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// get_vm of a deployment once it is no longer provisioning (at most a minute).
Reply settled_state(const std::string& socket, const std::string& sid) {
  const std::string get = request_line("computeservice.get_vm", of_vm(sid));
  const auto limit = Clock::now() + std::chrono::minutes(1);
  for (;;) {
    Reply vm = call(socket, get, Clock::now() + std::chrono::seconds(10));
    if (vm.outcome != Outcome::Ok || vm.result.value("state", "") != "provisioning" || Clock::now() > limit) return vm;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

struct Window {
  Measured logs, stats, get;
  Measured exec, discover;  // with `every_method` only
  MemoryWatch::Peak memory;
  LogDrain::Count log;
  double seconds = 0;
  std::vector<std::string> notes;  // what the other tenant's probes noted
};

// ---- the other tenant, a process of its own ----

json measured_json(const Measured& m) {
  return {{"ok", m.ok},
          {"refused", m.refused},
          {"failed", m.failed},
          {"cut", m.cut},
          {"p50_ms", m.p50_ms},
          {"p99_ms", m.p99_ms},
          {"p50_bound", m.p50_bound},
          {"p99_bound", m.p99_bound},
          {"first_failure", m.first_failure}};
}

Measured measured_from(const json& j) {
  Measured m;
  if (!j.is_object()) {
    m.first_failure = "the other tenant's process sent no figures";
    return m;
  }
  m.ok = j.value("ok", std::size_t{0});
  m.refused = j.value("refused", std::size_t{0});
  m.failed = j.value("failed", std::size_t{0});
  m.cut = j.value("cut", std::size_t{0});
  m.p50_ms = j.value("p50_ms", 0.0);
  m.p99_ms = j.value("p99_ms", 0.0);
  m.p50_bound = j.value("p50_bound", false);
  m.p99_bound = j.value("p99_bound", false);
  m.first_failure = j.value("first_failure", "");
  return m;
}

// The daemon tells its clients apart by their processes (the socket's peer
// credentials): a client process holds a bounded share of the connections
// and has a few requests under way at a time, the rest waiting their turn.
// So the other tenant, whose calls are measured, must not be the process
// that runs the loads: it is a child of its own. It is forked before the
// window's loads start (this process then runs no thread but the log
// drain's, and glibc's allocator is safe to use after a fork), waits until
// they are at work, runs `work` and sends its JSON text back through a pipe.
// A child left behind (an exception here) is killed and reaped.
class TenantProcess {
 public:
  explicit TenantProcess(const std::function<json()>& work) {
    int go[2], out[2];
    if (::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      throw std::runtime_error("pipe");
    }
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      // Only its two pipes: it must not keep the daemon's pipes or the
      // loads' connections open.
      if (::dup2(go[0], 3) < 0 || ::dup2(out[1], 4) < 0) ::_exit(1);
      (void)::close_range(5, ~0U, 0);
      char c = 0;
      if (::read(3, &c, 1) != 1) ::_exit(1);  // this process has ended the window
      std::string text;
      try {
        text = work().dump(-1, ' ', false, json::error_handler_t::replace);  // a message cut inside a character
      } catch (const std::exception& e) {
        text = json{{"error", e.what()}}.dump();
      }
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(4, text.data() + at, text.size() - at);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) at += static_cast<std::size_t>(n);
      }
      ::_exit(0);  // never this process's destructors: the daemon is its parent's
    }
    ::close(go[0]);
    ::close(out[1]);
    go_ = go[1];
    out_ = out[0];
    if (pid_ < 0) {
      close_pipes();
      throw std::runtime_error("fork");
    }
  }
  ~TenantProcess() {
    close_pipes();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  TenantProcess(const TenantProcess&) = delete;
  TenantProcess& operator=(const TenantProcess&) = delete;

  void go() { (void)::write(go_, "g", 1); }

  // What the child sent, once it has ended; null when it sent nothing whole.
  json collect() {
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    close_pipes();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return json::parse(text, nullptr, false);
  }

 private:
  void close_pipes() {
    if (go_ >= 0) ::close(go_);
    if (out_ >= 0) ::close(out_);
    go_ = out_ = -1;
  }

  pid_t pid_ = -1;
  int go_ = -1, out_ = -1;
};

// Probes the other tenant runs beside its measured calls once the loads are
// at work (a deployment, a restart), each giving the notes it took; they
// may go on past the window's end.
using TenantProbe = std::function<std::vector<std::string>(Clock::time_point window_end)>;

// In the other tenant's process: the measured methods of D at once (five
// with `every_method`: also `vm_exec true` and `rpc.discover`), each from its
// own clients, until `end` (they end early when all are answered), and the
// probes beside them.
json measure_tenant(const std::string& socket, const Vm& d, const Options& o, Clock::time_point end, bool every_method,
                    const std::vector<TenantProbe>& probes) {
  std::vector<std::vector<std::string>> notes(probes.size());
  std::vector<std::thread> probing;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    probing.emplace_back([&, i] { notes[i] = probes[i](end); });
  }
  Measured logs, stats, get, exec, discover;
  std::thread logs_thread([&] {
    logs = measure(socket, request_line("computeservice.vm_logs", of_vm(d.sid)), o.requests, o.clients, end);
  });
  std::thread stats_thread([&] {
    stats = measure(socket, request_line("computeservice.vm_stats", {{"vm_sid", d.sid}, {"secret", kSecret}}),
                    o.requests, o.clients, end);
  });
  std::thread exec_thread, discover_thread;
  if (every_method) {
    exec_thread = std::thread([&] {
      exec = measure(socket,
                     request_line("computeservice.vm_exec",
                                  {{"sid", d.sid}, {"command", "true"}, {"args", json::array()}, {"secret", kSecret}}),
                     o.requests, o.clients, end);
    });
    discover_thread = std::thread(
        [&] { discover = measure(socket, request_line("rpc.discover", json::object()), o.requests, o.clients, end); });
  }
  get = measure(socket, request_line("computeservice.get_vm", of_vm(d.sid)), o.requests, o.clients, end);
  logs_thread.join();
  stats_thread.join();
  if (exec_thread.joinable()) exec_thread.join();
  if (discover_thread.joinable()) discover_thread.join();
  for (auto& t : probing) t.join();
  json all_notes = json::array();
  for (const auto& n : notes) {
    for (const auto& text : n) all_notes.push_back(text);
  }
  return {{"logs", measured_json(logs)}, {"stats", measured_json(stats)},       {"get", measured_json(get)},
          {"exec", measured_json(exec)}, {"discover", measured_json(discover)}, {"notes", all_notes}};
}

// One window: the other tenant's process is forked, `start_loads` runs (the
// window's clock, memory watch and log count have started), then the tenant
// measures (see `measure_tenant`). The daemon is watched to the window's
// end; then `stop_loads` runs, if given, and the tenant's figures are taken
// once its probes are done.
Window measure_window(const std::string& socket, const Vm& d, const Options& o, pid_t daemon, const LogDrain& drain,
                      const std::function<void()>& start_loads, bool every_method = false,
                      const std::vector<TenantProbe>& probes = {}, const std::function<void()>& stop_loads = {}) {
  Window w;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(Seconds(o.window_s));
  TenantProcess tenant([&] { return measure_tenant(socket, d, o, end, every_method, probes); });
  const LogDrain::Count log_before = drain.count();
  MemoryWatch memory(daemon);
  start_loads();
  tenant.go();
  // Memory and log are watched over the whole window, however soon the
  // requests were answered, so that the windows compare.
  std::this_thread::sleep_until(end);
  w.seconds = Seconds(Clock::now() - start).count();
  w.memory = memory.stop();
  const LogDrain::Count after = drain.count();
  w.log = {after.bytes - log_before.bytes, after.forged_lines - log_before.forged_lines,
           after.raw_controls - log_before.raw_controls};
  if (stop_loads) stop_loads();
  const json got = tenant.collect();
  const json none;
  w.logs = measured_from(got.is_object() ? got.value("logs", none) : none);
  w.stats = measured_from(got.is_object() ? got.value("stats", none) : none);
  w.get = measured_from(got.is_object() ? got.value("get", none) : none);
  if (every_method) {
    w.exec = measured_from(got.is_object() ? got.value("exec", none) : none);
    w.discover = measured_from(got.is_object() ? got.value("discover", none) : none);
  }
  if (got.is_object() && got.contains("error")) w.notes.push_back("the other tenant failed: " + got["error"].dump());
  if (got.is_object() && got.contains("notes")) {
    for (const auto& n : got["notes"]) w.notes.push_back(n.get<std::string>());
  }
  return w;
}

// ---- the hostile loads ----

struct Tally {
  std::atomic<std::size_t> ok{0}, refused{0}, failed{0};
  std::mutex mutex;
  std::string first_failure;
  void add(const Reply& r) {
    (r.outcome == Outcome::Ok ? ok : r.outcome == Outcome::Refused ? refused : failed) += 1;
    if (r.outcome == Outcome::Ok) return;
    std::lock_guard lock(mutex);
    if (first_failure.empty()) first_failure = r.message;
  }
};

struct Hostile {
  std::atomic<bool> stop{false};
  Tally flood, restarts, gone, burst;
  std::atomic<std::size_t> gone_cut{0};  // E's calls given up by their callers
  std::mutex unread_mutex;
  std::vector<int> unread;              // F's connections whose answers are never read
  std::vector<double> restart_seconds;  // restart_vm to running again (restart thread only)
  std::vector<std::thread> threads;
};

// A: `vm_exec replay <file>` from kFlooders clients, one after another each.
void start_flood(Hostile& h, const std::string& socket, const Vm& a, const fs::path& file) {
  const std::string line = request_line(
      "computeservice.vm_exec",
      {{"sid", a.sid}, {"command", "replay"}, {"args", json::array({file.string()})}, {"secret", kSecret}});
  for (int i = 0; i < kFlooders; ++i) {
    h.threads.emplace_back([&h, socket, line] {
      while (!h.stop) {
        const Reply r = call(socket, line, Clock::now() + std::chrono::minutes(10), &h.stop);
        if (r.outcome == Outcome::Cut) break;  // abandoned at the stop
        h.flood.add(r);
        if (r.outcome != Outcome::Ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
}

// E: `vm_exec hang` from kGoneCallers clients, each giving up after a second.
void start_gone_callers(Hostile& h, const std::string& socket, const Vm& e) {
  const std::string line = request_line(
      "computeservice.vm_exec", {{"sid", e.sid}, {"command", "hang"}, {"args", json::array()}, {"secret", kSecret}});
  for (int i = 0; i < kGoneCallers; ++i) {
    h.threads.emplace_back([&h, socket, line] {
      while (!h.stop) {
        const Reply r = call(socket, line, Clock::now() + kGoneAfter, &h.stop);
        if (r.outcome == Outcome::Cut) {
          ++h.gone_cut;
          continue;
        }
        h.gone.add(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
}

// F: kBurstReaders clients reading F's console over and over, and
// kUnreadCallers connections that ask for it and never read.
void start_console_burst(Hostile& h, const std::string& socket, const Vm& f) {
  const std::string line = request_line("computeservice.vm_logs", of_vm(f.sid));
  for (int i = 0; i < kBurstReaders; ++i) {
    h.threads.emplace_back([&h, socket, line] {
      while (!h.stop) {
        const Reply r = call(socket, line, Clock::now() + std::chrono::seconds(60), &h.stop);
        if (r.outcome == Outcome::Cut) break;
        h.burst.add(r);
        if (r.outcome != Outcome::Ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::lock_guard lock(h.unread_mutex);
  for (int i = 0; i < kUnreadCallers; ++i) {
    const int fd = socket_load::connect_and_send(socket_load::address(socket), line);
    if (fd >= 0) h.unread.push_back(fd);
  }
}

// B: restart_vm, wait until it runs again, and again. A restart under way
// at the stop is waited for (at most 90 s more), so that B is not deleted
// in the middle of its start.
void start_restarts(Hostile& h, const std::string& socket, const Vm& b) {
  h.threads.emplace_back([&h, socket, sid = b.sid] {
    const std::string restart = request_line("computeservice.restart_vm", of_vm(sid));
    const std::string get = request_line("computeservice.get_vm", of_vm(sid));
    while (!h.stop) {
      const auto t0 = Clock::now();
      const Reply r = call(socket, restart, t0 + std::chrono::seconds(60));
      if (r.outcome != Outcome::Ok) {
        h.restarts.add(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      std::optional<Clock::time_point> stopped_at;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Reply vm = call(socket, get, Clock::now() + std::chrono::seconds(10));
        const std::string state = vm.outcome == Outcome::Ok ? vm.result.value("state", "") : "";
        if (state == "running") {
          h.restarts.add(r);
          h.restart_seconds.push_back(Seconds(Clock::now() - t0).count());
          break;
        }
        if (state == "error") {
          h.restarts.add({Outcome::Failed, {}, "restart ended in state error"});
          break;
        }
        if (h.stop && !stopped_at) stopped_at = Clock::now();
        if (stopped_at && Clock::now() - *stopped_at > std::chrono::seconds(90)) break;
      }
    }
  });
}

// ---- the report ----

std::string ms_text(double ms, bool bound) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%.1f", bound ? ">=" : "", ms);
  return buf;
}

void print_method(const char* phase, const char* method, const Measured& m) {
  std::printf("%-9s %-9s %8zu %8zu %7zu %5zu %12s %12s\n", phase, method, m.ok, m.refused, m.failed, m.cut,
              ms_text(m.p50_ms, m.p50_bound).c_str(), ms_text(m.p99_ms, m.p99_bound).c_str());
}

void print_failures(const char* phase, const char* method, const Measured& m) {
  if (!m.first_failure.empty())
    std::printf("  %s %s, first not answered: %s\n", phase, method, m.first_failure.c_str());
}

void print_report(const Window& base, const Window& hostile) {
  const std::pair<const char*, const Window*> phases[] = {{"baseline", &base}, {"hostile", &hostile}};
  std::printf("\nVM D of another tenant (milliseconds; \"cut\": unanswered when the window closed)\n");
  std::printf("%-9s %-9s %8s %8s %7s %5s %12s %12s\n", "phase", "method", "answered", "refused", "failed", "cut", "p50",
              "p99");
  for (const auto& [phase, w] : phases) {
    print_method(phase, "vm_logs", w->logs);
    print_method(phase, "vm_stats", w->stats);
    print_method(phase, "get_vm", w->get);
  }
  for (const auto& [phase, w] : phases) {
    print_failures(phase, "vm_logs", w->logs);
    print_failures(phase, "vm_stats", w->stats);
    print_failures(phase, "get_vm", w->get);
  }
  std::printf("\nthe daemon during each window\n");
  std::printf("%-9s %8s %10s %12s %12s %14s %12s %12s\n", "phase", "seconds", "VmHWM MiB", "peak RSS MiB", "stdout MiB",
              "stdout MiB/s", "forged lines", "raw ESC/NUL");
  for (const auto& [phase, w] : phases) {
    const double mib = static_cast<double>(w->log.bytes) / (1 << 20);
    std::printf("%-9s %8.1f %10.1f %12.1f %12.1f %14.1f %12llu %12llu\n", phase, w->seconds,
                static_cast<double>(w->memory.hwm_kib) / 1024, static_cast<double>(w->memory.rss_kib) / 1024, mib,
                mib / std::max(w->seconds, 1e-9), static_cast<unsigned long long>(w->log.forged_lines),
                static_cast<unsigned long long>(w->log.raw_controls));
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_deployment(const char* what, const Reply& vm) {
  if (vm.outcome != Outcome::Ok) {
    std::printf("  %-40s no record: %s\n", what, vm.message.c_str());
    return;
  }
  const auto logs = vm.result.value("logs", json::array());
  std::printf("  %-40s state %s; last log line: %s\n", what, vm.result.value("state", "?").c_str(),
              logs.empty() ? "-" : logs.back().dump().substr(0, 200).c_str());
}

void print_tally(const char* what, const Tally& t) {
  std::printf("  %-40s answered %zu, refused %zu, failed %zu%s%s\n", what, t.ok.load(), t.refused.load(),
              t.failed.load(), t.first_failure.empty() ? "" : "; first failure: ", t.first_failure.c_str());
}

// The node's bridge outlives every VM by design and goes with the network
// namespace, but the check for leftovers runs before that.
struct BridgeGone {
  ~BridgeGone() { (void)vorn_common::process::run(vorn_common::process::Command({"ip", "link", "delete", "kavrik0"})); }
};

void run(const fs::path& scratch, const Options& o) {
  BridgeGone bridge_gone;
  e2e::mark_private_mount_namespace();
  // A failed pull falls back to a local podman, and the registry push runs
  // skopeo: neither may touch the host's container storage.
  const vorn_test_support::PodmanCacheShadow podman_shadow;
  std::map<std::string, std::string> knobs = vorn_test_support::isolated_podman_env(scratch / "podman");
  knobs.insert({{"CH_STANDIN_OVALNET_IP", kOverlayIp},
                {"VORN_COMPUTE_SLICE_SIZE_GB", "1"},
                {"VORN_COMPUTE_RESERVED_MEMORY_GB", "0"}});
  const auto t_setup = Clock::now();

  fs::create_directories(scratch / "registry");
  ts::LocalRegistry registry(scratch / "registry");
  const std::string image = e2e::push_guest_image(registry, scratch / "image");
  write_slow_image(scratch / "slow-root", scratch / "slow");
  auto slow_registry =
      e2e::StandinProcess::http_file_server(scratch, {{"HTTP_STANDIN_ROOT", (scratch / "slow-root").string()}});
  if (!slow_registry) throw std::runtime_error("stand-in registry: " + slow_registry.error());
  // The local registry's own certificate for 127.0.0.1, from the CA it has
  // made the system trust.
  hostile_node::TlsFront front(scratch / "registry" / "server.crt", scratch / "registry" / "server.key",
                               (*slow_registry)->port());
  const std::string slow_image = "127.0.0.1:" + std::to_string(front.port()) + "/vorn/slow:1";
  const fs::path flood_file = scratch / "flood.txt";
  write_flood_file(flood_file, o.flood_mib << 20);
  const fs::path wrapper = write_hypervisor_wrapper(scratch / "hypervisor");
  knobs["KAVRIK_CH_BIN"] = wrapper.string();

  const fs::path home = scratch / "home";
  fs::create_directories(home);
  LogDrain drain(home / "daemon.out");
  auto started = e2e::DaemonProcess::start(home, e2e::vm_host_options(home, knobs));
  if (!started) throw std::runtime_error("daemon: " + started.error());
  e2e::DaemonProcess& d = *started;
  if (!d.wait_for_socket()) throw std::runtime_error("the daemon did not serve: " + drain.tail() + d.stderr_text());
  const std::string socket = d.socket_path();
  if (!d.result("computeservice.node_register").is_object()) throw std::runtime_error("node_register failed");
  const Vm vm_d = deploy_running(d, "measured-d", image);
  const Vm vm_a = deploy_running(d, "flood-a", image);
  const Vm vm_b = deploy_running(d, "no-overlay-b", image);
  const Vm vm_e = deploy_running(d, "gone-callers-e", image);
  const Vm vm_f = deploy_running(d, "console-burst-f", image);
  for (const Vm* vm : {&vm_d, &vm_a, &vm_b, &vm_e, &vm_f}) wait_deployment_done(d, *vm);
  {
    std::ofstream console(home / "kavrik" / "vms" / vm_f.hid / "console.log", std::ios::binary | std::ios::trunc);
    console << std::string(kNulConsoleBytes, '\0');
  }
  std::printf("set up in %.1f s: VMs D %s, A %s, B %s running; flood file %zu MiB; layer of %zu KiB at %zu KiB/s\n",
              Seconds(Clock::now() - t_setup).count(), vm_d.hid.c_str(), vm_a.hid.c_str(), vm_b.hid.c_str(),
              o.flood_mib, kSlowLayerBytes >> 10, kTrickleRate >> 10);

  Options baseline = o;
  baseline.window_s = o.baseline_s;
  const Window base = measure_window(socket, vm_d, baseline, d.pid(), drain, [] {});

  // From here on B's guest has no overlay device at its next starts.
  std::ofstream(wrapper.string() + ".no-overlay") << vm_b.hid;
  const LogDrain::Count log_before = drain.count();
  Hostile h;
  Reply deployed;
  // In this order, B's start (and its probe) comes before C's pull where
  // the two queue for the same lock.
  const Window hostile = measure_window(socket, vm_d, o, d.pid(), drain, [&] {
    start_gone_callers(h, socket, vm_e);
    start_console_burst(h, socket, vm_f);
    start_flood(h, socket, vm_a, flood_file);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    start_restarts(h, socket, vm_b);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    deployed = call(socket,
                    request_line("computeservice.deploy_vm", {{"name", "trickle-c"},
                                                              {"slice_count", 1},
                                                              {"secret", kSecret},
                                                              {"image", slow_image},
                                                              {"ssh_keys", json::array()}}),
                    Clock::now() + std::chrono::seconds(60));
  });
  const std::string sid_c = deployed.outcome == Outcome::Ok ? deployed.result.value("sid", "") : "";
  const Reply c_state = sid_c.empty() ? deployed
                                      : call(socket, request_line("computeservice.get_vm", of_vm(sid_c)),
                                             Clock::now() + std::chrono::seconds(10));

  // Stop the loads: the registry first, which ends the pull.
  const auto t_stop = Clock::now();
  h.stop = true;
  front.stop();
  slow_registry->reset();
  for (auto& t : h.threads) t.join();
  for (const int fd : h.unread) ::close(fd);
  const Reply e_after =
      call(socket,
           request_line("computeservice.vm_exec",
                        {{"sid", vm_e.sid}, {"command", "true"}, {"args", json::array()}, {"secret", kSecret}}),
           Clock::now() + std::chrono::seconds(30));
  const Reply c_end = sid_c.empty() ? deployed : settled_state(socket, sid_c);
  const double stop_seconds = Seconds(Clock::now() - t_stop).count();
  const LogDrain::Count log_after = drain.count();

  print_report(base, hostile);
  std::printf("\nthe hostile loads (from their start to the stop, %.1f MiB of log in all)\n",
              static_cast<double>(log_after.bytes - log_before.bytes) / (1 << 20));
  print_tally("A: vm_exec replay (flood)", h.flood);
  print_tally("B: restart_vm to running (no overlay)", h.restarts);
  if (!h.restart_seconds.empty()) {
    std::printf("  %-40s median %.1f s, longest %.1f s\n", "B: restart_vm to running again", median(h.restart_seconds),
                *std::max_element(h.restart_seconds.begin(), h.restart_seconds.end()));
  }
  print_tally("E: vm_exec hang, answered before 1 s", h.gone);
  std::printf("  %-40s %zu\n", "E: vm_exec hang, caller gone after 1 s", h.gone_cut.load());
  std::printf("  %-40s %s\n", "E: vm_exec true after the stop",
              e_after.outcome == Outcome::Ok ? ("exit " + e_after.result.dump()).c_str() : e_after.message.c_str());
  print_tally("F: vm_logs of 8 MiB of NUL (burst)", h.burst);
  print_deployment("C: deploy_vm (trickling pull), at the end", c_state);
  print_deployment("C: after the registry was stopped", c_end);
  std::printf("  the loads took %.1f s to stop (a restart under way is waited for)\n", stop_seconds);

  // Clean up through the daemon, as a client would.
  for (const std::string& sid : {sid_c, vm_f.sid, vm_e.sid, vm_b.sid, vm_a.sid, vm_d.sid}) {
    if (sid.empty()) continue;
    const Reply r =
        call(socket, request_line("computeservice.delete_vm", of_vm(sid)), Clock::now() + std::chrono::seconds(120));
    if (r.outcome != Outcome::Ok) std::printf("note: delete_vm %s: %s\n", sid.c_str(), r.message.c_str());
  }
  const int code = d.interrupt_and_wait(std::chrono::seconds(60));
  if (code != 0) std::printf("note: the daemon ended with %d\n", code);
  std::fflush(stdout);
}

// ---- one tenant against all the others, a load at a time ("loads") ----

// CH_STANDIN_HOLD_API's file: while it stands in a VM's directory, that VM's
// hypervisor never makes its API socket, so its start never comes up.
constexpr const char* kHoldApi = "hold-api";
constexpr int kStuckStarts = 72;
constexpr int kAbandonedDeletions = 80;
constexpr int kHangVms = 64;
constexpr int kHangsPerVm = 8;
constexpr int kReadVms = 16;
constexpr int kReadersPerVm = 4;
constexpr int kUnreadVms = 4;  // 4 answers each: 16 never read
// Guests that ignore their shutdown (the stand-in's CH_STANDIN_LINGER_IF
// file), each with a stop and this many `delete_vm` waiting behind it.
constexpr const char* kIgnoreShutdown = "ignore-shutdown";
constexpr int kDoomedVms = 44;
constexpr int kDeletionsPerVm = 12;
// Clients flooding one VM with stop, start and restart.
constexpr int kPowerFlooders = 16;
// The unfinished line each hanging command's guest sends first.
constexpr std::size_t kPartialLineBytes = std::size_t{1} << 20;
// Their consoles: 16 answers of one take just under the reply budget of the
// daemons that hold answers whole (64 MiB), and leave less than 8 KiB.
constexpr std::size_t kUnreadConsoleBytes = (std::size_t{4} << 20) - 128;
constexpr std::size_t kReadConsoleBytes = std::size_t{5} << 20;
constexpr std::size_t kMeasuredConsoleBytes = std::size_t{100} << 10;
// Client processes that send a request and hang up, back to back.
constexpr int kShortFlooders = 16;
// Bridge clients that ask for a 4 MiB console and never read.
constexpr int kUnreadBridgeClients = 28;
// Lines of 8 MiB (line feed included) from one client process: `get_vm`
// padded with blanks on every connection its share allows, answers read;
// `list_slices` with an id of 8 MiB, its answers (which echo it) never read.
constexpr std::size_t kLargeLine = std::size_t{8} << 20;
constexpr std::size_t kLargeLineConnections = 156;
constexpr std::size_t kUnreadLargeLines = 128;
// Guests that never let their output pause, and the callers of each.
constexpr int kTurnHolders = 8;
constexpr int kHeldTurns = 4;
// Client processes sending 8 MiB lines at once, and the connections of each.
constexpr int kLargeLineProcesses = 40;
constexpr std::size_t kLargeLinesEach = 4;
constexpr std::size_t kRecordTextConnections = 32;
constexpr std::size_t kNestedConnections = 32;
constexpr int kNestedArrays = 1000;
constexpr int kNestedDepth = 120;
constexpr int kEndlessVms = 8;
constexpr int kEndlessCallersPerVm = 2;

// A console of plain lines.
void write_console(const fs::path& file, std::size_t bytes) {
  std::string text;
  text.reserve(bytes);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += "[" + std::to_string(i) + "] guest console line, the quick brown fox jumps over the lazy dog\n";
  }
  text.resize(bytes);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// The host's /proc/meminfo with a total of 128 GiB, bound over it in this
// mount namespace, so that the node registers slices for every VM of the
// run; unmounted at the end.
class FakeMemory {
 public:
  explicit FakeMemory(const fs::path& dir) {
    std::ifstream in("/proc/meminfo");
    std::string text;
    for (std::string line; std::getline(in, line);) {
      text += line.rfind("MemTotal:", 0) == 0 ? "MemTotal:       134217728 kB" : line;
      text += "\n";
    }
    const fs::path file = dir / "meminfo";
    std::ofstream(file) << text;
    if (::mount(file.c_str(), "/proc/meminfo", nullptr, MS_BIND, nullptr) != 0) {
      throw std::runtime_error(std::string("bind mount over /proc/meminfo: ") + std::strerror(errno));
    }
  }
  ~FakeMemory() { (void)::umount2("/proc/meminfo", MNT_DETACH); }
  FakeMemory(const FakeMemory&) = delete;
  FakeMemory& operator=(const FakeMemory&) = delete;
};

// The daemon's VmHWM starts again from its current size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Deploys `names` from `threads` clients at once and waits until each runs
// and its deployment's guest steps have ended.
std::vector<Vm> deploy_many(const std::string& socket, const std::vector<std::string>& names, const std::string& image,
                            int threads) {
  std::vector<Vm> out(names.size());
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::string failure;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < names.size();) {
        const Reply r = call(socket,
                             request_line("computeservice.deploy_vm", {{"name", names[i]},
                                                                       {"slice_count", 1},
                                                                       {"secret", kSecret},
                                                                       {"image", image},
                                                                       {"ssh_keys", json::array()}}),
                             Clock::now() + std::chrono::seconds(60));
        const std::string sid = r.outcome == Outcome::Ok ? r.result.value("sid", "") : "";
        const auto limit = Clock::now() + std::chrono::minutes(3);
        Reply vm;
        while (!sid.empty() && Clock::now() < limit) {
          vm = call(socket, request_line("computeservice.get_vm", of_vm(sid)), Clock::now() + std::chrono::seconds(30));
          const std::string state = vm.outcome == Outcome::Ok ? vm.result.value("state", "") : "";
          const std::string status = vm.outcome == Outcome::Ok ? vm.result.value("log_status", "") : "";
          if (state == "error") break;
          if (state == "running" && (status == "completed" || status == "failed")) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (vm.outcome != Outcome::Ok || vm.result.value("state", "") != "running") {
          std::lock_guard lock(mutex);
          if (failure.empty()) failure = names[i] + ": " + (sid.empty() ? r.message : vm.result.dump());
          continue;
        }
        out[i] = {sid, vm.result.value("hypervisor_id", "")};
      }
    });
  }
  for (auto& w : workers) w.join();
  if (!failure.empty()) throw std::runtime_error("deployment failed: " + failure);
  return out;
}

// The state of a VM as get_vm answers it ("" when it does not).
std::string state_of(const std::string& socket, const std::string& sid) {
  const Reply r =
      call(socket, request_line("computeservice.get_vm", of_vm(sid)), Clock::now() + std::chrono::seconds(30));
  return r.outcome == Outcome::Ok ? r.result.value("state", "") : "";
}

std::string fmt_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// Polls until the VM is in `want` (or error), at most until `limit`; the
// seconds it took, or nothing. Every 20 ms: the figure is held against a
// bound of a second, which a coarser poll would overstate by up to its pause.
std::optional<double> wait_state(const std::string& socket, const std::string& sid, const std::string& want,
                                 Clock::time_point since, Clock::time_point limit) {
  while (Clock::now() < limit) {
    const std::string state = state_of(socket, sid);
    if (state == want) return Seconds(Clock::now() - since).count();
    if (state == "error") return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

struct Load {
  std::atomic<bool> stop{false};
  Tally calls, starts, deletions;
  std::atomic<std::size_t> abandoned{0};  // callers that went away before an answer
  std::mutex mutex;
  std::vector<int> held;  // connections whose answers are never read
  std::vector<std::string> notes;
  std::vector<std::thread> threads;
  std::vector<pid_t> children;  // client processes of the load, killed at its end

  void note(std::string text) {
    std::lock_guard lock(mutex);
    notes.push_back(std::move(text));
  }
  void end() {
    stop = true;
    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
    children.clear();
    for (auto& t : threads) t.join();
    threads.clear();
    std::lock_guard lock(mutex);
    for (const int fd : held) ::close(fd);
    held.clear();
  }
};

// The other tenant's restart of another VM: how long it takes from its
// request to running, noted.
TenantProbe restart_probe(const std::string& socket, const Vm& other) {
  return [socket, other](Clock::time_point window_end) -> std::vector<std::string> {
    const auto t0 = Clock::now();
    const Reply r =
        call(socket, request_line("computeservice.restart_vm", of_vm(other.sid)), t0 + std::chrono::seconds(60));
    const auto took = r.outcome == Outcome::Ok
                          ? wait_state(socket, other.sid, "running", t0, window_end + std::chrono::seconds(30))
                          : std::nullopt;
    return {"restart_vm of another VM to running: " + (took ? std::to_string(*took) + " s"
                                                       : r.outcome == Outcome::Ok
                                                           ? std::string("not within the window and 30 s")
                                                           : r.message)};
  };
}

// The other tenant's deployment of a new VM while the load is at work: how
// long its answer took, and how long from the answer to running, noted
// (and its sid, for the clean-up).
TenantProbe deployment_probe(const std::string& socket, const std::string& image, const std::string& name) {
  return [socket, image, name](Clock::time_point window_end) {
    const auto t0 = Clock::now();
    const Reply r = call(
        socket,
        request_line(
            "computeservice.deploy_vm",
            {{"name", name}, {"slice_count", 1}, {"secret", kSecret}, {"image", image}, {"ssh_keys", json::array()}}),
        t0 + std::chrono::seconds(60));
    const auto answered = Clock::now();
    const std::string sid = r.outcome == Outcome::Ok ? r.result.value("sid", "") : "";
    const auto took = sid.empty() ? std::nullopt
                                  : wait_state(socket, sid, "running", answered, window_end + std::chrono::seconds(30));
    const std::string answer = fmt_seconds(Seconds(answered - t0).count());
    std::vector<std::string> notes{"deploy_vm of a new VM: answered in " + answer + ", running " +
                                   (took          ? fmt_seconds(*took) + " after its answer"
                                    : sid.empty() ? r.message
                                                  : std::string("not within the window and 30 s"))};
    if (!sid.empty()) notes.push_back("late-deploy " + sid);
    return notes;
  };
}

// 72 `start_vm` of VM S, whose start never comes up, each answered or not;
// and 80 callers that send `delete_vm` of S and go away after 2 to 3 s, over
// and over. Returns once S's starts have been answered (or 10 s have
// passed): the other tenant's calls come then.
void start_stuck_vm(Load& l, const std::string& socket, const Vm& s) {
  const std::string start = request_line("computeservice.start_vm", of_vm(s.sid));
  const std::string del = request_line("computeservice.delete_vm", of_vm(s.sid));
  auto answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kStuckStarts; ++i) {
    l.threads.emplace_back([&l, socket, start, answered] {
      const Reply r = call(socket, start, Clock::now() + std::chrono::seconds(60), &l.stop);
      if (r.outcome == Outcome::Cut) {
        ++l.abandoned;
      } else {
        l.starts.add(r);
      }
      ++*answered;
    });
  }
  for (int i = 0; i < kAbandonedDeletions; ++i) {
    l.threads.emplace_back([&l, socket, del, i] {
      const auto patience = std::chrono::milliseconds(2000 + (i % 11) * 100);
      while (!l.stop) {
        const Reply r = call(socket, del, Clock::now() + patience, &l.stop);
        if (r.outcome == Outcome::Cut) {
          ++l.abandoned;
          continue;
        }
        l.deletions.add(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (*answered < kStuckStarts && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// 8 `vm_exec hang` in each of the VMs, their callers connected until the end.
void start_hanging_commands(Load& l, const std::string& socket, const std::vector<Vm>& vms) {
  const auto a = socket_load::address(socket);
  for (const Vm& vm : vms) {
    const std::string line = request_line(
        "computeservice.vm_exec", {{"sid", vm.sid}, {"command", "hang"}, {"args", json::array()}, {"secret", kSecret}});
    for (int i = 0; i < kHangsPerVm; ++i) {
      const int fd = socket_load::connect_and_send(a, line);
      std::lock_guard lock(l.mutex);
      if (fd >= 0) l.held.push_back(fd);
    }
  }
  l.note(std::to_string(l.held.size()) + " vm_exec hang sent, their callers connected to the end");
}

// 8 commands in each of the VMs whose guests each send an unfinished line of
// 1 MiB and then nothing, their callers connected until the end.
void start_partial_lines(Load& l, const std::string& socket, const std::vector<Vm>& vms) {
  const auto a = socket_load::address(socket);
  for (const Vm& vm : vms) {
    const std::string line =
        request_line("computeservice.vm_exec", {{"sid", vm.sid},
                                                {"command", "partial"},
                                                {"args", json::array({std::to_string(kPartialLineBytes)})},
                                                {"secret", kSecret}});
    for (int i = 0; i < kHangsPerVm; ++i) {
      const int fd = socket_load::connect_and_send(a, line);
      std::lock_guard lock(l.mutex);
      if (fd >= 0) l.held.push_back(fd);
    }
  }
  l.note(std::to_string(l.held.size()) + " vm_exec of a guest sending an unfinished 1 MiB line, callers connected");
}

// Each doomed VM's guest ignores its shutdown: one `stop_vm` of each, then
// 12 callers per VM that send `delete_vm` and wait to the window's end.
void start_waiting_deletions(Load& l, const std::string& socket, const std::vector<Vm>& vms,
                             Clock::time_point window_end) {
  for (const Vm& vm : vms) {
    l.threads.emplace_back([&l, socket, vm, window_end] {
      l.calls.add(call(socket, request_line("computeservice.stop_vm", of_vm(vm.sid)), window_end, &l.stop));
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stops first
  for (const Vm& vm : vms) {
    for (int i = 0; i < kDeletionsPerVm; ++i) {
      l.threads.emplace_back([&l, socket, vm, window_end] {
        const Reply r = call(socket, request_line("computeservice.delete_vm", of_vm(vm.sid)), window_end, &l.stop);
        if (r.outcome == Outcome::Cut) {
          ++l.abandoned;
        } else {
          l.deletions.add(r);
        }
      });
    }
  }
}

// 16 clients sending stop, start and restart of one VM in turn, one request
// after another, as fast as they are answered.
void start_power_flood(Load& l, const std::string& socket, const Vm& vm) {
  const std::string lines[] = {request_line("computeservice.stop_vm", of_vm(vm.sid)),
                               request_line("computeservice.start_vm", of_vm(vm.sid)),
                               request_line("computeservice.restart_vm", of_vm(vm.sid))};
  for (int c = 0; c < kPowerFlooders; ++c) {
    l.threads.emplace_back([&l, socket, lines, c] {
      for (std::size_t i = static_cast<std::size_t>(c); !l.stop; ++i) {
        const Reply r = call(socket, lines[i % 3], Clock::now() + std::chrono::seconds(30), &l.stop);
        if (r.outcome == Outcome::Cut) {
          ++l.abandoned;
        } else {
          l.calls.add(r);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Another process (this one) holds one VM's "state.lock" to the window's
// end.
void start_held_state_lock(Load& l, const fs::path& vm_dir) {
  const int fd = ::open((vm_dir / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    l.note(std::string("could not hold the state lock: ") + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  std::lock_guard lock(l.mutex);
  l.held.push_back(fd);  // closed, and so let go, when the load ends
  l.notes.push_back("state.lock of one VM held to the window's end");
}

// 4 clients on each VM reading its console with `vm_logs` over and over;
// returns once they have been at it for two seconds.
void start_console_readers(Load& l, const std::string& socket, const std::vector<Vm>& vms) {
  for (const Vm& vm : vms) {
    const std::string line = request_line("computeservice.vm_logs", of_vm(vm.sid));
    for (int i = 0; i < kReadersPerVm; ++i) {
      l.threads.emplace_back([&l, socket, line] {
        while (!l.stop) {
          const Reply r = call(socket, line, Clock::now() + std::chrono::seconds(60), &l.stop, false);
          if (r.outcome == Outcome::Cut) break;
          l.calls.add(r);
          if (r.outcome != Outcome::Ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// One client that asks for each VM's console 4 times, one request after
// another once the last is on its way, and never reads an answer; one the
// daemon drops (at its reply time limit) is asked for again. Returns once
// the first 16 are on their way, so that what is measured meets them.
void start_unread_answers(Load& l, const std::string& socket, const std::vector<Vm>& vms) {
  auto asked = std::make_shared<std::atomic<bool>>(false);
  l.threads.emplace_back([&l, socket, vms, asked] {
    const auto a = socket_load::address(socket);
    struct Held {
      int fd;
      std::string line;
    };
    std::vector<Held> held;
    const auto ask = [&](const std::string& line) {
      const int fd = socket_load::connect_and_send(a, line);
      if (fd < 0) return;
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 10'000);  // on its way (or refused) before the next
      char head[256];
      const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
      const std::string_view seen(head, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (seen.find("\"error\"") != std::string_view::npos) {
        l.calls.add({Outcome::Refused, {}, std::string(seen.substr(0, 200))});
      } else {
        l.calls.add({Outcome::Ok, {}, ""});
      }
      held.push_back({fd, line});
    };
    for (const Vm& vm : vms) {
      const std::string line = request_line("computeservice.vm_logs", of_vm(vm.sid));
      for (int i = 0; i < 4; ++i) ask(line);
    }
    *asked = true;
    while (!l.stop) {
      for (auto& h : held) {
        pollfd p{h.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) {
          ::close(h.fd);
          h.fd = -1;
        }
      }
      std::vector<std::string> again;
      std::erase_if(held, [&](const Held& h) {
        if (h.fd >= 0) return false;
        again.push_back(h.line);
        return true;
      });
      for (const auto& line : again) ask(line);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (const auto& h : held) ::close(h.fd);
  });
  const auto limit = Clock::now() + std::chrono::minutes(1);
  while (!*asked && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// ---- clients in processes of their own ----

// The daemon counts a client's connections and requests per process (and
// per remote address on its TCP bridge), so a load that stands for other
// clients than this benchmark's measured calls runs in child processes. A
// child only makes system calls on what was prepared before the fork (this
// process has threads, and the child must not allocate); it runs until it
// is killed when its load ends.
template <class Body>
void fork_client(Load& l, Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  if (pid > 0) l.children.push_back(pid);
}

// The idle connections of one client process on the socket, at its cap and
// 64 more, and of one more on the TCP bridge, at the bridge's cap and 64
// more; connections the daemon closes are opened again at once.
void start_idle_connections(Load& l, SharedCounts& on_socket, SharedCounts& on_bridge, const std::string& socket,
                            std::uint16_t tcp_port, pid_t daemon) {
  const std::size_t limit = descriptor_limit(daemon);
  static std::vector<pollfd> socket_fds, bridge_fds;  // sized before the forks
  socket_fds.assign(limit / 4 + 64, pollfd{});
  bridge_fds.assign(limit / 8 + 64, pollfd{});
  const Target unix_socket = unix_target(socket);
  const Target bridge = tcp_target(tcp_port);
  fork_client(l, [&] { hold_idle_connections(unix_socket, socket_fds, on_socket); });
  fork_client(l, [&] { hold_idle_connections(bridge, bridge_fds, on_bridge); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  l.note("idle connections aimed for: " + std::to_string(socket_fds.size()) + " on the socket, " +
         std::to_string(bridge_fds.size()) + " on the bridge (the daemon's open-file limit " + std::to_string(limit) +
         ")");
}

// 16 client processes that send `get_vm` of one VM and hang up, back to back.
void start_short_connection_flood(Load& l, SharedCounts& counts, const std::string& socket, const Vm& vm) {
  static std::string line;  // prepared before the forks
  line = request_line("computeservice.get_vm", of_vm(vm.sid));
  const Target unix_socket = unix_target(socket);
  for (int i = 0; i < kShortFlooders; ++i) fork_client(l, [&] { send_and_hang_up(unix_socket, line, counts); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Bridge clients that ask for a 4 MiB console and never read: a small
// receive buffer, the request, and then nothing; one whose connection ends
// (refused by the console's allowance of readers, or closed at the bridge's
// reply limit) is asked again, and counted.
void start_unread_bridge_answers(Load& l, std::uint16_t tcp_port, const std::vector<Vm>& vms) {
  l.threads.emplace_back([&l, tcp_port, vms] {
    const Target bridge = tcp_target(tcp_port);
    std::vector<std::string> lines;
    for (const Vm& vm : vms) lines.push_back(request_line("computeservice.vm_logs", of_vm(vm.sid)));
    std::vector<pollfd> held;
    std::size_t asked = 0;
    const auto ask = [&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 4096;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&bridge.addr), bridge.length) != 0) {
        ::close(fd);
        l.calls.add({Outcome::Failed, {}, std::string("connect: ") + std::strerror(errno)});
        return;
      }
      const std::string& line = lines[asked++ % lines.size()];
      (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      held.push_back({fd, POLLRDHUP, 0});
      l.calls.add({Outcome::Ok, {}, ""});
    };
    for (int i = 0; i < kUnreadBridgeClients; ++i) ask();
    while (!l.stop) {
      (void)::poll(held.data(), held.size(), 200);
      const auto gone = std::erase_if(held, [](const pollfd& p) {
        if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
        ::close(p.fd);
        return true;
      });
      for (std::size_t i = 0; i < gone; ++i) {
        ++l.abandoned;  // closed by the bridge
        ask();
      }
    }
    for (const auto& p : held) ::close(p.fd);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Guests that never let their output pause: `vm_exec flood forever` in 8
// VMs, 2 callers each, every caller going away after 3 s and asking again.
void start_endless_output(Load& l, const std::string& socket, const std::vector<Vm>& vms) {
  for (const Vm& vm : vms) {
    const std::string line = request_line(
        "computeservice.vm_exec",
        {{"sid", vm.sid}, {"command", "flood"}, {"args", json::array({"forever", "65536"})}, {"secret", kSecret}});
    for (int i = 0; i < kEndlessCallersPerVm; ++i) {
      l.threads.emplace_back([&l, socket, line] {
        while (!l.stop) {
          const Reply r = call(socket, line, Clock::now() + std::chrono::seconds(3), &l.stop, false);
          if (r.outcome == Outcome::Cut) {
            ++l.abandoned;
            continue;
          }
          l.calls.add(r);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Another tenant's `get_vm` through the TCP bridge, from an address of its
// own (127.0.0.2), every 100 ms to the window's end: p99 and worst noted.
void start_bridged_probe(Load& l, std::uint16_t tcp_port, const Vm& vm, Clock::time_point end) {
  l.threads.emplace_back([&l, tcp_port, vm, end] {
    const Target bridge = tcp_target(tcp_port);
    const std::string line = request_line("computeservice.get_vm", of_vm(vm.sid));
    std::vector<double> ms;
    std::size_t failed = 0;
    std::string first_failure;
    while (!l.stop && Clock::now() < end) {
      const auto t0 = Clock::now();
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in own{};
      own.sin_family = AF_INET;
      own.sin_addr.s_addr = htonl(0x7f000002);
      const timeval limit{10, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string got;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0 &&
          ::connect(fd, reinterpret_cast<const sockaddr*>(&bridge.addr), bridge.length) == 0) {
        (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        got = socket_load::read_to_end(fd);
      }
      ::close(fd);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (got.find("\"result\"") == std::string::npos) {
        ++failed;
        if (first_failure.empty()) first_failure = got.empty() ? "no answer" : got.substr(0, 160);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
      return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))];
    };
    char text[200];
    std::snprintf(text, sizeof text,
                  "bridged get_vm of D from another address: %zu calls, %zu failed, p99 %.1f ms, "
                  "worst %.1f ms",
                  ms.size(), failed, at(0.99), ms.empty() ? 0.0 : ms.back());
    l.note(text + (first_failure.empty() ? std::string() : "; first failure: " + first_failure));
  });
}

// One client process whose connections each send `line` of 8 MiB; with
// `read`, each answer is read and the line sent again on a new connection;
// without, none is, and only a connection the daemon closes is opened again.
// `processes` client processes, each on `connections` connections of its own
// (each child has its own copy of what was prepared before the forks).
void start_large_lines(Load& l, LineCounts& counts, const std::string& socket, std::string line, bool read,
                       std::size_t connections, int processes = 1) {
  static std::string text;  // prepared before the forks
  static std::vector<LargeLine> lines;
  static std::vector<pollfd> fds;
  text = std::move(line);
  lines.assign(connections, LargeLine{});
  fds.assign(connections, pollfd{});
  const Target unix_socket = unix_target(socket);
  for (int i = 0; i < processes; ++i) {
    fork_client(l, [&] { send_large_lines(unix_socket, text, read, lines, fds, counts); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

std::string lines_text(const char* what, const LineCounts& c) {
  return std::string(what) + ": " + std::to_string(c.sent.load()) + " sent whole; answered " +
         std::to_string(c.answered.load()) + ", refused " + std::to_string(c.refused.load()) + ", closed unanswered " +
         std::to_string(c.dropped.load()) + ", refused at connect " + std::to_string(c.refused_at_connect.load());
}

std::string shared_text(const char* what, const SharedCounts& c) {
  return std::string(what) + ": sent " + std::to_string(c.sent.load()) + ", refused at connect " +
         std::to_string(c.refused_at_connect.load()) + ", closed by the daemon " +
         std::to_string(c.closed_by_daemon.load()) + ", open at the end " + std::to_string(c.open.load());
}

// Client processes that hold their turns with key injections their guest
// never ends and park the rest of their share of connections behind them.
void start_turns_held_parked(Load& l, SharedCounts& counts, const std::string& socket, const Vm& vm, pid_t daemon) {
  static std::vector<std::string> holds;  // prepared before the forks
  static std::vector<std::vector<pollfd>> fds;
  holds.assign(kHeldTurns, request_line("computeservice.inject_ssh_keys",
                                        {{"sid", vm.sid},
                                         {"secret", kSecret},
                                         {"ssh_keys", json::array({"ssh-ed25519 AAAA standin-hang"})}}));
  const std::size_t share = std::max<std::size_t>(descriptor_limit(daemon) / 4 / 32, kHeldTurns + 1);
  fds.assign(kTurnHolders, std::vector<pollfd>(share - kHeldTurns));
  const Target unix_socket = unix_target(socket);
  for (int i = 0; i < kTurnHolders; ++i) {
    fork_client(l, [&, i] { hold_turns_then_idle(unix_socket, holds, fds[static_cast<std::size_t>(i)], counts); });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

struct LoadWindow {
  std::string name;
  Window w;
  std::size_t rss_after_kib = 0;  // 10 s after the load stopped
  std::string tally;
  std::vector<std::string> notes;
};

void print_load_report(const std::vector<LoadWindow>& windows) {
  std::printf("\nVM D of another tenant under each load (milliseconds; \"cut\": unanswered when the window closed)\n");
  std::printf("%-26s %-12s %8s %8s %7s %5s %12s %12s\n", "load", "method", "answered", "refused", "failed", "cut",
              "p50", "p99");
  for (const auto& lw : windows) {
    const std::pair<const char*, const Measured*> rows[] = {{"vm_logs", &lw.w.logs},
                                                            {"vm_stats", &lw.w.stats},
                                                            {"get_vm", &lw.w.get},
                                                            {"vm_exec", &lw.w.exec},
                                                            {"rpc.discover", &lw.w.discover}};
    for (const auto& [method, m] : rows) {
      std::printf("%-26s %-12s %8zu %8zu %7zu %5zu %12s %12s\n", lw.name.c_str(), method, m->ok, m->refused, m->failed,
                  m->cut, ms_text(m->p50_ms, m->p50_bound).c_str(), ms_text(m->p99_ms, m->p99_bound).c_str());
    }
  }
  std::printf("\nthe daemon during each window (VmHWM from the window's start; threads: the most sampled)\n");
  std::printf("%-26s %8s %10s %12s %8s %16s\n", "load", "seconds", "VmHWM MiB", "peak RSS MiB", "threads",
              "RSS 10 s after");
  for (const auto& lw : windows) {
    std::printf("%-26s %8.1f %10.1f %12.1f %8zu %16.1f\n", lw.name.c_str(), lw.w.seconds,
                static_cast<double>(lw.w.memory.hwm_kib) / 1024, static_cast<double>(lw.w.memory.rss_kib) / 1024,
                lw.w.memory.threads, static_cast<double>(lw.rss_after_kib) / 1024);
  }
  std::printf("\nthe loads\n");
  for (const auto& lw : windows) {
    if (!lw.tally.empty()) std::printf("  %-26s %s\n", lw.name.c_str(), lw.tally.c_str());
    for (const auto& n : lw.notes) std::printf("  %-26s %s\n", lw.name.c_str(), n.c_str());
    const std::pair<const char*, const Measured*> rows[] = {{"vm_logs", &lw.w.logs},
                                                            {"vm_stats", &lw.w.stats},
                                                            {"get_vm", &lw.w.get},
                                                            {"vm_exec", &lw.w.exec},
                                                            {"rpc.discover", &lw.w.discover}};
    for (const auto& [method, m] : rows) {
      if (!m->first_failure.empty())
        std::printf("  %-26s D's %s, first not answered: %s\n", lw.name.c_str(), method,
                    m->first_failure.substr(0, 200).c_str());
    }
  }
}

std::string tally_text(const char* what, const Tally& t) {
  return std::string(what) + ": answered " + std::to_string(t.ok.load()) + ", refused " +
         std::to_string(t.refused.load()) + ", failed " + std::to_string(t.failed.load()) +
         (t.first_failure.empty() ? "" : "; first failure: " + t.first_failure.substr(0, 160));
}

// Deletes VMs `sids` as a client would. What a load left waiting may refuse
// deletions as busy for a while: refused ones are asked again for up to five
// minutes.
void delete_through_daemon(const std::string& socket, const std::vector<std::string>& sids) {
  const auto give_up = Clock::now() + std::chrono::minutes(5);
  for (const std::string& sid : sids) {
    for (;;) {
      const Reply r =
          call(socket, request_line("computeservice.delete_vm", of_vm(sid)), Clock::now() + std::chrono::seconds(180));
      if (r.outcome == Outcome::Refused && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      if (r.outcome != Outcome::Ok && r.message.find("not found") == std::string::npos)
        std::printf("note: delete_vm %s: %s\n", sid.c_str(), r.message.c_str());
      break;
    }
  }
}

void run_loads(const fs::path& scratch, const Options& o) {
  BridgeGone bridge_gone;
  e2e::mark_private_mount_namespace();
  const vorn_test_support::PodmanCacheShadow podman_shadow;
  std::map<std::string, std::string> knobs = vorn_test_support::isolated_podman_env(scratch / "podman");
  knobs.insert({{"CH_STANDIN_OVALNET_IP", kOverlayIp},
                {"CH_STANDIN_HOLD_API", kHoldApi},
                {"CH_STANDIN_LINGER_IF", kIgnoreShutdown},
                {"VORN_COMPUTE_SLICE_SIZE_GB", "1"},
                {"VORN_COMPUTE_RESERVED_MEMORY_GB", "0"}});
  if (const char* filter = std::getenv("BENCH_LOG_FILTER")) knobs["VORN_COMPUTE_LOG"] = filter;
  const auto t_setup = Clock::now();
  const FakeMemory fake_memory(scratch);
  fs::create_directories(scratch / "registry");
  ts::LocalRegistry registry(scratch / "registry");
  const std::string image = e2e::push_guest_image(registry, scratch / "image");

  const fs::path home = scratch / "home";
  fs::create_directories(home);
  LogDrain drain(home / "daemon.out");
  // The TCP bridge on a port free in this run's network namespace.
  const std::uint16_t tcp_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
  }();
  e2e::DaemonOptions daemon_options = e2e::vm_host_options(home, knobs);
  daemon_options.args.insert(daemon_options.args.end(), {"--tcp-port", std::to_string(tcp_port)});
  auto started = e2e::DaemonProcess::start(home, daemon_options);
  if (!started) throw std::runtime_error("daemon: " + started.error());
  e2e::DaemonProcess& d = *started;
  if (!d.wait_for_socket()) throw std::runtime_error("the daemon did not serve: " + drain.tail() + d.stderr_text());
  const std::string socket = d.socket_path();
  if (!d.result("computeservice.node_register").is_object()) throw std::runtime_error("node_register failed");
  const Vm vm_d = deploy_running(d, "measured-d", image);
  const Vm vm_s = deploy_running(d, "stuck-s", image);
  wait_deployment_done(d, vm_d);
  wait_deployment_done(d, vm_s);
  std::vector<std::string> names;
  for (int i = 0; i < kHangVms; ++i) names.push_back("tenant-" + std::to_string(i));
  const std::vector<Vm> many = deploy_many(socket, names, image, 8);
  std::vector<std::string> doomed_names;
  for (int i = 0; i < kDoomedVms; ++i) doomed_names.push_back("doomed-" + std::to_string(i));
  const std::vector<Vm> doomed = deploy_many(socket, doomed_names, image, 8);
  const fs::path vms = home / "kavrik" / "vms";
  write_console(vms / vm_d.hid / "console.log", kMeasuredConsoleBytes);
  for (int i = 0; i < kReadVms; ++i)
    write_console(vms / many[static_cast<std::size_t>(i)].hid / "console.log", kReadConsoleBytes);
  for (int i = kReadVms; i < kReadVms + kUnreadVms; ++i) {
    std::ofstream(vms / many[static_cast<std::size_t>(i)].hid / "console.log", std::ios::binary | std::ios::trunc)
        << std::string(kUnreadConsoleBytes, 'x');
  }
  std::printf(
      "set up in %.1f s: VMs D %s, S %s and %d more running; D's console %zu KiB, %d consoles of %zu MiB, %d of %zu "
      "bytes\n",
      Seconds(Clock::now() - t_setup).count(), vm_d.hid.c_str(), vm_s.hid.c_str(), kHangVms + kDoomedVms,
      kMeasuredConsoleBytes >> 10, kReadVms, kReadConsoleBytes >> 20, kUnreadVms, kUnreadConsoleBytes);

  std::vector<LoadWindow> windows;
  // BENCH_WINDOWS="<name>|<name>": only those windows after the baseline.
  const char* only = std::getenv("BENCH_WINDOWS");
  const auto window = [&](const std::string& name, double seconds,
                          const std::function<void(Load&, Clock::time_point)>& loads,
                          const std::function<std::string(Load&)>& tally, const TenantProbe& probe = {}) {
    if (only != nullptr && !windows.empty() &&
        ("|" + std::string(only) + "|").find("|" + name + "|") == std::string::npos)
      return;
    Options wo = o;
    wo.window_s = seconds;
    Load l;
    reset_peak(d.pid());
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds));
    // Every load's deployment, by the other tenant once the load is at work.
    std::vector<TenantProbe> probes{deployment_probe(socket, image, "late-" + std::to_string(windows.size()))};
    if (probe) probes.push_back(probe);
    LoadWindow lw{name,
                  measure_window(
                      socket, vm_d, wo, d.pid(), drain, [&] { loads(l, end); }, true, probes, [&] { l.end(); }),
                  0,
                  "",
                  {}};
    // What the load's memory left behind, once it has had time to go.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    lw.rss_after_kib = status_kib(d.pid(), "VmRSS:");
    lw.tally = tally(l);
    lw.notes = l.notes;
    lw.notes.insert(lw.notes.end(), lw.w.notes.begin(), lw.w.notes.end());
    // The window's deployment goes with it, so that the next window finds
    // the slice it needs for its own.
    std::vector<std::string> deployed;
    for (const auto& n : lw.notes) {
      if (n.rfind("late-deploy ", 0) == 0) deployed.push_back(n.substr(12));
    }
    delete_through_daemon(socket, deployed);
    std::printf("%s: done\n", name.c_str());
    windows.push_back(std::move(lw));
  };
  window(
      "none (baseline)", o.baseline_s, [](Load&, Clock::time_point) {}, [](Load&) { return std::string(); });
  const std::vector<Vm> readers(many.begin(), many.begin() + kReadVms);
  window(
      "4 readers x 16 VMs", o.window_s, [&](Load& l, Clock::time_point) { start_console_readers(l, socket, readers); },
      [](Load& l) { return tally_text("vm_logs of 5 MiB consoles", l.calls); });
  const std::vector<Vm> unread(many.begin() + kReadVms, many.begin() + kReadVms + kUnreadVms);
  window(
      "16 answers never read", o.window_s, [&](Load& l, Clock::time_point) { start_unread_answers(l, socket, unread); },
      [](Load& l) { return tally_text("vm_logs never read (refused: as their first bytes showed)", l.calls); });
  window(
      "64 VMs x 8 hanging", o.window_s, [&](Load& l, Clock::time_point) { start_hanging_commands(l, socket, many); },
      [](Load&) { return std::string(); });
  window(
      "64 VMs x 8 partial lines", o.window_s, [&](Load& l, Clock::time_point) { start_partial_lines(l, socket, many); },
      [](Load&) { return std::string(); });
  window(
      "held state lock", o.window_s, [&](Load& l, Clock::time_point) { start_held_state_lock(l, vms / many[1].hid); },
      [](Load&) { return std::string(); }, restart_probe(socket, many[2]));
  window(
      "power flood on one VM", o.window_s, [&](Load& l, Clock::time_point) { start_power_flood(l, socket, many[3]); },
      [](Load& l) {
        return tally_text("stop/start/restart", l.calls) + "; " + std::to_string(l.abandoned.load()) +
               " unanswered at the stop";
      });
  SharedCounts& idle_on_socket = *map_counts();
  SharedCounts& idle_on_bridge = *map_counts();
  SharedCounts& short_flood = *map_counts();
  window(
      "idle connections to the cap", o.window_s,
      [&](Load& l, Clock::time_point end) {
        start_idle_connections(l, idle_on_socket, idle_on_bridge, socket, tcp_port, d.pid());
        start_bridged_probe(l, tcp_port, vm_d, end);
      },
      [&](Load&) { return shared_text("socket", idle_on_socket) + "; " + shared_text("bridge", idle_on_bridge); });
  window(
      "bridge clients never read", o.window_s,
      [&](Load& l, Clock::time_point end) {
        start_unread_bridge_answers(l, tcp_port, unread);
        start_bridged_probe(l, tcp_port, vm_d, end);
      },
      [](Load& l) {
        return tally_text("vm_logs through the bridge, never read", l.calls) + "; " +
               std::to_string(l.abandoned.load()) +
               " of them ended unread (refused by the console's allowance, or closed at the reply limit)";
      });
  window(
      "flood of short connections", o.window_s,
      [&](Load& l, Clock::time_point end) {
        start_short_connection_flood(l, short_flood, socket, many[40]);
        start_bridged_probe(l, tcp_port, vm_d, end);
      },
      [&](Load&) { return shared_text("get_vm, hung up at once", short_flood); });
  // A window of large lines from client processes of their own; the line is
  // made only when the window runs.
  const auto lines_window = [&](const char* name, const char* what, const std::function<std::string()>& make_line,
                                bool read, std::size_t connections, int processes = 1) {
    LineCounts& counts = *map_line_counts();
    window(
        name, o.window_s,
        [&](Load& l, Clock::time_point) {
          start_large_lines(l, counts, socket, make_line(), read, connections, processes);
        },
        [&](Load&) { return lines_text(what, counts); });
  };
  const auto echoed_id = [] {
    std::string line = R"({"jsonrpc":"2.0","method":"computeservice.list_slices","id":")";
    line += std::string(kLargeLine - line.size() - 3, 'i') + "\"}\n";
    return line;
  };
  lines_window(
      "8 MiB lines, reopened", "get_vm padded to 8 MiB",
      [&] {
        std::string line = request_line("computeservice.get_vm", of_vm(many[41].sid));
        line.insert(line.size() - 2, kLargeLine - line.size(), ' ');  // blanks before the closing brace
        return line;
      },
      true, kLargeLineConnections);
  lines_window("8 MiB replies never read", "list_slices with an 8 MiB id, never read", echoed_id, false,
               kUnreadLargeLines);
  const std::vector<Vm> endless(many.begin() + 32, many.begin() + 32 + kEndlessVms);
  window(
      "guest output never pausing", o.window_s,
      [&](Load& l, Clock::time_point) { start_endless_output(l, socket, endless); },
      [](Load& l) {
        return tally_text("vm_exec flood forever", l.calls) + "; " + std::to_string(l.abandoned.load()) +
               " given up by their callers after 3 s";
      });
  SharedCounts& parked = *map_counts();
  window(
      "turns held, parked reopened", o.window_s,
      [&](Load& l, Clock::time_point) { start_turns_held_parked(l, parked, socket, many[42], d.pid()); },
      [&](Load&) { return shared_text("inject_ssh_keys held, then idle connections", parked); });
  lines_window(
      "8 MiB TOML record text", "vm.set of an 8 MiB record text",
      [] {
        std::string text = "O:\na=[0";
        while (text.size() < kLargeLine) text += ",0";
        text += "]";
        return request_line("vm.set", {{"data", text}});
      },
      true, kRecordTextConnections);
  lines_window(
      "nested arrays", "get_vm with 1,000 arrays 120 deep",
      [&] {
        json arrays = json::array();
        for (int i = 0; i < kNestedArrays; ++i) {
          json a = json::array();
          for (int k = 1; k < kNestedDepth; ++k) a = json::array({std::move(a)});
          arrays.push_back(std::move(a));
        }
        json params = of_vm(many[43].sid);
        params["x"] = std::move(arrays);
        return request_line("computeservice.get_vm", params);
      },
      true, kNestedConnections);
  // These two come after the loads above, on a daemon that has served large
  // requests already.
  lines_window("8 MiB ids from 40 processes", "list_slices with an 8 MiB id, read", echoed_id, true, kLargeLinesEach,
               kLargeLineProcesses);
  lines_window(
      "8 MiB numbers from 40 processes", "list_slices with an id of 1.000... over 8 MiB, read",
      [] {
        std::string line = R"({"jsonrpc":"2.0","method":"computeservice.list_slices","id":1.)";
        line += std::string(kLargeLine - line.size() - 2, '0') + "}\n";
        return line;
      },
      true, kLargeLinesEach, kLargeLineProcesses);
  // S stops, its hypervisor then never comes up, and its first start waits.
  (void)call(socket, request_line("computeservice.stop_vm", of_vm(vm_s.sid)), Clock::now() + std::chrono::seconds(120));
  (void)wait_state(socket, vm_s.sid, "stopped", Clock::now(), Clock::now() + std::chrono::seconds(120));
  std::ofstream(vms / vm_s.hid / kHoldApi) << "held by the benchmark\n";
  const Reply first_start =
      call(socket, request_line("computeservice.start_vm", of_vm(vm_s.sid)), Clock::now() + std::chrono::seconds(60));
  std::printf("S: stopped, its API held; first start: %s, state %s\n",
              first_start.outcome == Outcome::Ok ? "accepted" : first_start.message.c_str(),
              state_of(socket, vm_s.sid).c_str());
  window(
      "stuck VM", o.window_s, [&](Load& l, Clock::time_point) { start_stuck_vm(l, socket, vm_s); },
      [](Load& l) {
        return tally_text("start_vm of S", l.starts) + "; " + tally_text("delete_vm of S", l.deletions) + "; " +
               std::to_string(l.abandoned.load()) + " calls given up by their callers";
      },
      restart_probe(socket, many.back()));
  fs::remove(vms / vm_s.hid / kHoldApi);
  for (const Vm& vm : doomed) std::ofstream(vms / vm.hid / kIgnoreShutdown) << "held by the benchmark\n";
  window(
      "44 VMs, deletions waiting", o.window_s,
      [&](Load& l, Clock::time_point end) { start_waiting_deletions(l, socket, doomed, end); },
      [](Load& l) {
        return tally_text("stop_vm", l.calls) + "; " + tally_text("delete_vm", l.deletions) + "; " +
               std::to_string(l.abandoned.load()) + " unanswered at the window's end";
      });
  for (const Vm& vm : doomed) fs::remove(vms / vm.hid / kIgnoreShutdown);
  print_load_report(windows);

  // Clean up through the daemon, as a client would.
  std::vector<std::string> sids{vm_d.sid, vm_s.sid};
  for (const auto& vm : many) sids.push_back(vm.sid);
  for (const auto& vm : doomed) sids.push_back(vm.sid);
  delete_through_daemon(socket, sids);
  const int code = d.interrupt_and_wait(std::chrono::seconds(60));
  if (code != 0) std::printf("note: the daemon ended with %d\n", code);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // "loads": one tenant's loads against the others, a window each.
  const bool loads = argc > 1 && std::string_view(argv[1]) == "loads";
  if (loads) {
    --argc;
    ++argv;
  }
  if (argc > 1) o.window_s = std::atof(argv[1]);
  if (argc > 2) o.baseline_s = std::atof(argv[2]);
  if (argc > 3) o.requests = std::strtoul(argv[3], nullptr, 10);
  if (argc > 4) o.clients = std::max<std::size_t>(1, std::strtoul(argv[4], nullptr, 10));
  if (argc > 5) o.flood_mib = std::max<std::size_t>(1, std::strtoul(argv[5], nullptr, 10));
  if (!vorn_test_support::running_as_root()) {
    std::fprintf(stderr, "bench_hostile_node needs root (network and mount namespaces)\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // The run happens in a forked child that ends with _exit: every line must
  // be out before that.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("hostile node: windows of %.0f s (baseline %.0f s), at most %zu requests per method from %zu clients\n",
              o.window_s, o.baseline_s, o.requests, o.clients);
  ::testing::TestPartResultArray problems;
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &problems);
    vorn_test_support::run_root_test("hostile_node", [&](const fs::path& scratch) {
      if (loads) {
        run_loads(scratch, o);
      } else {
        run(scratch, o);
      }
    });
  }
  int failed = 0;
  for (int i = 0; i < problems.size(); ++i) {
    const auto& p = problems.GetTestPartResult(i);
    if (!p.failed()) continue;
    ++failed;
    std::fprintf(stderr, "bench_hostile_node: %s\n", p.message());
  }
  return failed == 0 ? 0 : 1;
}
