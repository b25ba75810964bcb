/*
 * Runs a test body in a forked child with its own network and mount namespaces, then replays the
 * child's test results in the calling test. The child gathers results through gtest's fake
 * reporters, encodes them and writes them to a pipe; the parent reads to end of file, reaps the
 * child, and decodes. Only those results come back: variables the body changes keep their old
 * values in the parent.
 */
#include "vorn_test_support/namespaces.hpp"

#include <vorn_common/procfs.hpp>
#include <vorn_common/unique_fd.hpp>

#include <gtest/gtest-spi.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vorn_test_support {
namespace {

// One test result as it crosses from the child to the test: type, line,
// file and message, each length-prefixed.
struct Reported {
  int type = 0;
  int line = 0;
  std::string file;
  std::string message;
};

// Writes "4:ab:c" for the text ab:c. The length makes escaping unnecessary, so messages may
// contain colons and newlines.
void put_string(std::string& out, const std::string& s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

std::string encode(const std::vector<Reported>& results) {
  std::string out;
  for (const auto& r : results) {
    put_string(out, std::to_string(r.type));
    put_string(out, std::to_string(r.line));
    put_string(out, r.file);
    put_string(out, r.message);
  }
  return out;
}

// Takes one string off the front of `in`. From "2:123:abc" it reads "12" and leaves "3:abc". It
// returns false when the colon is missing, the length has a non-digit, or fewer bytes remain than
// announced, as in a report that was cut short.
bool get_string(std::string_view& in, std::string& s) {
  auto colon = in.find(':');
  if (colon == std::string_view::npos) return false;
  std::size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  in.remove_prefix(colon + 1);
  if (in.size() < n) return false;
  s = std::string(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

// Results decoded before a broken entry stay in `results`, so the caller can still replay them.
bool decode(std::string_view in, std::vector<Reported>& results) {
  while (!in.empty()) {
    std::string type, line;
    Reported r;
    if (!get_string(in, type) || !get_string(in, line) || !get_string(in, r.file) || !get_string(in, r.message)) {
      return false;
    }
    r.type = std::stoi(type);
    r.line = std::stoi(line);
    results.push_back(std::move(r));
  }
  return true;
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Enters the namespaces; the reason when one step fails.
std::string enter_fresh_namespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNET | CLONE_NEWNS)");
  // Without this, on a system where / is shared, mounts made here would propagate to the outer
  // namespace. It has to come before the first mount.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("making / private");
  // A sysfs mount shows the network devices of the namespace it was mounted from, so the inherited
  // /sys would still list the outer ones.
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return errno_text("mounting sysfs");
  }
  const vorn_common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno_text("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) {
    failure = errno_text("reading the flags of lo");
  } else {
    // In a new network namespace lo exists but is down.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) failure = errno_text("bringing lo up");
  }
  return failure;
}

// The children of this process, with their command names.
std::vector<std::pair<pid_t, std::string>> children_of_self() {
  std::vector<std::pair<pid_t, std::string>> out;
  const pid_t self = ::getpid();
  for (const std::int32_t pid : vorn_common::procfs::list_pids()) {
    auto stat = vorn_common::procfs::read_stat(pid);
    if (stat && stat->ppid == self) out.emplace_back(static_cast<pid_t>(pid), std::move(stat->comm));
  }
  return out;
}

// Kills and reaps what the body left running; what it found.
std::vector<std::string> end_leftover_processes() {
  std::vector<std::string> found;
  // Killing a process orphans its children to us; a few rounds reach them.
  for (int round = 0; round < 20; ++round) {
    auto children = children_of_self();
    if (children.empty()) break;
    for (const auto& [pid, comm] : children) {
      // Zeroed because waitid with WNOHANG succeeds for a live child too; si_pid then stays 0 and
      // differs from pid. WNOWAIT leaves a zombie in place for the waitpid below.
      siginfo_t info{};
      // A zombie the body did not reap is gone already; only a live one counts.
      const bool dead =
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      if (!dead) found.push_back("process " + std::to_string(pid) + " (" + comm + ") still running");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  return found;
}

// Leaves through _exit, so the stack copied from the parent is not unwound. Otherwise destructors
// of the calling test, such as that of a TempDir, would run in the child and delete directories
// the parent still uses.
[[noreturn]] void run_child(const std::function<void()>& body, int report_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::testing::TestPartResultArray results;
  std::vector<Reported> extra;
  {
    // Both: the calling thread may carry a reporter of its own (a test that
    // expects a failure from here), which would otherwise take this thread's.
    ::testing::ScopedFakeTestPartResultReporter all_threads(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    ::testing::ScopedFakeTestPartResultReporter this_thread(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // When this fails the body is not run, since it would act on the outer network and mounts.
    if (auto failure = enter_fresh_namespaces(); !failure.empty()) {
      ADD_FAILURE() << "entering fresh namespaces: " << failure;
    } else {
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "exception left the body: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "exception left the body";
      }
      // Still inside the reporters' scope, so these failures travel to the parent like the body's
      // own.
      for (const auto& left : end_leftover_processes()) ADD_FAILURE() << "left behind: " << left;
    }
  }
  std::vector<Reported> out;
  for (int i = 0; i < results.size(); ++i) {
    const auto& r = results.GetTestPartResult(i);
    // gtest may give a null file name, which std::string can't be built from.
    out.push_back({static_cast<int>(r.type()), r.line_number(), r.file_name() ? r.file_name() : "",
                   r.message() ? r.message() : ""});
  }
  const std::string text = encode(out);
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may accept only part of the text, so the loop drops what was taken and goes on.
    const ssize_t n = ::write(report_fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(2);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(0);
}

}  // namespace

bool running_as_root() { return ::geteuid() == 0; }

void run_in_fresh_namespaces(const std::function<void()>& body) {
  int fds[2];
  // Close-on-exec keeps programs started by the body from holding the write end, which would delay
  // the parent's end of file.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
  vorn_common::UniqueFd read_end(fds[0]);
  vorn_common::UniqueFd write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) FAIL() << "fork: " << std::strerror(errno);
  if (pid == 0) {
    read_end.reset();
    run_child(body, write_end.get());
  }
  // The parent's own copy must be closed, or the read loop below would never see end of file.
  write_end.reset();
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  read_end.reset();
  // Waiting comes after the pipe is drained. In the other order, a report larger than the pipe's
  // capacity would block the child in write while the parent waits for it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::vector<Reported> results;
  EXPECT_TRUE(decode(text, results)) << "garbled report from the namespace child";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the namespace child ended abnormally (status " << status << ")";
  for (const auto& r : results) {
    const auto type = static_cast<::testing::TestPartResult::Type>(r.type);
    if (type == ::testing::TestPartResult::kSuccess) continue;
    // Keeps the file, line and type from the child, so a fatal failure or a skip arrives as such.
    // Recording it does not stop this loop or return from the caller.
    GTEST_MESSAGE_AT_(r.file.empty() ? "(namespace child)" : r.file.c_str(), r.line, r.message.c_str(), type);
  }
}

}  // namespace vorn_test_support
