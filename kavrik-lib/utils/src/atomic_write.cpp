#include "kavrik/utils/atomic_write.hpp"

#include <vorn_common/atomic_file.hpp>

namespace kavrik {

tl::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              vorn_common::FileSystem& fs) {
  auto r = vorn_common::write_file_atomic_with(target, bytes,
                                               vorn_common::AtomicWriteOptions{0600, vorn_common::TempName::Short}, fs);
  if (!r) return tl::make_unexpected(IoError(r.error().code, std::move(r.error().message)));
  return {};
}

}  // namespace kavrik
