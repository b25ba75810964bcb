/*
 * Runs the image listing call end to end against a local HTTP server process that serves a file
 * written by the test. The helper starts the server, learns its port from the server's output and
 * puts the address in an environment variable. That happens after the handler is installed, so the
 * variable has to be read when the call is made.
 */
#include "service_fixture.hpp"

#include <vorn_common/process.hpp>

#include <chrono>
#include <csignal>
#include <thread>

namespace vorn_compute_server::cloud::testing {
namespace {

using nlohmann::json;

// `list_images` against the web server's stand-in serving a file.
class ListImages : public ServiceFixture {
 protected:
  // Stops the server and clears the variable before the base teardown, so that neither reaches the
  // next test.
  void TearDown() override {
    if (server_) {
      (void)server_->kill(SIGKILL);
      (void)server_->wait();
    }
    ::unsetenv("VORN_COMPUTE_REGISTRY_URL");
    ServiceFixture::TearDown();
  }

  // Serves `body` and points the registry URL at it.
  void serve(const std::string& body) {
    write(dir_ / "images.toml", body);
    vorn_common::process::Command cmd;
    cmd.argv = {HTTP_FILE_SERVER_STANDIN};
    cmd.env = {{"HTTP_STANDIN_FILE", (dir_ / "images.toml").string()},
               {"HTTP_STANDIN_PORT", std::nullopt},
               {"HTTP_STANDIN_STATUS", std::nullopt},
               {"HTTP_STANDIN_REDIRECT", std::nullopt},
               {"HTTP_STANDIN_HANG", std::nullopt}};
    cmd.out = vorn_common::process::Sink::to_file(dir_ / "port", false);
    cmd.err = vorn_common::process::Sink::null();
    auto child = vorn_common::process::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message;
    server_.emplace(std::move(*child));
    std::string port;
    // Polls for about five seconds at most (500 waits of 10 ms). The port counts only once its
    // line feed is there, so a half-written number is never used.
    for (int i = 0; i < 500 && port.empty(); ++i) {
      if (auto text = vorn_common::read_file(dir_ / "port"); text && text->find('\n') != std::string::npos) {
        port = text->substr(0, text->find('\n'));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_FALSE(port.empty());
    ::setenv("VORN_COMPUTE_REGISTRY_URL", ("http://127.0.0.1:" + port + "/images.toml").c_str(), 1);
  }

  std::optional<vorn_common::process::Child> server_;
};

TEST_F(ListImages, TheImageListIsAJsonStringHoldingTheArray) {
  install_handler();
  serve("[[images]]\nname = \"alpine\"\nsize = 3\n\n[[images]]\nname = \"debian\"\n");
  json result = call_ok("computeservice.list_images");
  ASSERT_TRUE(result.is_string()) << result;
  // The result is JSON text inside a JSON string, and an image without a size has no such member
  // instead of a null.
  EXPECT_EQ(result.get<std::string>(), R"([{"name":"alpine","size":3},{"name":"debian"}])");
}

TEST_F(ListImages, FailuresAreInternalErrors) {
  install_handler();
  ::setenv("VORN_COMPUTE_REGISTRY_URL", "", 1);
  auto error = call_error("computeservice.list_images");
  // The gap before the second colon is the empty URL; what follows it is left unchecked.
  EXPECT_EQ(error.rfind("Internal error: Failed to fetch image registry from : ", 0), 0u) << error;

  serve("title = \"no images\"\n");
  EXPECT_EQ(call_error("computeservice.list_images"), "Internal error: No [[images]] entries in images.toml");
}

}  // namespace
}  // namespace vorn_compute_server::cloud::testing
