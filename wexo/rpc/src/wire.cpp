/*
 * Turns one line of JSON-RPC text into a request and a response back into one line, with helpers
 * that lowercase words, sort them into object operations and pull the argument text out of params.
 * Reading checks the UTF-8, trims the line, then parses the object or array form of a request;
 * every failure comes back as a message string. Writing first measures the reply and then fills a
 * buffer reserved to that size, so the measuring and the writing code must keep the same branches
 * and punctuation. Lowercasing shares one character-type locale, which is created on first use and
 * kept.
 */
#include "wexo/wire.hpp"

#include "vorn_common/field_table.hpp"
#include "vorn_common/json_reader.hpp"
#include "vorn_common/utf8.hpp"
#include "wexo/json.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <cwctype>
#include <locale.h>
#include <span>
#include <utility>
#include <vector>
#include <wctype.h>

namespace wexo {
namespace {

// What a record text's parse holds: its text this many times over (the
// argument's copies, the text the TOML reader checks and reads), and this
// much for every node of its tree.
constexpr std::size_t kRecordTextCopies = 5;
constexpr std::size_t kRecordItemCost = 160;

using JsonParser = vorn_common::json::Parser;
namespace strict = vorn_common::strict;
namespace utf8 = vorn_common::utf8;

// ---- Unicode helpers ---------------------------------------------------

locale_t utf8_locale() {
  // Built once, on the first call, and never freed. Having its own locale object keeps the results
  // independent of whatever setlocale has chosen for the process.
  static locale_t loc = [] {
    // The same locale is tried under two spellings of its name. If neither loads, the result stays
    // null, and callers must test for that before passing it on.
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char32_t lower_code_point(char32_t cp) {
  // ASCII is handled without the locale, so plain words still lowercase when no UTF-8 locale could
  // be loaded; other characters then come back unchanged.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

// A character counts as cased when lowering or raising it changes it, so digits, punctuation and
// scripts without case are not. Without a locale, everything beyond ASCII counts as uncased.
bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
  locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(nullptr)) return false;
  const auto w = static_cast<wint_t>(cp);
  return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

// ---- Request reading -----------------------------------------------------

// One member of a request object as read, for the field table.
struct MemberValue {
  nlohmann::json value;
  std::size_t key_end = 0;      // index just after the member's name
  std::size_t error_index = 0;  // where a type error of this member is reported
  bool complete = false;        // false: reading stopped inside this member
};
using Member = std::pair<std::string, MemberValue>;
using RequestField = strict::Field<JsonRpcRequest, MemberValue>;

tl::expected<void, std::string> read_text(std::string& out, const MemberValue& m) {
  // A member cut off by a syntax error passes here without complaint and leaves the target
  // untouched, so that the syntax error is the one reported. In {"method": the name is known but
  // no value was read.
  if (!m.complete) return {};
  if (!m.value.is_string())
    return tl::make_unexpected(strict::invalid_type(vorn_common::json::describe_unexpected(m.value), "a string"));
  out = m.value.get<std::string>();
  return {};
}

// JSON null is treated like an absent member: "id":null leaves the id unset, and response_to_json
// writes an unset id as null again.
void read_optional(std::optional<nlohmann::json>& out, const MemberValue& m) {
  if (!m.complete || m.value.is_null()) {
    out.reset();
  } else {
    out = m.value;
  }
}

// The first two fields must be strings and can fail; the last two take any JSON value. A field
// that is read with read_text here must also be named in is_text_field, or a list or map given for
// it is parsed in full before it is refused.
constexpr std::array<RequestField, 4> kRequestFields{{
    {"jsonrpc", true, [](JsonRpcRequest& r, const MemberValue& m) { return read_text(r.jsonrpc, m); }},
    {"method", true, [](JsonRpcRequest& r, const MemberValue& m) { return read_text(r.method, m); }},
    {"params", false,
     [](JsonRpcRequest& r, const MemberValue& m) -> tl::expected<void, std::string> {
       read_optional(r.params, m);
       return {};
     }},
    {"id", false,
     [](JsonRpcRequest& r, const MemberValue& m) -> tl::expected<void, std::string> {
       read_optional(r.id, m);
       return {};
     }},
}};

constexpr std::string_view kStructName = "struct JsonRpcRequest";

bool is_text_field(std::string_view name) { return name == "jsonrpc" || name == "method"; }

// Expects the opening brace to be consumed already. Members are collected first and checked
// against the field table afterwards, so several errors can compete: one tied to a member wins,
// then the syntax error that stopped the loop, then one tied to no member. In {"method":5,] the
// number given for method is reported rather than the stray bracket.
tl::expected<JsonRpcRequest, JsonError> read_request_object(JsonParser& p) {
  std::vector<Member> members;
  members.reserve(4);
  std::optional<JsonError> pending;  // a syntax error that stopped the member loop
  bool stopped = false;              // the loop stopped before the closing brace
  bool first = true;
  for (;;) {
    if (!p.skip_ws()) {
      pending = p.peek_error("EOF while parsing an object");
      break;
    }
    if (p.peek() == '}') break;
    // A comma is taken only after a member. In {,"id":1} it falls through to the key check and is
    // reported as a key that is not a string.
    if (p.peek() == ',' && !first) {
      p.eat();
      if (!p.skip_ws()) {
        pending = p.peek_error("EOF while parsing a value");
        break;
      }
    } else if (!first) {
      pending = p.peek_error("expected `,` or `}`");
      break;
    }
    first = false;
    if (p.peek() == '}') {
      pending = p.peek_error("trailing comma");
      break;
    }
    if (p.peek() != '"') {
      pending = p.peek_error("key must be a string");
      break;
    }
    p.eat();
    auto key = p.parse_string_body();
    if (!key) {
      pending = std::move(key.error());
      break;
    }
    // The member is recorded before its value is read, so a name whose value fails to parse still
    // reaches the field checks. The reference taken next stays good only until the following
    // emplace_back, which may move the elements.
    members.emplace_back(std::move(*key), MemberValue{nullptr, p.index(), 0, false});
    MemberValue& m = members.back().second;
    if (!p.skip_ws()) {
      pending = p.peek_error("EOF while parsing an object");
      break;
    }
    if (p.peek() != ':') {
      pending = p.peek_error("expected `:`");
      break;
    }
    p.eat();
    // The skip_ws call also moves past blanks after the colon, so the peeks look at the first byte
    // of the value. If the text ends there, parse_value below reports it.
    if (is_text_field(members.back().first) && p.skip_ws() && (p.peek() == '[' || p.peek() == '{')) {
      // A text field holding a list or map is refused at its first byte,
      // without reading it.
      m.value = p.peek() == '[' ? nlohmann::json::array() : nlohmann::json::object();
      m.error_index = p.index();
      m.complete = true;
      stopped = true;
      break;
    }
    auto v = p.parse_value();
    if (!v) {
      pending = std::move(v.error());
      break;
    }
    m.value = std::move(*v);
    m.error_index = p.index();
    m.complete = true;
  }
  // When the loop ended normally the brace has only been peeked at. It is consumed before the
  // fields are checked, so an error without a member is placed after it.
  if (!pending && !stopped) p.eat();  // the closing brace

  JsonRpcRequest request;
  auto r = strict::read_fields(std::span<const RequestField>(kRequestFields), members, request);
  if (!r) {
    if (r.error().member) {
      const MemberValue& m = members[*r.error().member].second;
      std::size_t at = m.error_index;
      if (r.error().message.starts_with("duplicate field")) {
        // Reported where the reader stands after the name, past blanks and
        // a closing brace.
        p.set_index(m.key_end);
        if (p.skip_ws() && p.peek() == '}') p.eat();
        at = p.index();
      }
      return tl::make_unexpected(p.error_at(at, std::move(r.error().message)));
    }
    // Reached when the error belongs to no member. It is reported only if the whole object was
    // read; after an early stop, a field may be absent merely because reading never got to it.
    if (!pending && !stopped) return tl::make_unexpected(p.error(std::move(r.error().message)));
  }
  if (pending) return tl::make_unexpected(std::move(*pending));
  return request;
}

// "true" when another element follows, false at the closing bracket.
tl::expected<bool, JsonError> next_element(JsonParser& p, bool& first) {
  if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing a list"));
  // The bracket is left in place for end_of_array to consume.
  if (p.peek() == ']') return false;
  if (p.peek() == ',' && !first) {
    p.eat();
    if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing a value"));
    if (p.peek() == ']') return tl::make_unexpected(p.peek_error("trailing comma"));
  } else if (!first) {
    return tl::make_unexpected(p.peek_error("expected `,` or `]`"));
  }
  first = false;
  return true;
}

// The end of the array form: the closing bracket, or an error.
tl::expected<void, JsonError> end_of_array(JsonParser& p) {
  if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing a list"));
  if (p.peek() == ']') {
    p.eat();
    return {};
  }
  if (p.peek() == ',') {
    p.eat();
    if (p.skip_ws() && p.peek() == ']') return tl::make_unexpected(p.peek_error("trailing comma"));
  }
  return tl::make_unexpected(p.peek_error("trailing characters"));
}

// Reads the elements by position: jsonrpc, method, params, id. The last two may be left off, so
// ["2.0","ping"] is complete, while ["2.0"] ends at k = 1 and gives an invalid length of 1. A
// fifth element is refused by end_of_array.
tl::expected<JsonRpcRequest, JsonError> read_request_array(JsonParser& p) {
  JsonRpcRequest request;
  bool first = true;
  for (std::size_t k = 0; k < 4; ++k) {
    auto more = next_element(p, first);
    if (!more) return tl::make_unexpected(std::move(more.error()));
    if (!*more) {
      if (k >= 2) break;
      (void)end_of_array(p);
      return tl::make_unexpected(p.error(strict::invalid_length(k, fmt::format("{} with 4 elements", kStructName))));
    }
    if (k < 2) {
      if (p.peek() != '"') return tl::make_unexpected(p.invalid_type_here("a string"));
      p.eat();
      auto s = p.parse_string_body();
      if (!s) return tl::make_unexpected(std::move(s.error()));
      (k == 0 ? request.jsonrpc : request.method) = std::move(*s);
    } else {
      auto v = p.parse_value();
      if (!v) return tl::make_unexpected(std::move(v.error()));
      auto& slot = k == 2 ? request.params : request.id;
      // A null leaves the slot unset, matching what read_optional does for the object form.
      if (!v->is_null()) slot = std::move(*v);
    }
  }
  if (auto end = end_of_array(p); !end) return tl::make_unexpected(std::move(end.error()));
  return request;
}

tl::expected<JsonRpcRequest, JsonError> read_request(std::string_view text) {
  JsonParser p(text);
  if (!p.skip_ws()) return tl::make_unexpected(p.peek_error("EOF while parsing a value"));
  const char c = p.peek();
  tl::expected<JsonRpcRequest, JsonError> request;
  if (c == '{' || c == '[') {
    // Entering can fail, and then nothing has been consumed. Once it succeeds, leave is called
    // whether or not the request was read.
    if (auto d = p.enter(); !d) return tl::make_unexpected(std::move(d.error()));
    p.eat();
    request = c == '{' ? read_request_object(p) : read_request_array(p);
    p.leave();
  } else {
    return tl::make_unexpected(p.invalid_type_here(kStructName));
  }
  // The request's own error is returned before the check for leftover text, which would otherwise
  // hide it, since a failed read stops partway.
  if (!request) return request;
  if (auto end = p.expect_end(); !end) return tl::make_unexpected(std::move(end.error()));
  return request;
}

std::string text_of_params(const nlohmann::json& params) {
  auto text = to_json_text(params);
  return text ? std::move(*text) : std::string();
}

}  // namespace

// ---- Public functions ----------------------------------------------------

JsonRpcResponse response_ok(std::optional<nlohmann::json> id, nlohmann::json result) {
  return JsonRpcResponse{"2.0", std::move(result), std::nullopt, std::move(id), std::nullopt};
}

// The text is copied into the reply as it stands, without parsing or escaping. It must therefore
// be one complete JSON value, and must hold no line feed if the reply is to stay on one line.
JsonRpcResponse response_ok_text(std::optional<nlohmann::json> id, std::string text) {
  return JsonRpcResponse{"2.0", std::nullopt, std::nullopt, std::move(id), std::move(text)};
}

JsonRpcResponse response_error(std::optional<nlohmann::json> id, JsonRpcError error) {
  return JsonRpcResponse{"2.0", std::nullopt, std::move(error), std::move(id), std::nullopt};
}

JsonRpcError method_not_found(std::string_view method) {
  return JsonRpcError{kMethodNotFound, "Method not found", std::string(method)};
}

tl::expected<JsonRpcRequest, std::string> read_request_line(std::string_view line) {
  if (!utf8::is_valid(line)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  return read_valid_request_line(line);
}

// For callers that have already checked the UTF-8; nothing here checks it again. Blanks around the
// line are trimmed before parsing.
tl::expected<JsonRpcRequest, std::string> read_valid_request_line(std::string_view line) {
  try {
    auto r = read_request(utf8::trim_white_space(line));
    if (!r) return tl::make_unexpected(r.error().message());
    return std::move(*r);
  } catch (const std::exception& e) {  // allocation failure inside nlohmann
    return tl::make_unexpected(std::string(e.what()));
  }
}

// Counts the bytes response_to_line will produce, line feed included. The fixed parts come to 19
// bytes; with "2.0" (5), a result of true (10 for its key, 4 for its value) and the id 1 (1), the
// line is 39 bytes. Any change to the output of response_to_json must be repeated here.
tl::expected<std::size_t, std::string> response_line_size(const JsonRpcResponse& response) {
  try {
    std::size_t bytes = std::string_view("{\"jsonrpc\":,\"id\":}\n").size();
    auto add = [&bytes](const tl::expected<std::size_t, std::string>& part) {
      if (part) bytes += *part;
      return part.has_value();
    };
    if (auto r = json_string_size(response.jsonrpc); !add(r)) return tl::make_unexpected(r.error());
    if (response.result) {
      bytes += std::string_view(",\"result\":").size();
      if (auto r = json_text_size(*response.result); !add(r)) return tl::make_unexpected(r.error());
    } else if (response.result_text) {
      bytes += std::string_view(",\"result\":").size() + response.result_text->size();
    }
    if (response.error) {
      // The closing brace of the error object is counted here, although it is written after the
      // optional data.
      bytes += fmt::formatted_size(",\"error\":{{\"code\":{},\"message\":}}", response.error->code);
      if (auto r = json_string_size(response.error->message); !add(r)) return tl::make_unexpected(r.error());
      if (response.error->data) {
        bytes += std::string_view(",\"data\":").size();
        if (auto r = json_string_size(*response.error->data); !add(r)) return tl::make_unexpected(r.error());
      }
    }
    if (response.id) {
      if (auto r = json_text_size(*response.id); !add(r)) return tl::make_unexpected(r.error());
    } else {
      bytes += std::string_view("null").size();
    }
    return bytes;
  } catch (const std::exception& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

// The returned text has no line feed. A line_size from the caller only sets how much is reserved:
// a wrong one costs memory or a regrowth but does not change the text.
tl::expected<std::string, std::string> response_to_json(const JsonRpcResponse& response,
                                                        std::optional<std::size_t> line_size) {
  std::string out;
  try {
    // Made at its exact size: a held reply holds what it counts, and a
    // large one is never copied as it grows.
    if (!line_size) {
      // A failed measurement is not reported here. The buffer starts at 128 bytes instead, and the
      // append calls below report errors of their own.
      if (auto size = response_line_size(response)) line_size = *size;
    }
    out.reserve(line_size.value_or(128));  // the line feed too
    out += "{\"jsonrpc\":";
    if (auto r = append_json_string(out, response.jsonrpc); !r) return tl::make_unexpected(std::move(r.error()));
    // If both forms of result are set, the parsed one wins, in the same order as in
    // response_line_size.
    if (response.result) {
      out += ",\"result\":";
      if (auto r = append_json(out, *response.result); !r) return tl::make_unexpected(std::move(r.error()));
    } else if (response.result_text) {
      out += ",\"result\":";
      out += *response.result_text;
    }
    if (response.error) {
      fmt::format_to(std::back_inserter(out), ",\"error\":{{\"code\":{},\"message\":", response.error->code);
      if (auto r = append_json_string(out, response.error->message); !r) {
        return tl::make_unexpected(std::move(r.error()));
      }
      if (response.error->data) {
        out += ",\"data\":";
        if (auto r = append_json_string(out, *response.error->data); !r) {
          return tl::make_unexpected(std::move(r.error()));
        }
      }
      out += '}';
    }
    out += ",\"id\":";
    if (response.id) {
      if (auto r = append_json(out, *response.id); !r) return tl::make_unexpected(std::move(r.error()));
    } else {
      out += "null";
    }
    out += '}';
  } catch (const std::exception& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  return out;
}

std::string response_to_line(const JsonRpcResponse& response, std::optional<std::size_t> line_size) {
  auto text = response_to_json(response, line_size);
  // A reply that cannot be written is replaced by a fixed line, so the caller gets a string in
  // every case and is not told of the failure.
  if (!text) return std::string(kFallbackLine);
  text->push_back('\n');  // within the reserve, which counts the line feed
  return std::move(*text);
}

// Estimates the memory for parsing a record text from one pass over its bytes, without parsing it.
// The text a=1 with a line feed has 4 bytes and 3 items (the starting one, the equals sign and the
// line feed), giving 5 * 4 + 160 * 3 = 500. Marks inside strings are counted too, which can only
// raise the figure.
std::size_t record_text_charge(std::string_view text) {
  // Every character that may begin a value, a key or a table adds a node
  // (and its place in its container); a string's bytes are held once more
  // in its node.
  std::size_t items = 1;
  // A two-byte character the TOML reader must not classify is widened to
  // three in the copy it checks first: the copies count it so.
  std::size_t widened = text.size();
  for (const char c : text) {
    if (c == '=' || c == ',' || c == '[' || c == '{' || c == '.' || c == '\n') ++items;
    // These are the lead bytes of two-byte UTF-8 characters, so each such character adds one byte.
    if (static_cast<unsigned char>(c) >= 0xC2 && static_cast<unsigned char>(c) <= 0xDF) ++widened;
  }
  return kRecordTextCopies * widened + kRecordItemCost * items;
}

// Text that is pure ASCII takes a short path that needs neither decoding nor the locale. Otherwise
// the text is decoded one character at a time, and prev_cased carries what the sigma rule needs to
// know about the character before.
std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  std::size_t i = 0;
  bool prev_cased = false;
  while (i < text.size()) {
    const utf8::Decoded d = utf8::decode(text, i);
    if (!d.valid) {
      out += text[i];  // not UTF-8: kept as it is
      ++i;
      prev_cased = false;
      continue;
    }
    const char32_t cp = d.code_point;
    const std::size_t n = d.length;
    // Handled apart because lower_code_point returns a single code point and this letter becomes
    // two. The output grows from two bytes to three, so the reserve is not an upper bound.
    if (cp == 0x130) {
      out += "i\xCC\x87";  // İ lowercases to i and a combining dot above
    } else if (cp == 0x3A3) {
      // Capital sigma at the end of a word becomes the final form.
      bool next_cased = false;
      if (i + n < text.size()) {
        next_cased = is_cased(utf8::decode(text, i + n).code_point);
      }
      // The final form needs a cased character directly before and none directly after. In ΣΑΣ the
      // first sigma has nothing before it and becomes σ, the last follows a letter and ends the
      // text, giving σας; a lone Σ becomes σ.
      utf8::append(out, prev_cased && !next_cased ? char32_t{0x3C2} : char32_t{0x3C3});
    } else {
      utf8::append(out, lower_code_point(cp));
    }
    prev_cased = is_cased(cp);
    i += n;
  }
  return out;
}

// Matching ignores case, and two words lead to Spec. An unknown word is not an error: it becomes
// Custom and carries its lowercased name, so Publish gives publish. For the known kinds the name
// stays empty.
ObjectOp parse_object_op(std::string_view word) {
  std::string lower = unicode_lowercase(word);
  static constexpr std::pair<std::string_view, ObjectOpKind> kWords[] = {
      {"new", ObjectOpKind::New},       {"get", ObjectOpKind::Get},   {"set", ObjectOpKind::Set},
      {"delete", ObjectOpKind::Delete}, {"list", ObjectOpKind::List}, {"find", ObjectOpKind::Find},
      {"exists", ObjectOpKind::Exists}, {"spec", ObjectOpKind::Spec}, {"openrpc", ObjectOpKind::Spec},
  };
  for (const auto& [name, kind] : kWords) {
    if (lower == name) return ObjectOp{kind, {}};
  }
  return ObjectOp{ObjectOpKind::Custom, std::move(lower)};
}

// The pointer refers into params and holds only while params lives unchanged. Null covers absent
// params, params that are not an object, a missing member and a member that is not a string.
const std::string* string_member(const std::optional<nlohmann::json>& params, const char* name) {
  if (!params || !params->is_object()) return nullptr;
  auto it = params->find(name);
  if (it == params->end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string parse_object_params(const ObjectOp& op, const std::optional<nlohmann::json>& params) {
  auto member = [&](const char* name) { return string_member(params, name); };
  switch (op.kind) {
    case ObjectOpKind::Get:
    case ObjectOpKind::Delete:
    case ObjectOpKind::Exists: {
      const auto* sid = member("sid");
      // A missing sid and an empty one look the same to the caller: both give an empty string.
      return sid ? *sid : std::string();
    }
    case ObjectOpKind::Set: {
      // Only a string in data is taken by itself. With {"data":{"a":1}} the member does not count
      // as a string, and the text of the whole params object is returned, the data key included.
      if (const auto* data = member("data")) return *data;
      return params ? text_of_params(*params) : std::string();
    }
    case ObjectOpKind::Find: {
      const auto* query = member("query");
      return query ? *query : std::string();
    }
    case ObjectOpKind::New:
    case ObjectOpKind::List:
    case ObjectOpKind::Spec:
    case ObjectOpKind::Custom: break;
  }
  // The remaining kinds receive all params as JSON text, or an empty string when there are none or
  // when text_of_params cannot convert them.
  return params ? text_of_params(*params) : std::string();
}

}  // namespace wexo
