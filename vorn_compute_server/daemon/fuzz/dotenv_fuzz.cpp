// Fuzz target of the .env reader: any bytes must parse to a prefix of
// assignments without crashing, with names the environment accepts and
// values without NUL bytes.
#include "vorn_compute_server/daemon/dotenv.hpp"
#include "vorn_common/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = vorn_compute_server::daemon;
  static const auto env = d::table_env({{"HOME", "/home/u"}, {"A", "1"}});
  const auto parsed = d::parse_dotenv(std::string_view(reinterpret_cast<const char*>(data), size), env);
  for (const auto& [name, value] : parsed.vars) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
    if (value.find('\0') != std::string::npos) std::abort();
    if (!vorn_common::utf8::is_valid(value)) std::abort();
  }
  return 0;
}
