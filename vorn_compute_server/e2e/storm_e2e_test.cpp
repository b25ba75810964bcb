// A storm over the whole node, end to end: several clients deploy, delete,
// start, stop and restart a few VMs at once while the daemon is killed
// (SIGKILL) or interrupted (SIGINT) at random moments and started again, on
// the in-process path and through process-manager jobs running the real
// `kavrik` tool, with virtiofs overlay roots and block-image roots, in fresh
// network and mount namespaces (root only).
//
// After each round the node is looked at from outside (records and slices
// over the socket, hypervisor processes from /proc, their VMs' states from
// the VM directories) and every invariant is checked (`violations`):
//   - a slice is bound only to a record that exists;
//   - no slice is free while its record's hypervisor runs;
//   - every hypervisor process belongs to exactly one record, and no record
//     has two;
//   - no two running VMs share an address (guest address of the VM manager,
//     overlay address of the record);
//   - no request on one record ends or changes another record's hypervisor:
//     a bystander VM of another tenant (its own secret), which no client
//     addresses with that secret, runs on with the same record, hypervisor
//     id and hypervisor process however the clients name its sid and its id
//     on their own records (`attach_hypervisor`) and then stop, restart or
//     delete them.
//   - a record at rest says running exactly when a hypervisor of its VM runs;
//   - once the clients have stopped and the node is at rest (before the
//     daemon is ended), each VM is as the last power request accepted for it
//     by that daemon asked (running after a start or restart, stopped after
//     a stop), on both paths. The last daemon of a round is sent no
//     deletion, and then one last start, stop or restart of each VM that
//     nothing overlaps, so that every VM whose last request was accepted is
//     checked.
// After the last round every VM is deleted, and then no record, bound slice,
// process, TAP device, mount, loop device or VM directory may be left.
//
// Environment: VORN_STORM_ROUNDS (default 4: each path with each root kind
// once), VORN_STORM_KILLS (kills per round, default 2), VORN_STORM_SEED (the
// seed to replay; otherwise one is drawn and printed).
#include "vm_host_support.hpp"

#include <kavrik/vm/release_vm_dir.hpp>
#include <vorn_proc_standin/launcher.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace e2e = vorn_compute_server::testing;
using namespace vorn_compute_server::testing::host;
using vorn_proc_standin::VornProcStandin;

namespace {

// ---- the node seen from outside, and its invariants ------------------------------

struct Snapshot {
  struct Record {
    std::string sid, state;
    std::optional<std::string> hypervisor_id, ovalnet_ip;
  };
  struct Slice {
    std::string sid, status;
    std::optional<std::string> vm_sid;
  };
  // A hypervisor process, by the VM directory its API socket lies in; the
  // name and guest address of that VM's state (none when it has no state).
  struct Hypervisor {
    int pid = 0;
    std::string vm_id;
    std::optional<std::string> name, address;
  };
  std::vector<Record> records;
  std::vector<Slice> slices;
  std::vector<Hypervisor> hypervisors;
};

// The state that the last power request accepted for a VM asked for
// ("running" or "stopped"), by record id; only for VMs whose last request
// the daemon looked at took.
using Asked = std::map<std::string, std::string>;

bool at_rest(const std::string& state) { return state == "running" || state == "stopped" || state == "error"; }

std::string describe(const Snapshot::Hypervisor& h) {
  return "hypervisor " + std::to_string(h.pid) + " of VM " + h.vm_id + (h.name ? " (named " + *h.name + ")" : "");
}

// The VM of another tenant that no client addresses with its secret, as it
// was when the storm began.
struct Bystander {
  std::string sid, hypervisor_id;
  int pid = 0;
};

// Every invariant the snapshot breaks, one text each, beginning with the
// invariant's name; with `bystander`, also that it runs on as it was; with
// `asked`, also that each VM named there is as its last request asked.
std::vector<std::string> violations(const Snapshot& s, const Bystander* bystander = nullptr, const Asked& asked = {}) {
  std::vector<std::string> out;
  if (bystander != nullptr) {
    const auto record = std::find_if(s.records.begin(), s.records.end(),
                                     [&](const Snapshot::Record& r) { return r.sid == bystander->sid; });
    const auto vmm = std::find_if(s.hypervisors.begin(), s.hypervisors.end(),
                                  [&](const Snapshot::Hypervisor& h) { return h.pid == bystander->pid; });
    std::string what;
    if (record == s.records.end()) {
      what = "its record is gone";
    } else if (record->state != "running" || record->hypervisor_id != bystander->hypervisor_id) {
      what = "its record is " + record->state + " with hypervisor id " + record->hypervisor_id.value_or("(none)");
    } else if (vmm == s.hypervisors.end() || vmm->vm_id != bystander->hypervisor_id) {
      what = "its hypervisor " + std::to_string(bystander->pid) + " no longer runs";
    }
    if (!what.empty()) {
      out.push_back("another record's hypervisor changed: VM " + bystander->sid + " (hypervisor VM " +
                    bystander->hypervisor_id + "), which no request named, changed: " + what);
    }
  }
  std::map<std::string, const Snapshot::Record*> records;
  for (const auto& r : s.records) records[r.sid] = &r;
  std::map<std::string, int> bound;  // slices bound to each sid
  for (const auto& slice : s.slices) {
    if (!slice.vm_sid) continue;
    ++bound[*slice.vm_sid];
    if (!records.count(*slice.vm_sid)) {
      out.push_back("slice bound to no record: slice " + slice.sid + " (" + slice.status + ") names VM " +
                    *slice.vm_sid + ", which has no record");
    }
  }
  std::map<std::string, std::vector<const Snapshot::Hypervisor*>> per_record;
  for (const auto& h : s.hypervisors) {
    std::vector<const Snapshot::Record*> owners;
    for (const auto& r : s.records) {
      if (r.hypervisor_id == h.vm_id || (h.name && *h.name == r.sid)) owners.push_back(&r);
    }
    if (owners.size() != 1) {
      out.push_back("hypervisor not of exactly one record: " + describe(h) + " belongs to " +
                    std::to_string(owners.size()) + " records");
      continue;
    }
    per_record[owners.front()->sid].push_back(&h);
    if (bound[owners.front()->sid] == 0) {
      out.push_back("slice free under a running hypervisor: " + describe(h) + " runs for VM " + owners.front()->sid +
                    ", which has no slice bound");
    }
  }
  for (const auto& [sid, hypervisors] : per_record) {
    if (hypervisors.size() > 1) {
      std::string which;
      for (const auto* h : hypervisors) which += " " + std::to_string(h->pid);
      out.push_back("two hypervisors for one record: VM " + sid + " has" + which);
    }
  }
  for (const auto& r : s.records) {
    if (!at_rest(r.state)) continue;
    const bool runs = std::any_of(s.hypervisors.begin(), s.hypervisors.end(), [&](const Snapshot::Hypervisor& h) {
      return r.hypervisor_id == h.vm_id || (h.name && *h.name == r.sid);
    });
    if (runs != (r.state == "running")) {
      out.push_back("record disagrees with its hypervisor: VM " + r.sid + " says " + r.state + " while " +
                    (runs ? "a hypervisor of it runs" : "no hypervisor of it runs"));
    }
    if (auto want = asked.find(r.sid); want != asked.end() && want->second != r.state) {
      out.push_back("last request did not decide: VM " + r.sid + " was last asked to be " + want->second + " and is " +
                    r.state);
    }
  }
  std::map<std::string, std::vector<std::string>> holders;
  for (const auto& h : s.hypervisors) {
    if (h.address) holders["guest address " + *h.address].push_back("VM " + h.vm_id);
  }
  for (const auto& r : s.records) {
    if (r.state == "running" && r.ovalnet_ip) holders["overlay address " + *r.ovalnet_ip].push_back("record " + r.sid);
  }
  for (const auto& [address, who] : holders) {
    if (who.size() < 2) continue;
    std::string all;
    for (const auto& w : who) all += " " + w;
    out.push_back("address shared by running VMs: " + address + " held by" + all);
  }
  return out;
}

std::optional<std::string> text_member(const nlohmann::json& j, const char* name) {
  if (j.is_object() && j.contains(name) && j[name].is_string()) return j[name].get<std::string>();
  return std::nullopt;
}

// The hypervisor processes of the VMs of `home`.
std::vector<Snapshot::Hypervisor> hypervisors_of(const fs::path& home) {
  const std::string vms = (home / "kavrik" / "vms").string() + "/";
  std::vector<Snapshot::Hypervisor> out;
  for (const auto& p : processes()) {
    if (fs::path(p.argv[0]).filename().string().find("cloud-hypervisor") == std::string::npos) continue;
    for (std::size_t i = 0; i + 1 < p.argv.size(); ++i) {
      const std::string& socket = p.argv[i + 1];
      if (p.argv[i] != "--api-socket" || socket.rfind(vms, 0) != 0) continue;
      Snapshot::Hypervisor h;
      h.pid = p.pid;
      h.vm_id = fs::path(socket.substr(vms.size())).begin()->string();
      const auto state = json::parse(read_all(home / "kavrik" / "vms" / h.vm_id / "state.json"), nullptr, false);
      h.name = text_member(state, "name");
      if (state.is_object() && state.contains("network_state")) {
        h.address = text_member(state["network_state"], "ip_address");
      }
      out.push_back(std::move(h));
    }
  }
  return out;
}

// The bystander's tenant.
constexpr const char* kBystanderSecret = "bystander-s3cret";

Snapshot snapshot(e2e::DaemonProcess& d, const fs::path& home) {
  Snapshot s;
  std::set<std::string> seen;
  for (const char* secret : {kSecret, kBystanderSecret}) {
    for (const auto& vm : d.result("computeservice.list_vms", {{"secret", secret}})) {
      if (!seen.insert(vm.value("sid", "")).second) continue;
      s.records.push_back({vm.value("sid", ""), vm.value("state", ""), text_member(vm, "hypervisor_id"),
                           text_member(vm, "ovalnet_ip")});
    }
  }
  for (const auto& slice : d.result("computeservice.list_slices")) {
    s.slices.push_back({slice.value("sid", ""), slice.value("status", ""), text_member(slice, "vm_sid")});
  }
  s.hypervisors = hypervisors_of(home);
  return s;
}

}  // namespace

// Each invariant has a snapshot that breaks it, and only it; a node at rest
// breaks none.
TEST(StormCheck, EachInvariantIsReportedWhenBroken) {
  using R = Snapshot::Record;
  using S = Snapshot::Slice;
  using H = Snapshot::Hypervisor;
  const R running{"0a", "running", "aaaaaaaaaaaa", "fd00::1"};
  const R stopped{"0b", "stopped", "bbbbbbbbbbbb", std::nullopt};
  const R deploying{"0c", "provisioning", std::nullopt, std::nullopt};
  const S slice_a{"01", "in_use", "0a"}, slice_c{"03", "in_use", "0c"}, free_slice{"02", "free", std::nullopt};
  const H vmm_a{100, "aaaaaaaaaaaa", "0a", "192.168.200.2/24"};
  // A deployment's hypervisor, known by its name before the record has its id.
  const H vmm_c{101, "cccccccccccc", "0c", "192.168.200.3/24"};
  const Snapshot healthy{{running, stopped, deploying}, {slice_a, free_slice, slice_c}, {vmm_a, vmm_c}};
  ASSERT_TRUE(violations(healthy, nullptr, {{"0a", "running"}, {"0b", "stopped"}}).empty());

  struct Case {
    const char* invariant;
    Snapshot snapshot;
  };
  const Case cases[] = {
      {"slice bound to no record", {{running}, {slice_a, {"02", "in_use", "0z"}}, {vmm_a}}},
      {"slice bound to no record", {{running}, {slice_a, {"02", "free", "0z"}}, {vmm_a}}},
      {"slice free under a running hypervisor", {{running, stopped}, {free_slice}, {vmm_a}}},
      {"slice free under a running hypervisor", {{running, deploying}, {slice_a, free_slice}, {vmm_a, vmm_c}}},
      {"hypervisor not of exactly one record", {{stopped}, {}, {{102, "dddddddddddd", std::nullopt, std::nullopt}}}},
      {"hypervisor not of exactly one record", {{running}, {slice_a}, {vmm_a, {103, "eeeeeeeeeeee", "0x", {}}}}},
      {"hypervisor not of exactly one record",
       {{running, {"0d", "deleted", std::nullopt, std::nullopt}}, {slice_a}, {{104, "aaaaaaaaaaaa", "0d", {}}}}},
      {"two hypervisors for one record",
       {{running}, {slice_a}, {vmm_a, {105, "ffffffffffff", "0a", "192.168.200.9/24"}}}},
      {"address shared by running VMs",
       {{running, deploying}, {slice_a, slice_c}, {vmm_a, {106, "cccccccccccc", "0c", "192.168.200.2/24"}}}},
      {"address shared by running VMs",
       {{running, {"0e", "running", "eeeeeeeeeeee", "fd00::1"}},
        {slice_a, {"05", "in_use", "0e"}},
        {vmm_a, {107, "eeeeeeeeeeee", "0e", "192.168.200.7/24"}}}},
      {"record disagrees with its hypervisor",
       {{{"0b", "stopped", "bbbbbbbbbbbb", {}}}, {{"02", "in_use", "0b"}}, {{108, "bbbbbbbbbbbb", {}, {}}}}},
      {"record disagrees with its hypervisor", {{running, stopped}, {slice_a}, {}}},
      {"record disagrees with its hypervisor",
       {{{"0f", "error", "ffffffffffff", {}}}, {{"06", "in_use", "0f"}}, {{109, "ffffffffffff", "0f", {}}}}},
  };
  for (const auto& c : cases) {
    const auto found = violations(c.snapshot);
    ASSERT_EQ(found.size(), 1u) << c.invariant << ": " << ::testing::PrintToString(found);
    EXPECT_EQ(found.front().rfind(c.invariant, 0), 0u) << found.front();
  }
  // A VM that is not as its last accepted power request asked.
  for (const Asked& asked : {Asked{{"0a", "stopped"}}, Asked{{"0b", "running"}}}) {
    const auto found = violations(healthy, nullptr, asked);
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
    EXPECT_EQ(found.front().rfind("last request did not decide", 0), 0u) << found.front();
  }
}

// A bystander whose record or hypervisor changed is reported, and only
// then.
TEST(StormCheck, AChangeOfTheBystandersHypervisorIsReported) {
  using R = Snapshot::Record;
  using S = Snapshot::Slice;
  using H = Snapshot::Hypervisor;
  const Bystander bystander{"0b", "bbbbbbbbbbbb", 200};
  const R running{"0b", "running", "bbbbbbbbbbbb", std::nullopt};
  const S slice{"01", "in_use", "0b"};
  const H vmm{200, "bbbbbbbbbbbb", "0b", "192.168.200.2/24"};
  ASSERT_TRUE(violations({{running}, {slice}, {vmm}}, &bystander).empty());
  const Snapshot broken[] = {
      {{{"0b", "stopped", "bbbbbbbbbbbb", std::nullopt}}, {slice}, {}},
      {{{"0b", "running", "0a", std::nullopt}}, {slice}, {vmm}},
      {{running}, {slice}, {{201, "bbbbbbbbbbbb", "0b", "192.168.200.2/24"}}},
      {{{"0b", "deleted", "bbbbbbbbbbbb", std::nullopt}}, {slice}, {vmm}},
  };
  for (const auto& s : broken) {
    const auto found = violations(s, &bystander);
    const auto changed = std::count_if(found.begin(), found.end(), [](const std::string& v) {
      return v.rfind("another record's hypervisor changed", 0) == 0;
    });
    EXPECT_EQ(changed, 1) << ::testing::PrintToString(found);
  }
  // Gone altogether, with its hypervisor ended too.
  const auto found = violations({{}, {}, {}}, &bystander);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front(),
            "another record's hypervisor changed: VM 0b (hypervisor VM bbbbbbbbbbbb), which no request named, "
            "changed: its record is gone");
}

namespace {

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// One JSON-RPC request over the socket; the reply (null when none came).
json call(const std::string& socket, const std::string& method, const json& params) {
  static std::atomic<int> next_id{1};
  const json request = {{"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", params}};
  auto reply = e2e::unix_request(socket, request.dump(), std::chrono::seconds(20));
  if (!reply) return nullptr;
  return json::parse(*reply, nullptr, false);
}

const char* const kPowerMethods[] = {"computeservice.start_vm", "computeservice.stop_vm", "computeservice.restart_vm"};

// Clients at work on a few VMs until told to stop: each picks, at random,
// a deployment (while fewer than `max_vms` are known), or a deletion, start,
// stop or restart of a VM it knows (its own or another client's), or names
// on the record of a VM it knows another VM: another record's sid or
// hypervisor id, the bystander's, or the beginning of the bystander's id
// (`attach_hypervisor`).
class Clients {
 public:
  Clients(std::string socket, std::string image, std::uint64_t seed, int count, std::size_t max_vms,
          Bystander bystander)
      : socket_(std::move(socket)), image_(std::move(image)), max_vms_(max_vms), bystander_(std::move(bystander)) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, seed, i] { work(seed + static_cast<std::uint64_t>(i)); });
    }
  }
  ~Clients() { stop(); }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  void know(const std::string& sid) {
    const std::lock_guard lock(mutex_);
    sids_.insert(sid);
  }
  // A new daemon serves from now on: what an earlier one accepted may have
  // been cut by its end.
  void new_daemon() {
    const std::lock_guard lock(mutex_);
    ++generation_;
    accepted_.clear();
    unanswered_.clear();
  }
  // The state that the last power request accepted for each VM by the
  // current daemon asked for. Requests whose answers overlapped may have
  // been taken in either order: a VM counts only when every request that
  // may have been its last asked the same. A request that got no answer (its
  // client gave up waiting) may still have been taken at any later moment:
  // its VM does not count.
  [[nodiscard]] Asked asked() {
    const std::lock_guard lock(mutex_);
    Asked out;
    for (const auto& [sid, list] : accepted_) {
      if (unanswered_.count(sid) != 0) continue;
      std::uint64_t latest_sent = 0;
      for (const auto& a : list) latest_sent = std::max(latest_sent, a.sent);
      std::set<std::string> last;
      for (const auto& a : list) {
        if (a.answered > latest_sent || a.sent == latest_sent) last.insert(a.target);
      }
      if (last.size() == 1) out[sid] = *last.begin();
    }
    return out;
  }
  [[nodiscard]] int requests() const { return requests_; }
  // From now on only deployments (while fewer than `max_vms` are known)
  // and starts, stops and restarts: no VM goes, so that each VM's last
  // requests are power requests.
  void power_requests_only() { power_only_ = true; }
  // Once the clients have stopped: one start, stop or restart of each VM
  // known, one after another, so that no other request overlaps the last
  // one of a VM (overlapping requests may have been taken in either order).
  void last_requests(std::mt19937_64& rng) {
    std::set<std::string> known;
    {
      const std::lock_guard lock(mutex_);
      known = sids_;
    }
    for (const auto& sid : known) {
      request(sid, kPowerMethods[rng() % std::size(kPowerMethods)]);
      ++requests_;
    }
  }
  // The VMs for which the current daemon has accepted a power request.
  [[nodiscard]] std::size_t vms_with_accepted_requests() {
    const std::lock_guard lock(mutex_);
    return accepted_.size();
  }

 private:
  void work(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    while (!stop_) {
      std::optional<std::string> sid;
      bool deploy = false;
      {
        const std::lock_guard lock(mutex_);
        deploy = sids_.size() < max_vms_ && rng() % 3 == 0;
        if (!deploy && !sids_.empty()) sid = *std::next(sids_.begin(), static_cast<long>(rng() % sids_.size()));
      }
      if (deploy) {
        const json reply = call(socket_, "computeservice.deploy_vm", deploy_params("storm", image_));
        if (reply.is_object() && reply.contains("result") && reply["result"].is_object()) {
          know(reply["result"].value("sid", ""));
        }
      } else if (sid && !power_only_ && rng() % 4 == 0) {
        attach_another(*sid, rng);
      } else if (sid) {
        const bool deletion = !power_only_ && rng() % 4 == 0;
        request(*sid, deletion ? "computeservice.delete_vm" : kPowerMethods[rng() % std::size(kPowerMethods)]);
      }
      ++requests_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    }
  }

  // `method` on VM `sid`, noted when it is an accepted power request.
  void request(const std::string& sid, const std::string& method) {
    std::uint64_t generation = 0;
    {
      const std::lock_guard lock(mutex_);
      generation = generation_;
    }
    const std::uint64_t sent = ++clock_;
    const json reply = call(socket_, method, vm_params(sid));
    const std::uint64_t answered = ++clock_;
    const bool accepted = reply.is_object() && reply.contains("result") && reply["result"].is_object();
    if (accepted && method != "computeservice.delete_vm") {
      const std::lock_guard lock(mutex_);
      if (generation == generation_) {
        accepted_[sid].push_back({sent, answered, method == "computeservice.stop_vm" ? "stopped" : "running"});
      }
    } else if (reply.is_null()) {
      const std::lock_guard lock(mutex_);
      if (generation == generation_) unanswered_.insert(sid);
    }
    // A VM deleted, or found gone, makes room for another deployment.
    const bool deleted = method == "computeservice.delete_vm" && reply.is_object() && reply.contains("result") &&
                         reply["result"] == true;
    const bool gone = reply.is_object() && reply.contains("error") &&
                      reply["error"].value("message", "").find("ot found") != std::string::npos;
    if (deleted || gone) {
      const std::lock_guard lock(mutex_);
      sids_.erase(sid);
      accepted_.erase(sid);
    }
  }

  // Names another VM on the record of VM `sid`.
  void attach_another(const std::string& sid, std::mt19937_64& rng) {
    std::optional<std::string> other;
    {
      const std::lock_guard lock(mutex_);
      std::vector<std::string> others;
      for (const auto& known : sids_) {
        if (known != sid) others.push_back(known);
      }
      if (!others.empty()) other = others[rng() % others.size()];
    }
    std::string hid;
    switch (rng() % 5) {
      case 0: hid = bystander_.sid; break;
      case 1: hid = bystander_.hypervisor_id; break;
      case 2: hid = bystander_.hypervisor_id.substr(0, 6); break;
      case 3: hid = other.value_or(bystander_.sid); break;
      default: {
        const json vm = other ? call(socket_, "computeservice.get_vm", vm_params(*other)) : json(nullptr);
        hid = vm.is_object() && vm.contains("result") ? text_member(vm["result"], "hypervisor_id").value_or("") : "";
        if (hid.empty()) hid = bystander_.hypervisor_id;
      }
    }
    (void)call(socket_, "computeservice.attach_hypervisor",
               {{"vm_sid", sid}, {"hypervisor_id", hid}, {"secret", kSecret}});
  }

  std::string socket_, image_;
  std::size_t max_vms_;
  Bystander bystander_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> power_only_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::set<std::string> sids_;
  // An accepted power request: when it was sent and answered (on one
  // clock for all clients), and the state it asks for.
  struct Accepted {
    std::uint64_t sent, answered;
    std::string target;
  };
  std::atomic<std::uint64_t> clock_{0};
  std::uint64_t generation_ = 0;                           // of the daemon; under mutex_
  std::map<std::string, std::vector<Accepted>> accepted_;  // by the current daemon, per VM; under mutex_
  std::set<std::string> unanswered_;  // VMs with a request the current daemon did not answer; under mutex_
  std::vector<std::thread> threads_;
};

bool settling(const Snapshot& s) {
  for (const auto& r : s.records) {
    if (r.state == "provisioning" || r.state == "starting" || r.state == "stopping" || r.state == "restarting") {
      return true;
    }
  }
  return false;
}

std::vector<int> pids_of(const Snapshot& s) {
  std::vector<int> pids;
  for (const auto& h : s.hypervisors) pids.push_back(h.pid);
  return pids;
}

// The node once it has come to rest after a restart: no record in a state
// of work under way and the same hypervisors twice in a row, or what it is
// after a bounded wait. A violation counts only when a second look, a while
// later, still shows it: a step caught between two of its writes is no
// fault, one that stays is.
std::vector<std::string> lasting_violations(e2e::DaemonProcess& d, const fs::path& home, const Bystander& bystander,
                                            const Asked& asked = {}) {
  const auto look = [&] { return snapshot(d, home); };
  Snapshot last = look();
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Snapshot now = look();
    const bool same = pids_of(now) == pids_of(last);
    last = std::move(now);
    if (same && !settling(last)) break;
  }
  const auto first = violations(last, &bystander, asked);
  if (first.empty()) return {};
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto second = violations(look(), &bystander, asked);
  std::vector<std::string> lasting;
  for (const auto& v : first) {
    if (std::find(second.begin(), second.end(), v) != second.end()) lasting.push_back(v);
  }
  return lasting;
}

// Whatever the node left on the host despite the deletions (a fault the
// storm found) is stopped here, so that the test leaves nothing running:
// what each VM directory holds released, its TAP device deleted.
void stop_what_was_left(const fs::path& home) {
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator(home / "kavrik" / "vms", ec)) {
    if (dir.is_directory()) (void)kavrik::release_vm_dir(dir.path());
  }
  for (const auto& held : host_holdings(home, kTapDevices)) {
    const std::string device = held.substr(held.rfind(' ') + 1);
    (void)vorn_common::process::run(vorn_common::process::Command({"ip", "link", "delete", device}));
  }
}

// Deploys the bystander with its own secret and waits until it runs.
Bystander deploy_bystander(e2e::DaemonProcess& d, const fs::path& home, const std::string& image) {
  json params = deploy_params("bystander", image);
  params["secret"] = kBystanderSecret;
  const json deployed = d.result("computeservice.deploy_vm", params);
  Bystander b;
  b.sid = deployed.value("sid", "");
  for (int i = 0; i < 600 && b.pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const json vm = d.result("computeservice.get_vm", {{"sid", b.sid}, {"secret", kBystanderSecret}});
    if (vm.value("state", "") != "running" || !text_member(vm, "hypervisor_id")) continue;
    b.hypervisor_id = *text_member(vm, "hypervisor_id");
    for (const auto& h : hypervisors_of(home)) {
      if (h.vm_id == b.hypervisor_id) b.pid = h.pid;
    }
  }
  EXPECT_NE(b.pid, 0) << "the bystander VM " << b.sid << " did not come up";
  return b;
}

struct StormTally {
  int kills = 0, interrupts = 0, requests = 0;
  std::size_t decided = 0;            // VMs checked against their last accepted power request
  std::map<std::string, int> broken;  // per invariant
};

std::string invariant_of(const std::string& violation) { return violation.substr(0, violation.find(':')); }

}  // namespace

TEST(StormE2e, ClientsAndKillsNeverBreakTheNodesInvariants) {
  VORN_SKIP_UNLESS_ROOT();
  const long rounds = env_number("VORN_STORM_ROUNDS", 4);
  const long kills_per_round = env_number("VORN_STORM_KILLS", 2);
  const std::uint64_t seed =
      static_cast<std::uint64_t>(env_number("VORN_STORM_SEED", std::random_device{}() & 0x7fffffff));
  std::cout << "storm: seed " << seed << " (VORN_STORM_SEED), " << rounds << " rounds, " << kills_per_round
            << " kills each" << std::endl;
  on_vm_host("storm_e2e", [&](const fs::path& scratch, ts::LocalRegistry& registry) {
    const std::string image = e2e::push_guest_image(registry, scratch / "image");
    const VirtiofsKernelConfig virtiofs(scratch);
    StormHost host(scratch, "home", virtiofs.kernel());
    const fs::path pm_socket = scratch / "pm.sock";
    std::mt19937_64 rng(seed);
    StormTally tally;
    std::vector<std::string> found;
    // Every overlay probe answers at once, with one address for all: the
    // node must give it to one running VM at most.
    const std::map<std::string, std::string> quick_probe = {{"CH_STANDIN_OVALNET_IP", "fd00:76:6f72::42"}};
    Bystander bystander;

    for (long round = 0; round < rounds; ++round) {
      const bool jobs = round % 2 == 1;
      const bool block = (round / 2) % 2 == 1;
      const std::string label = "round " + std::to_string(round) + " (" + (jobs ? "jobs" : "in process") + ", " +
                                (block ? "block-image" : "virtiofs") + " root)";
      const HostSetup setup{quick_probe, block, ""};
      std::unique_ptr<VornProcStandin> pm;
      std::map<std::string, std::string> extra;
      if (jobs) {
        auto started = VornProcStandin::start(pm_socket, host.options(setup).env, host.home());
        ASSERT_TRUE(started) << started.error();
        pm = std::move(*started);
        extra = {{"VORN_PROC_SOCKET", pm_socket.string()}, {"VORN_COMPUTE_JOB_POLL_MS", "50"}};
      }
      const auto options = host.options(setup, extra);
      {
        auto d = start_daemon(host.home(), options);
        if (round == 0) {
          ASSERT_TRUE(d.result("computeservice.node_register").is_object());
          ASSERT_NO_FATAL_FAILURE(bystander = deploy_bystander(d, host.home(), image));
        }
        Clients clients(d.socket_path(), image, rng(), 4, 3, bystander);
        for (const auto& vm : d.result("computeservice.list_vms", {{"secret", kSecret}})) clients.know(vm["sid"]);
        // SIGKILL or SIGINT, one at random.
        const auto end_daemon = [&] {
          if (rng() % 2 == 0) {
            d.signal_and_wait(SIGKILL);
            ++tally.kills;
          } else {
            (void)d.interrupt_and_wait();
            ++tally.interrupts;
          }
        };
        for (long k = 0; k < kills_per_round; ++k) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 3000));
          end_daemon();
          clients.new_daemon();
          d = start_daemon(host.home(), options);
        }
        // The last daemon serves the clients a while too, with no deletion,
        // so that the VMs' last requests are power requests it took:
        // until it has accepted power requests for two VMs (its start-up
        // settles each VM first, and a VM being settled or created refuses
        // them), at most a minute, and a moment more.
        clients.power_requests_only();
        for (int i = 0; i < 600 && clients.vms_with_accepted_requests() < 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 2000));
        clients.stop();
        clients.last_requests(rng);
        tally.requests += clients.requests();
        // At rest after the last requests, on the daemon that took them: each
        // VM as its last accepted power request asked.
        const Asked asked = clients.asked();
        tally.decided += asked.size();
        for (const auto& v : lasting_violations(d, host.home(), bystander, asked)) {
          found.push_back(label + " (before the end): " + v);
          ++tally.broken[invariant_of(v)];
        }
        end_daemon();
      }
      // The restart after the round, with no client at work.
      auto d = start_daemon(host.home(), options);
      for (const auto& v : lasting_violations(d, host.home(), bystander)) {
        found.push_back(label + ": " + v);
        ++tally.broken[invariant_of(v)];
      }
      EXPECT_EQ(d.interrupt_and_wait(), 0) << label << d.stderr_text();
      pm.reset();
      std::cout << "storm: " << label << " done" << std::endl;
    }

    // Every VM deleted: nothing may be left.
    host.wait_for_lingering_programs();
    auto d = start_daemon(host.home(), host.options());
    json vms;
    for (int i = 0; i < 120; ++i) {
      vms = d.result("computeservice.list_vms", {{"secret", kSecret}});
      if (!vms.is_array() || vms.empty()) break;
      for (const auto& vm : vms) (void)d.call("computeservice.delete_vm", vm_params(vm["sid"]));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (int i = 0;
         i < 60 &&
         d.call("computeservice.get_vm", {{"sid", bystander.sid}, {"secret", kBystanderSecret}}).contains("result");
         ++i) {
      (void)d.call("computeservice.delete_vm", {{"sid", bystander.sid}, {"secret", kBystanderSecret}});
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::set<std::string> left = wait_until_nothing_held(host.home());
    for (const auto& vm : d.result("computeservice.list_vms", {{"secret", kSecret}}))
      left.insert("record " + vm.dump());
    for (const auto& s : d.result("computeservice.list_slices")) {
      if (s.contains("vm_sid") || s.value("status", "") != "free") left.insert("slice " + s.dump());
    }
    for (const auto& l : left) {
      found.push_back("left after deleting every VM: " + l);
      ++tally.broken["left after deleting every VM"];
    }
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.stderr_text();
    if (!left.empty()) stop_what_was_left(host.home());

    std::string broken;
    for (const auto& [invariant, n] : tally.broken) broken += "\n  " + invariant + ": " + std::to_string(n);
    std::cout << "storm: seed " << seed << ", " << rounds << " rounds, " << tally.kills << " SIGKILL and "
              << tally.interrupts << " SIGINT (with the rounds' ends), " << tally.requests << " client requests, "
              << tally.decided << " VMs checked against their last power request;"
              << " violations:" << (broken.empty() ? " none" : broken) << std::endl;
    std::string all;
    for (const auto& f : found) all += "\n  " + f;
    EXPECT_TRUE(found.empty()) << "seed " << seed << ":" << all;
  });
}
