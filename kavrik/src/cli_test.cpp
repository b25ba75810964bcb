/*
 * Tests here hand argument lists to the command-line parser and check what comes back, without
 * running any command. Most go through the parse helper, which adds the program name and captures
 * the error text, while the size table calls parse_size directly. An accepted line yields an
 * invocation whose fields are compared one by one. A refused line yields no invocation, exit code
 * 2 and a message on the error stream.
 */
#include "kavrik_cli/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The list is taken by value because the program name is put in front of it. That insertion must
// come before argv is filled: argv holds pointers into the strings of args, and a later insertion
// would leave them dangling. argv has no null entry at its end, so its length is known only from
// argc.
kavrik_cli::ParseOutcome parse(std::vector<std::string> args, std::string* err_text = nullptr) {
  args.insert(args.begin(), "kavrik");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  auto r = kavrik_cli::parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err);
  if (err_text) *err_text = err.str();
  return r;
}

}  // namespace

// Suffixes are powers of 1024, so 3K is 3 * 1024 = 3072 and 20G is 20 * 2^30 = 21474836480. "0G"
// is a valid size of zero and must stay distinct from nullopt, which marks text that is no size.
// The last row is 2^64 written in plain digits, one more than 64 bits can hold.
TEST(KavrikSize, Table) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"20G", 21474836480ull},
      {"0G", 0},
      {"512M", 512ull << 20},
      {"4096", 4096},
      {"1T", 1ull << 40},
      {"3K", 3072},
      {"", std::nullopt},
      {"G", std::nullopt},
      {"-1G", std::nullopt},
      {"1.5G", std::nullopt},
      {"20g", std::nullopt},
      {"16777216T", std::nullopt},  // 2^64 bytes
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kavrik_cli::parse_size(text), want) << text;
}

// The command line of the deployment job script.
TEST(KavrikCommandLine, CreateAsTheDeployScriptWritesIt) {
  // Plain digits mean different units here: --memory 4096 is stored as 4096 MB, while the quota
  // and disk size are stored in bytes.
  auto r = parse({"create", "--name", "0a1b", "--cpus", "2", "--memory", "4096", "--storage-quota", "20G",
                  "--disk-size", "20G", "--made-by", "vorn_compute_server", "--", "docker.io/library/alpine:3.19"});
  ASSERT_TRUE(r.invocation);
  const auto& inv = *r.invocation;
  EXPECT_EQ(inv.command, kavrik_cli::Invocation::Command::Create);
  EXPECT_EQ(inv.name, "0a1b");
  EXPECT_EQ(inv.cpus, 2u);
  EXPECT_EQ(inv.memory_mb, 4096u);
  EXPECT_EQ(inv.storage_quota_bytes, 21474836480ull);
  EXPECT_EQ(inv.disk_size_bytes, 21474836480ull);
  EXPECT_EQ(inv.image, "docker.io/library/alpine:3.19");
  EXPECT_EQ(inv.made_by, "vorn_compute_server");

  // Although parse_size gives 0 for "0G", both size fields must test false afterwards, just like
  // made_by when --made-by is absent. This line also shows that the image is accepted without a
  // "--" before it.
  auto zero = parse({"create", "--name", "n", "--storage-quota", "0G", "--disk-size", "0G", "img"});
  ASSERT_TRUE(zero.invocation);
  EXPECT_FALSE(zero.invocation->storage_quota_bytes);
  EXPECT_FALSE(zero.invocation->disk_size_bytes);
  EXPECT_FALSE(zero.invocation->made_by);
}

// Everything after "--" belongs to the guest, option-like words included.
TEST(KavrikCommandLine, ExecTakesTheGuestCommandAfterTheSeparator) {
  // "echo hi --name x" is a single argument and must arrive as one guest word, neither split at
  // its blanks nor searched for options.
  auto r = parse({"exec", "abc123", "--", "sh", "-c", "echo hi --name x"});
  ASSERT_TRUE(r.invocation);
  EXPECT_EQ(r.invocation->command, kavrik_cli::Invocation::Command::Exec);
  EXPECT_EQ(r.invocation->vm, "abc123");
  EXPECT_EQ(r.invocation->guest_command, (std::vector<std::string>{"sh", "-c", "echo hi --name x"}));
}

TEST(KavrikCommandLine, UsageErrorsExitWithTwo) {
  // The empty list still reaches the parser with the program name as its one argument. "exec vm"
  // lacks a guest command, and "start a b" names one VM too many.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"inspect"},
      {"exec", "vm"},
      {"create", "img"},                                        // no --name
      {"create", "--name", "n", "--disk-size", "20GB", "img"},  // not a size
      {"bogus", "x"},
      {"start", "a", "b"},
  };
  for (const auto& args : cases) {
    std::string err;
    auto r = parse(args, &err);
    EXPECT_FALSE(r.invocation) << ::testing::PrintToString(args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_FALSE(err.empty());
  }
}

// Values that end the options with "--" are positional whatever they look
// like, so the tool itself refuses what no VM, name or image can be: a job
// script's value must never turn into an option, help included.
TEST(KavrikCommandLine, RefusesValuesNoVmCanHave) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // part of the error text
  };
  // Both size rows would fit in an unsigned 64-bit number: 16777215T is 2^64 - 2^40, and
  // 9223372036854775808 is 2^63. They are refused because the limit for these options lies at the
  // largest signed 64-bit value, 2^63 - 1.
  const std::vector<Case> cases = {
      {{"create", "--name", "n", "--", "--help"}, "'--help' is not an image reference"},
      {{"create", "--name", "n", "--", "--memory=1"}, "'--memory=1' is not an image reference"},
      {{"create", "--name", "n", "--", "-"}, "'-' is not an image reference"},
      {{"create", "--name=-x", "--", "img"}, "'-x' is not a VM name"},
      {{"create", "--name", "", "--", "img"}, "a VM name cannot be empty"},
      {{"create", "--name", "n", "--made-by=-x", "--", "img"}, "'-x' is not a mark"},
      {{"create", "--name", "n", "--made-by", "", "--", "img"}, "a mark cannot be empty"},
      {{"create", "--name", "n", "--memory", "0", "--", "img"}, "a VM needs at least 1 MB of memory"},
      {{"create", "--name", "n", "--cpus", "0", "--", "img"}, "a VM needs at least 1 vCPU"},
      {{"create", "--name", "n", "--disk-size", "16777215T", "--", "img"}, "invalid size '16777215T'"},
      {{"create", "--name", "n", "--storage-quota", "9223372036854775808", "--", "img"},
       "invalid size '9223372036854775808'"},
      {{"start", "--", "--help"}, "'--help' is not a VM"},
      {{"stop", "--", "-x"}, "'-x' is not a VM"},
      {{"delete", "--", "-x"}, "'-x' is not a VM"},
      {{"inspect", "--", "--version"}, "'--version' is not a VM"},
      {{"exec", "--", "-x", "true"}, "'-x' is not a VM"},
      {{"start", "--", ""}, "a VM id or name cannot be empty"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto r = parse(c.args, &err);
    EXPECT_FALSE(r.invocation) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(c.args);
    // The message is searched for as a part of the output, so text around it may change without
    // breaking the test.
    EXPECT_NE(err.find(c.message), std::string::npos) << ::testing::PrintToString(c.args) << ": " << err;
  }
}

TEST(KavrikCommandLine, ValuesAfterTheSeparator) {
  // These are accepted values right beside the refused ones: one vCPU, 1 MB of memory, and
  // 8388607T, which is 2^63 - 2^40 and so still below the signed limit.
  auto created = parse({"create", "--name", "0a1b", "--cpus", "1", "--memory", "1", "--disk-size", "8388607T", "--",
                        "docker.io/library/alpine:3.19"});
  ASSERT_TRUE(created.invocation);
  EXPECT_EQ(created.invocation->name, "0a1b");
  EXPECT_EQ(created.invocation->image, "docker.io/library/alpine:3.19");
  EXPECT_EQ(created.invocation->disk_size_bytes, 8388607ull << 40);
  // Blanks and apostrophes are allowed inside a VM argument; the refusals above concern empty
  // values and a leading dash.
  for (const char* command : {"start", "stop", "delete", "inspect"}) {
    auto r = parse({command, "--", "it's a-name"});
    ASSERT_TRUE(r.invocation) << command;
    EXPECT_EQ(r.invocation->vm, "it's a-name") << command;
  }
  // With "--" directly after the command, the first word behind it is the VM and the rest is the
  // guest command. The flag goes in at position 1, between "exec" and "--", because behind the
  // separator it would count as a positional word.
  for (const bool exact : {false, true}) {
    std::vector<std::string> args{"exec", "--", "abc123", "sh", "-c", "echo --help"};
    if (exact) args.insert(args.begin() + 1, "--id");
    auto exec = parse(args);
    ASSERT_TRUE(exec.invocation) << exact;
    EXPECT_EQ(exec.invocation->vm, "abc123");
    EXPECT_EQ(exec.invocation->exact_id, exact);
    EXPECT_EQ(exec.invocation->guest_command, (std::vector<std::string>{"sh", "-c", "echo --help"}));
  }
}
