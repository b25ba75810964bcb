/*
 * Pins the exact display and debug texts of errors of several kinds, then checks that a wrapped
 * I/O error stays reachable as the cause and that other kinds report none.
 */
#include "kavrik/error.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kavrik {
namespace {

TEST(KavrikError, DisplayAndDebugForms) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
  } cases[] = {
      {Error::vm_not_found(""), "VM not found: ", "VmNotFound(\"\")"},
      {Error::vm_ambiguous("ab", "ab12, ab34"), "Ambiguous VM identifier 'ab', matches: ab12, ab34",
       "VmAmbiguous(\"ab\", \"ab12, ab34\")"},
      {Error::vm_not_running(), "VM is not running", "VmNotRunning"},
      {Error::vm_already_running(), "VM is already running", "VmAlreadyRunning"},
      {Error(Error::Kind::Other, "plain \"text\""), "plain \"text\"", "Other(\"plain \\\"text\\\"\")"},
      {Error(Error::Kind::HypervisorNotFound, "x"), "Cloud Hypervisor not found: x", "HypervisorNotFound(\"x\")"},
      {Error(Error::Kind::OciError, "pull"), "OCI error: pull", "OciError(\"pull\")"},
      {Error(Error::Kind::VmStateDamaged, "/h/vms/ab/state.json: EOF"), "VM state damaged: /h/vms/ab/state.json: EOF",
       "VmStateDamaged(\"/h/vms/ab/state.json: EOF\")"},
      {Error(JsonError{"missing field `id`", 3, 1, true}), "JSON error: missing field `id` at line 3 column 1",
       "Json(\"missing field `id` at line 3 column 1\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(KavrikError, IoCarriesItsCause) {
  // Initializing with = compiles only while the constructor taking an IoError stays implicit.
  const Error e = IoError(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  // The wording of a system error depends on the platform, so the expected text comes from
  // strerror.
  EXPECT_EQ(e.display(), std::string("IO error: ") + std::strerror(ENOENT));
  ASSERT_NE(e.io_cause(), nullptr);
  EXPECT_EQ(e.io_cause()->code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.json_cause(), nullptr);
  EXPECT_EQ(Error::vm_not_found("q").io_cause(), nullptr);

  // With a text of its own the error no longer shows the system's description, though the code is
  // still stored.
  const Error own = IoError(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
  EXPECT_EQ(own.display(), "IO error: failed to write whole buffer");
}

}  // namespace
}  // namespace kavrik
