/*
 * Reads process ids, stat fields, command lines and executable links from a proc file system whose
 * root the caller passes in, so a plain directory can stand in for it. A process may end between
 * `list_pids` and a later read, so the readers return nullopt when its file or link cannot be
 * read.
 */
#include "vorn_common/procfs.hpp"

#include "vorn_common/atomic_file.hpp"
#include "vorn_common/text.hpp"
#include "vorn_common/utf8.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>

#include <sstream>

namespace vorn_common::procfs {

std::vector<std::int32_t> list_pids(std::string_view proc_root) {
  std::vector<std::int32_t> pids;
  DIR* dir = ::opendir(std::string(proc_root).c_str());
  // A root that cannot be opened looks the same as one without processes.
  if (dir == nullptr) return pids;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    // Longer names would not fit an id (the kernel's are below 2^22).
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::int32_t pid = 0;
    // At most nine digits, so the value stays within 999999999 and fits an int32. Leading zeros
    // are accepted: "007" gives 7.
    for (const char c : name) pid = pid * 10 + (c - '0');
    pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

std::optional<ProcessStat> read_stat(std::int32_t pid, std::string_view proc_root) {
  auto bytes = read_file(std::string(proc_root) + "/" + std::to_string(pid) + "/stat");
  if (!bytes) return std::nullopt;
  const std::string_view line = std::string_view(*bytes).substr(0, bytes->find('\n'));
  const auto open = line.find('(');
  // The command name may itself contain parentheses and spaces, so it ends at the last ')': "7 (a)
  // b) S 3" gives "a) b".
  const auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessStat stat;
  stat.comm = line.substr(open + 1, close - open - 1);
  std::istringstream rest{std::string(line.substr(close + 1))};
  rest >> stat.state >> stat.ppid;
  // Fields 5..21 (pgrp .. itrealvalue) come before starttime, field 22.
  std::string skip;
  for (int i = 5; i <= 21; ++i) rest >> skip;
  // A line that ends early is no error: the fields it lacks keep no value, and `start_time` stays
  // empty.
  rest >> stat.start_time;
  return stat;
}

std::optional<std::vector<std::string>> read_command_line(std::string_view proc_root, std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  auto bytes = read_file(std::string(proc_root) + "/" + std::to_string(pid) + "/cmdline");
  if (!bytes) return std::nullopt;
  std::vector<std::string> args;
  // An empty file yields an empty list, which differs from the nullopt for an unreadable one.
  for (const auto arg : text::split_nul(*bytes)) args.push_back(utf8::make_valid(arg));
  return args;
}

std::optional<std::string> read_executable(std::int32_t pid, std::string_view proc_root) {
  const std::string link = std::string(proc_root) + "/" + std::to_string(pid) + "/exe";
  std::array<char, 4096 + 16> target{};
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer
  // counts as failure.
  if (n < 0 || static_cast<std::size_t>(n) == target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(n));
}

}  // namespace vorn_common::procfs
