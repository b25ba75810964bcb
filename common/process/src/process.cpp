#include "vorn_common/process.hpp"

#include "vorn_common/cancel.hpp"
#include "vorn_common/text.hpp"
#include "vorn_common/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vorn_common::process {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

Error io_error(int e, std::string_view what) {
  return Error{Error::Kind::Io, e, fmt::format("{}: {}", what, errno_text(e))};
}

using Fd = UniqueFd;

// Descriptors 0-2 may be closed in a careless embedding process; a pipe that
// landed there would be clobbered by the dup2 onto the standard descriptors.
tl::expected<Fd, Error> lift(int fd) {
  if (fd > 2) return Fd(fd);
  Fd low(fd);
  int moved = ::fcntl(low.get(), F_DUPFD_CLOEXEC, 3);
  int e = errno;
  low.reset();
  if (moved < 0) return tl::make_unexpected(io_error(e, "fcntl"));
  return Fd(moved);
}

struct PipeEnds {
  Fd read;
  Fd write;
};

tl::expected<PipeEnds, Error> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::make_unexpected(io_error(errno, "pipe"));
  auto r = lift(fds[0]);
  auto w = lift(fds[1]);
  if (!r) return tl::make_unexpected(r.error());
  if (!w) return tl::make_unexpected(w.error());
  return PipeEnds{std::move(*r), std::move(*w)};
}

tl::expected<Fd, Error> open_fd(const std::filesystem::path& path, int flags, std::string_view what,
                                mode_t mode = 0644) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return tl::make_unexpected(io_error(errno, fmt::format("cannot open {} {}", what, path.string())));
  return lift(fd);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::optional<Error> validate(const Command& c, bool allow_capture) {
  auto invalid = [](std::string m) { return Error{Error::Kind::InvalidCommand, 0, std::move(m)}; };
  if (c.argv.empty() || c.argv[0].empty()) return invalid("empty command");
  for (const auto& a : c.argv) {
    if (has_nul(a)) return invalid(fmt::format("argument of '{}' contains a NUL byte", c.argv[0]));
  }
  for (const auto& [name, value] : c.env) {
    if (name.empty() || has_nul(name) || name.find('=') != std::string::npos || (value && has_nul(*value))) {
      return invalid(fmt::format("invalid environment entry for '{}'", c.argv[0]));
    }
  }
  if (c.cwd && has_nul(c.cwd->native())) return invalid("working directory contains a NUL byte");
  if (c.out.kind == Sink::Kind::SameAsOut) return invalid("standard output cannot share itself");
  for (const Sink* s : {&c.out, &c.err}) {
    if (s->kind == Sink::Kind::Capture && !allow_capture) return invalid("spawn cannot capture output; use run");
    if (s->kind == Sink::Kind::File && (s->file.empty() || has_nul(s->file.native()))) {
      return invalid("invalid output file");
    }
  }
  return std::nullopt;
}

std::vector<std::string> build_env(const Command& c) {
  std::vector<std::string> env;
  if (!c.clear_env) {
    for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
  }
  for (const auto& [name, value] : c.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

// Reaps `pid`: blocking, or only when it already ended (nullopt otherwise).
tl::expected<std::optional<ExitStatus>, Error> reap(pid_t pid, bool block) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r == pid) return decode(status);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return tl::make_unexpected(io_error(errno, fmt::format("waitpid {}", pid)));
  }
}

struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  Fd in;   // parent's write end when input is given
  Fd out;  // parent's read end when captured
  Fd err;  // parent's read end when captured
};

// The kernel's scheduling attributes (sched_setattr), in their first size.
struct SchedAttr {
  std::uint32_t size = sizeof(SchedAttr);
  std::uint32_t sched_policy = 0;
  std::uint64_t sched_flags = 0;
  std::int32_t sched_nice = 0;
  std::uint32_t sched_priority = 0;
  std::uint64_t sched_runtime = 0;  // a fair task's slice, in nanoseconds (0: the kernel's)
  std::uint64_t sched_deadline = 0;
  std::uint64_t sched_period = 0;
};

// A lowered child: the batch class (it never preempts a task when it
// wakes) at nice 19 (the smallest share, yet a real one: the idle class gets
// nothing while the processors are busy), and the shortest slice the kernel
// takes, so that a task of normal priority that wakes while it runs waits
// for a fraction of a millisecond. A kernel without slices ignores the last.
SchedAttr lowered_sched_attr() {
  SchedAttr a;
  a.sched_policy = SCHED_BATCH;
  a.sched_nice = 19;
  a.sched_runtime = 100'000;
  return a;
}

// Everything the child does between its creation and its exec, prepared by
// the caller: the child shares the caller's memory and must neither allocate
// nor take a lock, so it only reads this and makes system calls.
struct ChildPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* const* programs = nullptr;  // the paths to try, in order
  std::size_t program_count = 0;
  int in = -1, out = -1, err = -1;  // to become 0, 1 and 2 (-1: keep)
  bool err_same_as_out = false;
  const char* cwd = nullptr;
  bool new_process_group = true;
  bool lowered = false;
  bool ends_with_caller = false;
  pid_t caller = -1;
  unsigned fd_limit = 1024;  // where closing one by one stops without close_range
  SchedAttr lowered_attr{};
  int error = 0;  // written by the child when it cannot exec
};

bool exec_goes_on(int e) { return e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT; }

// The child. It runs on a stack of its own in the caller's memory while the
// calling thread waits (CLONE_VM | CLONE_VFORK), with every signal blocked,
// so no handler of the daemon can run in it. Only raw system calls: no
// allocation, no lock, nothing a sanitizer intercepts.
//
// Its order is what keeps it from holding anything of the caller's while it
// waits: it lets go of every descriptor (the daemon's lock file and listening
// socket among them) first, at the caller's own priority, and only then
// lowers itself; the program it then runs starts lowered.
__attribute__((no_sanitize_address)) int child_main(void* arg) {
  ChildPlan* p = static_cast<ChildPlan*>(arg);
#define VORN_CHILD_FAILS(e)   \
  do {                        \
    p->error = (e);           \
    ::syscall(SYS_exit, 127); \
    return 127;               \
  } while (false)
  // Every signal to its default action; the kernel's sigaction with a null
  // handler (SIG_DFL), no flags and an empty mask.
  unsigned long default_action[4] = {0, 0, 0, 0};
  for (int sig = 1; sig < 65; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, default_action, nullptr, 8);
  }
  if (p->new_process_group && ::syscall(SYS_setpgid, 0, 0) != 0) VORN_CHILD_FAILS(errno);
  if (p->in >= 0 && ::syscall(SYS_dup3, p->in, 0, 0) < 0) VORN_CHILD_FAILS(errno);
  if (p->out >= 0 && ::syscall(SYS_dup3, p->out, 1, 0) < 0) VORN_CHILD_FAILS(errno);
  if (p->err >= 0 && ::syscall(SYS_dup3, p->err, 2, 0) < 0) VORN_CHILD_FAILS(errno);
  if (p->err_same_as_out && ::syscall(SYS_dup3, 1, 2, 0) < 0) VORN_CHILD_FAILS(errno);
#ifdef SYS_close_range
  const bool closed = ::syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
#else
  const bool closed = false;
#endif
  if (!closed) {
    for (unsigned fd = 3; fd < p->fd_limit; ++fd) ::syscall(SYS_close, fd);
  }
  if (p->cwd != nullptr && ::syscall(SYS_chdir, p->cwd) != 0) VORN_CHILD_FAILS(errno);
  if (p->ends_with_caller) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::syscall(SYS_getppid) != p->caller) VORN_CHILD_FAILS(ESRCH);
  }
  if (p->lowered && ::syscall(SYS_sched_setattr, 0, &p->lowered_attr, 0U) != 0) {
    // A kernel that knows no such call or no such slice: the nice value alone.
    ::syscall(SYS_setpriority, PRIO_PROCESS, 0, p->lowered_attr.sched_nice);
  }
  const unsigned long no_signals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, 8);
  // As a PATH search does: a missing entry means the next one; a refused one
  // is reported only when no entry has the program.
  int e = ENOENT;
  bool refused = false;
  for (std::size_t i = 0; i < p->program_count; ++i) {
    ::syscall(SYS_execve, p->programs[i], p->argv, p->envp);
    e = errno;
    if (e == EACCES) {
      refused = true;
    } else if (!exec_goes_on(e)) {
      VORN_CHILD_FAILS(e);
    }
  }
  VORN_CHILD_FAILS(refused ? EACCES : e);
#undef VORN_CHILD_FAILS
}

// The paths an exec tries for `program`: itself when it names a path,
// otherwise each directory of the caller's PATH in turn.
std::vector<std::string> program_paths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (const std::string_view dir : vorn_common::text::split_at(dirs, ':')) {
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
  }
  return out;
}

// The child's stack: it needs little, since it only makes system calls.
constexpr std::size_t kChildStack = std::size_t{64} << 10;

// Creates the child and returns once it runs its program (or failed to):
// its pid, or the error number of what failed.
tl::expected<pid_t, int> launch(ChildPlan& plan) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return tl::make_unexpected(errno);
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  const pid_t pid =
      ::clone(child_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) return tl::make_unexpected(e);
  if (plan.error != 0) {
    (void)reap(pid, true);
    return tl::make_unexpected(plan.error);
  }
  return pid;
}

unsigned descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 16;
  return static_cast<unsigned>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20));
}

tl::expected<Started, Error> start(const Command& c, bool allow_capture) {
  if (auto bad = validate(c, allow_capture)) return tl::make_unexpected(*bad);

  Started s;
  Fd child_in, child_out, child_err;

  if (c.input) {
    auto p = make_pipe();
    if (!p) return tl::make_unexpected(p.error());
    child_in = std::move(p->read);
    s.in = std::move(p->write);
  } else if (!c.inherit_stdin) {
    auto fd = open_fd("/dev/null", O_RDONLY, "input");
    if (!fd) return tl::make_unexpected(fd.error());
    child_in = std::move(*fd);
  }

  auto prepare_sink = [&](const Sink& sink, Fd& child_end, Fd& parent_end) -> std::optional<Error> {
    switch (sink.kind) {
      case Sink::Kind::Capture: {
        auto p = make_pipe();
        if (!p) return p.error();
        child_end = std::move(p->write);
        parent_end = std::move(p->read);
        return std::nullopt;
      }
      case Sink::Kind::Null: {
        auto fd = open_fd("/dev/null", O_WRONLY, "output");
        if (!fd) return fd.error();
        child_end = std::move(*fd);
        return std::nullopt;
      }
      case Sink::Kind::File: {
        auto fd = open_fd(sink.file, O_WRONLY | O_CREAT | (sink.append ? O_APPEND : O_TRUNC), "output file", sink.mode);
        if (!fd) return fd.error();
        child_end = std::move(*fd);
        return std::nullopt;
      }
      case Sink::Kind::Inherit:
      case Sink::Kind::SameAsOut: return std::nullopt;
    }
    return std::nullopt;
  };
  if (auto e = prepare_sink(c.out, child_out, s.out)) return tl::make_unexpected(*e);
  if (auto e = prepare_sink(c.err, child_err, s.err)) return tl::make_unexpected(*e);

  ChildPlan plan;
  plan.in = child_in.valid() ? child_in.get() : -1;
  plan.out = child_out.valid() ? child_out.get() : -1;
  plan.err = child_err.valid() ? child_err.get() : -1;
  plan.err_same_as_out = c.err.kind == Sink::Kind::SameAsOut;
  plan.new_process_group = c.new_process_group;
  plan.fd_limit = descriptor_limit();
  if (c.cwd) plan.cwd = c.cwd->c_str();
  plan.lowered = c.lowered_priority;
  plan.lowered_attr = lowered_sched_attr();
  plan.ends_with_caller = c.ends_with_caller;
  plan.caller = ::getpid();

  std::vector<char*> argv;
  argv.reserve(c.argv.size() + 1);
  for (const auto& arg : c.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  plan.argv = argv.data();

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  plan.envp = environ;
  if (c.clear_env || !c.env.empty()) {
    env_storage = build_env(c);
    envp.reserve(env_storage.size() + 1);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    plan.envp = envp.data();
  }
  const std::vector<std::string> programs = program_paths(c.argv[0]);
  std::vector<const char*> program_ptrs;
  program_ptrs.reserve(programs.size());
  for (const auto& program : programs) program_ptrs.push_back(program.c_str());
  plan.programs = program_ptrs.data();
  plan.program_count = program_ptrs.size();

  auto launched = launch(plan);
  if (!launched) {
    return tl::make_unexpected(Error{Error::Kind::Spawn, launched.error(),
                                     fmt::format("failed to start '{}': {}", c.argv[0], errno_text(launched.error()))});
  }
  s.pid = *launched;
  s.pidfd = open_pidfd(s.pid);
  return s;
}

void set_nonblocking(const Fd& fd) {
  if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

// One captured stream: its read end, what is kept of it and its limit.
struct Capture {
  Fd& fd;
  std::string& kept;
  bool& truncated;
  std::size_t limit;
};

// Reads what is available, keeping bytes up to the limit and dropping the
// rest; closes the descriptor at end of file or error.
void drain(const Capture& c) {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(c.fd.get(), buf.data(), buf.size());
    if (n > 0) {
      const std::size_t room = c.limit - std::min(c.limit, c.kept.size());
      const std::size_t got = static_cast<std::size_t>(n);
      c.kept.append(buf.data(), std::min(got, room));
      if (got > room) c.truncated = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    c.fd.reset();
    return;
  }
}

// Keeps a broken stdin pipe from killing the whole process with SIGPIPE when
// the embedding program has not ignored it: the signal is blocked on this
// thread while the loop runs and a SIGPIPE it caused is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (broke_ && !was_pending_) {
      timespec zero{};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void broke() { broke_ = true; }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
  bool broke_ = false;
};

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) return fmt::format("killed by signal {}", *signal);
  return "unknown exit status";
}

tl::expected<Output, Error> run(const Command& command) {
  auto started = start(command, true);
  if (!started) return tl::make_unexpected(started.error());
  Started& s = *started;
  Fd pidfd(s.pidfd);
  set_nonblocking(s.in);
  set_nonblocking(s.out);
  set_nonblocking(s.err);

  std::optional<Clock::time_point> deadline;
  if (command.timeout) deadline = Clock::now() + *command.timeout;

  Output result;
  const Capture out{s.out, result.out, result.out_truncated, command.out.capture_limit};
  const Capture err{s.err, result.err, result.err_truncated, command.err.capture_limit};
  std::optional<ExitStatus> status;
  std::optional<SigpipeGuard> sigpipe;
  if (s.in.valid()) sigpipe.emplace();
  std::string_view pending_input = command.input ? std::string_view(*command.input) : std::string_view{};
  if (s.in.valid() && pending_input.empty()) s.in.reset();

  auto fail = [&](Error e) -> tl::expected<Output, Error> {
    // Never leave a child behind, also on an internal failure.
    ::kill(command.new_process_group ? -s.pid : s.pid, SIGKILL);
    (void)reap(s.pid, true);
    return tl::make_unexpected(std::move(e));
  };

  std::vector<pollfd> fds;
  while (s.in.valid() || s.out.valid() || s.err.valid() || !status) {
    if (!status && !pidfd.valid() && !s.in.valid() && !s.out.valid() && !s.err.valid()) {
      // No pidfd (old kernel): wait for the exit by polling the pid, and
      // for a cancellation between two looks.
      if (!deadline && !command.cancel) {
        auto r = reap(s.pid, true);
        if (!r) return fail(r.error());
        status = *r;
        break;
      }
      auto r = reap(s.pid, false);
      if (!r) return fail(r.error());
      if (*r) {
        status = *r;
        break;
      }
      if (deadline && Clock::now() >= *deadline) {
        result.timed_out = true;
        break;
      }
      if (!command.cancel) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      fds.clear();
      command.cancel->poll_fds(fds);
      const int rc = ::poll(fds.data(), fds.size(), 5);
      if (rc < 0 && errno != EINTR) return fail(io_error(errno, "poll"));
      if (rc > 0 && command.cancel->cancelled()) {
        result.cancelled = true;
        break;
      }
      continue;
    }

    fds.clear();
    int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
    const auto add = [&fds](int& index, int fd, short events) {
      index = static_cast<int>(fds.size());
      fds.push_back({fd, events, 0});
    };
    if (s.in.valid()) add(i_in, s.in.get(), POLLOUT);
    if (s.out.valid()) add(i_out, s.out.get(), POLLIN);
    if (s.err.valid()) add(i_err, s.err.get(), POLLIN);
    if (!status && pidfd.valid()) add(i_pid, pidfd.get(), POLLIN);
    const std::size_t own = fds.size();
    if (command.cancel) command.cancel->poll_fds(fds);

    int rc = ::poll(fds.data(), fds.size(), poll_timeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno, "poll"));
    }
    if (rc == 0) {
      result.timed_out = true;
      break;
    }
    // The token is asked only once one of its descriptors woke the wait.
    const bool cancel_woke = std::any_of(fds.begin() + static_cast<std::ptrdiff_t>(own), fds.end(),
                                         [](const pollfd& p) { return p.revents != 0; });
    if (command.cancel && cancel_woke && command.cancel->cancelled()) {
      result.cancelled = true;
      break;
    }
    if (i_out >= 0 && fds[i_out].revents) drain(out);
    if (i_err >= 0 && fds[i_err].revents) drain(err);
    if (i_in >= 0 && fds[i_in].revents) {
      for (;;) {
        ssize_t w = ::write(s.in.get(), pending_input.data(), std::min<std::size_t>(pending_input.size(), 65536));
        if (w > 0) {
          pending_input.remove_prefix(static_cast<std::size_t>(w));
          if (pending_input.empty()) {
            s.in.reset();
            break;
          }
          continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        // The child closed its input early; what it did not read is dropped.
        if (w < 0 && errno == EPIPE && sigpipe) sigpipe->broke();
        s.in.reset();
        break;
      }
    }
    if (i_pid >= 0 && fds[i_pid].revents) {
      auto r = reap(s.pid, false);
      if (!r) return fail(r.error());
      if (*r) status = *r;
    }
  }

  if (result.timed_out || result.cancelled) {
    s.in.reset();
    if (!status) {
      ::kill(command.new_process_group ? -s.pid : s.pid, SIGKILL);
      auto r = reap(s.pid, true);
      if (!r) return tl::make_unexpected(r.error());
      status = *r;
    }
    // Whatever the killed child wrote is still worth having; a descendant that
    // escaped the process group may keep the pipe open, so the wait is short.
    auto grace_end = Clock::now() + std::chrono::milliseconds(500);
    while (s.out.valid() || s.err.valid()) {
      std::array<pollfd, 2> pipes{};
      nfds_t n = 0;
      if (s.out.valid()) pipes[n++] = {s.out.get(), POLLIN, 0};
      if (s.err.valid()) pipes[n++] = {s.err.get(), POLLIN, 0};
      int rc = ::poll(pipes.data(), n, poll_timeout(grace_end));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      if (s.out.valid()) drain(out);
      if (s.err.valid()) drain(err);
    }
  }
  result.status = *status;
  return result;
}

tl::expected<Child, Error> spawn(const Command& command) {
  auto started = start(command, false);
  if (!started) return tl::make_unexpected(started.error());
  return Child(started->pid, started->pidfd);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !status_) {
    detach();
    return;
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

void Child::detach() {
  if (pid_ <= 0) return;
  if (status_) {
    release();
    return;
  }
  pid_t pid = std::exchange(pid_, -1);
  int pidfd = std::exchange(pidfd_, -1);
  std::thread([pid, pidfd] {
    (void)reap(pid, true);
    if (pidfd >= 0) ::close(pidfd);
  }).detach();
}

tl::expected<ExitStatus, Error> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return tl::make_unexpected(Error{Error::Kind::Io, ECHILD, "child already released"});
  auto r = reap(pid_, true);
  if (!r) return tl::make_unexpected(r.error());
  status_ = **r;
  return *status_;
}

tl::expected<std::optional<ExitStatus>, Error> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return tl::make_unexpected(Error{Error::Kind::Io, ECHILD, "child already released"});
  auto r = reap(pid_, false);
  if (!r) return tl::make_unexpected(r.error());
  if (*r) status_ = **r;
  return status_;
}

tl::expected<std::optional<ExitStatus>, Error> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return tl::make_unexpected(Error{Error::Kind::Io, ECHILD, "child already released"});
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto r = try_wait();
    if (!r || *r) return r;
    if (Clock::now() >= deadline) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int rc = ::poll(&p, 1, poll_timeout(deadline));
      if (rc < 0 && errno != EINTR) return tl::make_unexpected(io_error(errno, "poll"));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

tl::expected<void, Error> Child::kill(int sig, bool group) {
  if (pid_ <= 0 || status_) return tl::make_unexpected(Error{Error::Kind::Io, ESRCH, "child already ended"});
  if (::kill(group ? -pid_ : pid_, sig) != 0) return tl::make_unexpected(io_error(errno, "kill"));
  return {};
}

}  // namespace vorn_common::process
