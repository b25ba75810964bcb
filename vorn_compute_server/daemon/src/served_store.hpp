// The daemon's object server in process, for the tests of its socket: the
// compute domain over a store in a temporary directory, the handler a test
// makes for it, and the Unix server of the daemon's objects, taken down in
// the order they need (the server, the runtime, then the handler).
#pragma once

#include "vorn_compute_server/daemon/startup.hpp"

#include <vorn_common/runtime.hpp>
#include <vorn_compute_server/cloud/service/handler.hpp>
#include <wexo/db/store.hpp>
#include <wexo/object_server.hpp>
#include <wexo/unix_server.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace vorn_compute_server::testing {

class ServedStore {
 public:
  // Opens the store in `dir / "store"`.
  ::testing::AssertionResult open(const std::filesystem::path& dir) {
    auto opened = wexo::open_object_store((dir / "store").string());
    if (!opened) return ::testing::AssertionFailure() << opened.error().display();
    store_ = *opened;
    return ::testing::AssertionSuccess();
  }

  // Installs `handler` over the store and serves the daemon's objects on
  // `socket_path` with `runtime`.
  ::testing::AssertionResult serve(std::shared_ptr<cloud::ComputeServiceHandler> handler, vorn_common::Runtime& runtime,
                                   const std::string& socket_path) {
    store_->computeservice_handler.install(std::move(handler));
    if (auto started = vorn_compute_server::daemon::start_object_server(server_, "root", "cloud", store_); !started) {
      return ::testing::AssertionFailure() << started.error();
    }
    auto serving = wexo::UnixServer::start(runtime, server_, {wexo::Listener{"root", socket_path}});
    if (!serving) return ::testing::AssertionFailure() << serving.error().message;
    serving_ = std::move(*serving);
    return ::testing::AssertionSuccess();
  }

  // Shuts the server down and stops `runtime`; then the handler goes.
  void stop(vorn_common::Runtime& runtime) {
    if (serving_) serving_->shutdown();
    runtime.stop();
    if (store_) store_->computeservice_handler.install(nullptr);
  }

  [[nodiscard]] const std::shared_ptr<wexo::CloudDomain>& store() const noexcept { return store_; }

 private:
  std::shared_ptr<wexo::CloudDomain> store_;
  wexo::ObjectServer server_ = wexo::new_object_server();
  std::unique_ptr<wexo::UnixServer> serving_;
};

}  // namespace vorn_compute_server::testing
