// The interface's own answer to "is this VM named so?", which every path of
// the node asks the same way.
#include "vorn_compute_server/cloud/hypervisor/driver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cloud = vorn_compute_server::cloud;

// A tool's lookup of a name also answers for the exact id and for a VM whose
// id begins with the text: only a VM reported under exactly that name, or
// (when it reports none) one whose id cannot have matched, is named so.
TEST(ExternalVmName, OnlyTheVmOfThatNameIsNamedSo) {
  struct Case {
    std::string id;
    std::optional<std::string> name;
    std::string asked;
    bool named;
  };
  const Case cases[] = {
      {"0a1b2c3d4e5f", std::string("web"), "web", true},     {"0a1b2c3d4e5f", std::string("web-2"), "web", false},
      {"0a1b2c3d4e5f", std::string("other"), "0a1b", false},  // found by the beginning of its id
      {"0a1b2c3d4e5f", std::nullopt, "web", true},            // no id begins with "web"
      {"0a1b2c3d4e5f", std::nullopt, "0a1b", false},          // may be the beginning of its id
      {"0a1b2c3d4e5f", std::nullopt, "0a1b2c3d4e5f", false},  // its id, no name
  };
  for (const auto& c : cases) {
    const cloud::ExternalVm vm(c.id, "running", std::nullopt, c.name);
    EXPECT_EQ(vm.named(c.asked), c.named) << c.id << " " << c.name.value_or("<none>") << " asked " << c.asked;
  }
}
