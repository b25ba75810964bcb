// A temporary store with the compute-service handler installed over a
// scripted driver, the `kavrik` stand-in first on PATH, log capture, and a
// `call` that runs a method on a runtime's blocking pool the way the daemon
// dispatches requests.
#pragma once

#include "kavrik_standin.hpp"
#include "vorn_compute_server/cloud/lifecycle/background.hpp"
#include "vorn_compute_server/cloud/lifecycle/reconcile.hpp"
#include "vorn_compute_server/cloud/lifecycle/scripted_driver.hpp"

#include <vorn_common/file_system.hpp>
#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/rpc/router.hpp>
#include <vorn_compute_server/cloud/service/dispatch.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <vorn_compute_server/cloud/service/secret.hpp>
#include <vorn_test_support/json_rpc.hpp>
#include <vorn_test_support/temp_dir.hpp>
#include <wexo/db/store.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn_compute_server::cloud::testing {

// The store's files through the real file system, except that opening a
// path that contains the text given to `fail_opening` fails with EMFILE
// (descriptors exhausted), and the removal of a path that ends with the text
// given to `gate_removal` waits until `open_gate`, as does the first sync of
// a directory whose path ends with the text given to `gate_directory_sync`
// (a record written there is then in place, its writer not yet on).
class SeamFileSystem final : public vorn_common::FileSystem {
 public:
  void fail_opening(std::string part) {
    std::lock_guard lock(mutex_);
    failing_ = std::move(part);
  }
  void gate_removal(std::string suffix) {
    std::lock_guard lock(mutex_);
    gated_ = std::move(suffix);
  }
  void gate_directory_sync(std::string suffix) {
    std::lock_guard lock(mutex_);
    gated_sync_ = std::move(suffix);
  }
  // Whether a removal or sync reached the gate, waiting for it (bounded) when not.
  bool wait_at_gate() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return at_gate_; });
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    changed_.notify_all();
  }

  int open(const char* path, int flags, mode_t mode) override {
    {
      std::lock_guard lock(mutex_);
      if (!failing_.empty() && std::string_view(path).find(failing_) != std::string_view::npos) {
        errno = EMFILE;
        return -1;
      }
    }
    return real().open(path, flags, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override { return real().read(fd, buffer, size); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return real().write(fd, data, size); }
  int fsync(int fd) override { return real().fsync(fd); }
  int close(int fd) override { return real().close(fd); }
  int rename(const char* from, const char* to) override { return real().rename(from, to); }
  int sync_directory(const char* path) override {
    {
      std::unique_lock lock(mutex_);
      if (!gated_sync_.empty() && std::string_view(path).ends_with(gated_sync_)) {
        gated_sync_.clear();  // the first one only
        wait_at_open_gate(lock);
      }
    }
    return real().sync_directory(path);
  }
  int unlink(const char* path) override {
    {
      std::unique_lock lock(mutex_);
      if (!gated_.empty() && std::string_view(path).ends_with(gated_)) wait_at_open_gate(lock);
    }
    return real().unlink(path);
  }

 private:
  static vorn_common::FileSystem& real() { return vorn_common::real_file_system(); }
  void wait_at_open_gate(std::unique_lock<std::mutex>& lock) {
    at_gate_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return gate_open_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string failing_;
  std::string gated_;
  std::string gated_sync_;
  bool at_gate_ = false;
  bool gate_open_ = false;
};

class LifecycleFixture : public ::testing::Test {
 protected:
  // A fresh directory each time: a test may tear down and set up again.
  void SetUp() override {
    temp_.emplace("cloud_lifecycle_test");
    dir_ = temp_->path();
    auto store = wexo::open_object_store((dir_ / "root" / "cloud").string());
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
    driver_ = std::make_shared<ScriptedDriver>();
    install(driver_);
    kavrik_.env().prepend_path(KavrikStandin::program_dir());
    kavrik_.env().unset("VORN_COMPUTE_DEFAULT_IMAGE");
  }

  void TearDown() override {
    wait_background_tasks();
    if (store_) store_->computeservice_handler.install(nullptr);
    temp_.reset();
  }

  void install(std::shared_ptr<HypervisorDriver> driver) {
    handler_ = std::make_shared<ComputeServiceHandler>(store_, std::move(driver), (dir_ / "no_proc.sock").string(),
                                                       nullptr, 4, 1);
    handler_->guest.retry_pause = std::chrono::milliseconds(0);
    store_->computeservice_handler.install(handler_);
  }

  // A handler whose jobs go to the process manager at `socket`, polled
  // often, with guest steps that do not pause.
  void use_process_manager(const std::string& socket) {
    handler_ = std::make_shared<ComputeServiceHandler>(store_, driver_, socket, nullptr, 4, 1);
    handler_->guest.retry_pause = std::chrono::milliseconds(0);
    handler_->job_poll_interval = std::chrono::milliseconds(10);
    store_->computeservice_handler.install(handler_);
  }

  // The store opened again over the same files, through `seam_`.
  void use_seam() {
    store_->computeservice_handler.install(nullptr);
    auto store = wexo::open_object_store((dir_ / "root" / "cloud").string(), seam_);
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
    install(driver_);
  }

  // Stores a node "node-a" and `count` free slices of 4 GB and 50 GB with the
  // given indices (0..count-1 when none given); returns the slice ids in the
  // order of `indices`.
  std::vector<std::string> register_node(std::size_t count, std::vector<std::uint32_t> indices = {}) {
    ComputeNode node;
    node.hostname = "node-a";
    node.slice_count = static_cast<std::uint32_t>(count);
    auto node_sid = wexo::db_set_compute_node(*store_, node);
    EXPECT_TRUE(node_sid);
    if (indices.empty()) {
      for (std::uint32_t i = 0; i < count; ++i) indices.push_back(i);
    }
    std::vector<std::string> ids;
    for (auto index : indices) {
      Slice s;
      s.node_sid = node_sid ? *node_sid : "";
      s.index = index;
      s.memory_gb = 4;
      s.disk_gb = 50;
      auto id = wexo::db_set_slice(*store_, s);
      EXPECT_TRUE(id);
      ids.push_back(id ? *id : "");
    }
    return ids;
  }

  // Start-up's reconciliation, with the settling of each VM (in its own
  // queue) waited for.
  tl::expected<void, DriverError> reconcile_settled() {
    auto reconciled = reconcile(*handler_);
    wait_background_tasks();
    return reconciled;
  }

  // A method call as the object server makes it, on a pool thread of a runtime.
  ServiceOutcome call(const std::string& method, const nlohmann::json& params) {
    std::promise<ServiceOutcome> done;
    auto answer = done.get_future();
    runtime_.spawn_blocking([&] {
      auto reply = dispatch_compute_method(*store_, RpcRequest{method, "", params});
      done.set_value(reply.success ? ServiceOutcome(reply.result)
                                   : ServiceOutcome(tl::make_unexpected(reply.error.value_or(""))));
    });
    return answer.get();
  }
  // The same through the daemon's asynchronous form, where a method that
  // waits for a VM does so holding no thread: its outcome once answered.
  std::future<ServiceOutcome> call_async(const std::string& method, const nlohmann::json& params) {
    auto done = std::make_shared<std::promise<ServiceOutcome>>();
    auto answer = done->get_future();
    runtime_.spawn_blocking([this, done, method, params] {
      dispatch_compute_method_async(*store_, RpcRequest{method, "", params}, [done](wexo::RpcResponse reply) {
        done->set_value(reply.success ? ServiceOutcome(reply.result)
                                      : ServiceOutcome(tl::make_unexpected(reply.error.value_or(""))));
      });
    });
    return answer;
  }
  nlohmann::json call_ok(const std::string& method, const nlohmann::json& params) {
    return vorn_test_support::expect_result(method, vorn_test_support::reply_of_outcome(call(method, params)));
  }
  std::string call_error(const std::string& method, const nlohmann::json& params) {
    return vorn_test_support::expect_error(method, vorn_test_support::reply_of_outcome(call(method, params)));
  }

  nlohmann::json deploy_params(std::string name = "web-1", std::uint32_t slices = 1,
                               std::vector<std::string> keys = {}) {
    return {{"name", name}, {"slice_count", slices}, {"secret", "s3cret"}, {"image", ""}, {"ssh_keys", keys}};
  }

  // Waits (bounded) until `done` holds; the tasks run on other threads.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  Vm stored_vm(const std::string& sid) {
    auto vm = wexo::with_caller_context("__internal__", [&] { return wexo::db_get_vm(*store_, sid); });
    EXPECT_TRUE(vm) << sid << ": " << vm.error().display();
    return vm ? *vm : Vm{};
  }
  bool vm_exists(const std::string& sid) { return static_cast<bool>(wexo::db_get_vm(*store_, sid)); }
  Slice stored_slice(const std::string& sid) {
    auto s = wexo::db_get_slice(*store_, sid);
    EXPECT_TRUE(s) << sid;
    return s ? *s : Slice{};
  }

  // The daemon-log lines of VM `sid`'s log writes so far, in order, with their levels.
  std::vector<std::pair<vorn_common::log::Level, std::string>> vm_log_notes(const std::string& sid) const {
    std::vector<std::pair<vorn_common::log::Level, std::string>> out;
    for (auto& line : logs_.all()) {
      const std::string_view text = line.second;
      if (text.starts_with("vm_log_start: [" + sid + "] ") || text.starts_with("vm_log: [" + sid + "] ")) {
        out.push_back(std::move(line));
      }
    }
    return out;
  }

  // What `vm_log_notes` shows for the first section of a deployment of one
  // slice (`slice`) on node-a with the default image, followed by `more`.
  static std::vector<std::pair<vorn_common::log::Level, std::string>> first_section_notes(
      const std::string& sid, const std::string& slice, const std::vector<std::string>& more) {
    using vorn_common::log::Level;
    std::vector<std::pair<Level, std::string>> out = {
        {Level::Info, "vm_log_start: [" + sid + "] Starting deployment... (total: 1 lines)"}};
    std::vector<std::string> lines = {"Target node: node-a", "Allocating 1 slice(s)...",
                                      "Slice size: 50 GB disk, 4096 MB RAM", "Allocated slices: [\"" + slice + "\"]"};
    lines.insert(lines.end(), more.begin(), more.end());
    for (const auto& line : lines) {
      out.emplace_back(Level::Debug,
                       "vm_log: [" + sid + "] " + line + " (total: " + std::to_string(out.size() + 1) + " lines)");
    }
    return out;
  }

  // Stores a VM directly, as a client's `vm.set` would; returns its id.
  std::string store_vm(VmState state, std::optional<std::string> hid, std::vector<std::string> logs = {},
                       std::optional<std::string> name = std::string("web")) {
    Vm vm;
    vm.created_at = 100;
    vm.updated_at = 100;
    vm.name = std::move(name);
    vm.state = state;
    vm.config.cpu_count = 1;
    vm.config.image = "img";
    vm.secret = "s3cret";
    vm.job_id = "7";
    vm.hypervisor_id = std::move(hid);
    vm.logs = std::move(logs);
    auto sid = wexo::db_set_vm(*store_, vm);
    EXPECT_TRUE(sid);
    return sid ? *sid : "";
  }

  // Binds slice `slice_sid` to VM `vm_sid` with the given status.
  void bind(const std::string& slice_sid, const std::string& vm_sid, SliceStatus status = SliceStatus::InUse) {
    auto s = stored_slice(slice_sid);
    s.status = status;
    s.vm_sid = vm_sid;
    ASSERT_TRUE(wexo::db_set_slice(*store_, s));
  }

  SeamFileSystem seam_;  // before the store, which reads through it
  std::optional<vorn_test_support::TempDir> temp_;
  fs::path dir_;
  std::shared_ptr<wexo::CloudDomain> store_;
  std::shared_ptr<ScriptedDriver> driver_;
  std::shared_ptr<ComputeServiceHandler> handler_;
  KavrikStandin kavrik_;
  LogLines logs_;
  vorn_common::Runtime runtime_{vorn_common::RuntimeOptions{1, 64, std::chrono::milliseconds(1000)}};
};

}  // namespace vorn_compute_server::cloud::testing
