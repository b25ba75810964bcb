// The request line and the guest's final answer.
#include "kavrik/vsock/exec.hpp"

#include <vorn_common/json_reader.hpp>

#include <nlohmann/json.hpp>

#include <limits>

namespace kavrik {
namespace {

namespace json = vorn_common::json;

// Unsigned 2147483648 and integer -2147483649 give nullopt instead of an exit code wrapped by the
// cast; a node of another kind, such as a string, gives nullopt too.
std::optional<std::int32_t> as_i32(const json::Node& n) {
  if (n.kind == json::Node::Kind::Unsigned) {
    if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(n.unsigned_value);
  }
  if (n.kind == json::Node::Kind::Integer) {
    if (n.integer < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    return static_cast<std::int32_t>(n.integer);
  }
  return std::nullopt;
}

// `error` as a string, null or missing (nullopt inside); nothing on a wrong kind.
std::optional<std::optional<std::string>> as_error_text(const json::Node* n) {
  if (n == nullptr || n->is_null()) return std::optional<std::string>();
  if (n->is_string()) return std::optional<std::string>(n->text);
  return std::nullopt;
}

}  // namespace

// The keys keep the order they are set in, and an unset working_dir is sent as null. dump escapes
// line feeds inside strings, so the request stays one line; exec_in_guest adds the feed that ends
// it.
tl::expected<std::string, Error> exec_request_line(const ExecRequest& request) {
  try {
    nlohmann::ordered_json j;
    j["cmd"] = request.cmd;
    j["env"] = request.env;
    j["working_dir"] = request.working_dir ? nlohmann::ordered_json(*request.working_dir) : nlohmann::ordered_json();
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    // dump throws on a string that is not valid UTF-8; such a request becomes an error value here.
    return tl::make_unexpected(Error(JsonError{e.what(), 0, 0, false}));
  }
}

// Takes {"exit_code":3,"error":"x"} as well as [3,"x"] or [3], and ignores unknown members. On
// nullopt, ExecStreamReader::line treats the line as ordinary output.
std::optional<ExecResponse> parse_exec_response(std::string_view line) {
  auto doc = json::parse_document(line);
  if (!doc) return std::nullopt;
  const json::Node* code = nullptr;
  const json::Node* error = nullptr;
  if (doc->is_object()) {
    for (const auto& m : doc->members) {
      const json::Node** slot = m.first == "exit_code" ? &code : m.first == "error" ? &error : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return std::nullopt;  // a member given twice
      *slot = &m.second;
    }
  } else if (doc->is_array()) {
    if (doc->elements.empty() || doc->elements.size() > 2) return std::nullopt;
    code = &doc->elements[0];
    if (doc->elements.size() == 2) error = &doc->elements[1];
  } else {
    return std::nullopt;
  }
  if (code == nullptr) return std::nullopt;
  auto exit_code = as_i32(*code);
  auto text = as_error_text(error);
  // An error of the wrong kind, as in [0,5], leaves the outer optional empty and refuses the line;
  // a null one passes as no error.
  if (!exit_code || !text) return std::nullopt;
  return ExecResponse{*exit_code, std::move(*text)};
}

}  // namespace kavrik
