#include "vorn_test_support/root_test.hpp"

#include "vorn_test_support/leftovers.hpp"
#include "vorn_test_support/temp_dir.hpp"

namespace vorn_test_support {

void run_root_test(std::string_view scratch_prefix, const std::function<void(const std::filesystem::path&)>& body) {
  TempDir scratch(scratch_prefix);
  run_in_fresh_namespaces([&] {
    const Leftovers leftovers;
    // A fatal assertion returns from `body` only, so the check still runs.
    body(scratch.path());
    leftovers.expect_none();
  });
}

}  // namespace vorn_test_support
