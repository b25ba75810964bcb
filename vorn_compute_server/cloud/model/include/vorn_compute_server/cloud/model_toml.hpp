// The TOML tables of the stored records, as the PELTO encoders build them
// before the canonical writer orders and prints them.
//
// Each field writer adds one key to the table under construction, or fails
// with its message: "u64 value was too large" for a u64 above 2^63 - 1 (a
// TOML integer is signed), "invalid UTF-8 in string value" for a text that is
// not UTF-8. An absent optional text adds nothing; lists always add an array.
// The record writers stop at the first failing field.
//
// Pure functions; thread-safe.
#pragma once

#include "pelto/canonical.hpp"
#include "vorn_compute_server/cloud/model.hpp"

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_compute_server::cloud {

using TomlFieldResult = tl::expected<void, std::string>;

[[nodiscard]] TomlFieldResult toml_sid_field(pelto::PeltoTable& table, const wexo::Sid& sid);
[[nodiscard]] TomlFieldResult toml_u64_field(pelto::PeltoTable& table, std::string_view key, std::uint64_t value);
[[nodiscard]] TomlFieldResult toml_u32_field(pelto::PeltoTable& table, std::string_view key, std::uint32_t value);
[[nodiscard]] TomlFieldResult toml_string_field(pelto::PeltoTable& table, std::string_view key,
                                                const std::string& value);
[[nodiscard]] TomlFieldResult toml_optional_string_field(pelto::PeltoTable& table, std::string_view key,
                                                         const std::optional<std::string>& value);
[[nodiscard]] TomlFieldResult toml_string_list_field(pelto::PeltoTable& table, std::string_view key,
                                                     const std::vector<std::string>& values);
[[nodiscard]] TomlFieldResult node_status_to_toml(pelto::PeltoTable& table, NodeStatus status);
[[nodiscard]] TomlFieldResult slice_status_to_toml(pelto::PeltoTable& table, SliceStatus status);
[[nodiscard]] TomlFieldResult vm_config_to_toml(pelto::PeltoTable& table, const VmConfig& config);

// The whole table of a record, fields in field order.
[[nodiscard]] tl::expected<pelto::PeltoTable, std::string> compute_node_to_toml(const ComputeNode& node);
[[nodiscard]] tl::expected<pelto::PeltoTable, std::string> slice_to_toml(const Slice& slice);
[[nodiscard]] tl::expected<pelto::PeltoTable, std::string> vm_to_toml(const Vm& vm);
[[nodiscard]] tl::expected<pelto::PeltoTable, std::string> ssh_key_store_to_toml(const SshKeyStore& store);

}  // namespace vorn_compute_server::cloud
