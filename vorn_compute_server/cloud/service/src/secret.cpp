/*
 * Hashes secrets for the key store and decides whether a given secret opens a record. hash_secret
 * adds an end byte and hands the bytes to siphash13, which mixes them through SipState in
 * eight-byte blocks. secret_opens settles the absent and empty cases before secrets_equal compares
 * bytes.
 */
#include "vorn_compute_server/cloud/service/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace vorn_compute_server::cloud {
namespace {

// b must lie in 1..63, as a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last block holds the 0 to 7 leftover bytes with the length's low byte on top: for 9 bytes,
  // one leftover byte and 9 << 56.
  std::uint64_t last = (static_cast<std::uint64_t>(n) << 56) | load_le(p + full, n - full);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string hash_secret(std::string_view secret) {
  std::string bytes(secret);
  // Stored key records are found by this hash, so changing the end byte would leave them
  // unreachable.
  bytes.push_back(static_cast<char>(0xff));
  std::uint64_t h = siphash13(bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filling from the right keeps leading zeros, so the text is 16 digits long for any hash.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[h & 0xf];
    h >>= 4;
  }
  return out;
}

bool secrets_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool secret_opens(const std::optional<std::string>& stored, std::string_view given) noexcept {
  if (!stored || stored->empty()) return true;
  if (given.empty()) return false;
  return secrets_equal(*stored, given);
}

}  // namespace vorn_compute_server::cloud
