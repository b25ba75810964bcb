/*
 * Recognises cloud-hypervisor processes by their command line, watches them and kills them by
 * process id. A VMM counts as the wanted one when some argument contains the program's name and
 * "--api-socket" is followed by the expected path; the alive check, the kill and the wait for exit
 * all rest on that test, since an id alone may have been reused. Signals go through kill_if, which
 * pins a process before reading its command line, and kill_processes_where keeps those pins to
 * find out which processes outlived the signal.
 */
#include "kavrik/utils/process.hpp"

#include <vorn_common/procfs.hpp>
#include <vorn_common/unique_fd.hpp>
#include <vorn_common/utf8.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kavrik {
namespace {

using Clock = std::chrono::steady_clock;

// On failure the descriptor is invalid and errno tells why: ENOSYS means there are no pidfds here,
// which kill_if must tell apart from a process that is gone.
vorn_common::UniqueFd open_pidfd(std::int32_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return vorn_common::UniqueFd(static_cast<int>(fd));
#else
  errno = ENOSYS;
#endif
  return {};
}

// A process held by a pidfd where the kernel has them, so that its id
// cannot name another process between the check and the signal.
struct Pinned {
  std::int32_t pid = 0;
  vorn_common::UniqueFd fd;
};

// Pins `pid` and signals it when `can_match` (if given) holds for it and its
// command line then satisfies `matches`.
std::optional<Pinned> kill_if(std::int32_t pid, const CommandLineMatch& matches,
                              const ProcessPrecheck& can_match = {}) {
  // To kill(2), zero and negative ids mean process groups or every process, so they must not get
  // through; nor may the caller kill itself.
  if (pid <= 0 || pid == ::getpid()) return std::nullopt;
  // Pinned before the checks: a signal sent through the descriptor reaches only this process, even
  // if the id passes to another one while the command line is being read.
  Pinned p{pid, open_pidfd(pid)};
  if (!p.fd.valid() && errno != ENOSYS) return std::nullopt;  // gone
  if (can_match && !can_match(pid)) return std::nullopt;
  const auto args = read_command_line("/proc", pid);
  if (!args || !matches(*args)) return std::nullopt;
#ifdef SYS_pidfd_send_signal
  if (p.fd.valid()) {
    if (::syscall(SYS_pidfd_send_signal, p.fd.get(), SIGKILL, nullptr, 0) != 0) return std::nullopt;
    return p;
  }
#endif
  // Reached only when no pidfd could be used; the signal then goes by id.
  if (::kill(pid, SIGKILL) != 0) return std::nullopt;
  return p;
}

bool has_ended(const Pinned& p, std::chrono::milliseconds wait) {
  if (p.fd.valid()) {
    pollfd fd{p.fd.get(), POLLIN, 0};
    // A negative timeout would make poll wait without end, so it is raised to 0, which means a
    // single look.
    const int timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    int r = 0;
    do {
      r = ::poll(&fd, 1, timeout);
    } while (r < 0 && errno == EINTR);
    // A pidfd becomes readable when its process ends; 0 means the time ran out first.
    return r != 0;
  }
  // Without pidfds: the id is gone, or names a zombie (an empty command line).
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const auto args = read_command_line("/proc", p.pid);
    if (!args || args->empty()) return true;
    // Tested after the look at the process, so a wait of 0 still gets one look.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Whether the command line names cloud-hypervisor and gives "--api-socket"
// a value that `same` accepts.
template <class Same>
bool names_api_socket(const std::vector<std::string>& args, std::string_view api_socket, Same&& same) {
  const bool named = std::any_of(args.begin(), args.end(),
                                 [](const std::string& a) { return a.find("cloud-hypervisor") != std::string::npos; });
  if (!named || api_socket.empty()) return false;
  // The bound i + 1 keeps a flag that comes last, without a value, from reading past the end. The
  // search goes on after a value that does not match.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--api-socket" && same(args[i + 1])) return true;
  }
  return false;
}

// The path with every symbolic link resolved (its missing tail kept as
// written); empty when it cannot be resolved or is relative (to another
// process's working directory).
std::string resolved_text(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  std::error_code ec;
  const auto real = std::filesystem::weakly_canonical(std::filesystem::path(std::string(path)), ec);
  return ec ? std::string() : vorn_common::utf8::make_valid(real.native());
}

}  // namespace

std::string vmm_api_socket(const std::filesystem::path& vm_dir) {
  return vorn_common::utf8::make_valid((vm_dir / "api.sock").native());
}

bool is_vmm_command_line(const std::vector<std::string>& args, std::string_view api_socket) {
  const std::string wanted = vorn_common::utf8::make_valid(api_socket);
  return names_api_socket(args, api_socket, [&](const std::string& given) { return given == wanted; });
}

bool is_vmm_command_line_resolved(const std::vector<std::string>& args, std::string_view api_socket) {
  // The plain comparison comes first, as it needs no file system and also works for paths that
  // cannot be resolved. Resolving then covers links: if /vms points to /data/vms, both spellings
  // of a socket match.
  if (is_vmm_command_line(args, api_socket)) return true;
  const std::string wanted = resolved_text(api_socket);
  // An empty `wanted` must stop here, because a relative path on the command line also resolves to
  // empty and would compare equal.
  return !wanted.empty() &&
         names_api_socket(args, api_socket, [&](const std::string& given) { return resolved_text(given) == wanted; });
}

bool is_vmm_process_alive_in(std::string_view proc_root, std::int32_t pid, std::string_view api_socket) {
  const auto args = read_command_line(proc_root, pid);
  return args && is_vmm_command_line_resolved(*args, api_socket);
}

bool is_vmm_process_alive(std::int32_t pid, std::string_view api_socket) {
  return is_vmm_process_alive_in("/proc", pid, api_socket);
}

void kill_vmm_process(std::int32_t pid, std::string_view api_socket) {
  (void)kill_if(pid,
                [&](const std::vector<std::string>& args) { return is_vmm_command_line_resolved(args, api_socket); });
}

// Returns once the id no longer belongs to this VMM. After `timeout` it sends SIGKILL and returns
// at once, without waiting for the process to disappear.
void wait_for_vmm_exit(std::int32_t pid, std::string_view api_socket, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!is_vmm_process_alive(pid, api_socket)) return;
    if (Clock::now() > deadline) {
      kill_vmm_process(pid, api_socket);
      return;
    }
    std::this_thread::sleep_for(poll);
  }
}

std::function<bool()> process_end_check(std::int32_t pid) {
  // Shared, so that copies of the returned function use one pin, which lives until the last copy
  // is gone.
  auto pinned = std::make_shared<Pinned>(Pinned{pid, open_pidfd(pid)});
  return [pinned] {
    if (pinned->fd.valid()) return has_ended(*pinned, std::chrono::milliseconds(0));
    // Signal 0 only tests the id. Other errors, such as EPERM, still mean that a process exists,
    // so only ESRCH counts as its end.
    return ::kill(pinned->pid, 0) != 0 && errno == ESRCH;
  };
}

KilledProcesses kill_processes_where(const ProcessPrecheck& can_match, const CommandLineMatch& matches,
                                     std::chrono::milliseconds wait) {
  std::vector<Pinned> killed;
  for (const std::int32_t pid : vorn_common::procfs::list_pids()) {
    if (auto p = kill_if(pid, matches, can_match)) killed.push_back(std::move(*p));
  }
  // One deadline for the whole list, set after the last signal: the processes end side by side,
  // and `wait` is not spent anew on each of them.
  const auto deadline = Clock::now() + wait;
  KilledProcesses result;
  for (const auto& p : killed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Once the deadline has passed, the remaining processes still get one look each. A lingering
    // id is listed in `signalled` too.
    if (!has_ended(p, std::max(left, std::chrono::milliseconds(0)))) result.lingering.push_back(p.pid);
    result.signalled.push_back(p.pid);
  }
  return result;
}

}  // namespace kavrik
