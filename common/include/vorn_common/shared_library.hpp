// A system library opened when first needed rather than linked.
//
// A short-lived program of the code base (the VM-manager tool running one
// guest command, say) spends most of its time loading libraries: libcurl
// alone brings some forty more. Code that reaches such a library only on
// some paths opens it with `SharedLibrary::open` and takes its functions
// with `bind`, so a run that never takes those paths never loads it.
// A library stays open for the life of the process. Thread-safe.
#pragma once

#include <tl/expected.hpp>

#include <string>

namespace vorn_common {

class SharedLibrary {
 public:
  // Opens the library of that file name (a soname, found as the dynamic
  // linker finds it), all its symbols resolved at once; the error is the
  // dynamic linker's text.
  [[nodiscard]] static tl::expected<SharedLibrary, std::string> open(const char *name);

  // Points `fn` at the library's function `symbol`; false when it has none.
  template <class Fn>
  [[nodiscard]] bool bind(Fn *&fn, const char *symbol) const {
    void *address = find(symbol);
    fn = reinterpret_cast<Fn *>(address);
    return address != nullptr;
  }

 private:
  explicit SharedLibrary(void *handle) : handle_(handle) {}
  [[nodiscard]] void *find(const char *symbol) const;

  void *handle_;
};

}  // namespace vorn_common
