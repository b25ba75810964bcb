// Fuzz target for the readers of guest-controlled text: lossy decoding and
// trimming of a guest command's error output, the host-name filter, the key
// check and the address check. Each must accept any bytes and keep its
// promise: decoded text is valid UTF-8, a trimmed text is a slice of its
// input, a kept host name holds only the kept characters, and an accepted
// key or address cannot break out of its shell word.
#include <vorn_compute_server/cloud/guest/guest.hpp>
#include <vorn_common/utf8.hpp>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace cloud = vorn_compute_server::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string decoded = vorn_common::utf8::make_valid(input);
  if (!vorn_common::utf8::is_valid(decoded)) std::abort();
  const std::string trimmed(vorn_common::utf8::trim_white_space(decoded));
  if (decoded.find(trimmed) == std::string::npos) std::abort();

  const std::string name = cloud::hostname_from(input);
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !(std::isalnum(u) || c == '-' || c == '.')) std::abort();
  }
  if (!name.empty() && name.front() == '-') std::abort();

  if (cloud::ssh_key_acceptable(input) &&
      (input.find('\n') != std::string_view::npos || input.find('\0') != std::string_view::npos)) {
    std::abort();
  }
  if (cloud::is_ip_address(input) && input.find_first_of("'\"$`;|&<> \n\\") != std::string_view::npos) std::abort();
  return 0;
}
