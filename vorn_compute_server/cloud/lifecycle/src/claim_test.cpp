// The overlay address a guest claims: judged against the node's own
// addresses and the other VMs' before it is stored, and judged and saved as
// one step, so that two guests claiming one address at once cannot both
// get it.
#include "lifecycle_fixture.hpp"
#include "post_start.hpp"

#include <cstdlib>
#include <thread>

namespace vorn_compute_server::cloud {
namespace {

class ClaimTest : public testing::LifecycleFixture {
 protected:
  void TearDown() override {
    ::unsetenv("OVALNET_IP");
    LifecycleFixture::TearDown();
  }
};

TEST_F(ClaimTest, NoGuestClaimsTheNodesOwnAddressOrLoopbackByAnotherName) {
  ::setenv("OVALNET_IP", "fd00:76:6f72::1", 1);
  const std::string sid = store_vm(VmState::Running, std::string("hv"));
  struct Case {
    const char* claim;
    const char* why;
  };
  const Case cases[] = {
      {"FD00:76:6F72:0::1", "which is an address of this node"},  // the daemon's own, another spelling
      {"::127.0.0.1", "which is not a usable address"},
      {"64:ff9b::7f00:1", "which is not a usable address"},
      {"2002:7f00:1::1", "which is not a usable address"},
      {"fec0::5", "which is not a usable address"},
      {"64:ff9b:1::7f00:1", "which is not a usable address"},
      {"::ffff:0:7f00:1", "which is not a usable address"},
      {"100::1", "which is not a usable address"},
      {"2001:db8:aa::fe", "which is not a usable address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claim);
    EXPECT_FALSE(lifecycle_detail::accept_ovalnet_claim(*store_, sid, c.claim, "test"));
    const auto warned = logs_.starting_with("test: VM " + sid + " claims overlay address ");
    ASSERT_FALSE(warned.empty());
    EXPECT_NE(warned.back().second.find(c.why), std::string::npos) << warned.back().second;
  }
  EXPECT_EQ(lifecycle_detail::accept_ovalnet_claim(*store_, sid, "fd00:76:6f72::2", "test"), "fd00:76:6f72::2");
}

// The node's own IPv4 address inside an IPv6 form leads to the node as
// surely as the address itself.
TEST_F(ClaimTest, NoGuestClaimsTheNodesOwnIpv4AddressInsideAnIpv6Form) {
  ::setenv("OVALNET_IP", "10.20.30.40", 1);
  const std::string sid = store_vm(VmState::Running, std::string("hv"));
  const char* const forms[] = {
      "2002:a14:1e28::1",            // 6to4
      "64:ff9b::a14:1e28",           // NAT64
      "64:ff9b:1::a14:1e28",         // NAT64, local use
      "64:ff9b:1:0:a:141e:2800:0",   // ... in the /64 layout
      "::ffff:0:a14:1e28",           // IPv4-translated
      "2001:0:a14:1e28::f5ff:fffa",  // Teredo server
      "2001:0:a00:5::f5eb:e1d7",     // Teredo client
  };
  for (const char* claim : forms) {
    SCOPED_TRACE(claim);
    EXPECT_FALSE(lifecycle_detail::accept_ovalnet_claim(*store_, sid, claim, "test"));
    const auto warned = logs_.starting_with("test: VM " + sid + " claims overlay address ");
    ASSERT_FALSE(warned.empty());
    EXPECT_NE(warned.back().second.find("which carries 10.20.30.40, an address of this node"), std::string::npos)
        << warned.back().second;
  }
  EXPECT_FALSE(lifecycle_detail::accept_ovalnet_claim(*store_, sid, "10.20.30.40", "test"));
  // A neighbour's address in the same form is another host's.
  EXPECT_EQ(lifecycle_detail::accept_ovalnet_claim(*store_, sid, "2002:a14:1e29::1", "test"), "2002:a14:1e29::1");
}

// Two guests started at once that claim one fresh address: in every round
// exactly one of them holds it afterwards.
TEST_F(ClaimTest, OfTwoGuestsClaimingOneAddressAtOnceOnlyOneGetsIt) {
  const std::string a = store_vm(VmState::Stopped, std::string("hv-a"));
  const std::string b = store_vm(VmState::Stopped, std::string("hv-b"));
  int both = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string address = "fd00:99::" + std::to_string(round + 1);
    std::atomic<int> ready{0};
    const auto claim = [&](const std::string& sid) {
      const lifecycle_detail::PostStart step{
          .store = *store_,
          .driver = *driver_,
          .guest = handler_->guest,
          .who = "claim " + sid,
          .sid = sid,
          .write = {.state = VmState::Stopped, .read_failure = "read", .save_failure = "save"},
          .address = {.learned = address},
          .done = {.line = "done"}};
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      lifecycle_detail::after_vm_up(step);
    };
    std::thread first(claim, a);
    std::thread second(claim, b);
    first.join();
    second.join();
    const int holders = (stored_vm(a).ovalnet_ip == address) + (stored_vm(b).ovalnet_ip == address);
    EXPECT_EQ(holders, 1) << "round " << round;
    if (holders > 1) ++both;
  }
  EXPECT_EQ(both, 0);
}

}  // namespace
}  // namespace vorn_compute_server::cloud
