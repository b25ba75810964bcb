/*
 * Pins the hash to known values and the access rule to a table. The hash vectors guard stored
 * data, since key stores are looked up by hash_secret's result and a changed digit would lose
 * them. The siphash13 vectors test the same function without the end byte, and the access table
 * runs through secret_opens.
 */
#include "vorn_compute_server/cloud/service/secret.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn_compute_server::cloud {
namespace {

// Known vectors from an independent implementation of the same function:
// Python 3.11 hashes bytes with SipHash-1-3, and with PYTHONHASHSEED=0 its
// key is all zero, so `hash(secret.encode() + b"\xff") & (2**64-1)` in hex
// is the expected key-store hash.
TEST(HashSecret, MatchesKnownVectors) {
  struct Case {
    std::string secret;
    const char* hash;
  } cases[] = {
      {"", "30406ea523c53def"},
      {"a", "719b50b9a4f0e9f3"},
      {"abc", "ef09e0f4895a251d"},
      {"secret", "bcd78d04e70b7b1f"},
      {"Secret", "9e1497d1937351cf"},
      {" secret", "e6a20cd92fd54041"},
      {"1234567", "b9a4f30e757fe044"},  // with 0xFF: exactly one block
      {"12345678", "40cc4e544a5af2cd"},
      {"123456789abcdef", "de17b777a233138a"},
      {"0123456789abcdef", "3cdd3ee8e7c8d0cb"},
      {"p\xC3\xA4ssw\xC3\xB6rd-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", "5e29e68a872775ba"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_secret(c.secret), c.hash) << "secret '" << c.secret << "'";
}

// Lengths 1 to 19 leave tails of 0 to 7 bytes after zero, one or two full blocks, so both the
// block loop and the last block are exercised.
TEST(SipHash13, ZeroKeyVectorsOverEveryTailLength) {
  // Python: hash(bytes(range(n))) for n = 1..19 with a zero key.
  const char* expected[] = {"68a914128e01e473", "010bac45c41e3669", "4d4c9a4a8ef6e0ad", "7cc43f98813e4dbd",
                            "5abe2169dff36275", "e3c25f87624f1cdb", "2f098ab0c751325a", "ead411e67ebe2eea",
                            "75927f9d95124362", "af9f77a65ab51a1d", "fe64ce8b6617fcff", "a6baf4fb0f9fe1c2",
                            "a0cf3211850f8e0d", "7f86049379fbfe67", "f30eb725bb91c9ea", "8972188433a5c5b7",
                            "4883c49a2c009c1d", "adc2c0b63044067d", "091f4a3329f87d19"};
  for (std::size_t n = 1; n <= 19; ++n) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i));
    // The hex text is turned into a number, so both sides compare as 64-bit values.
    EXPECT_EQ(std::stoull(expected[n - 1], nullptr, 16), siphash13(data)) << "length " << n;
  }
}

// An absent and an empty stored secret both open for whatever is given, while a set one needs an
// exact match in length, case and blanks.
TEST(SecretOpens, AccessTable) {
  // The values with a NUL inside are built with an explicit length, because a plain literal would
  // end at the NUL and both would shrink to "a".
  struct Case {
    std::optional<std::string> stored;
    std::string given;
    bool opens;
  } cases[] = {
      {std::nullopt, "", true},
      {std::nullopt, "x", true},
      {"", "", true},
      {"", "anything", true},
      {"s", "", false},
      {"s", "s", true},
      {"s", "x", false},
      {"s", "S", false},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"abc", " abc", false},
      {"abc", "abc", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_opens(c.stored, c.given), c.opens)
        << "stored " << (c.stored ? "'" + *c.stored + "'" : "absent") << " given '" << c.given << "'";
  }
}

}  // namespace
}  // namespace vorn_compute_server::cloud
