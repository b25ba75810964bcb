// A freshly opened store in a temporary directory, removed afterwards.
#pragma once

#include <vorn_test_support/temp_dir.hpp>
#include <wexo/db/store.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>

namespace vorn_compute_server::cloud::testing {

// Fixture for tests that need a real store on disk. GoogleTest builds a new fixture object for
// each test, so records and sids from one test do not reach the next.
class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("cloud_rpc_test");
    base_ = temp_->path();
    auto opened = wexo::open_object_store((base_ / "cloud").string());
    // On failure this leaves `SetUp` before `store_` is set, and the test body is skipped.
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }
  void TearDown() override {
    // The fixture lets go of the store before the directory under it is removed.
    store_.reset();
    temp_.reset();
  }

  std::optional<vorn_test_support::TempDir> temp_;
  std::filesystem::path base_;
  std::shared_ptr<wexo::CloudDomain> store_;
};

}  // namespace vorn_compute_server::cloud::testing
