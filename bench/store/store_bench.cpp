// Object store latencies against SQLite doing the same work in the same run.
//
//   set:  store a typical Vm under a new id, durably (the store: counter file
//         and object file replaced atomically with fsync; SQLite: one table,
//         one row per object holding the same PELTO text, WAL,
//         synchronous=FULL, one transaction per write).
//   get:  load and decode the Vm by id (both sides decode the same text).
//   list: the ids of 10,000 stored VMs.
//
// Prints p50 and p99 in microseconds and the store/SQLite ratios. Run from a
// Release build; the working directory must be on the file system to measure
// (default: a fresh directory under $TMPDIR, or the first argument).
#include <wexo/db/store.hpp>

#include <vorn_compute_server/cloud/pelto_codec.hpp>

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace cloud = vorn_compute_server::cloud;
using Clock = std::chrono::steady_clock;

cloud::Vm typical_vm() {
  cloud::Vm vm;
  vm.created_at = 1'700'000'000;
  vm.updated_at = 1'700'000'360;
  vm.name = "web-frontend-01";
  vm.slice_sid = "0002";
  vm.node_sid = "0001";
  vm.state = cloud::VmState::Running;
  vm.config.cpu_count = 2;
  vm.config.image = "ubuntu-24.04:latest";
  vm.secret = "b7f1c2d9e0a34f6b8c5d7e9f1a2b3c4d";
  vm.job_id = "42";
  vm.hypervisor_id = "vm-5f2c9a1e";
  vm.ovalnet_ip = "10.77.0.12";
  vm.ssh_keys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGx8yq0cz8v1m2x3c4v5b6n7m8q9w0e1r2t3y4u5i6o7 alice@laptop",
                 "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7r8s9t0u1v2 bob@desk"};
  for (int i = 0; i < 20; ++i) {
    vm.logs.push_back(fmt::format("[2026-01-01T00:00:{:02}Z] deploy_vm background: step {} of 20 completed", i, i + 1));
  }
  vm.log_status = "completed";
  return vm;
}

struct Stats {
  double p50 = 0;
  double p99 = 0;
};

Stats measure(int n, const std::function<void(int)>& op) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    op(i);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  return {at(0.50), at(0.99)};
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

void report(const char* name, Stats store, Stats sqlite) {
  std::printf(
      "%-26s store p50 %9.1f us  p99 %9.1f us | sqlite p50 %9.1f us  p99 %9.1f us | ratio p50 %.2fx  p99 %.2fx\n", name,
      store.p50, store.p99, sqlite.p50, sqlite.p99, store.p50 / sqlite.p50, store.p99 / sqlite.p99);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base;
  if (argc > 1) {
    base = argv[1];
    fs::create_directories(base);
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/store_bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    base = tmpl;
  }
  constexpr int kSets = 500;
  constexpr int kGets = 5000;
  constexpr int kListed = 10'000;
  const cloud::Vm vm = typical_vm();
  const std::string text = *cloud::encode_vm_pelto(vm);
  std::printf("typical Vm: %zu bytes of PELTO text; %d sets, %d gets; in %s\n", text.size(), kSets, kGets,
              base.c_str());

  // ---- the store
  auto opened = wexo::open_object_store((base / "store").string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().display().c_str());
    return 1;
  }
  auto& store = **opened;
  std::vector<std::string> sids;
  const Stats store_set = measure(kSets, [&](int) {
    cloud::Vm copy = vm;
    auto sid = wexo::db_set_vm(store, copy);
    if (!sid) std::abort();
    sids.push_back(*sid);
  });
  std::mt19937 rng(7);
  wexo::CallerContextScope internal("__internal__");  // both sides return the secret
  const Stats store_get = measure(kGets, [&](int) {
    auto got = wexo::db_get_vm(store, sids[rng() % sids.size()]);
    if (!got) std::abort();
  });

  // ---- SQLite
  sqlite3* db = nullptr;
  check(sqlite3_open((base / "sqlite.db").c_str(), &db), db, "open");
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE objects(id INTEGER PRIMARY KEY, body TEXT NOT NULL);",
                     nullptr, nullptr, nullptr),
        db, "setup");
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO objects(body) VALUES (?)", -1, &insert, nullptr), db, "prepare");
  check(sqlite3_prepare_v2(db, "SELECT body FROM objects WHERE id = ?", -1, &select, nullptr), db, "prepare");
  std::vector<sqlite3_int64> ids;
  const Stats sqlite_set = measure(kSets, [&](int) {
    cloud::Vm copy = vm;
    const std::string body = *cloud::encode_vm_pelto(copy);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    ids.push_back(sqlite3_last_insert_rowid(db));
  });
  const Stats sqlite_get = measure(kGets, [&](int) {
    sqlite3_bind_int64(select, 1, ids[rng() % ids.size()]);
    check(sqlite3_step(select), db, "select");
    std::string_view body(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
    auto got = cloud::decode_vm_pelto(body);
    sqlite3_reset(select);
    if (!got) std::abort();
  });

  report("db_set_vm (new id, fsync)", store_set, sqlite_set);
  report("db_get_vm", store_get, sqlite_get);

  // ---- listing 10,000 VMs; filled without fsync, the listing never opens files
  auto list_store = wexo::open_object_store((base / "list").string());
  if (!list_store) return 1;
  fs::create_directories(base / "list" / "vm");
  for (int i = 1; i <= kListed; ++i) {
    const auto path = wexo::vm_object_path((*list_store)->vm.root(), wexo::Sid{static_cast<std::uint64_t>(i), 4});
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) return 1;
  }
  std::size_t listed = 0;
  const Stats list = measure(50, [&](int) { listed = wexo::db_list_vm(**list_store).size(); });
  std::printf("db_list_vm over %zu VMs:  p50 %.2f ms  p99 %.2f ms (goal: under 20 ms)\n", listed, list.p50 / 1000,
              list.p99 / 1000);

  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (argc <= 1) fs::remove_all(base);
  return 0;
}
