// Stand-in for the process-manager service (`vorn_proc`): JSON-RPC 2.0 in
// HTTP/1.1 POSTs to "/rpc" on a Unix socket, serving "job.create",
// "job.get", "job.list" and "job.logs", for tests and benchmarks without the
// real service.
//
// Jobs: "job.create" takes {"spec":{"name":..,"script":..,...},"context":..}
// and answers {"id":<n>,"phase":"pending"}. Each job's script runs with
// `sh -c` in the environment and working directory this program was started
// with (so KAVRIK_HOME, PATH, KAVRIK_CH_BIN and the like reach it); its
// standard output and error are kept line by line with their stream
// ("stdout"/"stderr") and the time in milliseconds. A job moves pending ->
// running -> succeeded (exit status 0) or failed ("error": "exit status <n>"
// or "killed by signal <n>"). "job.get" gives one job in full; "job.list"
// the jobs oldest first, filtered by `context_name`, `phase`, `tag` and
// `created_after_ms` (created later than that time), then
// `offset` and `limit`, with `total` the number that matched; "job.logs" the
// last `lines` lines of a job (all without `lines`). An unknown job is the
// error -32000 "job <id> not found".
//
// Usage: vorn_proc_standin <socket path>
// Knobs (environment variables, read at start):
//   VORN_PROC_STANDIN_FAULT       how every answer goes wrong (default none):
//     http_status:<code>  that HTTP status, body "injected status"
//     not_json            status 200 with a body that is not JSON
//     error               the JSON-RPC error {"code":-32000,"message":"injected failure","data":{"knob":"error"}}
//     no_id               a response envelope without its "id"
//     hang                read the request and answer it only once the fault
//                         is no longer "hang" (switched at run time, see
//                         below): a process manager that is busy for a while
//                         and answers after its client's time limit
//     close               read the request and close without a byte
//     many_jobs           "job.list" answers as if 2,001 more jobs had been
//                         made just now (finished fillers named
//                         "filler_<n>", in the context the filter names,
//                         listed after the real ones); every other method
//                         is answered
//     create_hang         "job.create" is read, makes no job and is never
//                         answered; every other method is answered
//     create_accepted_hang  "job.create" makes its job (which runs) but is
//                         never answered; every other method is answered
//     reads:<fault>       one of the faults above for the reads alone
//                         ("job.get", "job.list", "job.logs"); "job.create"
//                         is answered
//   VORN_PROC_STANDIN_FAIL_READS  the next <n> reads (job.get, job.list,
//                                 job.logs) are answered with HTTP 503, body
//                                 "injected read failure"
//   VORN_PROC_STANDIN_FIRST_ID    id of the first job (default 1), so that
//                                 ids wider than 32 bits can be tested
// The same knobs can be changed while it runs with the method
// "standin.set_faults" ({"fault": "<as above>", "fail_reads": <n>}), which is
// itself never faulted.
//
// "ready" is written to standard output once the socket listens; a socket
// file already at the path is replaced. SIGTERM or SIGINT kills every job
// still running (its whole process group), removes the socket and ends the
// program. Every connection is served on a thread of its own.
#include <vorn_common/process.hpp>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace proc = vorn_common::process;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct LogLine {
  std::string line;
  std::string stream;
  std::int64_t timestamp_ms = 0;
};

struct Job {
  std::int64_t id = 0;
  json spec;
  std::string name;
  std::string script;
  std::optional<std::string> context;
  std::vector<std::string> tags;
  std::string phase = "pending";
  std::optional<std::string> error;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> pid;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> finished_at_ms;
  std::vector<LogLine> logs;
};

struct Faults {
  std::string fault;  // "" for none
  long fail_reads = 0;
};

struct State {
  std::mutex mutex;
  std::map<std::int64_t, std::shared_ptr<Job>> jobs;  // by id: oldest first
  std::int64_t next_id = 1;
  Faults faults;
  std::vector<pid_t> running;  // process groups of running jobs
  fs::path work_dir;
};

State state;

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

std::string http_answer(int status, const std::string& reason, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

json rpc_result(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"result", std::move(result)}, {"id", id}}; }
json rpc_error(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", id}};
}

// ---- jobs ---------------------------------------------------------------------

// Appends the complete lines of `chunk` (kept in `partial` between calls).
void take_lines(Job& job, std::string& partial, const std::string& chunk, const char* stream, bool flush) {
  partial += chunk;
  std::size_t start = 0;
  for (;;) {
    const auto nl = partial.find('\n', start);
    if (nl == std::string::npos) break;
    job.logs.push_back({partial.substr(start, nl - start), stream, now_ms()});
    start = nl + 1;
  }
  partial.erase(0, start);
  if (flush && !partial.empty()) {
    job.logs.push_back({partial, stream, now_ms()});
    partial.clear();
  }
}

std::string read_more(const fs::path& file, std::uint64_t& offset) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset += data.size();
  return data;
}

void run_job(std::shared_ptr<Job> job) {
  const fs::path out = state.work_dir / (std::to_string(job->id) + ".out");
  const fs::path err = state.work_dir / (std::to_string(job->id) + ".err");
  proc::Command cmd({"sh", "-c", job->script});
  cmd.out = proc::Sink::to_file(out, false);
  cmd.err = proc::Sink::to_file(err, false);
  auto child = proc::spawn(cmd);
  std::unique_lock lock(state.mutex);
  if (!child) {
    job->phase = "failed";
    job->error = child.error().message;
    job->finished_at_ms = now_ms();
    return;
  }
  job->phase = "running";
  job->pid = child->pid();
  job->started_at_ms = now_ms();
  state.running.push_back(child->pid());
  lock.unlock();

  std::uint64_t out_off = 0, err_off = 0;
  std::string out_part, err_part;
  for (;;) {
    auto waited = child->wait_for(std::chrono::milliseconds(20));
    const bool done = !waited || waited->has_value();
    const std::string o = read_more(out, out_off);
    const std::string e = read_more(err, err_off);
    lock.lock();
    take_lines(*job, out_part, o, "stdout", done);
    take_lines(*job, err_part, e, "stderr", done);
    if (done) break;
    lock.unlock();
  }
  auto final_status = child->wait();
  std::erase(state.running, child->pid());
  job->finished_at_ms = now_ms();
  if (final_status && final_status->success()) {
    job->phase = "succeeded";
    job->exit_code = 0;
  } else {
    job->phase = "failed";
    if (final_status && final_status->code) job->exit_code = *final_status->code;
    job->error = final_status ? final_status->describe() : final_status.error().message;
  }
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
}

json job_full(const Job& j) {
  json o = {{"action", j.name}, {"created_at", j.created_at_ms},
            {"id", j.id},       {"is_process", false},
            {"phase", j.phase}, {"script", j.script},
            {"spec", j.spec}};
  if (j.context) o["context_name"] = *j.context;
  if (j.error) o["error"] = *j.error;
  if (j.exit_code) o["exit_code"] = *j.exit_code;
  if (j.finished_at_ms) o["finished_at"] = *j.finished_at_ms;
  if (j.pid) o["pid"] = *j.pid;
  if (j.started_at_ms) o["started_at"] = *j.started_at_ms;
  if (!j.tags.empty()) o["tags"] = j.tags;
  return o;
}

json job_summary(const Job& j) {
  json o = {
      {"created_at_ms", j.created_at_ms}, {"id", j.id}, {"is_process", false}, {"name", j.name}, {"phase", j.phase}};
  if (j.context) o["context_name"] = *j.context;
  if (j.exit_code) o["exit_code"] = *j.exit_code;
  if (j.finished_at_ms) o["finished_at_ms"] = *j.finished_at_ms;
  if (j.pid) o["pid"] = *j.pid;
  if (j.started_at_ms) o["started_at_ms"] = *j.started_at_ms;
  if (!j.tags.empty()) o["tags"] = j.tags;
  return o;
}

std::optional<std::int64_t> int_param(const json& params, const char* key) {
  if (!params.is_object() || !params.contains(key) || !params[key].is_number_integer()) return std::nullopt;
  return params[key].get<std::int64_t>();
}

// How many finished fillers "many_jobs" lists after the real jobs:
// one more than a look-up by name reads.
constexpr std::int64_t kFillerJobs = 2'001;

// `fillers`: that many finished jobs made now are listed after the real
// ones, as the newest; so a listing read page by page while they go away
// still sees every real job.
json handle(const std::string& method, const json& params, const json& id, std::int64_t fillers = 0) {
  if (method == "job.create") {
    if (!params.is_object() || !params.contains("spec") || !params["spec"].is_object()) {
      return rpc_error(id, -32602, "Invalid params: spec missing");
    }
    const json& spec = params["spec"];
    if (!spec.contains("name") || !spec["name"].is_string() || !spec.contains("script") ||
        !spec["script"].is_string()) {
      return rpc_error(id, -32602, "Invalid params: spec needs name and script");
    }
    auto job = std::make_shared<Job>();
    job->spec = spec;
    job->name = spec["name"].get<std::string>();
    job->script = spec["script"].get<std::string>();
    if (params.contains("context") && params["context"].is_string())
      job->context = params["context"].get<std::string>();
    if (spec.contains("tags") && spec["tags"].is_array()) {
      for (const auto& t : spec["tags"]) {
        if (t.is_string()) job->tags.push_back(t.get<std::string>());
      }
    }
    job->created_at_ms = now_ms();
    {
      std::lock_guard lock(state.mutex);
      job->id = state.next_id++;
      state.jobs[job->id] = job;
    }
    std::thread([job] { run_job(job); }).detach();
    return rpc_result(id, {{"id", job->id}, {"phase", "pending"}});
  }
  if (method == "job.get" || method == "job.logs") {
    auto job_id = int_param(params, "id");
    if (!job_id) return rpc_error(id, -32602, "Invalid params: id missing");
    std::lock_guard lock(state.mutex);
    auto it = state.jobs.find(*job_id);
    if (it == state.jobs.end()) return rpc_error(id, -32000, "job " + std::to_string(*job_id) + " not found");
    const Job& j = *it->second;
    if (method == "job.get") return rpc_result(id, job_full(j));
    std::size_t first = 0;
    if (auto lines = int_param(params, "lines");
        lines && *lines >= 0 && static_cast<std::uint64_t>(*lines) < j.logs.size()) {
      first = j.logs.size() - static_cast<std::size_t>(*lines);
    }
    json value = json::array();
    for (std::size_t i = first; i < j.logs.size(); ++i) {
      value.push_back(
          {{"line", j.logs[i].line}, {"stream", j.logs[i].stream}, {"timestamp_ms", j.logs[i].timestamp_ms}});
    }
    return rpc_result(id, {{"value", std::move(value)}});
  }
  if (method == "job.list") {
    json filter = params.is_object() && params.contains("filter") && params["filter"].is_object() ? params["filter"]
                                                                                                  : json::object();
    const auto text = [&](const char* key) -> std::optional<std::string> {
      if (filter.contains(key) && filter[key].is_string()) return filter[key].get<std::string>();
      return std::nullopt;
    };
    const auto context = text("context_name");
    const auto phase = text("phase");
    const auto tag = text("tag");
    const auto created_after = int_param(filter, "created_after_ms");
    const auto offset = int_param(filter, "offset").value_or(0);
    const auto limit = int_param(filter, "limit");
    json jobs = json::array();
    std::int64_t total = 0;
    const std::int64_t made = now_ms();
    std::lock_guard lock(state.mutex);
    for (const auto& [job_id, job] : state.jobs) {
      if (context && job->context != *context) continue;
      if (phase && job->phase != *phase) continue;
      if (tag && std::find(job->tags.begin(), job->tags.end(), *tag) == job->tags.end()) continue;
      if (created_after && job->created_at_ms <= *created_after) continue;
      const std::int64_t index = total++;
      if (index < offset || (limit && index - offset >= *limit)) continue;
      jobs.push_back(job_summary(*job));
    }
    for (std::int64_t i = 0; i < fillers; ++i) {
      if (phase && *phase != "succeeded") continue;
      if (tag || (created_after && made <= *created_after)) continue;
      const std::int64_t index = total++;
      if (index < offset || (limit && index - offset >= *limit)) continue;
      json o = {{"created_at_ms", made}, {"exit_code", 0},       {"finished_at_ms", made},
                {"id", (1LL << 50) + i}, {"is_process", false},  {"name", "filler_" + std::to_string(i)},
                {"phase", "succeeded"},  {"started_at_ms", made}};
      if (context) o["context_name"] = *context;
      jobs.push_back(std::move(o));
    }
    return rpc_result(id, {{"jobs", std::move(jobs)}, {"total", total}});
  }
  return rpc_error(id, -32601, "Method not found");
}

// ---- HTTP -------------------------------------------------------------------

bool iequals_prefix(const std::string& line, const std::string& name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// Head and body of one request; false when the peer went away first.
bool read_request(int fd, std::string& head, std::string& body) {
  std::string data;
  char buf[8192];
  std::size_t head_end = std::string::npos;
  std::size_t want = std::string::npos;
  while (want == std::string::npos || data.size() < want) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        if (data.size() > 65536) return false;
        continue;
      }
      std::size_t length = 0;
      std::size_t pos = data.find("\r\n") + 2;
      while (pos < head_end) {
        const auto eol = data.find("\r\n", pos);
        const std::string line = data.substr(pos, eol - pos);
        if (iequals_prefix(line, "content-length:")) length = std::strtoul(line.c_str() + 15, nullptr, 10);
        pos = eol + 2;
      }
      if (length > (std::size_t{16} << 20)) return false;
      want = head_end + 4 + length;
    }
  }
  head = data.substr(0, head_end);
  body = data.substr(head_end + 4, want - head_end - 4);
  return true;
}

// The fault that applies to `method`: a "reads:" fault only to the reads.
std::string fault_for(const std::string& fault, const std::string& method) {
  static constexpr std::string_view kReads = "reads:";
  if (fault.rfind(kReads, 0) != 0) return fault;
  const bool read = method == "job.get" || method == "job.list" || method == "job.logs";
  return read ? fault.substr(kReads.size()) : std::string();
}

// Keeps the connection open without answering until the peer leaves (false)
// or, with `method`, until the fault for it is no longer "hang" (true).
bool hang(int fd, const std::optional<std::string>& method = std::nullopt) {
  char buf[4096];
  for (;;) {
    if (method) {
      std::lock_guard lock(state.mutex);
      if (fault_for(state.faults.fault, *method) != "hang") return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, method ? 50 : 1000) < 0 && errno != EINTR) return false;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      if (::read(fd, buf, sizeof buf) <= 0) return false;
    }
  }
}

void serve(int fd) {
  std::string head, body;
  if (!read_request(fd, head, body)) {
    ::close(fd);
    return;
  }
  const std::string request_line = head.substr(0, head.find("\r\n"));
  if (request_line.rfind("POST ", 0) != 0) {
    send_all(fd, http_answer(405, "Method Not Allowed", "only POST"));
    ::close(fd);
    return;
  }
  if (request_line.rfind("POST /rpc ", 0) != 0) {
    send_all(fd, http_answer(404, "Not Found", "not found"));
    ::close(fd);
    return;
  }
  json request;
  try {
    request = json::parse(body);
  } catch (const json::exception&) {
    send_all(fd, http_answer(200, "OK", rpc_error(nullptr, -32700, "Parse error").dump()));
    ::close(fd);
    return;
  }
  const json id = request.is_object() && request.contains("id") ? request["id"] : json(nullptr);
  const std::string method = request.is_object() && request.contains("method") && request["method"].is_string()
                                 ? request["method"].get<std::string>()
                                 : "";
  const json params = request.is_object() && request.contains("params") ? request["params"] : json::object();

  if (method == "standin.set_faults") {
    std::lock_guard lock(state.mutex);
    if (params.contains("fault") && params["fault"].is_string())
      state.faults.fault = params["fault"].get<std::string>();
    if (auto n = int_param(params, "fail_reads")) state.faults.fail_reads = *n;
    send_all(fd, http_answer(200, "OK", rpc_result(id, {{"ok", true}}).dump()));
    ::close(fd);
    return;
  }

  Faults faults;
  bool fail_read = false;
  {
    std::lock_guard lock(state.mutex);
    faults = state.faults;
    faults.fault = fault_for(faults.fault, method);
    const bool read = method == "job.get" || method == "job.list" || method == "job.logs";
    if (read && state.faults.fail_reads > 0) {
      --state.faults.fail_reads;
      fail_read = true;
    }
  }
  if (fail_read) {
    send_all(fd, http_answer(503, "Service Unavailable", "injected read failure"));
  } else if (faults.fault.rfind("http_status:", 0) == 0) {
    const int status = std::atoi(faults.fault.c_str() + 12);
    send_all(fd, http_answer(status, "Injected", "injected status"));
  } else if (faults.fault == "not_json") {
    send_all(fd, http_answer(200, "OK", "this is not JSON"));
  } else if (faults.fault == "error") {
    json e = rpc_error(id, -32000, "injected failure");
    e["error"]["data"] = {{"knob", "error"}};
    send_all(fd, http_answer(200, "OK", e.dump()));
  } else if (faults.fault == "hang") {
    if (hang(fd, method)) send_all(fd, http_answer(200, "OK", handle(method, params, id).dump()));
  } else if (faults.fault == "close") {
    // nothing: the connection closes below
  } else if (method == "job.create" && (faults.fault == "create_hang" || faults.fault == "create_accepted_hang")) {
    if (faults.fault == "create_accepted_hang") (void)handle(method, params, id);
    hang(fd);
  } else {
    json answer = handle(method, params, id, faults.fault == "many_jobs" ? kFillerJobs : 0);
    if (faults.fault == "no_id") answer.erase("id");
    send_all(fd, http_answer(200, "OK", answer.dump()));
  }
  ::close(fd);
}

void stop_everything(const std::string& socket_path) {
  std::lock_guard lock(state.mutex);
  for (pid_t pgid : state.running) ::kill(-pgid, SIGKILL);
  ::unlink(socket_path.c_str());
  std::error_code ec;
  fs::remove_all(state.work_dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorn_proc_standin <socket path>\n");
    return 2;
  }
  const std::string socket_path = argv[1];
  // Signals are taken by one thread, so that ending the program can first
  // end the jobs it started.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  state.faults.fault = env("VORN_PROC_STANDIN_FAULT");
  if (state.faults.fault == "none") state.faults.fault.clear();
  state.faults.fail_reads = std::atol(env("VORN_PROC_STANDIN_FAIL_READS").c_str());
  if (auto first = env("VORN_PROC_STANDIN_FIRST_ID"); !first.empty()) state.next_id = std::atoll(first.c_str());

  char work[] = "/tmp/vorn_proc_standin.XXXXXX";
  if (::mkdtemp(work) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  state.work_dir = work;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 1;
  }
  socket_path.copy(addr.sun_path, socket_path.size());
  ::unlink(socket_path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    std::perror("bind/listen");
    return 1;
  }

  std::thread([socket_path, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stop_everything(socket_path);
    std::_Exit(0);
  }).detach();

  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::perror("accept");
      return 1;
    }
    std::thread([c] { serve(c); }).detach();
  }
}
