// The error type of the VM-manager library.
//
// `kavrik::Error` is a tagged value with 22 variants; its display form is a
// fixed prefix followed by the payload ("VM not found: <query>", "IO error:
// <io text>", ...), its debug form the variant's name with the payload in
// parentheses (texts debug-quoted). A host set-up's error (storage,
// network) may also name the step that failed and the system error number
// behind it (`with_step`): neither shows in the display or debug form, so
// what the user sees is the text alone. `Io` wraps an `IoError` (a system error,
// or an I/O error with its own text) and `Json` a reader's or writer's
// `JsonError`; both report that wrapped error as their cause. Every other
// variant is built explicitly by the operation that raises it.
//
// A plain value; thread-compatible.
#pragma once

#include <vorn_common/json_reader.hpp>

#include <string>
#include <system_error>
#include <variant>

namespace kavrik {

// An I/O error: a system error, optionally with a text of its own that
// replaces the system's description (for example "failed to write whole
// buffer at path \"/x/.tmpAbC123\"").
struct IoError {
  std::error_code code;
  std::string text;  // empty: the system's description of `code`

  IoError() = default;
  explicit IoError(std::error_code c) : code(c) {}
  IoError(std::error_code c, std::string own_text) : code(c), text(std::move(own_text)) {}
  // The error of the last failed system call.
  [[nodiscard]] static IoError last_os_error();

  [[nodiscard]] std::string display() const;
  friend bool operator==(const IoError&, const IoError&) = default;
};

using JsonError = vorn_common::json::JsonError;

class Error {
 public:
  enum class Kind {
    VmNotFound,
    VmAmbiguous,
    VmAlreadyExists,
    VmNotRunning,
    VmAlreadyRunning,
    ImageNotFound,
    ImageInUse,
    InvalidImageRef,
    KernelNotFound,
    HypervisorNotFound,
    ApiError,
    NetworkError,
    StorageError,
    OciError,
    VsockError,
    ProcessError,
    ConfigError,
    Io,
    Json,
    InvalidRootfs,
    Other,
    // A VM whose "state.json" cannot be read as a state: the text names the
    // file and the cause ("<path>: <cause>"). Never a VM that does not exist.
    VmStateDamaged,
  };

  // A variant with one text payload (every kind but VmAmbiguous, the unit
  // variants, Io and Json).
  Error(Kind kind, std::string text);
  // An implicit conversion, as everywhere a library operation passes an I/O
  // or JSON error on.
  Error(IoError io);      // NOLINT(google-explicit-constructor)
  Error(JsonError json);  // NOLINT(google-explicit-constructor)

  [[nodiscard]] static Error vm_not_found(std::string query) { return {Kind::VmNotFound, std::move(query)}; }
  [[nodiscard]] static Error vm_ambiguous(std::string query, std::string matches);
  [[nodiscard]] static Error vm_not_running();
  [[nodiscard]] static Error vm_already_running();

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The text payload; for VmAmbiguous the query; empty for the unit variants, Io and Json.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // VmAmbiguous: the sorted matching ids joined by ", ".
  [[nodiscard]] const std::string& matches() const noexcept { return matches_; }
  // The cause: the wrapped I/O or JSON error; null for every other variant.
  [[nodiscard]] const IoError* io_cause() const noexcept { return std::get_if<IoError>(&cause_); }
  [[nodiscard]] const JsonError* json_cause() const noexcept { return std::get_if<JsonError>(&cause_); }

  // The error, naming the set-up step that failed and the system error
  // number behind it (0: none).
  [[nodiscard]] Error with_step(std::string step, int sys_errno = 0) && {
    step_ = std::move(step);
    sys_errno_ = sys_errno;
    return std::move(*this);
  }
  // Empty when no step was named.
  [[nodiscard]] const std::string& step() const noexcept { return step_; }
  [[nodiscard]] int sys_errno() const noexcept { return sys_errno_; }

  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;

 private:
  Error(Kind kind, std::string text, std::string matches)
      : kind_(kind), text_(std::move(text)), matches_(std::move(matches)) {}

  Kind kind_;
  std::string text_;
  std::string matches_;
  std::variant<std::monostate, IoError, JsonError> cause_;
  std::string step_;
  int sys_errno_ = 0;
};

}  // namespace kavrik
