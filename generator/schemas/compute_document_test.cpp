/*
 * Builds the OpenRPC document of the compute service from its schema text and checks it in two
 * ways: its serialized bytes against a stored golden file, and its structure directly. The
 * structural test never reads the golden file, so a dangling reference still fails after that file
 * is regenerated. Both tests stop early when parsing or building fails, because the later steps
 * dereference those results.
 */
#include <generator/schemas/openrpc.hpp>

#include <dravin/parser.hpp>
#include <vorn_compute_server/cloud/compute_schema.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using nlohmann::json;

// The OpenRPC document of the compute service's schema, byte for byte. After
// an intended change, rewrite the golden file with
//   VORN_UPDATE_GOLDEN=1 generator_test --gtest_filter='ComputeServiceDocument.*'
// and review the diff.
TEST(ComputeServiceDocument, MatchesGoldenFile) {
  const std::string golden_path =
      std::string(VORN_SOURCE_DIR) + "/generator/testdata/golden/compute_service_openrpc.json";
  const auto schema = dravin::parse_schema_text(vorn_compute_server::cloud::compute_schema_text());
  ASSERT_TRUE(schema.has_value()) << dravin::schema_error_display(schema.error());
  const auto document = generator::build_openrpc_document(*schema);
  ASSERT_TRUE(document.has_value()) << generator::generator_error_display(document.error());
  const std::string actual = document->dump(2) + "\n";

  const char* update = std::getenv("VORN_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the file; the skip then leaves the test, so nothing is
  // compared with the text just written.
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(golden_path, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "rewrote " << golden_path;
  }

  std::ifstream in(golden_path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << golden_path;
  std::stringstream expected;
  expected << in.rdbuf();
  if (expected.str() == actual) return;

  std::istringstream want(expected.str());
  std::istringstream got(actual);
  std::string want_line;
  std::string got_line;
  for (int line = 1;; ++line) {
    const bool more_want = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    if (!more_want && !more_got) break;
    if (!more_want || !more_got || want_line != got_line) {
      FAIL() << "document differs from " << golden_path << " at line " << line << ":\n  golden:    " << want_line
             << "\n  generated: " << got_line;
    }
  }
  // Reached when every line agrees but the bytes differ, as when only one text has the final
  // newline, which getline hides.
  FAIL() << "document differs from " << golden_path;
}

TEST(ComputeServiceDocument, HasTheServiceMethodsAndResolvableReferences) {
  const auto schema = dravin::parse_schema_text(vorn_compute_server::cloud::compute_schema_text());
  ASSERT_TRUE(schema.has_value());
  const auto document = generator::build_openrpc_document(*schema);
  ASSERT_TRUE(document.has_value());
  const json& methods = (*document)["methods"];
  // Must stop the test on a mismatch, since the const indexing below needs elements 0 and 24 to
  // exist.
  ASSERT_EQ(methods.size(), 25u);
  EXPECT_EQ(methods[0]["name"], "ComputeService.node_register");
  EXPECT_EQ(methods[24]["name"], "ComputeService.job_logs");
  EXPECT_EQ((*document)["info"]["title"], "ComputeService");
  EXPECT_EQ((*document)["info"]["version"], "1.0.0");

  // Every "$ref" of the document names a component of the document.
  const json& schemas = (*document)["components"]["schemas"];
  const std::string prefix = "#/components/schemas/";
  std::size_t refs = 0;
  // Flattening keys each leaf by its JSON pointer, so a reference at any depth becomes a path such
  // as "/components/schemas/N/items/$ref". The named value must outlive the loop, as items() only
  // refers to it.
  const json flat = document->flatten();
  for (const auto& [path, value] : flat.items()) {
    // The size test comes first because size() - 5 would wrap around for a shorter path.
    if (path.size() < 5 || path.compare(path.size() - 5, 5, "/$ref") != 0) continue;
    ++refs;
    const auto target = value.get<std::string>();
    ASSERT_EQ(target.rfind(prefix, 0), 0u) << path;
    EXPECT_TRUE(schemas.contains(target.substr(prefix.size()))) << path << " -> " << target;
  }
  // Without a reference the loop would pass having checked nothing.
  EXPECT_GT(refs, 0u);
  EXPECT_TRUE(schemas.contains("otime"));
}

}  // namespace
