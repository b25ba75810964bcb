// A temporary store with the compute-service handler installed, host sources
// under the temporary directory, and a `call` that goes through the compute
// method router the way the object server reaches the arms.
#pragma once

#include "vorn_compute_server/cloud/service/dispatch.hpp"
#include "vorn_compute_server/cloud/service/vm_access.hpp"
#include "vorn_compute_server/cloud/service/handler.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/hypervisor/stub_driver.hpp>
#include <vorn_compute_server/cloud/rpc/router.hpp>
#include <vorn_test_support/json_rpc.hpp>
#include <vorn_test_support/temp_dir.hpp>
#include <wexo/db/store.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn_compute_server::cloud::testing {

namespace fs = std::filesystem;

class ServiceFixture : public ::testing::Test {
 protected:
  // A fresh directory each time: a test may tear down and set up again.
  void SetUp() override {
    temp_.emplace("cloud_service_test");
    dir_ = temp_->path();
    auto store = wexo::open_object_store((dir_ / "root" / "cloud").string());
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
    set_meminfo_kb(16 * 1048576ull);
    set_df("Size\n 100G\n");
    write(dir_ / "hostname", "node-a\n");
    set_hostname_program("fallback-host");
  }

  void TearDown() override {
    vorn_common::log::set_capture({});
    if (store_) store_->computeservice_handler.install(nullptr);
    temp_.reset();
  }

  // Installs a handler; `slice_size` and `reserve` as the settings give them.
  std::shared_ptr<ComputeServiceHandler> install_handler(std::uint32_t slice_size = 4, std::uint32_t reserve = 1,
                                                         std::shared_ptr<StatsSampler> sampler = nullptr) {
    HostSources host;
    host.meminfo_path = (dir_ / "meminfo").string();
    host.hostname_path = (dir_ / "hostname").string();
    host.df_argv = {(dir_ / "df").string(), "-BG", "--output=size", "/"};
    host.hostname_argv = {(dir_ / "hostname_program").string()};
    auto handler = std::make_shared<ComputeServiceHandler>(store_, std::make_shared<StubDriver>(),
                                                           (dir_ / "no_proc.sock").string(), std::move(sampler),
                                                           slice_size, reserve, std::move(host));
    store_->computeservice_handler.install(handler);
    return handler;
  }

  ServiceOutcome call(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    auto reply = dispatch_compute_method(*store_, RpcRequest{std::string(method), "", params});
    if (reply.success) return std::move(reply.result);
    return tl::make_unexpected(reply.error.value_or(""));
  }

  // The result parsed as JSON; fails the test on an error reply.
  nlohmann::json call_ok(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    return vorn_test_support::expect_result(method, vorn_test_support::reply_of_outcome(call(method, params)));
  }
  // The error message; fails the test on a result.
  std::string call_error(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    return vorn_test_support::expect_error(method, vorn_test_support::reply_of_outcome(call(method, params)));
  }

  void set_meminfo_kb(std::uint64_t kb) {
    write(dir_ / "meminfo", "MemTotal:       " + std::to_string(kb) + " kB\nMemFree:  1000 kB\n");
  }
  void set_meminfo_text(const std::string& text) { write(dir_ / "meminfo", text); }
  void set_df(const std::string& output) { write_program(dir_ / "df", output); }
  void set_hostname_program(const std::string& output) { write_program(dir_ / "hostname_program", output); }
  void set_hostname_file(const std::string& text) { write(dir_ / "hostname", text); }

  // Stores a VM directly, as a client's `vm.set` would, and returns its sid text.
  std::string store_vm(std::optional<std::string> secret, VmState state = VmState::Running,
                       std::vector<std::string> logs = {}) {
    Vm vm;
    vm.created_at = 100;
    vm.updated_at = 200;
    vm.name = "vm";
    vm.state = state;
    vm.config.cpu_count = 1;
    vm.config.image = "img";
    vm.secret = std::move(secret);
    vm.logs = std::move(logs);
    auto sid = wexo::db_set_vm(*store_, vm);
    EXPECT_TRUE(sid);
    return sid ? *sid : std::string();
  }

  // The stored record, secret included.
  Vm stored_vm(const std::string& sid) {
    auto vm = wexo::with_caller_context("__internal__", [&] { return wexo::db_get_vm(*store_, sid); });
    EXPECT_TRUE(vm) << vm.error().display();
    return vm ? *vm : Vm{};
  }

  // Collects the service's log lines while alive.
  struct LogCapture {
    LogCapture() {
      vorn_common::log::init({vorn_common::log::Directive{"", vorn_common::log::Level::Debug}}, false);
      vorn_common::log::set_capture([this](vorn_common::log::Level, std::string_view, std::string_view message) {
        std::lock_guard guard(mutex);
        lines.emplace_back(message);
      });
    }
    ~LogCapture() {
      vorn_common::log::set_capture({});
      vorn_common::log::init({vorn_common::log::Directive{"", vorn_common::log::Level::Info}}, false);
    }
    std::vector<std::string> snapshot() {
      std::lock_guard guard(mutex);
      return lines;
    }
    bool contains(std::string_view line) {
      for (const auto& l : snapshot()) {
        if (l == line) return true;
      }
      return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  static void write(const fs::path& path, const std::string& text) {
    auto r = vorn_common::write_file_atomic(path, text, 0644);
    ASSERT_TRUE(r) << path;
  }
  // A stand-in program that prints `output` (written next to it) and exits 0.
  static void write_program(const fs::path& path, const std::string& output) {
    write(path.string() + ".out", output);
    write(path, "#!/bin/sh\ncat '" + path.string() + ".out'\n");
    ::chmod(path.c_str(), 0755);
  }

  std::optional<vorn_test_support::TempDir> temp_;
  fs::path dir_;
  std::shared_ptr<wexo::CloudDomain> store_;
};

}  // namespace vorn_compute_server::cloud::testing
