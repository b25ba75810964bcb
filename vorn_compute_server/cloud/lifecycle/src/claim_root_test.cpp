// An address of one of the node's interfaces is the node's own: no guest
// may claim it. The test gives the loopback device of a namespace of its own
// an address that no other test uses.
#include "post_start.hpp"

#include <vorn_common/process.hpp>
#include <vorn_test_support/namespaces.hpp>
#include <vorn_test_support/temp_dir.hpp>
#include <wexo/db/store.hpp>

#include <gtest/gtest.h>

namespace vorn_compute_server::cloud {
namespace {

TEST(OvalnetClaimOnTheNode, AnAddressOfAHostInterfaceIsNeverAGuests) {
  VORN_SKIP_UNLESS_ROOT();
  vorn_test_support::TempDir dir("claim_root_test");
  vorn_test_support::run_in_fresh_namespaces([&] {
    auto store = wexo::open_object_store((dir.path() / "cloud").string());
    ASSERT_TRUE(store) << store.error().display();
    Vm vm;
    vm.state = VmState::Running;
    vm.hypervisor_id = "hv";
    auto sid = wexo::db_set_vm(**store, vm);
    ASSERT_TRUE(sid);
    EXPECT_EQ(lifecycle_detail::accept_ovalnet_claim(**store, *sid, "fd00:c1a1::7", "test"), "fd00:c1a1::7");
    auto added = vorn_common::process::run(
        vorn_common::process::Command({"ip", "-6", "addr", "add", "fd00:c1a1::7/128", "dev", "lo"}));
    ASSERT_TRUE(added && added->success()) << (added ? added->err : added.error().message);
    EXPECT_FALSE(lifecycle_detail::accept_ovalnet_claim(**store, *sid, "fd00:c1a1::7", "test"));
    EXPECT_FALSE(lifecycle_detail::accept_ovalnet_claim(**store, *sid, "FD00:C1A1:0:0::7", "test"));
    // An IPv4 address of an interface, inside the IPv6 forms that carry one.
    EXPECT_EQ(lifecycle_detail::accept_ovalnet_claim(**store, *sid, "2002:a14:1e28::1", "test"), "2002:a14:1e28::1");
    auto added4 = vorn_common::process::run(
        vorn_common::process::Command({"ip", "-4", "addr", "add", "10.20.30.40/32", "dev", "lo"}));
    ASSERT_TRUE(added4 && added4->success()) << (added4 ? added4->err : added4.error().message);
    for (const char* claim : {"2002:a14:1e28::1", "64:ff9b::a14:1e28", "10.20.30.40"}) {
      EXPECT_FALSE(lifecycle_detail::accept_ovalnet_claim(**store, *sid, claim, "test")) << claim;
    }
  });
}

}  // namespace
}  // namespace vorn_compute_server::cloud
