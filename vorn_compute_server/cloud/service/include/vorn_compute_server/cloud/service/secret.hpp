// Client secrets: the hash under which SSH key stores are found, and the
// comparison that decides whether a secret opens a VM.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_compute_server::cloud {

// SipHash-1-3 (one compression round per 8-byte block, three finalisation
// rounds) of `data` under the 128-bit key (k0, k1).
[[nodiscard]] std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

// The key-store hash of a secret: SipHash-1-3 with the all-zero key over the
// secret's bytes followed by one 0xFF byte, written as 16 lower-case hex
// digits. Stored `secret_hash` values depend on exactly this function; any
// change makes existing key stores unreachable.
[[nodiscard]] std::string hash_secret(std::string_view secret);

// Byte-exact equality whose running time depends only on the lengths, never
// on where the texts first differ.
[[nodiscard]] bool secrets_equal(std::string_view a, std::string_view b) noexcept;

// The access rule on the stored secret of a VM:
//  - stored secret absent or empty: the VM is open, whatever `given` is;
//  - `given` empty: refused;
//  - otherwise `secrets_equal` (exact, case-sensitive, no trimming).
[[nodiscard]] bool secret_opens(const std::optional<std::string>& stored, std::string_view given) noexcept;

}  // namespace vorn_compute_server::cloud
