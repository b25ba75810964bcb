/*
 * Builds the library's error values and renders them as text. The constructors store a kind with
 * either a text payload or a wrapped cause, and both renderings look the kind up in one table:
 * display() takes the prefix from it, debug() the variant name. Each then switches on the kind for
 * the variants whose payload is not a single text.
 */
#include "kavrik/error.hpp"

#include <vorn_common/debug_quote.hpp>

#include <cerrno>
#include <string_view>

namespace kavrik {
namespace {

// For the unit variants the prefix is the complete message. It is empty for Other, which shows its
// text alone, and for VmAmbiguous, whose sentence is put together in display().
struct KindInfo {
  std::string_view name;
  std::string_view prefix;
};

// Indexed by Kind.
constexpr KindInfo kKinds[] = {
    {"VmNotFound", "VM not found: "},
    {"VmAmbiguous", ""},
    {"VmAlreadyExists", "VM already exists: "},
    {"VmNotRunning", "VM is not running"},
    {"VmAlreadyRunning", "VM is already running"},
    {"ImageNotFound", "Image not found: "},
    {"ImageInUse", "Image is still in use: "},
    {"InvalidImageRef", "Invalid image reference: "},
    {"KernelNotFound", "Kernel not found: "},
    {"HypervisorNotFound", "Cloud Hypervisor not found: "},
    {"ApiError", "API error: "},
    {"NetworkError", "Network error: "},
    {"StorageError", "Storage error: "},
    {"OciError", "OCI error: "},
    {"VsockError", "Vsock error: "},
    {"ProcessError", "Process error: "},
    {"ConfigError", "Config error: "},
    {"Io", "IO error: "},
    {"Json", "JSON error: "},
    {"InvalidRootfs", "Invalid rootfs: "},
    {"Other", ""},
    {"VmStateDamaged", "VM state damaged: "},
};

// The enumerator's value is the row number, for example Io is 17, with no range check. A new kind
// therefore needs its row at the same position in the table.
const KindInfo& info(Error::Kind k) { return kKinds[static_cast<int>(k)]; }

}  // namespace

// Call this directly after the failed system call, since any later library call may overwrite
// errno.
IoError IoError::last_os_error() { return IoError(std::error_code(errno, std::generic_category())); }

std::string IoError::display() const { return text.empty() ? code.message() : text; }

// Not for Io or Json: the cause stays empty here, and display() and debug() would throw
// std::bad_variant_access for those kinds.
Error::Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
Error::Error(IoError io) : kind_(Kind::Io), cause_(std::move(io)) {}
Error::Error(JsonError json) : kind_(Kind::Json), cause_(std::move(json)) {}

Error Error::vm_ambiguous(std::string query, std::string matches) {
  return Error(Kind::VmAmbiguous, std::move(query), std::move(matches));
}
Error Error::vm_not_running() { return Error(Kind::VmNotRunning, std::string()); }
Error Error::vm_already_running() { return Error(Kind::VmAlreadyRunning, std::string()); }

std::string Error::display() const {
  switch (kind_) {
    case Kind::VmAmbiguous: return "Ambiguous VM identifier '" + text_ + "', matches: " + matches_;
    case Kind::VmNotRunning:
    case Kind::VmAlreadyRunning: return std::string(info(kind_).prefix);
    // The get cannot fail for an error made from an IoError, as that constructor sets kind and
    // cause together.
    case Kind::Io: return std::string(info(kind_).prefix) + std::get<IoError>(cause_).display();
    case Kind::Json: return std::string(info(kind_).prefix) + std::get<JsonError>(cause_).message();
    default: return std::string(info(kind_).prefix) + text_;
  }
}

// A wrapped cause is quoted without the display prefix, so "IO error: " does not appear inside the
// parentheses.
std::string Error::debug() const {
  std::string out(info(kind_).name);
  switch (kind_) {
    case Kind::VmNotRunning:
    case Kind::VmAlreadyRunning: return out;
    case Kind::VmAmbiguous:
      return out + "(" + vorn_common::debug_quote(text_) + ", " + vorn_common::debug_quote(matches_) + ")";
    case Kind::Io: return out + "(" + vorn_common::debug_quote(std::get<IoError>(cause_).display()) + ")";
    case Kind::Json: return out + "(" + vorn_common::debug_quote(std::get<JsonError>(cause_).message()) + ")";
    default: return out + "(" + vorn_common::debug_quote(text_) + ")";
  }
}

}  // namespace kavrik
