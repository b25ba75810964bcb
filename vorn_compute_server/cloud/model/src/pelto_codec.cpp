// The toml++ adapter of the compute records: PELTO decoding (toml++ parses,
// the record readers below map the tree with the shared field-table reader)
// and the encoders, which only need the canonical writer.
#include "vorn_compute_server/cloud/pelto_codec.hpp"

#include "pelto/toml_convert.hpp"
#include "vorn_common/debug_quote.hpp"
#include "vorn_common/field_table.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace vorn_compute_server::cloud {

namespace strict = vorn_common::strict;

// ---- Encoding ------------------------------------------------------------------
//
// The encoders write each record's canonical text straight from its fields,
// keys in the byte order the canonical writer would sort them into: building
// the table first (model_toml.hpp) gives the same bytes at several times the
// cost. The tests hold the two paths byte-equal. Checks run first, in field
// order, so that a record with several faults fails as the field writers
// would.

namespace {

// TOML integers are signed 64-bit, so this is the largest u64 value a record can hold in its text.
constexpr std::int64_t kMaxTomlInt = std::numeric_limits<std::int64_t>::max();

// Collects the first fault of a record before anything is written. Once error_ is set, later calls
// skip their test, so the order of the calls decides which fault is reported: a bad updated_at
// checked before a bad name gives the u64 message.
class Checker {
 public:
  // The limit itself passes and one more fails: 9223372036854775807 is accepted,
  // 9223372036854775808 sets the error. Body::integer relies on this test having run.
  void u64(std::uint64_t v) {
    if (!error_ && v > static_cast<std::uint64_t>(kMaxTomlInt)) error_ = "u64 value was too large";
  }
  void text(std::string_view v) {
    if (!error_ && !pelto::is_valid_utf8(v)) error_ = "invalid UTF-8 in string value";
  }
  // An absent optional has nothing to check. A present one goes through the same test as a
  // required string, even when it is empty.
  void maybe(const std::optional<std::string>& v) {
    if (v) text(*v);
  }
  void texts(const std::vector<std::string>& vs) {
    for (const auto& v : vs) text(v);
  }
  // Called once after the field checks, and before a Body is built, so a faulty record costs no
  // output buffer.
  [[nodiscard]] tl::expected<void, pelto::PeltoError> result() const {
    if (error_) return tl::make_unexpected(pelto::PeltoError::serialize_error(std::string(*error_)));
    return {};
  }

 private:
  // A view is enough here because it only ever points at the string literals above, which live as
  // long as the program.
  std::optional<std::string_view> error_;
};

// Appends canonical lines to one growing string. It neither sorts nor validates: the caller must
// add keys in byte order, and must have run a Checker over the numbers and free text first.
class Body {
 public:
  // The estimate only sizes the reservation. If it is too low the string grows as usual, so a
  // rough sum of the text lengths is good enough and cannot change the output.
  explicit Body(std::size_t estimate) {
    out_.reserve(estimate + 256);
    out_ += "O:\n";
  }
  // The cast keeps the value only up to the signed maximum. The u64 fields have been held to that
  // by Checker; u32 fields widen and always fit, which is why the encoders do not check them.
  void integer(std::string_view key, std::uint64_t v) {
    start(key);
    pelto::canonical_append_integer(out_, static_cast<std::int64_t>(v));
    out_ += '\n';
  }
  void text(std::string_view key, std::string_view v) {
    start(key);
    pelto::canonical_append_string(out_, v);
    out_ += '\n';
  }
  // An absent optional leaves out the whole line, while an empty string is written as a key with
  // empty quotes. Decoding can therefore tell the two apart.
  void maybe(std::string_view key, const std::optional<std::string>& v) {
    if (v) text(key, *v);
  }
  void boolean(std::string_view key, bool v) {
    start(key);
    out_ += v ? "true\n" : "false\n";
  }
  // An empty list still gets its line, as in "logs = []", so lists differ from optional strings,
  // which vanish when unset.
  void texts(std::string_view key, const std::vector<std::string>& vs) {
    start(key);
    out_ += '[';
    for (std::size_t i = 0; i < vs.size(); ++i) {
      if (i) out_ += ", ";
      pelto::canonical_append_string(out_, vs[i]);
    }
    out_ += "]\n";
  }
  // Gives direct access for the shapes the key and value helpers cannot write: the inline config
  // table, the [[keys]] headers and the empty keys list. Whoever appends here must finish the
  // line.
  std::string& raw() { return out_; }
  // Moves the buffer out to avoid copying the text, so it has to be the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  void start(std::string_view key) {
    out_ += key;
    out_ += " = ";
  }
  std::string out_;
};

// These two overloads feed only the buffer estimate. The amounts added per string allow for text
// around the value and need not be exact.
std::size_t size_of(const std::optional<std::string>& v) { return v ? v->size() + 8 : 0; }
std::size_t size_of(const std::vector<std::string>& vs) {
  std::size_t n = 0;
  for (const auto& v : vs) n += v.size() + 4;
  return n;
}

}  // namespace

// Checks follow the record's field order, while the writes below follow key order. A new field has
// to be added to both sequences, each in its own place, and to kComputeNodeFields for reading.
tl::expected<std::string, pelto::PeltoError> encode_compute_node_pelto(const ComputeNode& node) {
  Checker check;
  check.u64(node.created_at);
  check.u64(node.updated_at);
  check.maybe(node.name);
  check.text(node.hostname);
  check.u64(node.total_disk_gb);
  if (auto r = check.result(); !r) return tl::make_unexpected(r.error());

  // The writes run in byte order of the keys: "sid" comes before "slice_count" because 'i' sorts
  // before 'l'. Moving a line would break equality with the generic canonical writer.
  Body b(node.hostname.size() + size_of(node.name));
  b.integer("created_at", node.created_at);
  b.text("hostname", node.hostname);
  b.maybe("name", node.name);
  b.integer("reserved_memory_gb", node.reserved_memory_gb);
  b.text("sid", wexo::sid_display(node.sid));
  b.integer("slice_count", node.slice_count);
  b.text("status", node_status_text(node.status));
  b.integer("total_disk_gb", node.total_disk_gb);
  b.integer("total_memory_gb", node.total_memory_gb);
  b.integer("updated_at", node.updated_at);
  return b.take();
}

tl::expected<std::string, pelto::PeltoError> encode_slice_pelto(const Slice& slice) {
  Checker check;
  check.u64(slice.created_at);
  check.u64(slice.updated_at);
  check.maybe(slice.name);
  // node_sid and vm_sid are plain strings in the record and need the UTF-8 check. The slice's own
  // sid is a wexo::Sid and is turned into text by sid_display when written.
  check.text(slice.node_sid);
  check.u64(slice.disk_gb);
  check.maybe(slice.vm_sid);
  if (auto r = check.result(); !r) return tl::make_unexpected(r.error());

  Body b(slice.node_sid.size() + size_of(slice.name) + size_of(slice.vm_sid));
  b.integer("created_at", slice.created_at);
  b.integer("disk_gb", slice.disk_gb);
  b.integer("index", slice.index);
  b.integer("memory_gb", slice.memory_gb);
  b.maybe("name", slice.name);
  b.text("node_sid", slice.node_sid);
  b.text("sid", wexo::sid_display(slice.sid));
  b.text("status", slice_status_text(slice.status));
  b.integer("updated_at", slice.updated_at);
  b.maybe("vm_sid", slice.vm_sid);
  return b.take();
}

tl::expected<std::string, pelto::PeltoError> encode_ssh_key_store_pelto(const SshKeyStore& store) {
  Checker check;
  check.u64(store.created_at);
  check.u64(store.updated_at);
  check.text(store.secret_hash);
  std::size_t estimate = store.secret_hash.size();
  // One pass both checks the entries and sums their sizes. Label is checked before value, entry by
  // entry, so the first faulty entry in list order is the one that counts.
  for (const auto& k : store.keys) {
    check.text(k.label);
    check.text(k.value);
    estimate += k.label.size() + k.value.size() + 64;
  }
  if (auto r = check.result(); !r) return tl::make_unexpected(r.error());

  Body b(estimate);
  b.integer("created_at", store.created_at);
  // An empty list has no sections to show it, so it is written as a plain key here, at its sorted
  // place between created_at and secret_hash.
  if (store.keys.empty()) b.raw() += "keys = []\n";
  b.text("secret_hash", store.secret_hash);
  b.text("sid", wexo::sid_display(store.sid));
  b.integer("updated_at", store.updated_at);
  // Sections must follow every plain key of the store: in TOML, a line after a [[keys]] header
  // belongs to that entry, so an updated_at written later would land in the last key.
  for (const auto& k : store.keys) {
    b.raw() += "\n[[keys]]\n";
    b.boolean("enabled", k.enabled);
    b.text("label", k.label);
    b.text("value", k.value);
  }
  return b.take();
}

tl::expected<std::string, pelto::PeltoError> encode_vm_pelto(const Vm& vm) {
  // Each free text and u64 of the Vm is checked here except request and job_request, which go
  // straight to Body::integer.
  Checker check;
  check.u64(vm.created_at);
  check.u64(vm.updated_at);
  check.maybe(vm.name);
  check.text(vm.slice_sid);
  check.text(vm.node_sid);
  check.text(vm.config.image);
  check.maybe(vm.config.network_config);
  check.maybe(vm.config.extra_args);
  check.maybe(vm.secret);
  check.maybe(vm.job_id);
  check.maybe(vm.hypervisor_id);
  check.maybe(vm.ovalnet_ip);
  check.texts(vm.ssh_keys);
  check.texts(vm.logs);
  check.maybe(vm.log_status);
  if (auto r = check.result(); !r) return tl::make_unexpected(r.error());

  Body b(size_of(vm.name) + vm.slice_sid.size() + vm.node_sid.size() + vm.config.image.size() +
         size_of(vm.config.network_config) + size_of(vm.config.extra_args) + size_of(vm.secret) + size_of(vm.job_id) +
         size_of(vm.hypervisor_id) + size_of(vm.ovalnet_ip) + size_of(vm.ssh_keys) + size_of(vm.logs) +
         size_of(vm.log_status));
  std::string& out = b.raw();
  // The config is written as an inline table on one line. It sorts first, and a [config] section
  // in this place would swallow the root keys that follow. Its own keys are in byte order too:
  // cpu_count, extra_args, image, network_config.
  out += "config = { cpu_count = ";
  pelto::canonical_append_integer(out, vm.config.cpu_count);
  // The separator is written together with the optional key, so leaving the key out also leaves
  // out its comma. cpu_count before it and image after it are always present, which keeps the list
  // well formed.
  if (vm.config.extra_args) {
    out += ", extra_args = ";
    pelto::canonical_append_string(out, *vm.config.extra_args);
  }
  out += ", image = ";
  pelto::canonical_append_string(out, vm.config.image);
  if (vm.config.network_config) {
    out += ", network_config = ";
    pelto::canonical_append_string(out, *vm.config.network_config);
  }
  out += " }\n";
  b.integer("created_at", vm.created_at);
  b.maybe("hypervisor_id", vm.hypervisor_id);
  b.maybe("job_id", vm.job_id);
  // Zero stands for "not set" and writes no line. The reader leaves a missing number at the
  // record's default of 0, so the value still survives a round trip. The same holds for request
  // below.
  if (vm.job_request != 0) b.integer("job_request", vm.job_request);
  // log_status goes before logs because the underscore (0x5F) sorts before 's' (0x73).
  b.maybe("log_status", vm.log_status);
  b.texts("logs", vm.logs);
  b.maybe("name", vm.name);
  b.text("node_sid", vm.node_sid);
  b.maybe("ovalnet_ip", vm.ovalnet_ip);
  if (vm.request != 0) b.integer("request", vm.request);
  b.maybe("secret", vm.secret);
  b.text("sid", wexo::sid_display(vm.sid));
  b.text("slice_sid", vm.slice_sid);
  b.texts("ssh_keys", vm.ssh_keys);
  b.text("state", vm_state_text(vm.state));
  b.integer("updated_at", vm.updated_at);
  return b.take();
}

// ---- Record readers ------------------------------------------------------------

namespace {

// Where the innermost failure of a read lies; the outer tables leave it alone
// once a nested reader has set it.
struct ReadContext {
  // Empty until a reader fails on a node. It stays empty when a required key is missing from the
  // document itself, and the message then carries no position.
  std::optional<toml::source_position> where;
};

// One member value as the field table sees it. Strings are moved out of the
// parsed tree (it is thrown away after the read), which saves a copy per text.
struct In {
  // Null only for the document root, which decode passes to read_table. The value readers
  // dereference it without a test and must be given a real node.
  toml::node* node;
  // One context is shared by the whole read, nested tables included, so a position set deep inside
  // is visible to decode at the end.
  ReadContext* ctx;
};

using Result = tl::expected<void, std::string>;

// Records the position only when none is set yet, so the innermost reader wins. For logs = ["a",
// 2] the position is that of the 2, not of the list.
tl::unexpected<std::string> fail_at(const In& in, std::string message) {
  if (!in.ctx->where) in.ctx->where = in.node->source().begin;
  return tl::make_unexpected(std::move(message));
}

// How a TOML value is named in "invalid type" messages.
std::string found(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + vorn_common::debug_quote(n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    // Floats go through the canonical writer so that messages show them as the codec would write
    // them, such as `1.5`.
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`",
                         pelto::canonical_write_value(pelto::PeltoValue(n.as_floating_point()->get()), false));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    case toml::node_type::none: break;
  }
  return "unit value";
}

// Kind names of the enumeration reader's "expected table, found <kind>".
std::string_view kind_name(const toml::node& n) {
  // The words differ on purpose from those of found: here a float is "float" and a table is
  // "table", there they are "floating point" with its value and "map".
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "none";
}

// Moving the text out leaves the node holding a moved-from string. The repeat pass of read_table
// may meet it again, which does no harm: only the type is tested here, and the record of that pass
// is dropped.
Result read_string(std::string& out, const In& in) {
  auto* s = in.node->as_string();
  if (!s) return fail_at(in, strict::invalid_type(found(*in.node), "a string"));
  out = std::move(s->get());
  return {};
}

Result read_optional_string(std::optional<std::string>& out, const In& in) {
  auto* s = in.node->as_string();
  if (!s) return fail_at(in, strict::invalid_type(found(*in.node), "a string"));
  out = std::move(s->get());
  return {};
}

// A wrong type and a number out of range give different messages. The sign is tested first, since
// a negative value cast to unsigned would turn into a huge one. For u32, 4294967295 passes and
// 4294967296 is an invalid value; for u64 only negatives can fail.
template <class T>
Result read_unsigned(T& out, const In& in, std::string_view type_name) {
  auto* i = in.node->as_integer();
  if (!i) return fail_at(in, strict::invalid_type(found(*in.node), type_name));
  const std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
    return fail_at(in, strict::invalid_value(fmt::format("integer `{}`", v), type_name));
  }
  out = static_cast<T>(v);
  return {};
}
Result read_u32(std::uint32_t& out, const In& in) { return read_unsigned(out, in, "u32"); }
Result read_u64(std::uint64_t& out, const In& in) { return read_unsigned(out, in, "u64"); }

Result read_bool(bool& out, const In& in) {
  auto* b = in.node->as_boolean();
  if (!b) return fail_at(in, strict::invalid_type(found(*in.node), "a boolean"));
  out = b->get();
  return {};
}

// Parses the text in place and does not move it. The repeat pass of read_table has to see the same
// text again, or it would report a different sid than the one in the document.
Result read_sid(wexo::Sid& out, const In& in) {
  auto* s = in.node->as_string();
  if (!s) return fail_at(in, strict::invalid_type(found(*in.node), "a string"));
  auto sid = wexo::sid_parse(s->get());
  if (!sid) return fail_at(in, sid.error().display());
  out = *sid;
  return {};
}

// Replaces what the list held instead of adding to it. The first bad element ends the read, with
// the position of that element; the elements before it stay in the output, which the failed read
// discards.
Result read_string_list(std::vector<std::string>& out, const In& in) {
  auto* a = in.node->as_array();
  if (!a) return fail_at(in, strict::invalid_type(found(*in.node), "a sequence"));
  out.clear();
  out.reserve(a->size());
  for (auto& element : *a) {
    std::string text;
    if (auto r = read_string(text, In{&element, in.ctx}); !r) return r;
    out.push_back(std::move(text));
  }
  return {};
}

// The enumeration reader: a string naming the value, or a table whose one key
// names it and whose value is empty.
template <class E, std::size_t N>
Result read_enum(E& out, const In& in, const std::array<std::string_view, N>& texts) {
  // The index of the matching text becomes the enumerator, so the text array must list the names
  // in the order of the enumerators' values, counted from 0. The comparison is exact: "Running"
  // does not match "running".
  const auto match = [&](std::string_view name) -> Result {
    for (std::size_t i = 0; i < N; ++i) {
      if (texts[i] == name) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return fail_at(in, strict::unknown_variant(name, texts));
  };
  if (auto* s = in.node->as_string()) return match(s->get());
  auto* t = in.node->as_table();
  if (!t) return fail_at(in, "wanted string or table");
  // Both size tests must come before the entry is taken, because dereferencing begin() of an empty
  // table is not allowed.
  if (t->empty()) return fail_at(in, "wanted exactly 1 element, found 0 elements");
  if (t->size() > 1) return fail_at(in, "wanted exactly 1 element, more than 1 element");
  const auto entry = *t->begin();
  const toml::key& key = entry.first;
  toml::node& value = entry.second;
  // The name is judged before its value, so state = { Running = 1 } reports the unknown variant,
  // at the position of the outer table. Faults in the value point at the value itself.
  if (auto r = match(key.str()); !r) return r;
  if (auto* vt = value.as_table()) {
    if (!vt->empty()) return fail_at(In{&value, in.ctx}, "expected empty table");
    return {};
  }
  // An empty array counts as an empty value just like an empty table: { running = [] } reads as
  // running. A filled array fails, with a wording that depends on whether its elements are tables.
  if (auto* va = value.as_array()) {
    if (va->empty()) return {};
    const bool of_tables = va->is_array_of_tables();
    return fail_at(In{&value, in.ctx}, of_tables ? "expected empty array" : "expected empty table");
  }
  return fail_at(In{&value, in.ctx}, fmt::format("expected table, found {}", kind_name(value)));
}

// ---- Walking a table with the field table ----

struct Member {
  // Views the key inside the parsed table, so a Member is valid only while that table lives and
  // keeps its entries.
  std::string_view first;
  In second;
};

// The members of a toml++ table in key order, without copying them.
class KeyOrder {
 public:
  // Keeps a reference to the table, not a copy, so the readers reach the real nodes and can move
  // strings out of them. The table must outlive the walk.
  KeyOrder(toml::table& t, ReadContext* ctx) : table_(t), ctx_(ctx) {}
  class iterator {
   public:
    iterator(toml::table::iterator it, ReadContext* ctx) : it_(it), ctx_(ctx) {}
    // Builds the Member anew on each step. The Member is a temporary, but the node address in it
    // belongs to the table and stays valid after the iterator moves on.
    Member operator*() const {
      auto&& [k, v] = *it_;
      return Member{k.str(), In{&v, ctx_}};
    }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator!=(const iterator& o) const { return it_ != o.it_; }

   private:
    toml::table::iterator it_;
    ReadContext* ctx_;
  };
  iterator begin() const { return {table_.begin(), ctx_}; }
  iterator end() const { return {table_.end(), ctx_}; }

 private:
  toml::table& table_;
  ReadContext* ctx_;
};

// Each row holds a key, whether it is required, and the reader for its value. Row order matters
// twice: it decides which of several missing required keys is named, and for nested records it
// matches the element positions of the array form. N is also the largest array length accepted
// there.
template <class R, std::size_t N>
using Fields = std::array<strict::Field<R, In>, N>;

// Reads `table` into `out`. toml++ keeps members in key order, which is all a
// successful read needs; when the read fails, it is repeated in document
// order so that the failure reported is the first one in the text.
template <class R, std::size_t N>
Result read_table(R& out, toml::table& table, const Fields<R, N>& fields, const In& in) {
  ReadContext& ctx = *in.ctx;
  // On failure the output may be partly filled. That is harmless, since the failure is passed up
  // and decode never returns the record.
  auto first = strict::read_fields<R, In>(fields, KeyOrder(table, &ctx), out);
  if (first) return {};

  std::vector<Member> members;
  members.reserve(table.size());
  // Only views and node addresses are collected, so both passes work on the same tree and no value
  // is copied.
  for (auto&& [k, v] : table) members.push_back(Member{k.str(), In{&v, &ctx}});
  // Orders by line and then column. Given "state = 5" followed by "created_at = -1", key order
  // would meet created_at first; sorted like this, the fault in state is the one reported.
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    const auto& pa = a.second.node->source().begin;
    const auto& pb = b.second.node->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  // The first pass may have stored the position of a later fault. Without the reset, fail_at would
  // keep it, and the message of one fault would carry the place of another.
  ctx.where.reset();
  // The second pass serves only to find the error. It fills a fresh record that is thrown away.
  R again{};
  auto second = strict::read_fields<R, In>(fields, members, again);
  // The first error is the fallback in case the second pass succeeds, so a failed first pass
  // always ends in an error.
  strict::FieldError error = second ? std::move(first.error()) : std::move(second.error());
  // For config = { image = "i" } the missing cpu_count is reported at the opening brace of the
  // table. A missing root key has no node to point at and gets no position.
  if (!ctx.where && !error.member) {
    // A missing field: point at the table, unless it is the document itself.
    if (in.node != nullptr) ctx.where = in.node->source().begin;
  }
  return tl::make_unexpected(std::move(error.message));
}

// A nested table value, or the positional array form of the same record.
template <class R, std::size_t N>
Result read_nested(R& out, const In& in, const Fields<R, N>& fields, std::string_view struct_name,
                   std::size_t required_elements, Result (*from_array)(R&, toml::array&, ReadContext&)) {
  if (auto* t = in.node->as_table()) return read_table(out, *t, fields, in);
  if (auto* a = in.node->as_array()) {
    // The lengths are tested before from_array runs, because that function fetches elements by
    // index without looking for null. The message names the full count N even when fewer would do:
    // ["l"] for an SSH key says 3 elements, although 2 are enough.
    if (a->size() < required_elements) {
      return fail_at(in, strict::invalid_length(a->size(), fmt::format("struct {} with {} elements", struct_name, N)));
    }
    if (a->size() > N) return fail_at(in, strict::invalid_length(a->size(), "fewer elements in array"));
    return from_array(out, *a, *in.ctx);
  }
  return fail_at(in, strict::invalid_type(found(*in.node), fmt::format("struct {}", struct_name)));
}

// ---- VmConfig ----

const Fields<VmConfig, 4> kVmConfigFields{{
    {"cpu_count", true, [](VmConfig& r, const In& in) { return read_u32(r.cpu_count, in); }},
    {"image", true, [](VmConfig& r, const In& in) { return read_string(r.image, in); }},
    {"network_config", false, [](VmConfig& r, const In& in) { return read_optional_string(r.network_config, in); }},
    {"extra_args", false, [](VmConfig& r, const In& in) { return read_optional_string(r.extra_args, in); }},
}};

// Reads by position, in the row order of kVmConfigFields. All four elements are needed, because
// TOML has no null that could stand for an absent network_config or extra_args; only the table
// form can omit them.
Result vm_config_from_array(VmConfig& r, toml::array& a, ReadContext& ctx) {
  if (auto x = read_u32(r.cpu_count, In{a.get(0), &ctx}); !x) return x;
  if (auto x = read_string(r.image, In{a.get(1), &ctx}); !x) return x;
  if (auto x = read_optional_string(r.network_config, In{a.get(2), &ctx}); !x) return x;
  return read_optional_string(r.extra_args, In{a.get(3), &ctx});
}

Result vm_config_from_toml(VmConfig& out, const In& in) {
  return read_nested(out, in, kVmConfigFields, "VmConfig", 4, vm_config_from_array);
}

// ---- SshKeyEntry ----

const Fields<SshKeyEntry, 3> kSshKeyEntryFields{{
    {"label", true, [](SshKeyEntry& r, const In& in) { return read_string(r.label, in); }},
    {"value", true, [](SshKeyEntry& r, const In& in) { return read_string(r.value, in); }},
    {"enabled", false, [](SshKeyEntry& r, const In& in) { return read_bool(r.enabled, in); }},
}};

Result ssh_key_entry_from_array(SshKeyEntry& r, toml::array& a, ReadContext& ctx) {
  if (auto x = read_string(r.label, In{a.get(0), &ctx}); !x) return x;
  if (auto x = read_string(r.value, In{a.get(1), &ctx}); !x) return x;
  // The third element may be missing, since read_nested lets two through. The flag then keeps the
  // default of SshKeyEntry, just as when the table form lacks the key.
  if (a.size() > 2) return read_bool(r.enabled, In{a.get(2), &ctx});
  return {};
}

Result ssh_key_entry_from_toml(SshKeyEntry& out, const In& in) {
  return read_nested(out, in, kSshKeyEntryFields, "SshKeyEntry", 2, ssh_key_entry_from_array);
}

// Takes [[keys]] sections and an inline list alike, since toml++ presents both as an array. Each
// element may itself be a table or a positional array, and the two forms can be mixed in one list.
Result read_key_entries(std::vector<SshKeyEntry>& out, const In& in) {
  auto* a = in.node->as_array();
  if (!a) return fail_at(in, strict::invalid_type(found(*in.node), "a sequence"));
  out.clear();
  out.reserve(a->size());
  for (auto& element : *a) {
    SshKeyEntry entry;
    if (auto r = ssh_key_entry_from_toml(entry, In{&element, in.ctx}); !r) return r;
    out.push_back(std::move(entry));
  }
  return {};
}

// ---- Enumerations ----

Result node_status_from_toml(NodeStatus& out, const In& in) { return read_enum(out, in, kNodeStatusTexts); }
Result slice_status_from_toml(SliceStatus& out, const In& in) { return read_enum(out, in, kSliceStatusTexts); }
Result vm_state_from_toml(VmState& out, const In& in) { return read_enum(out, in, kVmStateTexts); }

// ---- Root records ----

const Fields<ComputeNode, 10> kComputeNodeFields{{
    {"sid", false, [](ComputeNode& r, const In& in) { return read_sid(r.sid, in); }},
    {"created_at", false, [](ComputeNode& r, const In& in) { return read_u64(r.created_at, in); }},
    {"updated_at", false, [](ComputeNode& r, const In& in) { return read_u64(r.updated_at, in); }},
    {"name", false, [](ComputeNode& r, const In& in) { return read_optional_string(r.name, in); }},
    {"hostname", true, [](ComputeNode& r, const In& in) { return read_string(r.hostname, in); }},
    {"total_memory_gb", true, [](ComputeNode& r, const In& in) { return read_u32(r.total_memory_gb, in); }},
    {"total_disk_gb", true, [](ComputeNode& r, const In& in) { return read_u64(r.total_disk_gb, in); }},
    {"reserved_memory_gb", true, [](ComputeNode& r, const In& in) { return read_u32(r.reserved_memory_gb, in); }},
    {"slice_count", true, [](ComputeNode& r, const In& in) { return read_u32(r.slice_count, in); }},
    {"status", true, [](ComputeNode& r, const In& in) { return node_status_from_toml(r.status, in); }},
}};

// Only sid goes through read_sid. node_sid and vm_sid are read as plain text, so a reference such
// as "x" is accepted here as it stands.
const Fields<Slice, 10> kSliceFields{{
    {"sid", false, [](Slice& r, const In& in) { return read_sid(r.sid, in); }},
    {"created_at", false, [](Slice& r, const In& in) { return read_u64(r.created_at, in); }},
    {"updated_at", false, [](Slice& r, const In& in) { return read_u64(r.updated_at, in); }},
    {"name", false, [](Slice& r, const In& in) { return read_optional_string(r.name, in); }},
    {"node_sid", true, [](Slice& r, const In& in) { return read_string(r.node_sid, in); }},
    {"index", true, [](Slice& r, const In& in) { return read_u32(r.index, in); }},
    {"memory_gb", true, [](Slice& r, const In& in) { return read_u32(r.memory_gb, in); }},
    {"disk_gb", true, [](Slice& r, const In& in) { return read_u64(r.disk_gb, in); }},
    {"status", true, [](Slice& r, const In& in) { return slice_status_from_toml(r.status, in); }},
    {"vm_sid", false, [](Slice& r, const In& in) { return read_optional_string(r.vm_sid, in); }},
}};

// ssh_keys and logs may be missing even though the encoder always writes them. request and
// job_request must stay optional, because the encoder leaves them out when they are 0.
const Fields<Vm, 17> kVmFields{{
    {"sid", false, [](Vm& r, const In& in) { return read_sid(r.sid, in); }},
    {"created_at", false, [](Vm& r, const In& in) { return read_u64(r.created_at, in); }},
    {"updated_at", false, [](Vm& r, const In& in) { return read_u64(r.updated_at, in); }},
    {"name", false, [](Vm& r, const In& in) { return read_optional_string(r.name, in); }},
    {"slice_sid", true, [](Vm& r, const In& in) { return read_string(r.slice_sid, in); }},
    {"node_sid", true, [](Vm& r, const In& in) { return read_string(r.node_sid, in); }},
    {"state", true, [](Vm& r, const In& in) { return vm_state_from_toml(r.state, in); }},
    {"config", true, [](Vm& r, const In& in) { return vm_config_from_toml(r.config, in); }},
    {"secret", false, [](Vm& r, const In& in) { return read_optional_string(r.secret, in); }},
    {"job_id", false, [](Vm& r, const In& in) { return read_optional_string(r.job_id, in); }},
    {"hypervisor_id", false, [](Vm& r, const In& in) { return read_optional_string(r.hypervisor_id, in); }},
    {"ovalnet_ip", false, [](Vm& r, const In& in) { return read_optional_string(r.ovalnet_ip, in); }},
    {"ssh_keys", false, [](Vm& r, const In& in) { return read_string_list(r.ssh_keys, in); }},
    {"logs", false, [](Vm& r, const In& in) { return read_string_list(r.logs, in); }},
    {"log_status", false, [](Vm& r, const In& in) { return read_optional_string(r.log_status, in); }},
    {"request", false, [](Vm& r, const In& in) { return read_u64(r.request, in); }},
    {"job_request", false, [](Vm& r, const In& in) { return read_u64(r.job_request, in); }},
}};

// The encoder always writes keys in one form or the other, yet a text without it still decodes and
// leaves the list at its default.
const Fields<SshKeyStore, 5> kSshKeyStoreFields{{
    {"sid", false, [](SshKeyStore& r, const In& in) { return read_sid(r.sid, in); }},
    {"created_at", false, [](SshKeyStore& r, const In& in) { return read_u64(r.created_at, in); }},
    {"updated_at", false, [](SshKeyStore& r, const In& in) { return read_u64(r.updated_at, in); }},
    {"secret_hash", true, [](SshKeyStore& r, const In& in) { return read_string(r.secret_hash, in); }},
    {"keys", false, [](SshKeyStore& r, const In& in) { return read_key_entries(r.keys, in); }},
}};

// ---- Decoding ----

template <class R, std::size_t N>
tl::expected<R, pelto::PeltoError> decode(std::string_view text, const Fields<R, N>& fields) {
  // The three bytes must match exactly, so a prefix ended by a carriage return and newline is
  // refused as a format error before the TOML parser runs.
  if (text.size() < 3 || text.substr(0, 3) != "O:\n") {
    return tl::make_unexpected(pelto::PeltoError::invalid_format(std::string(pelto::kMissingPrefixText)));
  }
  // Only the body is parsed, so the reader's line numbers count from it.
  auto parsed = pelto::parse_toml_text(text.substr(3));
  if (!parsed) return tl::make_unexpected(pelto::PeltoError::parse_error(std::move(parsed.error())));
  ReadContext ctx;
  R record{};
  // The tree is passed as mutable because the readers move strings out of it. The null node marks
  // the root for read_table.
  if (auto r = read_table(record, *parsed, fields, In{nullptr, &ctx}); !r) {
    std::string message = std::move(r.error());
    // Type and value faults gain their place here, once, after the outermost read. A line reported
    // as 4 is the fifth line of the full text, since the prefix line is not counted.
    if (ctx.where) message += fmt::format(" at line {} column {}", ctx.where->line, ctx.where->column);
    return tl::make_unexpected(pelto::PeltoError::parse_error(std::move(message)));
  }
  return record;
}

}  // namespace

// The body need not be canonical: keys may come in a different order and in other TOML spellings.
// Unknown keys are ignored, so decoding and encoding again drops them.
tl::expected<ComputeNode, pelto::PeltoError> decode_compute_node_pelto(std::string_view text) {
  return decode(text, kComputeNodeFields);
}
tl::expected<Slice, pelto::PeltoError> decode_slice_pelto(std::string_view text) { return decode(text, kSliceFields); }
tl::expected<SshKeyStore, pelto::PeltoError> decode_ssh_key_store_pelto(std::string_view text) {
  return decode(text, kSshKeyStoreFields);
}
tl::expected<Vm, pelto::PeltoError> decode_vm_pelto(std::string_view text) { return decode(text, kVmFields); }

}  // namespace vorn_compute_server::cloud
