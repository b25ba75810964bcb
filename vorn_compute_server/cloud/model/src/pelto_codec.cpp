#include "vorn_compute_server/cloud/pelto_codec.hpp"

#include "vorn_compute_server/cloud/model_toml.hpp"

namespace vorn_compute_server::cloud {

namespace {
tl::expected<std::string, pelto::PeltoError> finish_encode(tl::expected<pelto::PeltoTable, std::string> table) {
  if (!table) return tl::make_unexpected(pelto::PeltoError::serialize_error(std::move(table.error())));
  return pelto::pelto_text(*table);
}
tl::expected<void, pelto::PeltoError> check_prefix(std::string_view text) {
  if (text.size() < 3 || text.substr(0, 3) != "O:\n") {
    return tl::make_unexpected(pelto::PeltoError::invalid_format(std::string(pelto::kMissingPrefixText)));
  }
  return {};
}
}  // namespace

tl::expected<std::string, pelto::PeltoError> encode_compute_node_pelto(const ComputeNode& node) {
  return finish_encode(compute_node_to_toml(node));
}
tl::expected<std::string, pelto::PeltoError> encode_slice_pelto(const Slice& slice) {
  return finish_encode(slice_to_toml(slice));
}
tl::expected<std::string, pelto::PeltoError> encode_ssh_key_store_pelto(const SshKeyStore& store) {
  return finish_encode(ssh_key_store_to_toml(store));
}
tl::expected<std::string, pelto::PeltoError> encode_vm_pelto(const Vm& vm) { return finish_encode(vm_to_toml(vm)); }

tl::expected<ComputeNode, pelto::PeltoError> decode_compute_node_pelto(std::string_view text) {
  if (auto r = check_prefix(text); !r) return tl::make_unexpected(r.error());
  return tl::make_unexpected(pelto::PeltoError::parse_error("not yet readable"));
}
tl::expected<Slice, pelto::PeltoError> decode_slice_pelto(std::string_view text) {
  if (auto r = check_prefix(text); !r) return tl::make_unexpected(r.error());
  return tl::make_unexpected(pelto::PeltoError::parse_error("not yet readable"));
}
tl::expected<SshKeyStore, pelto::PeltoError> decode_ssh_key_store_pelto(std::string_view text) {
  if (auto r = check_prefix(text); !r) return tl::make_unexpected(r.error());
  return tl::make_unexpected(pelto::PeltoError::parse_error("not yet readable"));
}
tl::expected<Vm, pelto::PeltoError> decode_vm_pelto(std::string_view text) {
  if (auto r = check_prefix(text); !r) return tl::make_unexpected(r.error());
  return tl::make_unexpected(pelto::PeltoError::parse_error("not yet readable"));
}

}  // namespace vorn_compute_server::cloud
