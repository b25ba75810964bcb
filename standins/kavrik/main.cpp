// Stand-in for the VM-manager command-line tool `kavrik`, for tests on hosts
// without VMs. It never touches a VM: it records how it was called and
// answers as its environment says.
//
// Every call appends one line to the file named by KAVRIK_STANDIN_RECORD (when
// set): a compact JSON array of its arguments (without the program name), so a
// test can see exactly which arguments arrived and how they were split.
//
// `kavrik exec --id -- <id> <program> [args...]`, the VM named by its exact
// id (anything else after `exec` is a usage error, status 2), is answered by
// these knobs:
//   KAVRIK_STANDIN_EXEC_EXIT    exit codes of successive exec calls, comma
//                               separated ("1,1,0": fail twice, then succeed);
//                               the last one repeats; default 0. Calls are
//                               counted in "<record file>.exec_count" when
//                               KAVRIK_STANDIN_RECORD is set, else every call
//                               is the first
//   KAVRIK_STANDIN_EXEC_STDOUT  text written to standard output
//   KAVRIK_STANDIN_EXEC_STDERR  text written to standard error
//   KAVRIK_STANDIN_EXEC_STDERR_FILE  a file whose bytes are written to standard
//                               error after that (bytes no environment
//                               variable can hold, NUL among them)
//   KAVRIK_STANDIN_EXEC_SIGNAL  end by this signal number instead of exiting
//   KAVRIK_STANDIN_EXEC_SLEEP_MS  sleep this long before answering
// `kavrik create ... --name <name> ...` prints "id-<name>" as the id of the
// VM it made, as the tool prints its new VM's id.
// Every other command (create, start, stop, ...) exits with
// KAVRIK_STANDIN_EXIT (default 0) after recording; no command prints usage to
// standard error and exits 2.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void record(const std::vector<std::string>& args) {
  const std::string path = env("KAVRIK_STANDIN_RECORD");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  // Arguments are bytes; keep invalid UTF-8 visible rather than failing.
  std::string line = nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  write_all(fd, line);
  ::close(fd);
}

// The number of exec calls before this one, counted under a lock.
std::size_t next_exec_index() {
  const std::string path = env("KAVRIK_STANDIN_RECORD");
  if (path.empty()) return 0;
  const std::string counter = path + ".exec_count";
  int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  ::flock(fd, LOCK_EX);
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::size_t count = n > 0 ? std::strtoul(buf, nullptr, 10) : 0;
  const std::string next = std::to_string(count + 1);
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, next.data(), next.size(), 0);
  ::close(fd);
  return count;
}

int exec_exit_code(std::size_t index) {
  const std::string list = env("KAVRIK_STANDIN_EXEC_EXIT");
  if (list.empty()) return 0;
  std::vector<int> codes;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    codes.push_back(std::atoi(list.substr(start, comma - start).c_str()));
    start = comma + 1;
  }
  return codes[index < codes.size() ? index : codes.size() - 1];
}

int run_exec(const std::vector<std::string>& args) {
  if (args.size() < 5 || args[1] != "--id" || args[2] != "--") {
    std::fputs("usage: kavrik exec --id -- <id> <program> [args...]\n", stderr);
    return 2;
  }
  const std::size_t index = next_exec_index();
  if (const std::string ms = env("KAVRIK_STANDIN_EXEC_SLEEP_MS"); !ms.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms.c_str())));
  }
  write_all(1, env("KAVRIK_STANDIN_EXEC_STDOUT"));
  write_all(2, env("KAVRIK_STANDIN_EXEC_STDERR"));
  if (const std::string file = env("KAVRIK_STANDIN_EXEC_STDERR_FILE"); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    write_all(2, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  if (const std::string sig = env("KAVRIK_STANDIN_EXEC_SIGNAL"); !sig.empty()) {
    const int s = std::atoi(sig.c_str());
    ::signal(s, SIG_DFL);
    ::raise(s);
  }
  return exec_exit_code(index);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  record(args);
  if (args.empty()) {
    std::fputs("usage: kavrik <command> [args...]\n", stderr);
    return 2;
  }
  if (args[0] == "exec") return run_exec(args);
  if (args[0] == "create") {
    for (std::size_t i = 1; i + 1 < args.size() && args[i] != "--"; ++i) {
      if (args[i] == "--name") std::printf("id-%s\n", args[i + 1].c_str());
    }
  }
  const std::string code = env("KAVRIK_STANDIN_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
