#include "kavrik_cli/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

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
  auto r = parse({"create", "--name", "0a1b", "--cpus", "2", "--memory", "4096", "--storage-quota", "20G",
                  "--disk-size", "20G", "docker.io/library/alpine:3.19"});
  ASSERT_TRUE(r.invocation);
  const auto& inv = *r.invocation;
  EXPECT_EQ(inv.command, kavrik_cli::Invocation::Command::Create);
  EXPECT_EQ(inv.name, "0a1b");
  EXPECT_EQ(inv.cpus, 2u);
  EXPECT_EQ(inv.memory_mb, 4096u);
  EXPECT_EQ(inv.storage_quota_bytes, 21474836480ull);
  EXPECT_EQ(inv.disk_size_bytes, 21474836480ull);
  EXPECT_EQ(inv.image, "docker.io/library/alpine:3.19");

  auto zero = parse({"create", "--name", "n", "--storage-quota", "0G", "--disk-size", "0G", "img"});
  ASSERT_TRUE(zero.invocation);
  EXPECT_FALSE(zero.invocation->storage_quota_bytes);
  EXPECT_FALSE(zero.invocation->disk_size_bytes);
}

// Everything after "--" belongs to the guest, option-like words included.
TEST(KavrikCommandLine, ExecTakesTheGuestCommandAfterTheSeparator) {
  auto r = parse({"exec", "abc123", "--", "sh", "-c", "echo hi --name x"});
  ASSERT_TRUE(r.invocation);
  EXPECT_EQ(r.invocation->command, kavrik_cli::Invocation::Command::Exec);
  EXPECT_EQ(r.invocation->vm, "abc123");
  EXPECT_EQ(r.invocation->guest_command, (std::vector<std::string>{"sh", "-c", "echo hi --name x"}));
}

TEST(KavrikCommandLine, UsageErrorsExitWithTwo) {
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
