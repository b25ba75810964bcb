#include "vorn_compute_server/cloud/service/ssh_keys.hpp"

#include <vorn_common/field_table.hpp>

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

namespace {

// The JSON parser keeps only the last of repeated members, so repeated entry
// fields are caught while parsing: for each object directly inside the
// top-level array, the names of the entry's own fields seen so far.
class RepeatedFieldCheck {
 public:
  bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::array_start:
      case E::object_start: stack_.push_back(Frame{event == E::object_start, {}}); break;
      case E::array_end:
      case E::object_end:
        if (!stack_.empty()) stack_.pop_back();
        break;
      case E::key:
        if (error_.empty() && depth == 2 && stack_.size() == 2 && !stack_[0].is_object && stack_[1].is_object &&
            parsed.is_string()) {
          const auto& name = parsed.get_ref<const std::string&>();
          if (name == "label" || name == "value" || name == "enabled") {
            if (!stack_[1].seen.insert(name).second) error_ = vorn_common::strict::duplicate_field(name);
          }
        }
        break;
      case E::value: break;
    }
    return true;
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool is_object;
    std::set<std::string> seen;
  };
  std::vector<Frame> stack_;
  std::string error_;
};

// nlohmann's messages start with "[json.exception.<kind>.<id>] "; the rest is
// the reader's own message.
std::string reader_message(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

tl::expected<std::vector<SshKeyEntry>, std::string> parse_key_list_json(std::string_view text) {
  nlohmann::json value;
  RepeatedFieldCheck check;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), std::ref(check));
  } catch (const nlohmann::json::exception& e) {
    return tl::make_unexpected(reader_message(e));
  }
  if (!check.error().empty()) return tl::make_unexpected(check.error());
  return ssh_key_entries_from_json(value);
}

}  // namespace vorn_compute_server::cloud
