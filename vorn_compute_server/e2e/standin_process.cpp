/*
 * Runs helper programs as child processes and learns from the first line of a child's output file
 * whether it is ready. Both factories take the same path: spawn the child, hand it to a
 * StandinProcess, poll the file for that line, then check what it says. Failures come back as text
 * instead of exceptions.
 */
#include "standin_process.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace vorn_compute_server::testing {
namespace {

namespace proc = vorn_common::process;

tl::expected<proc::Child, std::string> spawn_standin(std::vector<std::string> argv, const StandinProcess::Env& env,
                                                     const std::filesystem::path& out,
                                                     const std::filesystem::path& err) {
  proc::Command c(std::move(argv));
  for (const auto& [name, value] : env) c.env.emplace_back(name, value);
  c.out = proc::Sink::to_file(out, false);
  c.err = proc::Sink::to_file(err, false);
  auto child = proc::spawn(c);
  if (!child) return tl::make_unexpected(child.error().message);
  return std::move(*child);
}

}  // namespace

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An empty or unopened file inserts nothing and only sets the stream's fail bit, so the result
  // is "" and a caller can simply poll again.
  s << in.rdbuf();
  return s.str();
}

tl::expected<std::unique_ptr<StandinProcess>, std::string> StandinProcess::explorer(
    const std::filesystem::path& socket_path, const Env& env) {
  auto out = socket_path.string() + ".out";
  auto err = socket_path.string() + ".err";
  auto child = spawn_standin({EXPLORER_STANDIN, socket_path.string()}, env, out, err);
  if (!child) return tl::make_unexpected(child.error());
  // The object owns the child from here on, so each failing return below also ends the process
  // through the destructor.
  std::unique_ptr<StandinProcess> p(new StandinProcess(std::move(*child), out, err));
  auto line = p->first_line(std::chrono::seconds(30));
  if (!line) return tl::make_unexpected(line.error());
  if (*line != "ready") return tl::make_unexpected("explorer stand-in said: " + *line);
  return p;
}

tl::expected<std::unique_ptr<StandinProcess>, std::string> StandinProcess::http_file_server(
    const std::filesystem::path& work_dir, const Env& env) {
  // These names are fixed, so servers running at once need separate work directories.
  auto out = work_dir / "http_standin.out";
  auto err = work_dir / "http_standin.err";
  auto child = spawn_standin({HTTP_FILE_SERVER_STANDIN}, env, out, err);
  if (!child) return tl::make_unexpected(child.error());
  std::unique_ptr<StandinProcess> p(new StandinProcess(std::move(*child), out, err));
  auto line = p->first_line(std::chrono::seconds(30));
  if (!line) return tl::make_unexpected(line.error());
  try {
    p->port_ = std::stoi(*line);
  } catch (const std::exception&) {
    return tl::make_unexpected("web server stand-in said: " + *line);
  }
  return p;
}

tl::expected<std::string, std::string> StandinProcess::first_line(std::chrono::milliseconds limit) {
  std::string line;
  bool ended = false;
  const bool ready = eventually(
      [&] {
        auto text = read_text(out_);
        // Only a line closed by its newline counts: a port caught half written, "80" of "8080",
        // would otherwise parse as a valid number.
        if (auto nl = text.find('\n'); nl != std::string::npos) {
          line = text.substr(0, nl);
          return true;
        }
        auto status = child_.try_wait();
        // An ended child also stops the polling, so a failed start is reported at once with its
        // stderr text instead of using up the limit.
        ended = status && *status;
        return ended;
      },
      limit);
  if (!ready) return tl::make_unexpected(std::string("stand-in not ready in time"));
  if (ended && line.empty()) return tl::make_unexpected("stand-in ended: " + stderr_text());
  return line;
}

std::string StandinProcess::stderr_text() const { return read_text(err_); }

StandinProcess::~StandinProcess() {
  if (child_.pid() <= 0) return;
  if (auto running = child_.try_wait(); running && *running) return;
  (void)child_.kill(SIGTERM);
  auto ended = child_.wait_for(std::chrono::seconds(5));
  // A failed wait is treated like a timeout. SIGKILL cannot be caught or ignored, so the wait
  // after it needs no limit.
  if (!ended || !*ended) {
    (void)child_.kill(SIGKILL);
    (void)child_.wait();
  }
}

}  // namespace vorn_compute_server::testing
