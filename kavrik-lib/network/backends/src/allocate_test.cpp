/*
 * Checks address parsing, the choice of address and the refusal of a shared TAP name on runtime
 * states built in memory, so no host network or root is needed. The helpers build states that
 * differ only in id, status, launch mark and addresses. Two tables cover parsing and allocation,
 * and separate tests cover a full subnet and a name clash, where the state map changes between two
 * calls.
 */
#include "kavrik/network/allocate.hpp"

#include <gtest/gtest.h>

namespace kavrik {
namespace {

// Without `saved` the network state stays unset, which is what makes the parser turn to the
// configured address; an empty state is never made.
RuntimeState vm(std::string id, VmStatus status, std::optional<std::string> saved,
                std::optional<std::string> configured = std::nullopt) {
  RuntimeState s;
  s.id = std::move(id);
  s.status = status;
  if (saved) {
    s.network_state = NetworkState{};
    s.network_state->ip_address = saved;
  }
  s.vm_config.network.ip_address = std::move(configured);
  return s;
}

// A VM whose start has recorded its mark and its address.
RuntimeState starting(std::string id, VmStatus status, std::string saved) {
  RuntimeState s = vm(std::move(id), status, std::move(saved));
  s.launching = true;
  return s;
}

// Matches the allocator's output format exactly, so the same helper serves for stored addresses
// and expected results.
std::string address(int n) { return "192.168.200." + std::to_string(n) + "/24"; }

// The status is Running throughout because parsing ignores it. The rows pin the lenient forms
// (leading zero, one plus sign, text after a further dot) as well as the limit: 65535 is read,
// 65536 is not.
TEST(ParseBridgeHostNumber, Table) {
  struct Case {
    std::optional<std::string> saved, configured;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"192.168.200.7/24", std::nullopt, 7},
      {"192.168.200.05", std::nullopt, 5},
      {"192.168.200.+9/24", std::nullopt, 9},
      {"192.168.200.300.1", std::nullopt, 300},
      {"192.168.200.65535", std::nullopt, 65535},
      {"192.168.200.65536", std::nullopt, std::nullopt},
      {"10.0.0.5/24", "192.168.200.3/24", std::nullopt},  // the saved address wins
      {std::nullopt, "192.168.200.3/24", 3},
      {"192.168.200.x", std::nullopt, std::nullopt},
      {"192.168.2005.1", std::nullopt, std::nullopt},
      {"192.168.200.", std::nullopt, std::nullopt},
      {"192.168.200.+", std::nullopt, std::nullopt},
      {"192.168.200.-1", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.value_or("-") + " " + c.configured.value_or("-"));
    EXPECT_EQ(parse_bridge_host_number(vm("a", VmStatus::Running, c.saved, c.configured)), c.expected);
  }
}

// Each row gives the other VMs, the VM being started and the full address expected. In "lowest
// free" the others hold 2, 3 and 5, and 1 is reserved, so the scan stops at 4.
TEST(AllocateGuestIp, Table) {
  struct Case {
    const char* name;
    std::vector<RuntimeState> others;
    RuntimeState current;
    std::string expected;
  };
  const auto fresh = vm("new", VmStatus::Created, std::nullopt);
  const Case cases[] = {
      {"first VM", {}, fresh, address(2)},
      {"lowest free",
       {vm("a", VmStatus::Running, address(2)), vm("b", VmStatus::Running, address(3)),
        vm("c", VmStatus::Created, address(5))},
       fresh,
       address(4)},
      {"previous address kept when free", {}, vm("new", VmStatus::Stopped, address(7)), address(7)},
      {"previous address taken: lowest free",
       {vm("a", VmStatus::Running, address(7))},
       vm("new", VmStatus::Stopped, address(7)),
       address(2)},
      {"stopped and failed VMs hold nothing",
       {vm("a", VmStatus::Stopped, address(2)), vm("b", VmStatus::Failed, address(3))},
       fresh,
       address(2)},
      {"a start under way holds its address, whatever the status says",
       {starting("a", VmStatus::Stopped, address(2)), starting("b", VmStatus::Failed, address(3))},
       fresh,
       address(4)},
      {"own entry never blocks",
       {vm("new", VmStatus::Running, address(9))},
       vm("new", VmStatus::Running, address(9)),
       address(9)},
      {"unreadable addresses reserve nothing", {vm("a", VmStatus::Running, "10.0.0.2/24")}, fresh, address(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeStateMap all;
    for (const auto& o : c.others) all[o.id] = o;
    // The VM being started is in the map too, so each row also shows that its own entry is
    // skipped. `emplace` leaves an entry of the same id in place, as in the row whose others
    // already include "new".
    all.emplace(c.current.id, c.current);
    auto r = allocate_guest_ip(all, c.current);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.expected);
  }
}

// Numbers 2 to 253 are 252 guests, which leaves just .254 for the first call. Storing a VM there
// makes 253, and the same request then fails. `last` is never put in the map, so the first call
// reserves nothing for the second.
TEST(AllocateGuestIp, ExhaustionAfter253Guests) {
  RuntimeStateMap all;
  for (int n = 2; n <= 253; ++n)
    all["vm" + std::to_string(n)] = vm("vm" + std::to_string(n), VmStatus::Running, address(n));
  const auto last = vm("new", VmStatus::Created, std::nullopt);
  auto r = allocate_guest_ip(all, last);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, address(254));
  all["vm254"] = vm("vm254", VmStatus::Running, address(254));
  auto full = allocate_guest_ip(all, last);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), Error::Kind::NetworkError);
  EXPECT_EQ(full.error().display(), "Network error: bridge subnet exhausted: no free IPv4 addresses available");
}

// Both ids begin with "abcdefgh" and so derive "tap-abcdefgh". Plenty of addresses are free, so
// the error can come only from the name check.
TEST(AllocateGuestIp, RefusesAnIdWhoseTapNameALiveVmAlreadyDerives) {
  RuntimeStateMap all;
  all["abcdefgh-1"] = vm("abcdefgh-1", VmStatus::Running, address(2));
  const auto twin = vm("abcdefgh-2", VmStatus::Created, std::nullopt);
  auto r = allocate_guest_ip(all, twin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Network error: TAP device tap-abcdefgh is in use by VM abcdefgh-1, whose id begins with the same 8 "
            "characters");
  // Stopping the other VM is the only change, which shows that its state, not its presence in the
  // map, causes the refusal.
  all["abcdefgh-1"].status = VmStatus::Stopped;
  EXPECT_TRUE(allocate_guest_ip(all, twin));
}

}  // namespace
}  // namespace kavrik
