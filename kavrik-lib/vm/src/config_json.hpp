// Internal: the JSON readers and writers of the configuration records, used
// by the runtime-state reader and writer.
#pragma once

#include "kavrik/vm/config.hpp"

#include <vorn_common/json_record.hpp>

#include <nlohmann/json.hpp>

namespace kavrik::detail {

[[nodiscard]] vorn_common::json::ReadResult read_vm_config(VmConfig& out, const vorn_common::json::In& in);
[[nodiscard]] nlohmann::ordered_json vm_config_to_json(const VmConfig& config);

}  // namespace kavrik::detail
