#include "vorn_common/shared_library.hpp"

#include <dlfcn.h>

namespace vorn_common {

tl::expected<SharedLibrary, std::string> SharedLibrary::open(const char *name) {
  // Never closed: the functions taken from it may be in use until the end.
  void *handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = ::dlerror();
    return tl::make_unexpected(why != nullptr ? std::string(why) : std::string(name) + ": cannot be opened");
  }
  return SharedLibrary(handle);
}

void *SharedLibrary::find(const char *symbol) const { return ::dlsym(handle_, symbol); }

}  // namespace vorn_common
