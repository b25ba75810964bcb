/*
 * Parses the built-in schema text once and checks the parsed model against expectations written
 * out by hand. Types, fields and comments are first flattened into short strings by the helpers at
 * the top, so a whole record or method signature can be compared in one line. The tests share one
 * parsed schema and only read it. They cover type names, root-object flags, enumeration values,
 * attached comments, record fields and the service's methods, so a change to the schema text
 * usually needs a matching change here.
 */
#include <vorn_compute_server/cloud/compute_schema.hpp>

#include <dravin/parser.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

using dravin::Comment;
using dravin::PrimitiveType;
using dravin::Schema;
using dravin::TypeExpr;
using dravin::TypeRef;

// The horizontal box-drawing character takes three bytes in UTF-8, so it is kept as a string and
// repeated by appending, not as a single `char`.
const std::string kRule = "\u2500";
// Rebuilds a section heading: two rules, the title between spaces, then `dashes` more rules. The
// count has to be passed in because the headings differ in width: "Enums" with 64 gives 73
// characters, and "Service" with 64 gives 75.
std::string divider(const std::string& title, int dashes) {
  std::string out = kRule + kRule + " " + title + " ";
  for (int i = 0; i < dashes; ++i) out += kRule;
  return out;
}

std::vector<std::string> texts(const std::vector<Comment>& comments) {
  std::vector<std::string> out;
  for (const auto& c : comments) {
    // Only comments that stand on lines of their own are expected; one at the end of a code line
    // would be reported here with its text.
    EXPECT_FALSE(c.trailing) << c.text;
    out.push_back(c.text);
  }
  return out;
}

// "u32", "&Name", "[str]", "[&Name]": enough to tell the schema's types apart.
std::string shape(const TypeRef& ref) {
  // The short form has no place for comments, so one attached to a type reference must fail here
  // or it would go unseen.
  EXPECT_TRUE(ref.comments.empty());
  if (const auto* p = ref.expr.get_if<TypeExpr::Primitive>()) return std::string(dravin::primitive_type_name(p->type));
  // Appending rather than `"x" + string`, which GCC 12 misreads as an
  // overlapping copy (-Wrestrict) in optimised builds.
  std::string out;
  if (const auto* n = ref.expr.get_if<TypeExpr::Named>()) return out.append("&").append(n->name);
  // Calls itself for the element, so a list of named types becomes "[&Slice]" and a nested list
  // would get two pairs of brackets.
  if (const auto* l = ref.expr.get_if<TypeExpr::List>()) return out.append("[").append(shape(*l->element)).append("]");
  // Unions, inline structs and literals end up here. No expected string contains "?" as a type, so
  // such a field fails its comparison.
  return "?";
}

// Fixture that owns the parsed schema for the whole suite and offers lookups by type name. The
// lookups use `at`, so a misspelled or missing type throws and fails the test instead of adding an
// entry.
class ComputeSchema : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one, so the text is parsed a
  // single time.
  static void SetUpTestSuite() {
    auto parsed = dravin::parse_schema_text(compute_schema_text());
    ASSERT_TRUE(parsed) << dravin::schema_error_display(parsed.error());
    schema_ = new Schema(std::move(*parsed));
  }
  static void TearDownTestSuite() {
    delete schema_;
    // Cleared after the delete so that the static pointer does not keep pointing at freed memory.
    schema_ = nullptr;
  }
  static const dravin::TypeDef& type(const std::string& name) { return schema_->types.at(name); }
  // For types that are defined by a type expression; the check reports the name when the type is a
  // typed enumeration, which has none.
  static const TypeRef& body(const std::string& name) {
    const auto* ref = type(name).type_ref();
    EXPECT_NE(ref, nullptr) << name;
    return *ref;
  }
  // Narrows `body` to types written as a struct. The three enumerations are unions, so they must
  // not be passed here.
  static const TypeExpr::Struct& record(const std::string& name) {
    const auto* s = body(name).expr.get_if<TypeExpr::Struct>();
    EXPECT_NE(s, nullptr) << name;
    return *s;
  }
  // "name?: type @index" for each field, in order.
  static std::vector<std::string> fields(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& f : record(name).fields) {
      // The flattened string shows neither comments nor default values, so both are required to be
      // absent before they are dropped from view.
      EXPECT_TRUE(f.comments.empty()) << name << "." << f.name;
      EXPECT_FALSE(f.default_value) << name << "." << f.name;
      // An optional, indexed string field called "name" becomes "name?: str @index", and a
      // required plain one such as "sid" becomes "sid: str".
      out.push_back(f.name + (f.optional ? "?" : "") + ": " + shape(f.type) + (f.indexed ? " @index" : ""));
    }
    return out;
  }

  // Static because the suite-level set-up has no fixture object to store it in, and shared by all
  // tests, so none of them may change it.
  static inline Schema* schema_ = nullptr;
};

TEST_F(ComputeSchema, TextIsTheShippedOne) {
  const auto text = compute_schema_text();
  EXPECT_EQ(text.size(), 6071U);
  EXPECT_EQ(text.front(), '\n');
  EXPECT_EQ(text.find("# ===SCHEMA==="), std::string_view::npos);
}

// The expected list is alphabetical because it follows the iteration order of `types`, not the
// order of definitions in the text. A new type has to be inserted at its sorted place.
TEST_F(ComputeSchema, HasThirteenTypesInNameOrderAndNoLeftovers) {
  std::vector<std::string> names;
  for (const auto& [name, def] : schema_->types) {
    names.push_back(name);
    // A fatal check, since the next line dereferences the same pointer.
    ASSERT_NE(def.type_ref(), nullptr) << name << " must not be a typed enumeration";
    EXPECT_TRUE(def.type_ref()->comments.empty()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ComputeNode", "DeploymentLog", "MigrateSecretResult", "NodeStats",
                                             "NodeStatus", "Slice", "SliceStatus", "SshKeyEntry", "SshKeyStore", "Vm",
                                             "VmConfig", "VmState", "VmStats"}));
  // Nothing may be left unattached: a comment that belongs to no definition would show up in the
  // schema's own list.
  EXPECT_FALSE(schema_->header);
  EXPECT_TRUE(schema_->comments.empty());
  // Fatal as well, because `begin()` on an empty map must not be dereferenced.
  ASSERT_EQ(schema_->services.size(), 1U);
  EXPECT_EQ(schema_->services.begin()->first, "ComputeService");
}

// The four root objects are the record types for which the object handlers are instantiated. The
// six others are plain structs, and the three enumerations are missing because `record` accepts
// structs only.
TEST_F(ComputeSchema, RootObjectFlags) {
  for (const char* name : {"ComputeNode", "Slice", "Vm", "SshKeyStore"}) {
    EXPECT_TRUE(record(name).root_object) << name;
  }
  for (const char* name : {"VmConfig", "NodeStats", "VmStats", "DeploymentLog", "MigrateSecretResult", "SshKeyEntry"}) {
    EXPECT_FALSE(record(name).root_object) << name;
  }
}

// Each enumeration is a union whose alternatives are string literals. The values are compared in
// order, so moving one fails just as renaming it does.
TEST_F(ComputeSchema, EnumerationsAreUnionsOfStrings) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"NodeStatus", {"online", "offline", "degraded"}},
      {"SliceStatus", {"free", "in_use", "reserved", "degraded"}},
      {"VmState", {"provisioning", "stopped", "starting", "running", "stopping", "restarting", "error", "deleted"}},
  };
  for (const auto& [name, values] : cases) {
    const auto* u = body(name).expr.get_if<TypeExpr::Union>();
    ASSERT_NE(u, nullptr) << name;
    std::vector<std::string> got;
    for (const auto& alt : u->alternatives) {
      const auto* lit = alt.expr.get_if<TypeExpr::Literal>();
      ASSERT_NE(lit, nullptr) << name;
      // `std::get` throws if the literal is not a string, so a number among the alternatives fails
      // the test too.
      got.push_back(std::get<std::string>(lit->value));
    }
    EXPECT_EQ(got, values) << name;
  }
}

// A run of comment lines belongs to the definition that follows it. Section headings are comments
// too, so they appear in the list of whichever type comes first in their section, and moving a
// type can shift a heading to its neighbour.
TEST_F(ComputeSchema, DocCommentsAttachToTheFollowingDefinition) {
  using V = std::vector<std::string>;
  // The two title lines of the schema land here along with the first heading, because `NodeStatus`
  // is the first definition and nothing before it could take them.
  EXPECT_EQ(texts(type("NodeStatus").comments),
            (V{"Vorn Compute - Slice-based VM Compute Manager",
               "Slice = 4GB RAM unit. All VM deployments require a slice.", divider("Enums", 64)}));
  // The next two enumerations have no comments of their own, which also shows that the heading is
  // attached once and not repeated for the whole section.
  EXPECT_TRUE(type("SliceStatus").comments.empty());
  EXPECT_TRUE(type("VmState").comments.empty());
  EXPECT_EQ(texts(type("VmConfig").comments),
            (V{divider("Embedded Types", 56), "VM deployment configuration (embedded, not a root object)"}));
  EXPECT_EQ(texts(type("NodeStats").comments), (V{"Live node statistics (embedded, not a root object)",
                                                  "CPU/memory percentages are u32 * 100 (e.g. 5042 = 50.42%)"}));
  EXPECT_EQ(texts(type("MigrateSecretResult").comments), (V{"Result of migrating VMs from one secret to another"}));
  EXPECT_EQ(texts(type("ComputeNode").comments),
            (V{divider("Root Objects", 58), "ComputeNode - represents this physical host [rootobject]",
               "One node per running instance. Auto-registered on startup."}));
  EXPECT_EQ(texts(type("Vm").comments),
            (V{"Vm - virtual machine always bound to exactly one slice [rootobject]",
               "secret?: ownership token; empty/missing = no protection (backward compatible)",
               "logs: accumulated operation log lines (deploy, start, stop, etc.) \u2014 persisted to disk"}));
  // The last heading goes to the service as a whole, not to its first method, which has a comment
  // of its own.
  EXPECT_EQ(texts(schema_->services.at("ComputeService").comments), (V{divider("Service", 64)}));
}

// Compares names, optional marks, types, index marks and order in one go. "&" stands before a type
// defined elsewhere in the schema, while `otime` appears without it because it is a primitive
// type.
TEST_F(ComputeSchema, RecordFields) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fields("VmConfig"), (V{"cpu_count: u32", "image: str", "network_config?: str", "extra_args?: str"}));
  // For this long record only the number of fields and the last one are checked, so a renamed
  // field in the middle would not be noticed here.
  EXPECT_EQ(fields("NodeStats").size(), 17U);
  EXPECT_EQ(fields("NodeStats").back(), "timestamp: u64");
  EXPECT_EQ(fields("VmStats"),
            (V{"vm_sid: str", "pid: u32", "cpu_usage: u32", "memory_rss_mb: u64", "disk_read_bytes: u64",
               "disk_write_bytes: u64", "uptime_secs: u64", "timestamp: u64"}));
  // `status` is a plain string in this record, unlike the status fields of nodes and slices, which
  // refer to an enumeration.
  EXPECT_EQ(fields("DeploymentLog"),
            (V{"deployment_id: str", "lines: [str]", "status: str", "started_at: u64", "updated_at: u64"}));
  EXPECT_EQ(fields("SshKeyEntry"), (V{"label: str", "value: str", "enabled: bool"}));
  EXPECT_EQ(fields("ComputeNode"), (V{"sid: str", "name?: str @index", "hostname: str @index", "total_memory_gb: u32",
                                      "total_disk_gb: u64", "reserved_memory_gb: u32", "slice_count: u32",
                                      "status: &NodeStatus", "created_at: otime", "updated_at: otime"}));
  EXPECT_EQ(fields("Slice"),
            (V{"sid: str", "name?: str @index", "node_sid: str @index", "index: u32", "memory_gb: u32", "disk_gb: u64",
               "status: &SliceStatus", "vm_sid?: str", "created_at: otime", "updated_at: otime"}));
  EXPECT_EQ(fields("Vm"),
            (V{"sid: str", "name?: str @index", "slice_sid: str @index", "node_sid: str @index", "state: &VmState",
               "config: &VmConfig", "secret?: str", "job_id?: str", "hypervisor_id?: str", "ovalnet_ip?: str",
               "ssh_keys: [str]", "logs: [str]", "log_status?: str", "created_at: otime", "updated_at: otime"}));
  EXPECT_EQ(fields("SshKeyStore"), (V{"sid: str", "secret_hash: str @index", "keys: [&SshKeyEntry]",
                                      "created_at: otime", "updated_at: otime"}));
}

// Pins the signatures and comments of the service's methods. Their order matters beyond this test,
// because the router's table is compared with the same list, so a new method needs a row in both
// places.
TEST_F(ComputeSchema, ServiceMethods) {
  const auto& svc = schema_->services.at("ComputeService");
  EXPECT_EQ(svc.version, "1.0.0");
  EXPECT_EQ(svc.description, "Vorn Compute compute manager - slice-based VM lifecycle");

  // One expected method, with its parameters joined into a single string and `docs` holding the
  // comment lines directly above it.
  struct Want {
    std::string name;
    std::string params;
    std::string result;
    std::vector<std::string> docs;
  };
  // Group titles such as "Node" or "Statistics" are ordinary comments, so they show up in `docs`
  // of the first method after them, and the following methods of the group have an empty list.
  const std::vector<Want> want = {
      {"node_register", "", "&ComputeNode", {"Node"}},
      {"node_status", "", "&ComputeNode", {}},
      {"list_slices", "", "[&Slice]", {"Slices (read-only from client \u2014 managed by node internally)"}},
      {"get_slice", "sid: str", "&Slice", {}},
      {"deploy_vm",
       "name: str, slice_count: u32, secret: str, image: str, ssh_keys: [str]",
       "&Vm",
       {"VMs \u2014 deploy across one or more slices", "slice_count: number of slices to merge into this VM",
        "secret: ownership token; empty = no protection (backward compatible)"}},
      {"start_vm", "sid: str, secret: str", "&Vm", {}},
      {"stop_vm", "sid: str, secret: str", "&Vm", {}},
      {"restart_vm", "sid: str, secret: str", "&Vm", {}},
      {"delete_vm", "sid: str, secret: str", "bool", {}},
      {"list_vms", "secret: str", "[&Vm]", {}},
      {"get_vm", "sid: str, secret: str", "&Vm", {}},
      {"attach_hypervisor", "vm_sid: str, hypervisor_id: str, secret: str", "&Vm", {}},
      {"vm_logs", "sid: str, secret: str", "str", {}},
      {"vm_exec", "sid: str, command: str, args: [str], secret: str", "i32", {}},
      {"inject_ssh_keys",
       "sid: str, ssh_keys: [str], secret: str",
       "&Vm",
       {"SSH key management \u2014 update stored keys and inject into running VM"}},
      {"node_stats", "", "str", {"Statistics"}},
      {"vm_stats", "vm_sid: str, secret: str", "str", {}},
      {"get_deployment_logs",
       "deployment_id: str",
       "&DeploymentLog",
       {"Deployment logs (read-only, no secret required)"}},
      {"list_deployments", "", "[&DeploymentLog]", {}},
      {"migrate_secret", "old_secret: str, new_secret: str", "&MigrateSecretResult", {"Secret management"}},
      {"get_ssh_keys", "secret: str", "str", {"SSH key management (per-secret, server-side)"}},
      {"set_ssh_keys", "secret: str, keys: str", "str", {}},
      {"list_images", "", "str", {"Available VM images (from registry)"}},
      {"list_jobs", "", "str", {"Background jobs (admin)"}},
      {"job_logs", "proc_job_id: u32", "str", {}},
  };
  // Must be fatal: the loop indexes `svc.methods` by the size of `want`, so a shorter schema would
  // be read past its end.
  ASSERT_EQ(svc.methods.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& m = svc.methods[i];
    EXPECT_EQ(m.name, want[i].name);
    std::string params;
    for (const auto& p : m.params) {
      // An optional parameter would look like a required one in the joined string, so it is ruled
      // out separately.
      EXPECT_FALSE(p.optional) << m.name << "." << p.name;
      EXPECT_TRUE(p.comments.empty()) << m.name << "." << p.name;
      // The separator is added only once something has been written: "sid: str" comes first, then
      // ", secret: str". A method without parameters leaves the string empty.
      params += (params.empty() ? "" : ", ") + p.name + ": " + shape(p.type);
    }
    EXPECT_EQ(params, want[i].params) << m.name;
    // Each method must declare a result, and the check is fatal because the next line dereferences
    // it.
    ASSERT_TRUE(m.returns) << m.name;
    EXPECT_EQ(shape(*m.returns), want[i].result) << m.name;
    // No method declares an error type of its own in the schema.
    EXPECT_FALSE(m.error) << m.name;
    EXPECT_EQ(texts(m.comments), want[i].docs) << m.name;
  }
}

}  // namespace
}  // namespace vorn_compute_server::cloud
