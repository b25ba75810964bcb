/*
 * Single-quotes text so that a POSIX shell reads it back as one literal word, expanding nothing.
 */
#include "vorn_compute_server/cloud/guest/shell_word.hpp"

namespace vorn_compute_server::cloud {

std::string shell_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      // Nothing escapes a quote inside single quotes, so close, add \' and reopen.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace vorn_compute_server::cloud
