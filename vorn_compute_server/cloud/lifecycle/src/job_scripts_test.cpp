#include "vorn_compute_server/cloud/lifecycle/job_scripts.hpp"

#include "kavrik_standin.hpp"

#include <vorn_common/process.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn_compute_server::cloud {
namespace {

using testing::KavrikStandin;
using Calls = std::vector<std::vector<std::string>>;

// Runs `script` the way the process manager would (a POSIX shell) with the
// kavrik stand-in first on PATH; returns the shell's exit code.
int run_script(KavrikStandin& kavrik, const std::string& script) {
  kavrik.env().prepend_path(KavrikStandin::program_dir());
  auto out = vorn_common::process::run(vorn_common::process::Command({"sh", "-c", script}));
  EXPECT_TRUE(out) << out.error().message;
  // Gives -1 when the shell could not be run or ended without an exit code; no exit status is
  // negative, so comparisons with 0 or 4 fail then.
  return out && out->status.code ? *out->status.code : -1;
}

TEST(JobScripts, DeployScriptAsksForTheSizes) {
  // The one disk size, 100, fills both --storage-quota and --disk-size, and the image is quoted
  // although it holds nothing special to the shell.
  EXPECT_EQ(deploy_job_script("00ab", 2, 8192, 100, "ubuntu-24.04:latest"),
            "hid=$(kavrik create --name 00ab --cpus 2 --memory 8192 --storage-quota 100G --disk-size 100G "
            "--made-by vorn_compute_server -- 'ubuntu-24.04:latest'); s=$?; [ -z \"$hid\" ] || printf '%s\\n' "
            "\"$hid\"; [ $s -ne 0 ] && exit $s; kavrik start --id -- \"$hid\"");
  EXPECT_EQ(deploy_job_name("00ab"), "deploy_vm_00ab");
  EXPECT_EQ(power_job_name(PowerOperation::Start, "00ab"), "start_vm_00ab");
  EXPECT_EQ(power_job_name(PowerOperation::Stop, "00ab"), "stop_vm_00ab");
  EXPECT_EQ(power_job_name(PowerOperation::Restart, "00ab"), "restart_vm_00ab");
}

// A job's name tells its operation only when it names exactly that VM.
TEST(JobScripts, TheOperationOfAJobIsReadFromItsWholeName) {
  struct Case {
    std::string name;
    std::optional<PowerOperation> want;
  };
  // `restart_vm_00a` is a prefix of the real name and `restart_vm_00abc` extends it, so matching
  // by prefix in either direction would fail here.
  const std::vector<Case> cases = {
      {"start_vm_00ab", PowerOperation::Start},
      {"stop_vm_00ab", PowerOperation::Stop},
      {"restart_vm_00ab", PowerOperation::Restart},
      {"restart_vm_00abc", std::nullopt},
      {"restart_vm_00a", std::nullopt},
      {"deploy_vm_00ab", std::nullopt},
      {"start_vm00ab", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(power_operation_of_job(c.name, "00ab"), c.want) << c.name;
}

// A hostile value must reach kavrik as one unchanged argument and run nothing.
class HostileValueTest : public ::testing::TestWithParam<std::string> {};

// A value's `touch` creates this file if the shell executes it, so its absence after a run is the
// evidence that nothing ran.
std::string marker_path(const KavrikStandin& k) { return (k.dir() / "ran").string(); }

std::string hostile(const std::string& pattern, const std::string& marker) {
  std::string out = pattern;
  // Each pass searches from the start again, so the loop ends only if the marker itself holds no
  // `@M`. A pattern without `@M` comes back unchanged.
  for (std::size_t at; (at = out.find("@M")) != std::string::npos;) out.replace(at, 2, marker);
  return out;
}

TEST_P(HostileValueTest, ImageReferenceIsOneArgumentOfCreate) {
  KavrikStandin kavrik;
  const std::string image = hostile(GetParam(), marker_path(kavrik));
  EXPECT_EQ(run_script(kavrik, deploy_job_script("00ab", 1, 4096, 50, image)), 0);
  EXPECT_EQ(kavrik.calls(), (Calls{{"create", "--name", "00ab", "--cpus", "1", "--memory", "4096", "--storage-quota",
                                    "50G", "--disk-size", "50G", "--made-by", "vorn_compute_server", "--", image},
                                   {"start", "--id", "--", "id-00ab"}}));
  EXPECT_FALSE(std::filesystem::exists(marker_path(kavrik)));
}

TEST_P(HostileValueTest, HypervisorIdIsOneArgumentOfEveryPowerScript) {
  KavrikStandin kavrik;
  const std::string hid = hostile(GetParam(), marker_path(kavrik));
  EXPECT_EQ(run_script(kavrik, power_job_script(PowerOperation::Start, hid)), 0);
  EXPECT_EQ(run_script(kavrik, power_job_script(PowerOperation::Stop, hid)), 0);
  EXPECT_EQ(run_script(kavrik, power_job_script(PowerOperation::Restart, hid)), 0);
  // Calls add up over the three runs: three scripts give four calls, since a restart makes two.
  EXPECT_EQ(kavrik.calls(), (Calls{{"start", "--id", "--if-needed", "--", hid},
                                   {"stop", "--id", "--if-needed", "--", hid},
                                   {"stop", "--id", "--", hid},
                                   {"start", "--id", "--", hid}}));
  EXPECT_FALSE(std::filesystem::exists(marker_path(kavrik)));
}

// Covers word splitting, both kinds of quotes, command separators, both forms of command
// substitution, leading dashes, an embedded line feed, and variable and glob expansion.
INSTANTIATE_TEST_SUITE_P(Values, HostileValueTest,
                         ::testing::Values("plain:tag", "with spaces in it", "it's 'quoted'", "\"double\"",
                                           "x; touch @M", "$(touch @M)", "`touch @M`", "a && touch @M", "-rf",
                                           "--name=evil", "line\nbreak; touch @M", "$HOME *"));

// The deployment starts the VM its creation made, by the id the creation
// printed; a creation that fails ends the job with its status and starts
// nothing.
TEST(JobScripts, DeployStartsTheVmItsCreationMadeByItsId) {
  KavrikStandin kavrik;
  kavrik.env().set("KAVRIK_STANDIN_EXIT", "4");
  EXPECT_EQ(run_script(kavrik, deploy_job_script("00ab", 1, 4096, 50, "img")), 4);
  // An assertion that stops the test, because the next line indexes the first call. A count of one
  // shows that the start was not reached.
  ASSERT_EQ(kavrik.calls().size(), 1u);
  EXPECT_EQ(kavrik.calls()[0][0], "create");
}

TEST(JobScripts, RestartIgnoresTheStopAndEndsAsTheStart) {
  KavrikStandin kavrik;
  kavrik.env().set("KAVRIK_STANDIN_EXIT", "4");
  // The status alone cannot tell which call it came from; the list of calls shows that the script
  // went on after the stop.
  EXPECT_EQ(run_script(kavrik, power_job_script(PowerOperation::Restart, "hv")), 4);
  EXPECT_EQ(kavrik.calls(), (Calls{{"stop", "--id", "--", "hv"}, {"start", "--id", "--", "hv"}}));
}

}  // namespace
}  // namespace vorn_compute_server::cloud
