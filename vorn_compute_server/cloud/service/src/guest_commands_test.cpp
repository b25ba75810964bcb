#include "vorn_compute_server/cloud/service/guest_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

// Every VM's commands fill only that VM's slots: with eight VMs full, a
// ninth VM (a new one too) still runs its commands, and a slot given back
// is free again.
TEST(GuestCommandLimit, AVmsSlotsAreItsOwn) {
  GuestCommandLimit limit;
  const std::size_t per_vm = GuestCommandLimit::kDefaultPerVm;
  std::vector<GuestCommandLimit::Slot> held;
  for (int vm = 0; vm < 8; ++vm) {
    for (std::size_t i = 0; i < per_vm; ++i) {
      auto slot = limit.try_take("vm" + std::to_string(vm));
      ASSERT_TRUE(slot) << vm << " " << i;
      held.push_back(std::move(*slot));
    }
    auto refused = limit.try_take("vm" + std::to_string(vm));
    ASSERT_FALSE(refused);
    EXPECT_EQ(service_error_to_string(refused.error()), "Internal error: " + std::string(kGuestCommandsBusyInVm));
  }
  EXPECT_EQ(limit.running(), 8 * per_vm);
  auto other = limit.try_take("vm-new");
  ASSERT_TRUE(other) << service_error_to_string(other.error());
  held.erase(held.begin());  // one of vm0's
  EXPECT_TRUE(limit.try_take("vm0"));
  auto again = limit.try_take("vm0");
  ASSERT_TRUE(again);
  EXPECT_FALSE(limit.try_take("vm0"));
  held.clear();
  other = limit.try_take("z");  // the slot moved into gives its own back
  EXPECT_EQ(limit.running(), 2u);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
