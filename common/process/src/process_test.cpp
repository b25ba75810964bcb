#include "vorn_common/process.hpp"

#include <vorn_common/cancel.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace proc = vorn_common::process;
using namespace std::chrono_literals;

namespace {

proc::Command sh(std::string script) { return proc::Command({"/bin/sh", "-c", std::move(script)}); }

proc::Output run_ok(const proc::Command& c) {
  auto r = proc::run(c);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : proc::Output{};
}

}  // namespace

TEST(ProcessRun, CapturesOutputAndExitStatus) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
    std::string out, err;
  };
  const Case cases[] = {
      {"echo hello", 0, std::nullopt, "hello\n", ""},
      {"echo oops >&2; exit 3", 3, std::nullopt, "", "oops\n"},
      {"printf a; printf b >&2; printf c", 0, std::nullopt, "ac", "b"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    auto out = run_ok(sh(c.script));
    EXPECT_EQ(out.status.code, c.code) << c.script;
    EXPECT_EQ(out.status.signal, c.signal) << c.script;
    EXPECT_EQ(out.out, c.out) << c.script;
    EXPECT_EQ(out.err, c.err) << c.script;
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.success(), c.code == 0) << c.script;
  }
}

TEST(ProcessRun, ArgumentsAreNotInterpretedByAShell) {
  auto out = run_ok(proc::Command({"/bin/echo", "$(id)", "a;b", "*", "'q'"}));
  EXPECT_EQ(out.out, "$(id) a;b * 'q'\n");
  // A bare name is looked up in PATH.
  EXPECT_EQ(run_ok(proc::Command({"echo", "x"})).out, "x\n");
}

TEST(ProcessRun, ReadsBothStreamsAtOnce) {
  // A reader that drained stdout to its end before touching stderr would
  // deadlock here: the child fills the stderr pipe before writing stdout.
  auto c = sh("head -c 400000 /dev/zero >&2; head -c 300000 /dev/zero; echo end >&2");
  c.timeout = 60s;
  auto out = run_ok(c);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.out.size(), 300000u);
  EXPECT_EQ(out.err.size(), 400004u);
}

TEST(ProcessRun, CapturedStreamsKeepAtMostTheirLimit) {
  // `seq` output is known byte for byte, so the kept bytes can be checked as
  // the start of what the child wrote.
  std::string numbers;
  for (int i = 1; i <= 1'000'000; ++i) numbers += std::to_string(i) + "\n";
  const std::string short_run = numbers.substr(0, numbers.find("\n200001\n") + 1);
  struct Case {
    const char* what;
    int count;  // numbers written to each stream
    proc::Sink out, err;
    std::size_t out_kept, err_kept;
    bool out_cut, err_cut;
  };
  const Case cases[] = {
      {"own limits", 200'000, proc::Sink::capture(1000), proc::Sink::capture(0), 1000, 0, true, true},
      {"exactly the limit is whole", 200'000, proc::Sink::capture(short_run.size()),
       proc::Sink::capture(short_run.size() + 1), short_run.size(), short_run.size(), false, false},
      {"default limit", 1'000'000, proc::Sink::capture(), proc::Sink::capture(), proc::kDefaultCaptureLimit,
       proc::kDefaultCaptureLimit, true, true},
  };
  ASSERT_GT(numbers.size(), proc::kDefaultCaptureLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The exit status shows the child ran to its end: a reader that closed a
    // full stream early would have ended it with SIGPIPE.
    auto command = sh(fmt::format("seq 1 {0}; seq 1 {0} >&2; exit 7", c.count));
    command.out = c.out;
    command.err = c.err;
    command.timeout = 120s;
    auto out = run_ok(command);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.status.code, 7);
    EXPECT_EQ(out.out.size(), c.out_kept);
    EXPECT_EQ(out.err.size(), c.err_kept);
    EXPECT_TRUE(numbers.compare(0, out.out.size(), out.out) == 0);
    EXPECT_TRUE(numbers.compare(0, out.err.size(), out.err) == 0);
    EXPECT_EQ(out.out_truncated, c.out_cut);
    EXPECT_EQ(out.err_truncated, c.err_cut);
  }
}

TEST(ProcessRun, AChildThatNeverStopsWritingIsHeldToItsLimit) {
  // Both streams flooded until the time limit ends the whole group.
  auto c = sh("yes out & exec yes err >&2");
  c.out = proc::Sink::capture(64 * 1024);
  c.timeout = 1s;
  auto out = run_ok(c);
  EXPECT_TRUE(out.timed_out);
  EXPECT_LE(out.out.size(), 64u * 1024);
  EXPECT_LE(out.err.size(), proc::kDefaultCaptureLimit);
}

TEST(ProcessRun, StandardInput) {
  // Default: the null device, so a reader of stdin ends at once.
  auto c = proc::Command({"cat"});
  c.timeout = 60s;
  EXPECT_EQ(run_ok(c).out, "");

  // Input larger than a pipe buffer is written while output is read.
  std::string big(1 << 20, 'x');
  big += "tail";
  c.input = big;
  auto echoed = run_ok(c);
  EXPECT_EQ(echoed.out, big);

  // A child that never reads its input: no SIGPIPE kills the caller.
  auto ignorer = proc::Command({"true"});
  ignorer.input = std::string(1 << 20, 'y');
  EXPECT_TRUE(run_ok(ignorer).success());
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroupAndKeepsPartialOutput) {
  // The shell's `sleep` would hold the pipe open if only the shell were killed.
  auto c = sh("echo partial; sleep 30; echo never");
  c.timeout = 200ms;
  auto out = run_ok(c);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.success());
  EXPECT_EQ(out.status.signal, SIGKILL);
  EXPECT_EQ(out.out, "partial\n");
}

TEST(ProcessRun, ChildThatClosesItsOutputStillHonoursTheTimeLimit) {
  auto c = sh("exec >&- 2>&-; sleep 30");
  c.timeout = 200ms;
  auto out = run_ok(c);
  EXPECT_TRUE(out.timed_out);
}

// A run whose cancellation comes (its caller went away, or its server
// stops) ends with its whole group killed, whatever its time limit.
TEST(ProcessRun, ACancelledRunKillsTheWholeGroup) {
  auto server = vorn_common::CancelToken::make();
  ASSERT_TRUE(server);
  int connection[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
  const auto hung_up = vorn_common::CancelToken::child(nullptr, connection[0]);
  ::close(connection[1]);  // the caller hangs up
  const auto stopping = vorn_common::CancelToken::child(*server, -1);
  (*server)->cancel();
  for (const auto* token : {hung_up.get(), stopping.get()}) {
    auto c = sh("sleep 30 & wait");  // `sleep` alone would hold the pipes open
    c.timeout = 60s;
    c.cancel = token;
    auto out = run_ok(c);
    EXPECT_TRUE(out.cancelled);
    EXPECT_FALSE(out.timed_out);
    EXPECT_FALSE(out.success());
    EXPECT_EQ(out.status.signal, SIGKILL);
  }
  ::close(connection[0]);
}

TEST(ProcessRun, EnvironmentOverridesAndWorkingDirectory) {
  ::setenv("VORN_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("VORN_PROCESS_TEST_DROP", "dropped", 1);
  auto c = sh("echo \"${VORN_PROCESS_TEST_KEEP-unset}|${VORN_PROCESS_TEST_DROP-unset}|${NEW-unset}\"");
  c.env = {{"VORN_PROCESS_TEST_DROP", std::nullopt}, {"NEW", "a b=c"}};
  EXPECT_EQ(run_ok(c).out, "kept|unset|a b=c\n");

  c.clear_env = true;
  EXPECT_EQ(run_ok(c).out, "unset|unset|a b=c\n");

  vorn_test_support::TempDir dir("vorn_process_test");
  auto pwd = proc::Command({"/bin/pwd"});
  pwd.cwd = dir.path();
  EXPECT_EQ(run_ok(pwd).out, dir.path().string() + "\n");
}

TEST(ProcessRun, ChildGetsCleanDescriptorsAndSignals) {
  // A descriptor the caller left inheritable must not reach the child.
  // It sits at a high number so that the shell's own short-lived pipe
  // descriptors (3, 4, ...) can never be mistaken for it.
  int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 3);
  int leaked = ::fcntl(opened, F_DUPFD, 100);  // F_DUPFD leaves close-on-exec clear
  ::close(opened);
  ASSERT_GE(leaked, 100);
  // Ignored and blocked signals of the caller must not reach the child either.
  auto old_handler = ::signal(SIGTERM, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // Each probe looks at its own process, never at a shell that may be busy
  // forking (and briefly blocking signals or holding pipe ends) meanwhile.
  auto fds = run_ok(proc::Command({"/bin/ls", "/proc/self/fd"})).out;
  auto status = run_ok(proc::Command({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"})).out;
  auto killed = run_ok(sh("kill -TERM $$"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGTERM, old_handler);
  ::close(leaked);

  // ls itself holds one descriptor on the directory it lists (3).
  EXPECT_EQ(fds, "0\n1\n2\n3\n") << fds;
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_EQ(killed.status.signal, SIGTERM) << "SIGTERM stayed ignored in the child";
}

TEST(ProcessRun, ChildLeadsItsOwnProcessGroup) {
  auto out = run_ok(sh("echo $$ $(ps -o pgid= -p $$)"));
  std::istringstream in(out.out);
  long pid = 0, pgid = -1;
  in >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
}

TEST(ProcessRun, ALoweredChildRunsLoweredFromItsStartAndTheCallerKeepsItsPriority) {
  const int base_class = ::sched_getscheduler(0);
  ASSERT_GE(base_class, 0);
  errno = 0;
  const int base_nice = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // The child reads its nice value and scheduling class (fields 19 and 41
  // of its stat line) as its first act: the batch class at nice 19.
  for (const bool lowered : {false, true}) {
    auto c = sh("cut -d' ' -f19,41 /proc/$$/stat");
    c.lowered_priority = lowered;
    const std::string want =
        lowered ? fmt::format("19 {}\n", SCHED_BATCH) : fmt::format("{} {}\n", base_nice, base_class);
    EXPECT_EQ(run_ok(c).out, want) << lowered;
  }
  EXPECT_EQ(::sched_getscheduler(0), base_class) << "the caller keeps its own class";
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), base_nice) << "the caller keeps its own nice value";
}

#if defined(__x86_64__) || defined(__aarch64__)
namespace {

// Sets a seccomp filter for the calling thread and all it makes: a call of
// this architecture goes on to `by_number` with its number loaded, any other
// is allowed. What seccomp returns.
long set_filter(std::initializer_list<sock_filter> by_number, unsigned int flags) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  code.insert(code.end(), by_number.begin(), by_number.end());
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
}

// A seccomp filter for the calling thread and all it makes: each call that
// lowers a task (sched_setattr, sched_setscheduler, setpriority) waits for
// the listener returned.
int stop_each_lowering() {
  return static_cast<int>(set_filter(
      {
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setattr, 3, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setscheduler, 2, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setpriority, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      },
      SECCOMP_FILTER_FLAG_NEW_LISTENER));
}

#ifdef SYS_pidfd_open
// A seccomp filter for the calling thread and all it makes: pidfd_open fails
// with ENOSYS, as on a kernel without it. Whether it was set.
bool refuse_pidfds() {
  return set_filter(
             {
                 BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
                 BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
                 BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
             },
             0) == 0;
}
#endif

// Whether the task `tid` has a descriptor open on the file of `held`.
bool holds(pid_t tid, const struct stat& held) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", tid), ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino) return true;
  }
  return false;
}

}  // namespace

// A daemon's lock file and listening socket are opened close-on-exec, but a
// child holds them from its creation until it closes them or execs. A
// lowered child must let go of them before it lowers itself: once lowered it
// may wait long for a processor, and a daemon killed meanwhile would leave
// both held. Every lowering call is stopped while the test looks at what the
// lowered task holds.
TEST(ProcessRun, ALoweredChildHoldsNeitherTheCallersLockNorItsListeningSocketOnceLowered) {
  vorn_test_support::TempDir dir{"process_lowered"};
  const auto lock_path = dir.path() / "daemon.lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir.path() / "daemon.sock").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  struct stat lock_file {
  }, socket_file{};
  ASSERT_EQ(::fstat(lock, &lock_file), 0);
  ASSERT_EQ(::fstat(listener, &socket_file), 0);

  std::promise<int> notices;
  std::atomic<bool> done{false};
  std::string out;
  std::thread caller([&] {
    const int fd = stop_each_lowering();
    notices.set_value(fd);
    if (fd >= 0) {
      auto c = sh("cut -d' ' -f19,41 /proc/$$/stat");
      c.lowered_priority = true;
      out = run_ok(c).out;
    }
    done = true;
  });
  const int notice_fd = notices.get_future().get();
  if (notice_fd < 0) {
    caller.join();
    GTEST_SKIP() << "no seccomp listener here: " << std::strerror(errno);
  }
  int lowerings = 0;
  std::vector<std::string> held;
  while (!done) {
    pollfd p{notice_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    seccomp_notif notice{};
    if (::ioctl(notice_fd, SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) continue;
    ++lowerings;
    if (holds(static_cast<pid_t>(notice.pid), lock_file)) held.push_back(fmt::format("task {}: lock", notice.pid));
    if (holds(static_cast<pid_t>(notice.pid), socket_file)) held.push_back(fmt::format("task {}: socket", notice.pid));
    seccomp_notif_resp answer{};
    answer.id = notice.id;
    answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(notice_fd, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
  caller.join();
  ::close(notice_fd);
  ::close(listener);
  ::close(lock);

  EXPECT_GE(lowerings, 1);
  EXPECT_TRUE(held.empty()) << fmt::format("{}", fmt::join(held, ", "));
  EXPECT_EQ(out, fmt::format("19 {}\n", SCHED_BATCH));
}

#ifdef SYS_pidfd_open
// Without a pidfd, a child that closed its output is waited for by its pid;
// its cancellation still ends the run, with or without a time limit.
TEST(ProcessRun, ACancelledRunWithoutAPidfdEndsOnceTheChildClosedItsOutput) {
  vorn_test_support::TempDir dir{"process_no_pidfd"};
  const std::optional<std::chrono::milliseconds> limits[] = {std::nullopt, 60s};
  for (const auto& limit : limits) {
    const auto closed = dir.path() / (limit ? "closed_limited" : "closed");
    auto token = vorn_common::CancelToken::make();
    ASSERT_TRUE(token);
    std::atomic<bool> done{false};
    bool filtered = false;
    std::optional<proc::Output> out;
    std::thread caller([&] {
      filtered = refuse_pidfds();
      if (filtered) {
        auto c = sh("exec >&- 2>&-; : >\"$0\"; exec sleep 30");
        c.argv.push_back(closed.string());
        c.timeout = limit;
        c.cancel = token->get();
        out = run_ok(c);
      }
      done = true;
    });
    // Once the file is there, the child has closed its output for good.
    while (!done && !std::filesystem::exists(closed)) std::this_thread::sleep_for(10ms);
    (*token)->cancel();
    caller.join();
    if (!filtered) GTEST_SKIP() << "no seccomp filter here";
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->cancelled) << limit.has_value();
    EXPECT_FALSE(out->timed_out) << limit.has_value();
    EXPECT_EQ(out->status.signal, SIGKILL) << limit.has_value();
  }
}
#endif  // SYS_pidfd_open
#endif

// A chore's child never outlives what started it: killed when the thread
// that started it ends (for `run`, that thread waits for it to the end).
TEST(ProcessSpawn, AChildThatEndsWithItsCallerIsKilledWhenTheStartingThreadEnds) {
  for (const bool ends : {true, false}) {
    std::optional<proc::Child> child;
    std::thread([&] {
      proc::Command c({"sleep", "60"});
      c.out = proc::Sink::null();
      c.err = proc::Sink::null();
      c.ends_with_caller = ends;
      auto started = proc::spawn(c);
      ASSERT_TRUE(started) << started.error().message;
      child.emplace(std::move(*started));
    }).join();
    ASSERT_TRUE(child);
    if (!ends) {
      auto still = child->try_wait();
      ASSERT_TRUE(still);
      EXPECT_FALSE(*still) << "a child without the flag outlives the thread";
      ASSERT_TRUE(child->kill(SIGKILL));
    }
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGKILL) << ends;
  }
}

TEST(ProcessRun, BadCommandsAreErrors) {
  struct Case {
    proc::Command command;
    proc::Error::Kind kind;
  };
  std::vector<Case> cases;
  cases.push_back({proc::Command{}, proc::Error::Kind::InvalidCommand});
  cases.push_back({proc::Command({"/bin/echo", std::string("a\0b", 3)}), proc::Error::Kind::InvalidCommand});
  cases.push_back({proc::Command({"/nonexistent/program"}), proc::Error::Kind::Spawn});
  cases.push_back({proc::Command({"vorn-no-such-program-anywhere"}), proc::Error::Kind::Spawn});
  proc::Command bad_env({"/bin/true"});
  bad_env.env = {{"A=B", "c"}};
  cases.push_back({bad_env, proc::Error::Kind::InvalidCommand});
  proc::Command bad_file({"/bin/true"});
  bad_file.out = proc::Sink::to_file("/nonexistent/dir/out.log");
  cases.push_back({bad_file, proc::Error::Kind::Io});
  for (const auto& c : cases) {
    auto r = proc::run(c.command);
    ASSERT_FALSE(r) << (c.command.argv.empty() ? "" : c.command.argv[0]);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
  }
  auto missing = proc::run(proc::Command({"/nonexistent/program"}));
  EXPECT_EQ(missing.error().message, "failed to start '/nonexistent/program': No such file or directory");
}

TEST(ProcessSpawn, OutputToFileAndWait) {
  vorn_test_support::TempDir dir("vorn_process_test");
  auto c = sh("echo out; echo err >&2; exit 7");
  c.out = proc::Sink::to_file(dir.path() / "out.log", false);
  c.err = proc::Sink::to_file(dir.path() / "out.log");
  c.err.append = true;
  auto child = proc::spawn(c);
  ASSERT_TRUE(child) << child.error().message;
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  std::ifstream f(dir.path() / "out.log");
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_EQ(text.str(), "out\nerr\n");
  // Waiting again answers from the record; the pid is not waited for twice.
  EXPECT_EQ(child->wait()->code, 7);
}

TEST(ProcessSpawn, BothStreamsShareOneTruncatedFileWithItsMode) {
  vorn_test_support::TempDir dir("vorn_process_test");
  const auto file = dir.path() / "console.log";
  {
    std::ofstream old(file);
    old << "previous run, longer than what follows\n";
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto fresh = dir.path() / "fresh.log";
  const mode_t old_mask = ::umask(0);
  for (const auto& path : {file, fresh}) {
    // Interleaved writes on one open file keep their order: with two
    // separate truncating opens the second stream would overwrite the first.
    auto c = sh("echo one; echo two >&2; echo three");
    c.out = proc::Sink::to_file(path, false, 0666);
    c.err = proc::Sink::same_as_out();
    auto child = proc::spawn(c);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(child->wait());
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), "one\ntwo\nthree\n") << path;
  }
  ::umask(old_mask);
  // The mode applies to a file the child's start creates; an existing file keeps its own.
  EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all, std::filesystem::perms(0666));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));

  auto bad = sh("true");
  bad.out = proc::Sink::same_as_out();
  bad.err = proc::Sink::null();
  auto refused = proc::spawn(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, proc::Error::Kind::InvalidCommand);
}

TEST(ProcessSpawn, WaitForKillAndCapture) {
  auto c = proc::Command({"sleep", "30"});
  c.out = proc::Sink::null();
  c.err = proc::Sink::null();
  auto child = proc::spawn(c);
  ASSERT_TRUE(child);
  auto early = child->wait_for(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  ASSERT_TRUE(child->kill(SIGTERM));
  auto done = child->wait_for(60s);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->signal, SIGTERM);
  EXPECT_FALSE(child->kill(SIGTERM)) << "signalling a reaped child could hit a recycled pid";

  EXPECT_FALSE(proc::spawn(proc::Command({"/bin/true"})));  // capture needs run()
}

TEST(ProcessSpawn, DroppedHandleIsReapedInTheBackground) {
  pid_t pid = -1;
  {
    auto c = proc::Command({"/bin/true"});
    c.out = proc::Sink::null();
    c.err = proc::Sink::null();
    auto child = proc::spawn(c);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // A zombie still answers kill(pid, 0); a reaped child does not.
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(gone);
}
