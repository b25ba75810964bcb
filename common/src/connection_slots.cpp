#include "vorn_common/connection_slots.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace vorn_common {

namespace {
constexpr std::chrono::seconds kReportEvery{10};
}

std::size_t ConnectionSlots::cap_from_descriptor_limit(std::size_t divisor) {
  rlimit files{};
  rlim_t soft = 1024;  // the customary limit, should it not be readable
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    soft = files.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int>::max() : files.rlim_cur;
  }
  return std::max<std::size_t>(1, static_cast<std::size_t>(soft) / std::max<std::size_t>(1, divisor));
}

ConnectionSlots::Taken ConnectionSlots::take_or_wait(std::function<void()> resume) {
  const std::lock_guard lock(mutex_);
  if (open_ < cap_) {
    ++open_;
    return Taken::Yes;
  }
  waiting_.push_back(std::move(resume));
  const auto now = std::chrono::steady_clock::now();
  if (ever_reported_ && now - reported_ < kReportEvery) return Taken::Wait;
  ever_reported_ = true;
  reported_ = now;
  return Taken::WaitReport;
}

void ConnectionSlots::give_back() {
  std::vector<std::function<void()>> resume;
  {
    const std::lock_guard lock(mutex_);
    if (open_ > 0) --open_;
    resume.swap(waiting_);
  }
  for (auto& r : resume) r();
}

std::size_t ConnectionSlots::open() const {
  const std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace vorn_common
