// Deterministic generators of compute records for the round-trip tests and
// the cross-check with an independent TOML reader. Texts mix the characters
// that escaping gets wrong most easily.
#pragma once

#include "vorn_compute_server/cloud/model.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vorn_compute_server::cloud::test_support {

// Builds random records field by field, with every value drawn from one seeded engine. The same
// seed and the same sequence of calls give the same records, so adding, removing or reordering a
// draw changes all that follow it. The record builders fill their fields from the small text,
// number and sid helpers, which lean towards edge values and reach the engine through a shared
// bounded draw.
class RecordGen {
 public:
  explicit RecordGen(std::uint64_t seed) : rng_(seed) {}

  std::string text() {
    static const std::vector<std::string> atoms = {
        "a", "Z", " ", "\"",  "\\",     "\n", "\t", "\r",    "\x01", "\x1f", "\x7f", "\xc2\x85",
        "é", "€", "𝄞", "'''", "\"\"\"", "#",  "=",  "[[x]]", "{",    "}",    "0001", "ssh-ed25519 AAAA"};
    std::string out;
    const auto n = pick(9);
    // Atoms are appended whole, so a multi-byte character is never cut; zero to eight of them are
    // joined, and zero gives an empty text.
    for (std::uint64_t i = 0; i < n; ++i) out += atoms[pick(atoms.size())];
    return out;
  }
  std::optional<std::string> optional_text() {
    switch (pick(3)) {
      case 0: return std::nullopt;
      case 1: return std::string();
      default: return text();
    }
  }
  // `max` is inclusive: `texts(4)` gives zero to four entries, some of which may be empty.
  std::vector<std::string> texts(std::uint64_t max) {
    std::vector<std::string> out(pick(max + 1));
    for (auto& t : out) t = text();
    return out;
  }
  std::uint64_t u64() {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // The shift is 1 to 63, so the top bit is always clear and the result fits a signed 64-bit
      // integer; varying it spreads values over all magnitudes.
      default: return rng_() >> (1 + pick(63));
    }
  }
  std::uint32_t u32() {
    switch (pick(4)) {
      case 0: return 0;
      case 1: return std::numeric_limits<std::uint32_t>::max();
      default: return static_cast<std::uint32_t>(rng_() >> (32 + pick(32)));
    }
  }
  wexo::Sid sid() {
    const std::uint64_t width = 4 + pick(3);
    std::uint64_t cap = 1;
    for (std::uint64_t i = 0; i < width; ++i) cap *= 36;
    // The value stays below 36^width, so it fits in `width` base-36 digits: width 4 allows 0 to
    // 1679615.
    return wexo::Sid{pick(cap), width};
  }

  ComputeNode compute_node() {
    ComputeNode n;
    n.sid = sid();
    n.created_at = u64();
    n.updated_at = u64();
    n.name = optional_text();
    n.hostname = text();
    n.total_memory_gb = u32();
    n.total_disk_gb = u64();
    n.reserved_memory_gb = u32();
    n.slice_count = u32();
    // The table's size bounds the draw, so the cast value always indexes an entry of it.
    n.status = static_cast<NodeStatus>(pick(kNodeStatusTexts.size()));
    return n;
  }
  Slice slice() {
    Slice s;
    s.sid = sid();
    s.created_at = u64();
    s.updated_at = u64();
    s.name = optional_text();
    s.node_sid = text();
    s.index = u32();
    s.memory_gb = u32();
    s.disk_gb = u64();
    s.status = static_cast<SliceStatus>(pick(kSliceStatusTexts.size()));
    s.vm_sid = optional_text();
    return s;
  }
  Vm vm() {
    Vm v;
    v.sid = sid();
    v.created_at = u64();
    v.updated_at = u64();
    v.name = optional_text();
    v.slice_sid = text();
    v.node_sid = text();
    v.state = static_cast<VmState>(pick(kVmStateTexts.size()));
    v.config.cpu_count = u32();
    v.config.image = text();
    v.config.network_config = optional_text();
    v.config.extra_args = optional_text();
    v.secret = optional_text();
    v.job_id = optional_text();
    v.hypervisor_id = optional_text();
    v.ovalnet_ip = optional_text();
    v.ssh_keys = texts(4);
    v.logs = texts(6);
    v.log_status = optional_text();
    return v;
  }
  SshKeyStore ssh_key_store() {
    SshKeyStore s;
    s.sid = sid();
    s.created_at = u64();
    s.updated_at = u64();
    s.secret_hash = text();
    s.keys.resize(pick(5));
    for (auto& k : s.keys) k = SshKeyEntry{text(), text(), pick(2) == 1};
    return s;
  }

 private:
  // Gives 0 to n - 1; for n = 0 it returns 0 without advancing the engine.
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  std::mt19937_64 rng_;
};

}  // namespace vorn_compute_server::cloud::test_support
