/*
 * Pins down what callers see from the driver that cannot run VMs: which operations fail and with
 * what text, which queries succeed empty, and that the only warning comes from making the driver.
 * The failing operations return different types, so a helper reduces each result to its error text
 * and one table can compare them.
 */
#include "vorn_compute_server/cloud/hypervisor/stub_driver.hpp"

#include "vorn_common/log.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace cloud = vorn_compute_server::cloud;
namespace vlog = vorn_common::log;

namespace {

// Reduces any operation's result to its error text, or "" on success.
template <class T>
std::string error_text(const tl::expected<T, cloud::DriverError>& r) {
  return r ? std::string() : r.error().message;
}

}  // namespace

TEST(StubDriver, LifecycleAndQueryOperationsFailWithTheFixedText) {
  // Held through the interface type, whose declaration supplies the default for the last argument
  // that create_vm is not given below.
  std::shared_ptr<const cloud::HypervisorDriver> d = std::make_shared<cloud::StubDriver>();
  const std::pair<const char*, std::function<std::string()>> ops[] = {
      {"create_vm", [&] { return error_text(d->create_vm("abcd", "ubuntu:24.04", 2, 8192, 40)); }},
      {"start_vm", [&] { return error_text(d->start_vm("abcd")); }},
      {"stop_vm", [&] { return error_text(d->stop_vm("abcd")); }},
      {"delete_vm", [&] { return error_text(d->delete_vm("abcd")); }},
      {"vm_status", [&] { return error_text(d->vm_status("abcd")); }},
      {"console_log", [&] { return error_text(d->console_log("abcd")); }},
      {"find_guest", [&] { return error_text(d->find_guest("abcd")); }},
      {"exec",
       [&] {
         return error_text(d->exec({"abcd", "abcd"}, "echo", std::vector<std::string>(10000, "arg"), nullptr));
       }},
  };
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), "VM operations require Linux (drel-lib)") << name;

  auto resolved = d->resolve_external_vm("abcd");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message, "resolve_external_vm not supported");
  EXPECT_EQ(resolved.error().cause, nullptr);
}

TEST(StubDriver, QueriesSucceedWithNothingForAnyIdentifier) {
  cloud::StubDriver d;
  for (std::string id : {"", "abcd", "no such vm"}) {
    auto ip = d.get_ovalnet_ip(id);
    // Two levels are checked: the outer result says that the query worked, the inner optional that
    // it found nothing.
    ASSERT_TRUE(ip);
    EXPECT_FALSE(*ip);
    auto pid = d.vm_pid(id);
    ASSERT_TRUE(pid);
    EXPECT_FALSE(*pid);
  }
  EXPECT_TRUE(d.refresh_vm_states());
}

TEST(StubDriver, InstallingItWarnsOnce) {
  std::vector<std::string> lines;
  vlog::set_capture([&](vlog::Level level, std::string_view target, std::string_view msg) {
    lines.push_back(fmt::format("{} {}: {}", static_cast<int>(level), target, msg));
  });
  auto d = cloud::new_stub_driver();
  (void)d->start_vm("abcd");  // no per-call log line
  // The capture refers to the local `lines`, so it is taken out before the first ASSERT, which
  // could leave the test early.
  vlog::set_capture({});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "2 vorn_compute_server::cloud::server::rpc::hypervisor: Using StubDriver — VM operations are "
                       "not available on this platform"});
}
