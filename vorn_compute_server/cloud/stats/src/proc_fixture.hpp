// Test support: a fake /proc tree in a temporary directory, a settable clock
// and a table of file-system sizes for the injected statvfs.
#pragma once

#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "vorn_compute_server/cloud/stats/system_info.hpp"

namespace vorn_compute_server::cloud::stats_testing {

// Options taken from a fixture share its clock and size table, so a reader built once sees later
// `advance`, `set_space` and `write` calls.
class ProcFixture {
 public:
  ProcFixture() {
    // Starts at the clock's epoch and moves only through `advance`, so measured intervals are
    // exact.
    now_ = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
    spaces_ = std::make_shared<std::map<std::string, FileSystemSpace>>();
  }
  // A copy would share the clock and the size table, and changing one fixture would change the
  // other.
  ProcFixture(const ProcFixture&) = delete;
  ProcFixture& operator=(const ProcFixture&) = delete;

  void write(const std::string& rel, const std::string& text) {
    // `rel` must be relative: joining an absolute path drops root_ and would write outside the
    // tree.
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk when this
    // returns.
    std::ofstream(p, std::ios::trunc) << text;
  }
  void remove(const std::string& rel) { std::filesystem::remove_all(root_ / rel); }

  // A process stat line with the given CPU ticks, start ticks and resident pages.
  void write_process(std::uint32_t pid, std::uint64_t utime, std::uint64_t stime, std::uint64_t start,
                     std::uint64_t rss_pages) {
    // After the name come "S" as field 3 and ten fillers, which puts utime at 14, stime at 15,
    // start at 22 and the pages at 24. The space inside the name tests that readers look for the
    // closing parenthesis.
    write(std::to_string(pid) + "/stat", std::to_string(pid) + " (proc " + std::to_string(pid) +
                                             ") S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(utime) + " " +
                                             std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) +
                                             " 1000 " + std::to_string(rss_pages) + " 0 0\n");
  }

  void advance(std::chrono::milliseconds d) { *now_ += d; }
  void set_space(const std::string& mount_point, FileSystemSpace s) { (*spaces_)[mount_point] = s; }

  SystemInfoOptions options() const {
    SystemInfoOptions o;
    o.proc_root = root_.string();
    // Fixed, so results do not depend on the host: 50 ticks are half a second, 3 pages are 12288
    // bytes.
    o.clock_ticks_per_sec = 100;
    o.page_size = 4096;
    // The lambdas capture copies of the shared pointers and not `this`, so they stay valid after
    // the fixture is gone.
    auto now = now_;
    o.clock = [now] { return *now; };
    auto spaces = spaces_;
    o.statvfs = [spaces](const std::string& mp) -> std::optional<FileSystemSpace> {
      auto it = spaces->find(mp);
      // A mount point without a set size acts as one that cannot be measured.
      if (it == spaces->end()) return std::nullopt;
      return it->second;
    };
    return o;
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  vorn_test_support::TempDir temp_{"procfix"};
  // Initialised from temp_, so it must be declared after it.
  std::filesystem::path root_ = temp_.path();
  std::shared_ptr<std::chrono::steady_clock::time_point> now_;
  std::shared_ptr<std::map<std::string, FileSystemSpace>> spaces_;
};

inline std::string net_dev(const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& rows) {
  std::string s =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  // The received count is the first value and the sent count the ninth, with seven fillers between
  // them.
  for (const auto& [name, rx, tx] : rows) {
    s += "  " + name + ": " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) + " 1 0 0 0 0 0 0\n";
  }
  return s;
}

}  // namespace vorn_compute_server::cloud::stats_testing
