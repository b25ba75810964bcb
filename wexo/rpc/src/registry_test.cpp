/*
 * Checks the object registry through its public functions, with fake handlers told apart by the
 * type name they report. The fixture builds one context, "root", with one domain, "cloud", and
 * four handlers, and each test works on its own fresh copy of that. The tests cover lookup errors
 * word for word, the order of domain names, what a second registration keeps or drops, and the
 * state shared by copies of a server. The last test starts from an empty server, because there the
 * start-up function has to create everything.
 */
#include "fake_handler.hpp"
#include "wexo/object_server.hpp"

#include <gtest/gtest.h>

using namespace wexo;
using wexo::testing::CallLog;
using wexo::testing::FakeHandler;

namespace {

// The type given here is the name the handler reports, not the key it is registered under, so a
// test can make the two differ. Without a log of its own each handler gets a new one, as a default
// argument is evaluated on every call.
std::unique_ptr<DomainHandler> handler(std::string type, std::shared_ptr<CallLog> log = std::make_shared<CallLog>()) {
  return std::make_unique<FakeHandler>(
      "d", std::move(type), std::move(log), [](std::string_view, const nlohmann::json&) { return std::string(); },
      [](const ObjectRequest& r) {
        return ObjectResponse{r.request_id, "", true};
      });
}

// Asks the handler itself through its entry, which shows the object behind a reference rather than
// the key that found it.
std::string type_of(const HandlerEntryRef& e) {
  return e->with_read([](const DomainHandler& h) { return h.type_name(); });
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    register_context(server, "root");
    // A failed ASSERT in SetUp keeps the test body from running, so the tests may take the
    // fixture's names as present.
    ASSERT_TRUE(register_domain(server, "root", "cloud"));
    for (const char* t : {"computenode", "slice", "sshkeystore", "vm"}) {
      ASSERT_TRUE(register_handler(server, "root", "cloud", t, handler(t)));
    }
  }
  ObjectServer server;
};

}  // namespace

TEST_F(Registry, LookupsAndTheirErrors) {
  EXPECT_EQ(resolve_context(server, "root").value(), std::vector<std::string>{"cloud"});
  EXPECT_EQ(type_of(resolve_type_handler(server, "root", "cloud", "vm").value()), "vm");

  // Lookup goes context, domain, type, and the first one missing is reported: "other" fails on the
  // context although "cloud" and "vm" exist elsewhere. "VM" fails because names match by exact
  // bytes.
  const std::pair<tl::expected<HandlerEntryRef, Error>, std::string> failures[] = {
      {resolve_type_handler(server, "root", "cloud", "VM"), "Unknown type: Type 'VM' not found in domain"},
      {resolve_type_handler(server, "root", "nosuch", "vm"), "Redis operation error: Domain 'nosuch' not found"},
      {resolve_type_handler(server, "other", "cloud", "vm"), "Redis operation error: Context 'other' not found"},
      {resolve_domain_handler(server, "root", "nosuch"), "Redis operation error: Domain 'nosuch' not found"},
  };
  for (const auto& [result, text] : failures) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), text);
  }
  // The registering functions must give the same texts as the lookups, and must not create a
  // missing parent on the way.
  EXPECT_EQ(register_domain(server, "other", "d").error().display(),
            "Redis operation error: Context 'other' not found");
  EXPECT_EQ(set_domain_schema(server, "root", "x", "").error().display(),
            "Redis operation error: Domain 'x' not found");
  EXPECT_EQ(register_handler(server, "root", "x", "vm", handler("vm")).error().display(),
            "Redis operation error: Domain 'x' not found");
}

TEST_F(Registry, DomainsComeInByteOrder) {
  // Added out of order and beside the fixture's "cloud", so neither insertion order nor case-blind
  // sorting would give the expected list.
  for (const char* d : {"b", "Cloud", "a"}) ASSERT_TRUE(register_domain(server, "root", d));
  EXPECT_EQ(resolve_context(server, "root").value(), (std::vector<std::string>{"Cloud", "a", "b", "cloud"}));
}

TEST_F(Registry, DomainHandlerOfAnEmptyDomainFails) {
  auto any = resolve_domain_handler(server, "root", "cloud");
  ASSERT_TRUE(any);
  // Which of the four handlers comes back is left open by the unordered map, so only a non-empty
  // name is expected.
  EXPECT_NE(type_of(*any), "");
  ASSERT_TRUE(register_domain(server, "root", "empty"));
  EXPECT_EQ(resolve_domain_handler(server, "root", "empty").error().display(),
            "Redis operation error: No handlers registered in domain 'empty'");
}

TEST_F(Registry, ReRegistrationKeepsContextsEmptiesDomainsReplacesHandlers) {
  // Held across the replacement below, to show that the old entry lives as long as a reference to
  // it.
  auto before = resolve_type_handler(server, "root", "cloud", "vm").value();
  register_context(server, "root");
  EXPECT_TRUE(resolve_type_handler(server, "root", "cloud", "vm"));

  // Registered under "vm" but reporting "vm2": the key stays the same while the name reveals the
  // new handler.
  ASSERT_TRUE(register_handler(server, "root", "cloud", "vm", handler("vm2")));
  EXPECT_EQ(type_of(resolve_type_handler(server, "root", "cloud", "vm").value()), "vm2");
  EXPECT_EQ(type_of(before), "vm");  // a reference handed out earlier stays usable

  // Sets a schema first, so that its absence after register_domain proves it was dropped along
  // with the handlers.
  ASSERT_TRUE(set_domain_schema(server, "root", "cloud", "service S {}"));
  ASSERT_TRUE(register_domain(server, "root", "cloud"));
  EXPECT_FALSE(resolve_type_handler(server, "root", "cloud", "vm"));
  bool called = false;
  EXPECT_TRUE(with_domain_schema(server, "root", "cloud", [&](std::optional<std::string_view> s) {
    called = true;
    EXPECT_FALSE(s);
  }));
  EXPECT_TRUE(called);
  // FAIL in the callback proves it is not called at all when the domain is unknown.
  EXPECT_FALSE(with_domain_schema(server, "root", "nosuch", [](auto) { FAIL(); }));
}

TEST_F(Registry, CopiesShareOneRegistry) {
  ObjectServer copy = server;
  // Registered through the copy and looked up through the original; "third" shows that has_context
  // can also say no.
  register_context(copy, "second");
  EXPECT_TRUE(has_context(server, "second"));
  EXPECT_FALSE(has_context(server, "third"));
}

// Uses its own suite name, as GoogleTest does not allow TEST and TEST_F in one suite.
TEST(RegistryStartUp, RegistersContextDomainSchemaAndHandlersInOrder) {
  ObjectServer server;
  std::vector<std::pair<std::string, std::unique_ptr<DomainHandler>>> handlers;
  for (const char* t : {"computenode", "slice", "sshkeystore", "vm"}) handlers.emplace_back(t, handler(t));
  ASSERT_TRUE(register_domain_handlers(server, "root", "cloud", "service S { m() }", std::move(handlers)));
  EXPECT_EQ(resolve_context(server, "root").value(), std::vector<std::string>{"cloud"});
  for (const char* t : {"computenode", "slice", "sshkeystore", "vm"}) {
    EXPECT_EQ(type_of(resolve_type_handler(server, "root", "cloud", t).value()), t);
  }
  std::string schema;
  // The schema is copied out because the view may not be kept after the callback returns.
  with_domain_schema(server, "root", "cloud", [&](std::optional<std::string_view> s) { schema = std::string(*s); });
  EXPECT_EQ(schema, "service S { m() }");
}
