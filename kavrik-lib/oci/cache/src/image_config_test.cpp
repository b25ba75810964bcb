/*
 * Checks how parse_image_config treats missing members, wrong types and odd casing. One table
 * pairs JSON text with the whole expected result, so a row also checks that the fields it leaves
 * out stay empty.
 */
#include "kavrik/oci/cache.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kavrik {
namespace {

struct ConfigCase {
  const char* name;
  const char* document;
  // nullopt stands for a document that is not an object or lacks "config"; an empty ImageConfig
  // stands for a "config" that is there but yields nothing.
  std::optional<ImageConfig> expected;
};

// The arguments fill ImageConfig by position, so their order must follow its members; cmd,
// entrypoint and env share one type, and swapping them would still compile.
ImageConfig config(std::vector<std::string> cmd, std::vector<std::string> entrypoint, std::vector<std::string> env,
                   std::string working_dir, std::string user, std::map<std::string, std::string> labels) {
  return ImageConfig{std::move(cmd),         std::move(entrypoint), std::move(env),
                     std::move(working_dir), std::move(user),       std::move(labels)};
}

TEST(ParseImageConfig, TableOfDocuments) {
  const ConfigCase cases[] = {
      {"typical",
       R"({"architecture":"amd64","config":{"Env":["PATH=/bin","A=b=c"],"Cmd":["/bin/bash"],
           "Entrypoint":["/init","-v"],"WorkingDir":"/srv","User":"1000:1000",
           "Labels":{"version":"24.04","vendor":"x"},"ExposedPorts":{"80/tcp":{}}},"os":"linux"})",
       config({"/bin/bash"}, {"/init", "-v"}, {"PATH=/bin", "A=b=c"}, "/srv", "1000:1000",
              {{"version", "24.04"}, {"vendor", "x"}})},
      {"no config member", R"({"Config":{"Cmd":["sh"]}})", std::nullopt},
      {"not an object", R"([{"config":{}}])", std::nullopt},
      {"config null", R"({"config":null})", ImageConfig{}},
      {"config not an object", R"({"config":["sh"]})", ImageConfig{}},
      {"non-text elements skipped", R"({"config":{"Cmd":["sh",1,"-c",null,["x"]]}})",
       config({"sh", "-c"}, {}, {}, "", "", {})},
      {"wrong types read as empty",
       R"({"config":{"Cmd":"sh","Entrypoint":{"a":"b"},"Env":null,"WorkingDir":null,"User":0}})", ImageConfig{}},
      {"one numeric label drops all", R"({"config":{"Labels":{"a":"b","n":1}}})", ImageConfig{}},
      {"labels null", R"({"config":{"Labels":null,"User":"root"}})", config({}, {}, {}, "", "root", {})},
      {"names are case-sensitive", R"({"config":{"cmd":["sh"],"workingdir":"/x","labels":{"a":"b"}}})", ImageConfig{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // json::parse throws on malformed text, so a row's document must be valid JSON even when its
    // shape is wrong.
    EXPECT_EQ(parse_image_config(nlohmann::json::parse(c.document)), c.expected);
  }
}

}  // namespace
}  // namespace kavrik
