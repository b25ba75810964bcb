// The one fixture of tests that need root: fresh network and mount
// namespaces (run_in_fresh_namespaces), a scratch directory, and at the end
// the check that nothing the test made is left: no process, mount, network
// device or loop device (Leftovers), whatever way the body ended.
//
//   TEST(BlockImage, HasTheLabel) {
//     VORN_SKIP_UNLESS_ROOT();
//     vorn_test_support::run_root_test("block_test", [&](const std::filesystem::path& scratch) {
//       ... mount, create devices, start programs beneath `scratch` ...
//     });
//   }
//
// The scratch directory is a TempDir made before the namespaces are entered
// and removed after they have ended (so after every mount in it is gone).
// Keep disk images in it: the loop-device check covers only TempDirs.
// Same threading rules as run_in_fresh_namespaces.
#pragma once

#include "vorn_test_support/namespaces.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace vorn_test_support {

void run_root_test(std::string_view scratch_prefix, const std::function<void(const std::filesystem::path&)>& body);

}  // namespace vorn_test_support
