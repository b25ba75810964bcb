// PELTO encoders and decoders of the four stored records.
//
// Encoding writes "O:", a line feed and the record's canonical body straight
// from its fields: the same bytes as building its TOML table (model_toml.hpp)
// and printing that with the canonical writer, at a fraction of the cost. It
// fails with
// `PeltoError` SerializeError for a u64 field above 2^63 - 1 ("u64 value was
// too large") or a text that is not UTF-8 ("invalid UTF-8 in string value");
// no text is produced then.
//
// Decoding checks the "O:" line (InvalidFormat "PELTO data must start with
// 'O:' prefix"), reads the rest as any valid TOML and maps its root table onto
// the record; every failure of that is ParseError with the reader's message,
// " at line <l> column <c>" added where the failure has a place in the text
// (line 1 is the line after "O:"). Keys the record does not name are ignored.
//
// Pure functions; thread-safe.
#pragma once

#include "pelto/canonical.hpp"
#include "vorn_compute_server/cloud/model.hpp"

#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

[[nodiscard]] tl::expected<std::string, pelto::PeltoError> encode_compute_node_pelto(const ComputeNode& node);
[[nodiscard]] tl::expected<ComputeNode, pelto::PeltoError> decode_compute_node_pelto(std::string_view text);

[[nodiscard]] tl::expected<std::string, pelto::PeltoError> encode_slice_pelto(const Slice& slice);
[[nodiscard]] tl::expected<Slice, pelto::PeltoError> decode_slice_pelto(std::string_view text);

[[nodiscard]] tl::expected<std::string, pelto::PeltoError> encode_ssh_key_store_pelto(const SshKeyStore& store);
[[nodiscard]] tl::expected<SshKeyStore, pelto::PeltoError> decode_ssh_key_store_pelto(std::string_view text);

[[nodiscard]] tl::expected<std::string, pelto::PeltoError> encode_vm_pelto(const Vm& vm);
[[nodiscard]] tl::expected<Vm, pelto::PeltoError> decode_vm_pelto(std::string_view text);

}  // namespace vorn_compute_server::cloud
