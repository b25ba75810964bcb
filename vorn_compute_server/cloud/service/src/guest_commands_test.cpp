#include "vorn_compute_server/cloud/service/guest_commands.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

// Two per VM, three on the node: each refusal names the bound that was met,
// and a slot given back is free again for any VM.
TEST(GuestCommandLimit, PerVmAndPerNodeBounds) {
  GuestCommandLimit limit(2, 3);
  struct Step {
    std::string vm;
    std::string_view refusal;  // empty: a slot
  };
  std::vector<GuestCommandLimit::Slot> held;
  for (const Step& step : std::vector<Step>{
           {"a", ""},
           {"a", ""},
           {"a", kGuestCommandsBusyInVm},
           {"b", ""},
           {"c", kGuestCommandsBusyOnNode},
           {"b", kGuestCommandsBusyOnNode},
       }) {
    auto slot = limit.try_take(step.vm);
    if (step.refusal.empty()) {
      ASSERT_TRUE(slot) << step.vm;
      held.push_back(std::move(*slot));
    } else {
      ASSERT_FALSE(slot) << step.vm;
      EXPECT_EQ(service_error_to_string(slot.error()), "Internal error: " + std::string(step.refusal));
    }
  }
  EXPECT_EQ(limit.running(), 3u);
  held.erase(held.begin());  // one of a's
  EXPECT_TRUE(limit.try_take("c"));
  auto again = limit.try_take("a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(limit.try_take("a"));
  held.clear();
  again = limit.try_take("z");  // the slot moved into gives its own back
  EXPECT_EQ(limit.running(), 1u);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
