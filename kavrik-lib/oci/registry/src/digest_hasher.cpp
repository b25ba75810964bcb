/*
 * Turns bytes that arrive in pieces into digest text such as "sha256:<hex>", using OpenSSL's EVP
 * interface. A hasher is bound to one algorithm, fed through `update` in content order and ended
 * by a single `finish`; `digest_of` runs that sequence for bytes already in memory.
 */
#include "kavrik/oci/digest_hasher.hpp"

#include <openssl/evp.h>

#include <array>

namespace kavrik::oci {

void DigestHasher::FreeContext::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

DigestHasher::DigestHasher(DigestAlgorithm algorithm) : ctx_(EVP_MD_CTX_new()), algorithm_(algorithm) {
  EVP_DigestInit_ex(ctx_.get(), algorithm == DigestAlgorithm::Sha256 ? EVP_sha256() : EVP_sha512(), nullptr);
}

void DigestHasher::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

std::string DigestHasher::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), md.data(), &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = algorithm_ == DigestAlgorithm::Sha256 ? "sha256:" : "sha512:";
  out.reserve(out.size() + 2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // The high half comes first: 0x3a gives '3', then 'a'. Lowercase matters because digests are
    // compared as text.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string digest_of(std::string_view bytes, DigestAlgorithm algorithm) {
  DigestHasher h(algorithm);
  h.update(bytes);
  return h.finish();
}

std::string digest_mismatch(std::string_view expected, std::string_view actual) {
  return "digest mismatch for " + std::string(expected) + ": content has " + std::string(actual);
}

}  // namespace kavrik::oci
