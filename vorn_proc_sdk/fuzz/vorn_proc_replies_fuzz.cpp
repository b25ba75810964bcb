// Process-manager answers are outside input: every reply reader must end in a
// record or an error, whatever the bytes. The records read back are written
// again, which must not fail for what the reader accepted.
#include "vorn_proc_sdk/openrpc_client.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace vorn_proc_sdk;
  (void)parse_response(text);
  (void)decode_job_create_response(text);
  if (auto got = decode_job_get_response(text); got && got->spec) {
    if (!compact_text(action_spec_to_json(*got->spec))) std::abort();
  }
  if (auto list = decode_job_list_response(text); list && list->jobs) {
    if (!job_summaries_to_json_text(*list->jobs)) std::abort();
  }
  if (auto logs = decode_job_logs_response(text); logs) {
    if (!job_log_lines_to_json_text(logs->value)) std::abort();
  }
  return 0;
}
