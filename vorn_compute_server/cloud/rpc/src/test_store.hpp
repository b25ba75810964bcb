// A freshly opened store in a temporary directory, removed afterwards.
#pragma once

#include <wexo/db/store.hpp>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

namespace vorn_compute_server::cloud::testing {

class TempStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cloud_rpc_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    auto opened = wexo::open_object_store((base_ / "cloud").string());
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }
  void TearDown() override {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  std::filesystem::path base_;
  std::shared_ptr<wexo::CloudDomain> store_;
};

}  // namespace vorn_compute_server::cloud::testing
