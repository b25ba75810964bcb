/*
 * Checks the image list from the TOML conversion up to a download over real HTTP. The conversion
 * tests work on text in memory, and the URL test changes the environment variable of its own
 * process. The listing tests start a child process as the web server, mostly with a file from a
 * temporary directory to serve, and pass its address to list_images. Environment variables given
 * at the start decide how that server behaves, so each failure case starts a new one.
 */
#include "vorn_compute_server/cloud/images/image_list.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn_common/log.hpp"
#include "vorn_common/process.hpp"
#include "vorn_test_support/temp_dir.hpp"

using namespace vorn_compute_server::cloud;
namespace proc = vorn_common::process;

TEST(ImagesTomlToJson, Conversions) {
  struct Case {
    const char* name;
    std::string toml;
    std::string json;
    // Elements when `images` is an array: the five dates give 5, while a string or a table gives
    // 0, just as an empty array does.
    std::size_t count;
  };
  std::vector<Case> cases = {
      {"array of tables, members sorted, types kept",
       "[[images]]\nname = \"ubuntu\"\nsize_gb = 2\nmin_gb = 1.5\ndefault = true\ntags = [\"lts\"]\n"
       "[images.extra]\nb = 1\na = 2\n"
       "[[images]]\nname = \"alpine\"\n",
       R"([{"default":true,"extra":{"a":2,"b":1},"min_gb":1.5,"name":"ubuntu","size_gb":2,"tags":["lts"]},)"
       R"({"name":"alpine"}])",
       2},
      {"empty array", "images = []\n", "[]", 0},
      {"a string", "images = \"see the web page\"\n", R"("see the web page")", 0},
      {"a table", "[images]\nx = 1\n", R"({"x":1})", 0},
      {"dates and times",
       "images = [1979-05-27T00:32:00.999999-07:00, 1979-05-27T07:32:00Z, 1979-05-27, 07:32:00, "
       "1979-05-27T07:32:00]\n",
       R"([{"$__toml_private_datetime":"1979-05-27T00:32:00.999999-07:00"},)"
       R"({"$__toml_private_datetime":"1979-05-27T07:32:00Z"},{"$__toml_private_datetime":"1979-05-27"},)"
       R"({"$__toml_private_datetime":"07:32:00"},{"$__toml_private_datetime":"1979-05-27T07:32:00"}])",
       5},
      {"floats that JSON cannot hold", "images = [nan, inf, -inf, 1.0]\n", "[null,null,null,1.0]", 4},
      {"large integers and unicode", "images = [-9223372036854775808, \"Zürich ✓\"]\n",
       "[-9223372036854775808,\"Zürich ✓\"]", 2},
  };
  for (const auto& c : cases) {
    auto r = images_toml_to_json(c.toml);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->json, c.json) << c.name;
    EXPECT_EQ(r->count, c.count) << c.name;
  }
}

TEST(ImagesTomlToJson, Failures) {
  // Valid TOML without an `images` key has its own message, apart from the parse errors below.
  auto missing = images_toml_to_json("[[other]]\nname = \"x\"\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No [[images]] entries in images.toml");
  // Each text breaks TOML in another way: an unclosed table header, a web page, a key given twice,
  // a byte that is not UTF-8, a bare key outside ASCII, and a non-ASCII punctuation mark between
  // array values. In the fifth, a good `images` value comes first and still does not save the
  // document.
  for (std::string bad : {"[[images]\nname = \"x\"\n", "<html>not toml</html>", "a = 1\na = 2\n", "x = \"\xff\"\n",
                          "images = []\n\xc3\xa9 = 1\n", "images = [1,\xe3\x80\x81 2]\n"}) {
    auto r = images_toml_to_json(bad);
    ASSERT_FALSE(r) << bad;
    // A search with rfind from position 0 can match only at the beginning, so this means "starts
    // with"; the parser's own wording after the prefix is left open.
    EXPECT_EQ(r.error().message.rfind("Failed to parse images.toml: ", 0), 0u) << r.error().message;
  }
}

// The variable belongs to the whole process: it is cleared first in case the surrounding
// environment has it, and again at the end so that later tests do not see the last value.
TEST(ImageRegistryUrl, EnvironmentOrBuiltIn) {
  ::unsetenv("VORN_COMPUTE_REGISTRY_URL");
  EXPECT_EQ(image_registry_url(), "https://images.vorn.dev/images.toml");
  ::setenv("VORN_COMPUTE_REGISTRY_URL", "", 1);
  EXPECT_EQ(image_registry_url(), "") << "set but empty is used as it is";
  ::setenv("VORN_COMPUTE_REGISTRY_URL", "http://mirror.example/i.toml", 1);
  EXPECT_EQ(image_registry_url(), "http://mirror.example/i.toml");
  ::setenv("VORN_COMPUTE_REGISTRY_URL", "http://\xff", 1);
  EXPECT_EQ(image_registry_url(), "https://images.vorn.dev/images.toml") << "not UTF-8 counts as unset";
  ::unsetenv("VORN_COMPUTE_REGISTRY_URL");
}

namespace {

// The HTTP stand-in as a child process, with the knobs given.
class HttpStandin {
 public:
  using Knobs = std::vector<std::pair<std::string, std::string>>;
  // Returns only once the child has written its port as the first line of its output, so url() is
  // usable from then on. Throws when the child cannot be spawned or no port shows up in 500 tries
  // 10 ms apart, about 5 seconds.
  explicit HttpStandin(const Knobs& knobs) {
    proc::Command cmd({HTTP_FILE_SERVER_STANDIN});
    // Knobs inherited from the test's own environment are cleared before the given ones are added,
    // so a stray setting cannot change a case.
    for (const char* k : {"HTTP_STANDIN_FILE", "HTTP_STANDIN_STATUS", "HTTP_STANDIN_REDIRECT", "HTTP_STANDIN_HANG"}) {
      cmd.env.emplace_back(k, std::nullopt);
    }
    for (auto& [k, v] : knobs) cmd.env.emplace_back(k, v);
    cmd.out = proc::Sink::to_file(dir_ / "stdout", false);
    cmd.err = proc::Sink::inherit();
    auto child = proc::spawn(cmd);
    if (!child) throw std::runtime_error(child.error().message);
    child_.emplace(std::move(*child));
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(dir_ / "stdout");
      std::string line;
      // A missing or empty file means that the port is not written yet; stoi would throw on an
      // empty line.
      if (std::getline(in, line) && !line.empty())
        port_ = std::stoi(line);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) throw std::runtime_error("the HTTP stand-in did not start");
  }
  // SIGKILL ends even a server that is holding a request open, and the wait collects the child.
  // Only then are the members destroyed, so the directory goes after the process that writes into
  // it.
  ~HttpStandin() {
    (void)child_->kill(SIGKILL);
    (void)child_->wait();
  }
  std::string url(const std::string& path = "/images.toml") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Must stay before `dir_`, which is initialised from it.
  vorn_test_support::TempDir temp_{"imgtest"};
  std::filesystem::path dir_ = temp_.path();
  std::optional<proc::Child> child_;
  int port_ = 0;
};

// Files for the stand-in to serve, in a directory removed after each test.
struct ListImages : ::testing::Test {
  vorn_test_support::TempDir temp{"imgfiles"};
  std::filesystem::path dir = temp.path();
  std::filesystem::path write_scratch(const std::string& name, const std::string& content) const {
    auto p = dir / name;
    // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of the
    // statement, so the file is complete before its path is handed to a server.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

}  // namespace

TEST_F(ListImages, ReadsTheListFromTheServerAndLogsTheCount) {
  auto file = write_scratch("ok.toml", "[[images]]\nname = \"a\"\n[[images]]\nname = \"b\"\n");
  HttpStandin server(HttpStandin::Knobs{{"HTTP_STANDIN_FILE", file.string()}});
  std::vector<std::string> lines;
  vorn_common::log::set_capture([&](vorn_common::log::Level, std::string_view target, std::string_view msg) {
    lines.push_back(std::string(target) + " " + std::string(msg));
  });
  auto r = list_images(server.url());
  // Taken out before the first ASSERT, since the capture refers to the local `lines`.
  vorn_common::log::set_capture({});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"([{"name":"a"},{"name":"b"}])");
  EXPECT_EQ(lines,
            std::vector<std::string>{"vorn_compute_server::cloud::server::rpc Loaded 2 images from " + server.url()});
}

TEST_F(ListImages, Failures) {
  auto broken = write_scratch("broken.toml", "[[images]\nname =\n");
  auto latin1 = write_scratch("latin1.toml", "[[images]]\nname = \"Z\xfcrich\"\n");
  // 8u << 20 is 8,388,608 bytes, and the comment line alone goes past it by more than ten. The
  // text is otherwise valid TOML with an `images` entry, so only its size can make it fail.
  auto big = write_scratch("big.toml", "# " + std::string((8u << 20) + 10, 'x') + "\n[[images]]\n");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> knobs;
    std::string path;
    std::string prefix;  // of the error message; the URL is filled in below
  };
  // The prefix shows which step refused: a bad status or redirect counts as a fetch failure, size
  // and encoding as read failures, and only a body that passed both reaches the parser. The loop
  // runs into the default limit of 5 redirects.
  std::vector<Case> cases = {
      {"404", {{"HTTP_STANDIN_STATUS", "404"}}, "/images.toml", "Failed to fetch image registry from {url}: "},
      {"500", {{"HTTP_STANDIN_STATUS", "500"}}, "/images.toml", "Failed to fetch image registry from {url}: "},
      {"malformed TOML", {{"HTTP_STANDIN_FILE", broken.string()}}, "/", "Failed to parse images.toml: "},
      {"body not UTF-8", {{"HTTP_STANDIN_FILE", latin1.string()}}, "/", "Failed to read registry response: "},
      {"body over 8 MiB", {{"HTTP_STANDIN_FILE", big.string()}}, "/", "Failed to read registry response: "},
      {"redirect to a local file",
       {{"HTTP_STANDIN_REDIRECT", "file:///etc/passwd"}},
       "/",
       "Failed to fetch image registry from {url}: "},
      {"redirect loop", {{"HTTP_STANDIN_REDIRECT", "/again"}}, "/", "Failed to fetch image registry from {url}: "},
  };
  // The default caps stay, but not the 10 s time limit: an 8 MiB body read
  // by a sanitized build on a busy machine can take longer, and these cases
  // are about answers, not time.
  ImageListLimits limits;
  limits.timeout = std::chrono::minutes(5);
  for (const auto& c : cases) {
    HttpStandin server(c.knobs);
    auto r = list_images(server.url(c.path), limits);
    ASSERT_FALSE(r) << c.name;
    std::string prefix = c.prefix;
    // The port is known only once the server runs, so the address is filled in here; 5 is the
    // length of "{url}". Prefixes without the placeholder stay as they are.
    if (auto at = prefix.find("{url}"); at != std::string::npos) prefix.replace(at, 5, server.url(c.path));
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << c.name << ": " << r.error().message;
  }
}

TEST_F(ListImages, UnreachableEmptyOrSlowAddresses) {
  // An empty address, which image_registry_url can return, fails as a fetch error with nothing
  // between "from " and the colon.
  auto empty = list_images("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message.rfind("Failed to fetch image registry from : ", 0), 0u) << empty.error().message;

  // The limit to http and https covers the first address too, not just redirects.
  auto scheme = list_images("file:///etc/hostname");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message.rfind("Failed to fetch image registry from file:///etc/hostname: ", 0), 0u);

  HttpStandin hanging(HttpStandin::Knobs{{"HTTP_STANDIN_HANG", "1"}});
  ImageListLimits limits;
  // Far below the default of 10 seconds, so the test is short; running out of time is reported as
  // a fetch failure.
  limits.timeout = std::chrono::milliseconds(300);
  auto slow = list_images(hanging.url(), limits);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message.rfind("Failed to fetch image registry from " + hanging.url() + ": ", 0), 0u)
      << slow.error().message;
}
