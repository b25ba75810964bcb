// Feeds outside PELTO text (the argument of `set`, object files on disk) to
// every decoder. Whatever a decoder accepts must encode again and decode back
// to the same record; anything else must fail cleanly. Also feeds the bytes to
// the id parser and, when they are JSON, to the key-entry reader.
#include "vorn_compute_server/cloud/pelto_codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace vorn_compute_server::cloud;

namespace {

template <class Decode, class Encode>
void round_trip(std::string_view text, Decode decode, Encode encode) {
  auto record = decode(text);
  if (!record) return;
  auto again = encode(*record);
  if (!again) std::abort();
  auto back = decode(*again);
  if (!back || !(*back == *record)) std::abort();
  auto third = encode(*back);
  if (!third || *third != *again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, decode_compute_node_pelto, encode_compute_node_pelto);
  round_trip(text, decode_slice_pelto, encode_slice_pelto);
  round_trip(text, decode_vm_pelto, encode_vm_pelto);
  round_trip(text, decode_ssh_key_store_pelto, encode_ssh_key_store_pelto);

  if (auto sid = wexo::sid_parse(text); sid && wexo::sid_display(*sid) != text) std::abort();

  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_discarded()) {
    auto entries = ssh_key_entries_from_json(json);
    if (entries) {
      auto written = ssh_key_entries_to_json(*entries);
      if (!written) std::abort();
      auto reread = ssh_key_entries_from_json(nlohmann::json::parse(*written));
      if (!reread || *reread != *entries) std::abort();
    }
  }
  return 0;
}
