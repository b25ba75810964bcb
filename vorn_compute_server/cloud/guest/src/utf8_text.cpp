/*
 * Splits bytes into UTF-8 code points and builds validation, lossy decoding and trimming on that
 * one scan. code_points advances by the length sequence_at returns, at least 1, so the pieces
 * cover the input in order. Ill-formed bytes stay in the list, marked invalid, for each caller to
 * handle.
 */
#include "vorn_compute_server/cloud/guest/utf8_text.hpp"

namespace vorn_compute_server::cloud::utf8_text {
namespace {

// Length of the well-formed sequence at `i`, or of the maximal ill-formed
// prefix (at least 1) with `valid` false.
std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t i, char32_t& value, bool& valid) {
  const unsigned char c = p[i];
  valid = true;
  if (c < 0x80) {
    value = c;
    return 1;
  }
  std::size_t len = 0;
  // Bounds for the second byte only: raised after E0 and F0 to reject overlong forms, lowered
  // after ED to reject surrogates and after F4 to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    len = 3, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    len = 3;
  } else if (c == 0xED) {
    len = 3, hi = 0x9F;
  } else if (c == 0xF0) {
    len = 4, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    len = 4, hi = 0x8F;
  } else {
    valid = false;
    value = 0xFFFD;
    return 1;
  }
  char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = (i + k < n) ? p[i + k] : 0;
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (i + k >= n || b < min || b > max) {
      valid = false;
      value = 0xFFFD;
      // The offending byte is not consumed: E2 82 41 gives one invalid piece of two bytes, then
      // 'A'.
      return k;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    v = (v << 6) | (b & 0x3F);
  }
  value = v;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    CodePoint cp;
    const std::size_t len = sequence_at(p, text.size(), i, cp.value, cp.valid);
    cp.bytes = text.substr(i, len);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool valid(std::string_view text) {
  for (const auto& cp : code_points(text)) {
    if (!cp.valid) return false;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const auto& cp : code_points(bytes)) {
    if (cp.valid) {
      out.append(cp.bytes);
    } else {
      // One U+FFFD per ill-formed piece, not per byte.
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

// Invalid pieces stop the trimming and are kept as they are.
std::string trim(std::string_view text) {
  auto cps = code_points(text);
  std::size_t first = 0, last = cps.size();
  while (first < last && cps[first].valid && is_white_space(cps[first].value)) ++first;
  while (last > first && cps[last - 1].valid && is_white_space(cps[last - 1].value)) --last;
  if (first == last) return {};
  // These pointers can span several code points because each one's bytes view the same text.
  const char* begin = cps[first].bytes.data();
  const char* end = cps[last - 1].bytes.data() + cps[last - 1].bytes.size();
  return std::string(begin, end);
}

}  // namespace vorn_compute_server::cloud::utf8_text
