#include "vorn_compute_server/cloud/guest/guest.hpp"

#include "kavrik_standin.hpp"
#include "vorn_common/cancel.hpp"
#include "vorn_common/utf8.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>

namespace vorn_compute_server::cloud {
namespace {

using testing::KavrikStandin;
using testing::LogLines;
using Level = vorn_common::log::Level;
using Lines = std::vector<std::pair<Level, std::string>>;
namespace fs = std::filesystem;

// Shared set-up for the tests that run programs. The constructor body changes only two settings,
// so the time limits keep their defaults unless a test lowers them.
class GuestTest : public ::testing::Test {
 protected:
  GuestTest() {
    settings.kavrik_program = KavrikStandin::program();
    // With a zero pause `pause_between_attempts` skips its sleep, so a test of three attempts does
    // not wait two seconds twice. The questions to `still_there` before and after the pause are
    // asked all the same.
    settings.retry_pause = std::chrono::milliseconds(0);
  }
  KavrikStandin kavrik;
  LogLines logs;
  GuestSettings settings;
};

// ---- host name ---------------------------------------------------------------

TEST(HostnameFrom, KeepsLettersDigitsHyphensAndDots) {
  // A hyphen is dropped only while nothing has been kept yet: "--x-y" loses its first two and
  // keeps the inner one. In the shell-syntax row the pieces "web", "rm", "-rf" and "x" survive and
  // join to "webrm-rfx". The non-ASCII row depends on the C.UTF-8 locale, without which
  // `keep_in_hostname` rejects everything outside ASCII. The "\xFF" literal is split before "b"
  // because b is a hex digit and would otherwise become part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"web server_01", "webserver01"},
      {"Node-7.example", "Node-7.example"},
      {"\xC3\xBFx", "\xC3\xBFx"},  // a non-ASCII letter stays
      {"   !!! ___ ", ""},         // nothing usable
      {"-n", "n"},                 // never an option
      {"--x-y", "x-y"},
      {"-web; $(rm -rf /) 'x'", "webrm-rfx"},  // shell syntax is dropped
      {"a\xFF"
       "b",
       "ab"},  // an invalid byte is no letter
  };
  for (const auto& [wanted, kept] : cases) EXPECT_EQ(hostname_from(wanted), kept) << wanted;
}

TEST_F(GuestTest, HostnameRunsOneQuotedScriptThroughKavrik) {
  auto outcome = set_vm_hostname("hv-1", "-web; $(rm -rf /) 'x'", settings);
  EXPECT_EQ(outcome.kind, GuestOutcome::Kind::Done);
  // The record starts after the program name, so "exec" is the first entry. The whole script is
  // one argument, and the name stands in it twice, quoted each time.
  const std::vector<std::vector<std::string>> expected = {
      {"exec", "--id", "--", "hv-1", "sh", "-c", "hostname 'webrm-rfx' && echo 'webrm-rfx' > /etc/hostname"}};
  EXPECT_EQ(kavrik.calls(), expected);
  EXPECT_EQ(logs.starting_with("set_vm_hostname"),
            (Lines{{Level::Info, "set_vm_hostname: set hostname 'webrm-rfx' on VM hv-1"}}));
}

TEST_F(GuestTest, HostnameWithNothingUsableRunsAndLogsNothing) {
  // Blanks, underscores and the exclamation mark are all dropped, so the routine returns before
  // its first attempt.
  auto outcome = set_vm_hostname("hv-1", " _!_ ", settings);
  EXPECT_EQ(outcome.kind, GuestOutcome::Kind::Skipped);
  EXPECT_TRUE(kavrik.calls().empty());
  EXPECT_TRUE(logs.starting_with("set_vm_hostname").empty());
}

TEST_F(GuestTest, HostnameRetriesFailuresAndReportsTheLast) {
  kavrik.env().set("KAVRIK_STANDIN_EXEC_EXIT", "1");
  // The blanks and the line feed around the text are there to be trimmed: `run_program` strips
  // them before the text reaches a log line.
  kavrik.env().set("KAVRIK_STANDIN_EXEC_STDERR", "  read-only file system\n");
  auto outcome = set_vm_hostname("hv-2", "db", settings);
  EXPECT_EQ(outcome.kind, GuestOutcome::Kind::Failed);
  EXPECT_EQ(kavrik.calls().size(), 3u);
  // The third failure is reported by the ERROR line alone; there is no "attempt 3/3" warning.
  EXPECT_EQ(logs.starting_with("set_vm_hostname"),
            (Lines{{Level::Warn, "set_vm_hostname: attempt 1/3 failed for VM hv-2: read-only file system"},
                   {Level::Warn, "set_vm_hostname: attempt 2/3 failed for VM hv-2: read-only file system"},
                   {Level::Error, "set_vm_hostname: all attempts failed for VM hv-2: read-only file system"}}));
}

TEST_F(GuestTest, HostnameStopsAtTheFirstSuccess) {
  // One exit status per call, in order: the first attempt fails with 1, the second succeeds with
  // 0, and the loop returns there without a third run.
  kavrik.env().set("KAVRIK_STANDIN_EXEC_EXIT", "1,0");
  EXPECT_EQ(set_vm_hostname("hv-2", "db", settings).kind, GuestOutcome::Kind::Done);
  EXPECT_EQ(kavrik.calls().size(), 2u);
}

// A routine run for a caller who hangs up: its guest command (here one the
// guest never ends) is killed, and it tries no more.
TEST_F(GuestTest, ACallerWhoHangsUpEndsTheRoutine) {
  // As long as the default `guest_command_limit`, so an early end with the cancellation text can
  // only come from the token, not from the time limit.
  kavrik.env().set("KAVRIK_STANDIN_EXEC_SLEEP_MS", "60000");
  int connection[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, connection), 0);
  // The token gets one end of the socket pair; closing the other end just below is what makes the
  // caller appear to hang up. The descriptor stays open until both routines have run.
  const auto request = vorn_common::CancelToken::child(nullptr, connection[0]);
  ::close(connection[1]);
  // The settings hold a plain pointer, so `request` has to live until the last routine has
  // returned.
  settings.cancel = request.get();
  using Routine = std::function<GuestOutcome()>;
  const std::pair<std::string, Routine> routines[] = {
      {"set_vm_hostname", [&] { return set_vm_hostname("hv", "db", settings); }},
      {"inject_ssh_keys", [&] { return inject_ssh_keys("hv", {"ssh-ed25519 AAAA a@b"}, settings); }},
  };
  for (const auto& [name, routine] : routines) {
    SCOPED_TRACE(name);
    // Clears the record of the routine before, so that the count of calls below belongs to this
    // one alone.
    std::filesystem::remove(kavrik.record_path());
    const LogLines lines;
    const auto outcome = routine();
    EXPECT_EQ(outcome.kind, GuestOutcome::Kind::Failed);
    EXPECT_EQ(outcome.detail, "cancelled: its caller went away");
    // Zero or one, because the cancellation may kill the tool before it has recorded its call. The
    // first attempt is started even for a caller who has already left, as `ended_before_attempt`
    // asks about the caller only from the second attempt on; two calls would mean a retry.
    EXPECT_LE(kavrik.calls().size(), 1u);
    EXPECT_TRUE(lines.contains(name + ": VM hv: cancelled, its caller went away"));
  }
  ::close(connection[0]);
}

// A VM deleted while its guest is set up: the routine asks whether it is
// still there after a failed attempt and after the pause, and ends at the
// first "no" without trying again or calling the failure an error.
TEST_F(GuestTest, AVmThatWentGetsNoFurtherAttempts) {
  kavrik.env().set("KAVRIK_STANDIN_EXEC_EXIT", "1");
  kavrik.env().set("KAVRIK_STANDIN_EXEC_STDERR", "VM not found: hv");
  using Routine = std::function<GuestOutcome(const StillThere&)>;
  const std::pair<std::string, Routine> routines[] = {
      {"set_vm_hostname", [&](const StillThere& there) { return set_vm_hostname("hv", "db", settings, there); }},
      {"inject_ssh_keys",
       [&](const StillThere& there) { return inject_ssh_keys("hv", {"ssh-ed25519 AAAA a@b"}, settings, there); }},
  };
  struct Case {
    std::string what;
    // A failing attempt asks once after the run and, unless it is the last, once more after the
    // pause.
    std::vector<bool> answers;  // what `still_there` says, in turn; then "no"
    std::size_t runs;
    GuestOutcome::Kind kind;
  };
  // Questions 1, 3 and 5 follow the three runs, and 2 and 4 follow the pauses. With no answers,
  // question 1 is a "no" after one run; with one "yes", question 2 ends it, still after one run;
  // with three, question 4 ends it after two runs. Five questions are the most a routine asks, so
  // six "yes" answers last through all three attempts.
  const Case cases[] = {
      {"gone when the first attempt failed", {}, 1, GuestOutcome::Kind::Gone},
      {"gone during the pause", {true}, 1, GuestOutcome::Kind::Gone},
      {"gone during the second pause", {true, true, true}, 2, GuestOutcome::Kind::Gone},
      {"there throughout", std::vector<bool>(6, true), 3, GuestOutcome::Kind::Failed},
  };
  for (const auto& [name, routine] : routines) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.what);
      std::filesystem::remove(kavrik.record_path());
      const LogLines lines;
      std::size_t asked = 0;
      // The size check comes first, so once the answers are used up this says "no" without reading
      // past the end of the vector.
      const auto outcome = routine([&] { return asked < c.answers.size() && c.answers[asked++]; });
      EXPECT_EQ(outcome.kind, c.kind);
      EXPECT_EQ(kavrik.calls().size(), c.runs);
      const bool gone = c.kind == GuestOutcome::Kind::Gone;
      // Compared with `gone` rather than expected true, so the case where the VM stays also proves
      // that the line is absent.
      EXPECT_EQ(lines.contains(name + ": VM hv is gone; no further attempts"), gone);
      // Left out for the case where the VM stays, since there the host name routine rightly ends
      // with an ERROR line.
      if (gone) {
        for (const auto& [level, line] : lines.starting_with(name)) EXPECT_NE(level, Level::Error) << line;
      }
    }
  }
}

TEST_F(GuestTest, MissingKavrikIsOneErrorForTheHostnameAndThreeWarningsForKeys) {
  // A path with a '/' in it is not looked up in PATH, so the start fails with the system's own
  // error text.
  settings.kavrik_program = (kavrik.dir() / "no-such-kavrik").string();
  EXPECT_EQ(set_vm_hostname("hv", "db", settings).kind, GuestOutcome::Kind::Failed);
  EXPECT_EQ(logs.starting_with("set_vm_hostname"),
            (Lines{{Level::Error, "set_vm_hostname: exec failed for VM hv: No such file or directory"}}));

  // Unlike the host name routine, which gives up on the first failure to start, this one goes
  // through all its attempts.
  EXPECT_EQ(inject_ssh_keys("hv", {"ssh-ed25519 AAAA a@b"}, settings).kind, GuestOutcome::Kind::Failed);
  EXPECT_EQ(logs.starting_with("inject_ssh_keys"),
            (Lines{{Level::Warn, "inject_ssh_keys: attempt 1/3 failed for VM hv: No such file or directory"},
                   {Level::Warn, "inject_ssh_keys: attempt 2/3 failed for VM hv: No such file or directory"},
                   {Level::Warn, "inject_ssh_keys: all 3 attempts failed for VM hv: No such file or directory"}}));

  EXPECT_EQ(run_health_check(std::nullopt, "hv", settings),
            "No Ovalnet IP ... skipping health check | Exec (vsock): ERROR (No such file or directory)");
}

// ---- SSH keys -------------------------------------------------------------------

TEST_F(GuestTest, KeysGoInOneHereDocument) {
  // The second key carries quotes and a command substitution. They must arrive unchanged, which
  // the quoted delimiter of the here-document ensures by switching expansion off.
  const std::vector<std::string> keys = {"ssh-ed25519 AAAA one@x", "ssh-rsa BBBB 'two' $(id)"};
  auto outcome = inject_ssh_keys("hv-3", keys, settings);
  EXPECT_EQ(outcome.kind, GuestOutcome::Kind::Done);
  EXPECT_EQ(outcome.injected, 2u);
  // Written out in full instead of built with `ssh_keys_script`, so that a change to that function
  // shows up here.
  const std::string script =
      "mkdir -p /root/.ssh && chmod 700 /root/.ssh && touch /root/.ssh/authorized_keys && chmod 600 "
      "/root/.ssh/authorized_keys && cat >> /root/.ssh/authorized_keys << 'VORNKEYS'\n"
      "ssh-ed25519 AAAA one@x\nssh-rsa BBBB 'two' $(id)\nVORNKEYS\n"
      "sort -u /root/.ssh/authorized_keys -o /root/.ssh/authorized_keys && mkdir -p /run/sshd";
  const std::vector<std::vector<std::string>> expected = {{"exec", "--id", "--", "hv-3", "sh", "-c", script}};
  EXPECT_EQ(kavrik.calls(), expected);
  EXPECT_EQ(logs.starting_with("inject_ssh_keys"),
            (Lines{{Level::Info, "inject_ssh_keys: injected 2 key(s) into VM hv-3"}}));
}

TEST_F(GuestTest, KeysThatCouldEndTheHereDocumentAreRefused) {
  // The third key is built with its length, 11 bytes, because a string made from the bare literal
  // would end at the NUL and look acceptable. The second holds the delimiter on a line of its own,
  // after which a shell would run "reboot" as a command.
  const std::vector<std::string> keys = {"ssh-ed25519 AAAA ok@x", "ssh-rsa X\nVORNKEYS\nreboot",
                                         std::string("ssh-rsa Y\0z", 11), "VORNKEYS"};
  auto outcome = inject_ssh_keys("hv", keys, settings);
  // Refused keys do not make the routine fail as long as one acceptable key gets in; only the
  // `refused` count tells of them.
  EXPECT_EQ(outcome.kind, GuestOutcome::Kind::Done);
  EXPECT_EQ(outcome.injected, 1u);
  EXPECT_EQ(outcome.refused, 3u);
  auto calls = kavrik.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The last argument is the script, and it must equal one built from the acceptable key alone.
  EXPECT_EQ(calls[0].back(), ssh_keys_script({"ssh-ed25519 AAAA ok@x"}));

  // Nothing acceptable: nothing runs, and the caller learns it failed.
  auto none = inject_ssh_keys("hv", {"a\nb"}, settings);
  // An empty list gives `Skipped`, but a list emptied by refusals gives `Failed`, so the caller
  // can tell the two apart.
  EXPECT_EQ(none.kind, GuestOutcome::Kind::Failed);
  // Still the one call made by the first half of the test.
  EXPECT_EQ(kavrik.calls().size(), 1u);
}

TEST_F(GuestTest, EmptyKeyListRunsAndLogsNothing) {
  EXPECT_EQ(inject_ssh_keys("hv", {}, settings).kind, GuestOutcome::Kind::Skipped);
  EXPECT_TRUE(kavrik.calls().empty());
  EXPECT_TRUE(logs.starting_with("inject_ssh_keys").empty());
}

TEST_F(GuestTest, KeyFailuresAreWarningsWithExitCodes) {
  kavrik.env().set("KAVRIK_STANDIN_EXEC_EXIT", "3");
  kavrik.env().set("KAVRIK_STANDIN_EXEC_STDERR", "permission denied\n");
  // The form of a key is not checked, only whether it fits in the here-document, so "k" will do.
  auto outcome = inject_ssh_keys("hv", {"k"}, settings);
  EXPECT_EQ(outcome.kind, GuestOutcome::Kind::Failed);
  // The detail has the same wording as the end of the last warning, with the exit status first.
  EXPECT_EQ(outcome.detail, "exit 3 \u2014 permission denied");
  EXPECT_EQ(
      logs.starting_with("inject_ssh_keys"),
      (Lines{{Level::Warn, "inject_ssh_keys: attempt 1/3 exited 3 for VM hv: permission denied"},
             {Level::Warn, "inject_ssh_keys: attempt 2/3 exited 3 for VM hv: permission denied"},
             {Level::Warn, "inject_ssh_keys: all 3 attempts failed for VM hv: exit 3 \u2014 permission denied"}}));
}

TEST_F(GuestTest, AGuestCommandEndedBySignalReportsMinusOne) {
  kavrik.env().set("KAVRIK_STANDIN_EXEC_SIGNAL", std::to_string(SIGKILL));
  (void)inject_ssh_keys("hv", {"k"}, settings);
  auto warn = logs.starting_with("inject_ssh_keys: attempt 1/3");
  ASSERT_EQ(warn.size(), 1u);
  // A process ended by a signal has no exit code, which `run_program` turns into -1. Nothing was
  // written to standard error, so the line ends right after the colon and blank.
  EXPECT_EQ(warn[0].second, "inject_ssh_keys: attempt 1/3 exited -1 for VM hv: ");
}

TEST_F(GuestTest, AHungGuestCommandIsCutAtItsTimeLimit) {
  kavrik.env().set("KAVRIK_STANDIN_EXEC_SLEEP_MS", "20000");
  // Not a whole number of seconds, so `limit_text` writes it in milliseconds. The program did
  // start, which is why the summary says FAILED and not ERROR.
  settings.guest_command_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(run_health_check(std::nullopt, "hv", settings),
            "No Ovalnet IP ... skipping health check | Exec (vsock): FAILED (timed out after 300 ms)");
}

TEST_F(GuestTest, GuestCommandsRunAtALoweredButRealPriority) {
  // The tool reports its nice value and scheduling class (fields 19 and 41
  // of its stat line): the batch class at nice 19, not the idle class.
  const fs::path bin =
      kavrik.write_tool("kavrik-class", "echo \"class $(cut -d' ' -f19,41 /proc/$$/stat)\" >&2; exit 1\n");
  // The tool fails on purpose: its standard error is what the routines put in `detail`, and that
  // carries the class back to the test. The fields are cut at blanks, so the tool's name, which is
  // part of the stat line, must not contain one.
  settings.kavrik_program = (bin / "kavrik-class").string();
  const std::string want = "class 19 " + std::to_string(SCHED_BATCH);
  // The two routines word their detail differently: a colon after the exit status here, a dash for
  // the keys.
  EXPECT_EQ(set_vm_hostname("hv", "db", settings).detail, "exit 1: " + want);
  EXPECT_EQ(inject_ssh_keys("hv", {"k"}, settings).detail, "exit 1 — " + want);
}

TEST_F(GuestTest, AGuestFloodingItsOutputLeavesOnlyAShortText) {
  // Far more than a step keeps, on both streams, and then a failure: the
  // text a step reports, stores and logs stays short whatever the guest sends.
  const fs::path bin = kavrik.write_tool("kavrik-flood",
                                         "yes 'guest line' | head -c 16000000\n"
                                         "yes 'guest error' | head -c 16000000 >&2\n"
                                         "exit 1\n");
  settings.kavrik_program = (bin / "kavrik-flood").string();
  const std::pair<const char*, std::function<std::string()>> steps[] = {
      {"host name", [&] { return set_vm_hostname("hv", "db", settings).detail; }},
      {"keys", [&] { return inject_ssh_keys("hv", {"k"}, settings).detail; }},
      {"health check", [&] { return run_health_check(std::nullopt, "hv", settings); }},
  };
  for (const auto& [step, run] : steps) {
    const std::string text = run();
    // At most 4096 bytes of standard error are kept, and the rest of the bound leaves room for the
    // cut notice and the routine's own words.
    EXPECT_LT(text.size(), 8192u) << step;
    // The tool fills standard output first, so this text appears only if the surplus there is read
    // and dropped; otherwise the tool would block before writing any error text.
    EXPECT_NE(text.find("guest error\nguest error"), std::string::npos) << step;
    EXPECT_NE(text.find("[standard error cut at 4096 bytes]"), std::string::npos) << step;
  }
  // Covers the warnings of the earlier attempts too, which carry the same captured text as the
  // final detail.
  for (const auto& [level, line] : logs.all()) EXPECT_LT(line.size(), 8192u) << line.substr(0, 100);
}

TEST(Utf8Text, LossyDecodingAndTrimming) {
  // The lone FF byte and the unfinished three-byte sequence E2 82 each become one U+FFFD, not one
  // for each byte. The literal is split so that "b" is not read as part of the hex escape.
  EXPECT_EQ(vorn_common::utf8::make_valid("a\xFF"
                                          "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // The outer characters include a no-break space (C2 A0) and an ideographic space (E3 80 80),
  // which a trim of ASCII blanks would leave. The blank between x and y stays.
  EXPECT_EQ(vorn_common::utf8::trim_white_space("\xC2\xA0 \t x y \n\xE3\x80\x80"), "x y");
  EXPECT_EQ(vorn_common::utf8::trim_white_space(" \n"), "");
}

// ---- health check ------------------------------------------------------------

class HealthCheckTest : public GuestTest {
 protected:
  // Stand-ins for `ping` and `nc` that record their arguments and answer as told.
  void tools(const std::string& ping_body, const std::string& nc_body) {
    // Each call becomes one line with its arguments joined by blanks. The line is written before
    // the given body runs, so a body that exits at once is still recorded. Only the `ping` script
    // puts its name in front, which tells the two apart in the log.
    const std::string record = "printf '%s\\n' \"$*\" >> '" + (kavrik.dir() / "tools.log").string() + "'\n";
    kavrik.write_tool("ping",
                      "printf 'ping %s\\n' \"$*\" >> '" + (kavrik.dir() / "tools.log").string() + "'\n" + ping_body);
    auto bin = kavrik.write_tool("nc", record + nc_body);
    kavrik.env().prepend_path(bin);
  }
  // When neither tool has run there is no log file; the stream then fails to open and the result
  // is an empty string, which is how tests show that nothing was probed.
  std::string tool_calls() {
    std::ifstream in(kavrik.dir() / "tools.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(HealthCheckTest, AllProbesPass) {
  // The carriage return before the first line feed is trimmed from the banner, and `head -1` drops
  // the second line.
  tools("exit 0\n", "printf 'SSH-2.0-OpenSSH_9.2\\r\\nmore\\n'\n");
  EXPECT_EQ(run_health_check(std::string("fd00::7"), "hv-9", settings),
            "Ping fd00::7: OK | SSH port 22: OK (SSH-2.0-OpenSSH_9.2) | Exec (vsock): OK");
  // The address reaches `nc` bare: each of the two shells on the way has removed one level of
  // quoting.
  EXPECT_EQ(tool_calls(), "ping -6 -c 1 -W 5 fd00::7\n-w 3 fd00::7 22\n");
  const std::vector<std::vector<std::string>> expected = {{"exec", "--id", "--", "hv-9", "echo", "VM_ALIVE"}};
  EXPECT_EQ(kavrik.calls(), expected);
}

TEST_F(HealthCheckTest, ProbeOutcomesAreReportedPerPart) {
  struct Case {
    std::string ping, nc, exec_exit, summary;
  };
  // A banner followed by exit status 1 is NOT REACHABLE, because the probe script exits with the
  // status of its connection stage and not with that of `head`. "hello" connects but does not
  // begin with "SSH-", so the port is merely open. The last row does begin with it, yet its line
  // of over 100000 bytes exceeds the 4096 kept, so `stdout_cut` rules it out as a banner.
  const Case cases[] = {
      {"echo 'unreachable' >&2; exit 1\n", "exit 1\n", "0",
       "Ping fd00::7: FAILED (unreachable) | SSH port 22: NOT REACHABLE | Exec (vsock): OK"},
      {"exit 0\n", "exit 0\n", "0", "Ping fd00::7: OK | SSH port 22: OPEN (no banner) | Exec (vsock): OK"},
      {"exit 0\n", "echo hello\n", "0", "Ping fd00::7: OK | SSH port 22: OPEN (no banner) | Exec (vsock): OK"},
      {"exit 0\n", "echo SSH-2.0-x; exit 1\n", "0", "Ping fd00::7: OK | SSH port 22: NOT REACHABLE | Exec (vsock): OK"},
      {"exit 0\n", "exit 0\n", "5", "Ping fd00::7: OK | SSH port 22: OPEN (no banner) | Exec (vsock): FAILED (gone)"},
      // A first line far beyond any banner is cut, and a cut line is none.
      {"exit 0\n", "printf 'SSH-2.0-'; head -c 100000 /dev/zero | tr '\\0' x; echo\n", "0",
       "Ping fd00::7: OK | SSH port 22: OPEN (no banner) | Exec (vsock): OK"},
  };
  for (const auto& c : cases) {
    KavrikStandin scratch;  // fresh tools and record per case
    scratch.env().set("KAVRIK_STANDIN_EXEC_EXIT", c.exec_exit);
    // Set for each case but visible only where the exit status is 5, since a successful run's
    // standard error is not reported.
    scratch.env().set("KAVRIK_STANDIN_EXEC_STDERR", "gone\n");
    scratch.write_tool("ping", c.ping);
    scratch.env().prepend_path(scratch.write_tool("nc", c.nc));
    EXPECT_EQ(run_health_check(std::string("fd00::7"), "hv", settings), c.summary);
  }
}

TEST_F(HealthCheckTest, AnAddressThatIsNoIpAddressNeverReachesAProgram) {
  tools("exit 0\n", "echo SSH-2.0-x\n");
  // The quote after the address would close a single-quoted word, so that pasted between plain
  // quotes the `touch` would run and leave a file behind.
  const std::string hostile = "fd00::7'; touch " + (kavrik.dir() / "pwned").string() + "; '";
  EXPECT_EQ(run_health_check(hostile, "hv", settings),
            "Ping " + hostile + ": ERROR (not an IP address) | SSH port 22: NOT REACHABLE | Exec (vsock): OK");
  EXPECT_EQ(tool_calls(), "");
  EXPECT_FALSE(fs::exists(kavrik.dir() / "pwned"));
}

// The guest names the address: one the node must not probe runs nothing.
TEST_F(HealthCheckTest, AnAddressTheGuestMayNotClaimIsNeverProbed) {
  tools("exit 0\n", "echo SSH-2.0-x\n");
  // Loopback in both families, unspecified, multicast, link-local and IPv4-mapped. Each is a
  // well-formed address, so it passes `is_ip_address` and is turned away by the second check, as
  // the different error text shows.
  for (const std::string claim : {"::1", "127.0.0.1", "::", "ff02::1", "fe80::1", "::ffff:10.0.0.5"}) {
    EXPECT_EQ(
        run_health_check(claim, "hv", settings),
        "Ping " + claim + ": ERROR (not a usable overlay address) | SSH port 22: NOT REACHABLE | Exec (vsock): OK");
  }
  EXPECT_EQ(tool_calls(), "");
}

TEST(IsIpAddress, AcceptsOnlyAddresses) {
  // Only the form counts here: "::1" is accepted, although the health check then refuses to probe
  // it.
  for (std::string ok : {"fd00::1", "::1", "10.0.0.1", "200:1:2::3"}) EXPECT_TRUE(is_ip_address(ok)) << ok;
  // The last entry is built with its length, 11 bytes, to keep the NUL inside; a parser working on
  // C strings would stop there and accept "fd00::1". The third-last has an octet above 255, and
  // "-c" would read as an option.
  const std::vector<std::string> bad_ones = {
      "", "fd00::1 ", " 10.0.0.1", "-c", "fd00::1;id", "host.example", "10.0.0.256", std::string("fd00::1\0;id", 11)};
  for (const auto& bad : bad_ones) {
    EXPECT_FALSE(is_ip_address(bad)) << bad;
  }
}

// Once the daemon stops, no guest command starts: the routines that retry
// end at once with one INFO line and the probe reports that it could not
// run. Stopping is for the whole process and has no way back, so it happens
// in a child process of the test.
TEST_F(GuestTest, NoGuestCommandStartsOnceTheDaemonStops) {
  // In this style the child starts the test program afresh and runs the test up to the block
  // below, instead of forking from a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations in the child would not reach the parent, so the block folds its checks
  // into one flag and reports it as the exit status.
  EXPECT_EXIT(
      {
        stop_guest_commands();
        const GuestOutcome named = set_vm_hostname("hv-1", "db", settings);
        const GuestOutcome keyed = inject_ssh_keys("hv-1", {"k"}, settings);
        const std::string health = run_health_check(std::nullopt, "hv-1", settings);
        const bool ok =
            named.kind == GuestOutcome::Kind::Stopped && keyed.kind == GuestOutcome::Kind::Stopped &&
            health == "No Ovalnet IP ... skipping health check | Exec (vsock): ERROR (the node is shutting down)" &&
            kavrik.calls().empty() &&
            logs.contains("set_vm_hostname: the node is shutting down; no further attempts for VM hv-1") &&
            logs.contains("inject_ssh_keys: the node is shutting down; no further attempts for VM hv-1");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A stop that lands between a routine's own check and the start of its next
// run (here from `still_there`, which is asked in between) ends the routine
// as stopped too: no ERROR or WARN line for a run the node refused to start,
// no further question and no pause before giving up. Each routine stops its
// own child process of the test.
TEST_F(GuestTest, AStopJustBeforeARunEndsTheRoutineAsStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first attempt has to fail, or the routine would finish without ever asking `still_there`.
  kavrik.env().set("KAVRIK_STANDIN_EXEC_EXIT", "1");
  using Routine = std::function<GuestOutcome(const StillThere&)>;
  const std::pair<std::string, Routine> routines[] = {
      {"set_vm_hostname", [&](const StillThere& there) { return set_vm_hostname("hv-1", "db", settings, there); }},
      {"inject_ssh_keys", [&](const StillThere& there) { return inject_ssh_keys("hv-1", {"k"}, settings, there); }},
  };
  for (const auto& [name, routine] : routines) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          std::filesystem::remove(kavrik.record_path());
          // The first failed attempt asks once, the pause after it once
          // more, and that second question stops guest commands.
          int asked = 0;
          const GuestOutcome outcome = routine([&] {
            // Question 2 comes from `ended_before_attempt` for attempt 2, after that function has
            // already found the node running. The routine therefore goes on to the run,
            // `run_program` refuses to start it, and `refused_by_stop` turns that into `Stopped`.
            if (++asked == 2) stop_guest_commands();
            // Answering "yes" even while stopping keeps the routine from ending as `Gone`, which
            // would hide the case under test.
            return true;
          });
          bool quiet = true;
          for (const auto& [level, line] : logs.starting_with(name)) {
            // The warning about the first, genuine failure is allowed. Any ERROR line counts
            // against the routine, and so does a line about the shutdown at a level other than
            // INFO.
            if (level == Level::Error || line.find("shutting down") != std::string::npos) {
              quiet = quiet && level == Level::Info;
            }
          }
          const bool ok = outcome.kind == GuestOutcome::Kind::Stopped && asked == 2 && quiet &&
                          kavrik.calls().size() == 1 &&
                          logs.contains(name + ": the node is shutting down; no further attempts for VM hv-1");
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A guest command needs the VM's exact id: without one nothing runs.
TEST_F(GuestTest, WithoutAHypervisorIdNoGuestCommandRuns) {
  // `run_in_guest` returns a run that never started, so the reason shows up as ERROR and not as
  // FAILED.
  EXPECT_EQ(run_health_check(std::nullopt, "", settings),
            "No Ovalnet IP ... skipping health check | Exec (vsock): ERROR (no hypervisor id)");
  EXPECT_TRUE(kavrik.calls().empty());
}

}  // namespace
}  // namespace vorn_compute_server::cloud
