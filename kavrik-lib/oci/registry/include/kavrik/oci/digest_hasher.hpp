// A running digest of bytes as they pass, in the OCI form
// "<algorithm>:<lower-case hex>", for checking content against the digest
// that names it.
//
//   DigestHasher h(DigestAlgorithm::Sha256);
//   h.update(chunk);               // as often as bytes arrive
//   if (h.finish() != expected) ...
//
// `finish` ends the digest; the object is not used after it. Not
// thread-safe: one object per stream.
#pragma once

#include "kavrik/oci/reference.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kavrik::oci {

class DigestHasher {
 public:
  explicit DigestHasher(DigestAlgorithm algorithm);

  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  void update(const void* data, std::size_t size);
  [[nodiscard]] std::string finish();

 private:
  struct FreeContext {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, FreeContext> ctx_;
  DigestAlgorithm algorithm_;
};

// The digest of `bytes` in one call.
[[nodiscard]] std::string digest_of(std::string_view bytes, DigestAlgorithm algorithm);

// "digest mismatch for <expected>: content has <actual>", the one text of a
// content that does not match the digest naming it.
[[nodiscard]] std::string digest_mismatch(std::string_view expected, std::string_view actual);

}  // namespace kavrik::oci
