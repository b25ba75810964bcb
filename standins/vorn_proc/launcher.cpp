#include "vorn_proc_standin/launcher.hpp"

#include <vorn_common/http_client.hpp>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn_proc_standin {
namespace {

// A file that is missing or cannot be opened gives an empty string, so polling may begin before
// the output exists.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

tl::expected<std::unique_ptr<VornProcStandin>, std::string> VornProcStandin::start(
    const std::filesystem::path& socket_path, const Env& env, std::optional<std::filesystem::path> cwd) {
  std::string dir_template = "/tmp/vorn_proc_standin_out.XXXXXX";
  // mkdtemp replaces the X characters in place, so dir_template then holds the real path.
  if (::mkdtemp(dir_template.data()) == nullptr) return tl::make_unexpected(std::string("cannot make a directory"));
  const std::filesystem::path dir = dir_template;
  vorn_common::process::Command cmd({VORN_PROC_STANDIN, socket_path.string()});
  cmd.out = vorn_common::process::Sink::to_file(dir / "out");
  cmd.err = vorn_common::process::Sink::to_file(dir / "err");
  for (const auto& [k, v] : env) cmd.env.emplace_back(k, v);
  cmd.cwd = std::move(cwd);
  auto child = vorn_common::process::spawn(cmd);
  if (!child) return tl::make_unexpected(child.error().message);
  // From here every early return destroys s, which ends the child and deletes the directory; the
  // error text below is read before that happens.
  std::unique_ptr<VornProcStandin> s(new VornProcStandin(std::move(*child), socket_path, dir));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (read_text(dir / "out").find("ready\n") == std::string::npos) {
    auto done = s->child_.try_wait();
    if (!done || *done) return tl::make_unexpected("the process-manager stand-in ended: " + s->stderr_text());
    if (std::chrono::steady_clock::now() > deadline) {
      return tl::make_unexpected(std::string("the process-manager stand-in did not get ready"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s;
}

VornProcStandin::~VornProcStandin() {
  if (child_.pid() > 0) {
    (void)child_.kill(SIGTERM);
    auto ended = child_.wait_for(std::chrono::seconds(5));
    if (!ended || !*ended) {
      (void)child_.kill(SIGKILL);
      (void)child_.wait();
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

tl::expected<void, std::string> VornProcStandin::set_faults(const std::string& fault, long fail_reads) {
  namespace http = vorn_common::http;
  http::Request req;
  req.method = "POST";
  req.url = "http://localhost/rpc";
  req.unix_socket_path = socket_path_.string();
  req.headers = {{"Content-Type", "application/json"}};
  // Both values are sent on every call, so leaving out fail_reads sends 0 and cancels read
  // failures still pending.
  req.body = nlohmann::json{
      {"jsonrpc", "2.0"},
      {"method", "standin.set_faults"},
      {"params", {{"fault", fault}, {"fail_reads", fail_reads}}},
      {"id", 1}}.dump();
  req.timeout = std::chrono::seconds(10);
  auto r = http::http_request(req);
  if (!r) return tl::make_unexpected(r.error().message);
  if (r->status != 200) return tl::make_unexpected("status " + std::to_string(r->status));
  return {};
}

std::string VornProcStandin::stderr_text() const { return read_text(dir_ / "err"); }

}  // namespace vorn_proc_standin
