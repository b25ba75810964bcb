// Fuzz target for the argument of an object operation (`vm.get`'s sid,
// `vm.find`'s query, `vm.set`'s record or params): whatever the text, the
// params made of it are an object (the text's own when it is an object's
// text, else the text as the operation's member), or the door's refusal;
// nothing crashes and nothing nests deeper than the door allows.
#include "vorn_compute_server/cloud/rpc/compute_domain_handler.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view operation : {"get", "set", "find"}) {
    auto params = vorn_compute_server::cloud::object_operation_params(operation, text);
    if (params && !params->is_object()) std::abort();
  }
  return 0;
}
