// The one way this code base starts child processes.
//
// A child is started from an explicit argument vector: no shell is involved
// unless the caller itself passes {"sh", "-c", script}, so no outside value
// can change what runs. It is made the way posix_spawn makes one (a clone
// that shares the caller's memory while the calling thread waits for its
// exec), with its steps in an order of our own. In every child:
//   - the signal mask is empty and every signal has its default action
//     (POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF), so the daemon's ignored
//     SIGPIPE does not leak into it;
//   - every descriptor other than 0, 1 and 2 is closed;
//   - standard input is the null device unless the command gives input bytes
//     or asks to inherit the caller's;
//   - by default the child leads a process group of its own, so that a time
//     limit can end a whole `sh -c` pipeline and not only the shell, and a
//     terminal's Ctrl-C aimed at the daemon does not reach its children.
// Between its creation and its exec a child holds nothing of its caller's
// for longer than it takes to let go: it closes every descriptor but its
// standard ones as its first steps, at the caller's own priority, and only
// then lowers itself (`lowered_priority`). A lowered child that waits for a
// processor thus never keeps a daemon's lock file or listening socket held,
// even when the daemon is killed meanwhile.
//
// A lowered child runs in the batch class at nice 19: it gets a small share
// of the processors while other work wants them (so it ends within its time
// limit on a host whose every processor is busy, where the idle class would
// get it nothing), does not preempt anything when it wakes, and holds a
// processor only for a short slice at a time where the kernel supports
// slices, so a waking task of normal priority does not wait behind it.
// Children are reaped by their own pid (a pidfd where the kernel has one),
// never with waitpid(-1), so two components never steal each other's exit
// statuses.
//
// `run` starts a command, feeds its input, reads standard output and standard
// error at the same time (one poll loop, so neither pipe can fill up and stall
// the child) and waits for the end. With a time limit, a child still running
// at the deadline is killed with SIGKILL (its whole process group by default)
// and the result says `timed_out`. With a cancellation (`cancel`), a child
// still running once it is cancelled (its caller went away) is killed the
// same way and the result says `cancelled`.
//
// A child's output is not ours to trust: each captured stream keeps at most
// its sink's `capture_limit` bytes (`kDefaultCaptureLimit` unless the caller
// asks for another). What the child writes beyond that is still read, so the
// child never blocks on a full pipe and runs to its end (or its time limit),
// but it is dropped, and `out_truncated`/`err_truncated` say so. A caller
// that parses a captured stream must treat a cut one as incomplete.
//
// `spawn` starts a long-lived child (for example a VM monitor) whose output
// goes to files, the null device or the caller's own descriptors, and returns
// a `Child` handle. A handle dropped without a final wait hands the child to a
// background reaper so that it never lingers as a zombie.
//
// Errors: `Error::Kind::InvalidCommand` for an empty argument vector, a NUL
// byte in an argument, environment entry or path, or capture asked of `spawn`;
// `Error::Kind::Spawn` when the program cannot be started (message
// "failed to start '<program>': <system error>"); `Error::Kind::Io` for a
// failure of pipes, files or waiting. A child that runs and fails is not an
// error: its exit status is in the result.
//
// Thread-safety: all functions may be called from any thread at once. A
// signal handler of the caller never runs in a child: all signals are
// blocked on the calling thread while the child is made. The
// child's environment is built from the process environment at the time of the
// call; callers must not change the process environment concurrently (the
// daemon only does so during start-up). `Child` is a move-only handle; one
// handle must not be used from two threads at once.
#pragma once

#include <sys/types.h>

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_common {
class CancelToken;
}

namespace vorn_common::process {

// Bytes kept of one captured stream unless its sink says otherwise: ample for
// the messages, reports and listings the code base captures, small enough
// that a child flooding its output cannot grow the caller by much.
inline constexpr std::size_t kDefaultCaptureLimit = std::size_t{4} << 20;

// Where one of the child's output streams goes.
//
// `same_as_out` is for standard error only: it shares standard output's open
// file (one descriptor duplicated), so a console file that takes both streams
// keeps their lines in the order they were written, whatever the file mode.
struct Sink {
  enum class Kind { Capture, Null, Inherit, File, SameAsOut };
  Kind kind = Kind::Capture;
  std::filesystem::path file;  // Kind::File only
  bool append = true;          // Kind::File: append (true) or truncate (false)
  mode_t mode = 0644;          // Kind::File: permission bits of a new file (before the umask)
  // Kind::Capture: bytes kept; the rest is read and dropped.
  std::size_t capture_limit = kDefaultCaptureLimit;

  [[nodiscard]] static Sink capture(std::size_t limit = kDefaultCaptureLimit) {
    return {Kind::Capture, {}, true, 0644, limit};
  }
  [[nodiscard]] static Sink null() { return {Kind::Null, {}, true, 0644, kDefaultCaptureLimit}; }
  [[nodiscard]] static Sink inherit() { return {Kind::Inherit, {}, true, 0644, kDefaultCaptureLimit}; }
  [[nodiscard]] static Sink to_file(std::filesystem::path path, bool append_to = true, mode_t new_file_mode = 0644) {
    return {Kind::File, std::move(path), append_to, new_file_mode, kDefaultCaptureLimit};
  }
  [[nodiscard]] static Sink same_as_out() { return {Kind::SameAsOut, {}, true, 0644, kDefaultCaptureLimit}; }
};

struct Command {
  Command() = default;
  explicit Command(std::vector<std::string> argv_in) : argv(std::move(argv_in)) {}

  // argv[0] is the program: a path when it contains '/', otherwise looked up
  // in the daemon's PATH.
  std::vector<std::string> argv;
  // Bytes written to the child's standard input, followed by end of file.
  // Absent: standard input is the null device (or the caller's, see below).
  std::optional<std::string> input;
  bool inherit_stdin = false;  // ignored when `input` is given
  Sink out = Sink::capture();
  Sink err = Sink::capture();
  // Environment changes applied to a copy of the process environment (or to
  // an empty one with `clear_env`): a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;
  std::optional<std::filesystem::path> cwd;
  // `run` only: the child (group) is killed when it is still running then.
  std::optional<std::chrono::milliseconds> timeout;
  bool new_process_group = true;
  // The child runs at a lowered but real priority (see the contract above):
  // for chores that should leave the processors to more urgent work while
  // there is some, and still end in their time on a host kept busy.
  bool lowered_priority = false;
  // The child is killed (SIGKILL) when the thread that started it ends:
  // `run` holds its thread until the child ends, so a child of `run` never
  // outlives the process that started it, however that process ends.
  bool ends_with_caller = false;
  // `run` only: the child (group) is killed once this is cancelled. Not
  // owned; it must outlive the call.
  const CancelToken* cancel = nullptr;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  [[nodiscard]] bool success() const { return code && *code == 0; }
  // "exit status 3" or "killed by signal 9".
  [[nodiscard]] std::string describe() const;
};

struct Output {
  ExitStatus status;
  std::string out;  // captured standard output (empty unless Sink::capture)
  std::string err;  // captured standard error (empty unless Sink::capture)
  // The child wrote more than the sink's limit: `out`/`err` holds only the
  // first `capture_limit` bytes.
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;
  bool cancelled = false;  // killed because `Command::cancel` was cancelled
  [[nodiscard]] bool success() const { return !timed_out && !cancelled && status.success(); }
};

struct Error {
  enum class Kind { InvalidCommand, Spawn, Io };
  Kind kind = Kind::Io;
  int sys_errno = 0;  // 0 when no system call failed
  std::string message;
};

// Runs the command to its end (or its time limit). Blocks the calling thread.
[[nodiscard]] tl::expected<Output, Error> run(const Command& command);

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Not yet reaped: handed to a background reaper thread (the child keeps running).
  ~Child();

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Blocks until the child ends and reaps it.
  [[nodiscard]] tl::expected<ExitStatus, Error> wait();
  // Waits at most `limit`; nullopt when the child is still running then.
  [[nodiscard]] tl::expected<std::optional<ExitStatus>, Error> wait_for(std::chrono::milliseconds limit);
  // Does not block; nullopt when the child is still running.
  [[nodiscard]] tl::expected<std::optional<ExitStatus>, Error> try_wait();
  // Sends a signal to the child (to its process group with `group`). Fails
  // after the child was reaped.
  [[nodiscard]] tl::expected<void, Error> kill(int sig, bool group = false);
  // Gives up the handle; a background thread reaps the child when it ends.
  void detach();

 private:
  friend tl::expected<Child, Error> spawn(const Command& command);
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the command and returns at once. `out` and `err` must not be
// Sink::capture() and `timeout` is not used (use Child::wait_for).
[[nodiscard]] tl::expected<Child, Error> spawn(const Command& command);

}  // namespace vorn_common::process
