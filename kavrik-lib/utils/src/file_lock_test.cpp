#include "kavrik/utils/file_lock.hpp"

#include <vorn_common/work_gate.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

extern char** environ;

namespace kavrik {
namespace {

namespace fs = std::filesystem;

// Runs a program with the given stdin descriptor (-1: inherit) and returns its pid.
pid_t spawn(std::vector<std::string> args, int stdin_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exit status of util-linux `flock -n <lock> true`: 0 when the lock was free.
int try_flock(const fs::path& lock) { return wait_exit(spawn({"flock", "-n", lock.string(), "true"})); }

TEST(LockFilePath, ReplacesTheExtensionOrAppendsOne) {
  struct Case {
    const char* guarded;
    const char* lock;
  } cases[] = {
      {"/h/vms/ab12/state.json", "/h/vms/ab12/state.lock"},
      {"/h/images/index.json", "/h/images/index.lock"},
      {"/h/vms/.network-allocation", "/h/vms/.network-allocation.lock"},
      {"/h/plain", "/h/plain.lock"},
      {"/h/a.b.json", "/h/a.b.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(lock_file_path(c.guarded), fs::path(c.lock)) << c.guarded;
}

TEST(DirLockTest, HeldLockKeepsAnotherProcessOutAndTheFileStays) {
  vorn_test_support::TempDir temp("kavrik_lock_held");
  const fs::path& dir = temp.path();
  {
    auto lock = acquire_dir_lock(dir / ".network-allocation");
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(lock->path(), dir / ".network-allocation.lock");
    EXPECT_EQ(try_flock(dir / ".network-allocation.lock"), 1);
  }
  EXPECT_TRUE(fs::exists(dir / ".network-allocation.lock"));
  EXPECT_EQ(try_flock(dir / ".network-allocation.lock"), 0);

  // A shared lock lets other readers in and keeps writers out.
  {
    auto shared = acquire_shared_lock(dir / "state.json");
    ASSERT_TRUE(shared);
    EXPECT_EQ(wait_exit(spawn({"flock", "-n", "-s", (dir / "state.lock").string(), "true"})), 0);
    EXPECT_EQ(try_flock(dir / "state.lock"), 1);
  }
}

// The try form never waits: none while any other holder (shared or
// exclusive, in this process or another) has the lock.
TEST(DirLockTest, TryingTakesOnlyAFreeLock) {
  vorn_test_support::TempDir temp("kavrik_lock_try");
  const fs::path guarded = temp.path() / "image";
  {
    auto shared = acquire_shared_lock(guarded);
    ASSERT_TRUE(shared);
    auto busy = try_acquire_dir_lock(guarded);
    ASSERT_TRUE(busy) << busy.error().display();
    EXPECT_FALSE(busy->has_value());
  }
  auto taken = try_acquire_dir_lock(guarded);
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((*taken)->path(), temp.path() / "image.lock");
  EXPECT_EQ(try_flock(temp.path() / "image.lock"), 1);
  EXPECT_FALSE(try_acquire_dir_lock(guarded)->has_value());
}

TEST(DirLockTest, WaitsForAHolderInAnotherProcess) {
  vorn_test_support::TempDir temp("kavrik_lock_wait");
  const fs::path& dir = temp.path();
  const auto lock_file = dir / "state.lock";
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // The holder keeps the lock until its standard input closes.
  const pid_t holder = spawn({"flock", lock_file.string(), "cat"}, pipe_fds[0]);
  ASSERT_GT(holder, 0);
  ::close(pipe_fds[0]);
  while (try_flock(lock_file) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::atomic<bool> acquired{false};
  std::thread taker([&] {
    auto lock = acquire_dir_lock(dir / "state.json");
    EXPECT_TRUE(lock);
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(acquired.load());
  ::close(pipe_fds[1]);
  EXPECT_EQ(wait_exit(holder), 0);
  taker.join();
  EXPECT_TRUE(acquired.load());
}

// A signal that interrupts the wait (a handler installed without SA_RESTART)
// does not end it: the taker still gets the lock once the holder lets go.
TEST(DirLockTest, AnInterruptedWaitIsTakenUpAgain) {
  vorn_test_support::TempDir temp("kavrik_lock_eintr");
  const auto& dir = temp.path();
  const auto lock_file = dir / "state.lock";
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t holder = spawn({"flock", lock_file.string(), "cat"}, pipe_fds[0]);
  ASSERT_GT(holder, 0);
  ::close(pipe_fds[0]);
  while (try_flock(lock_file) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::atomic<bool> done{false};
  tl::expected<DirLock, IoError> result = tl::make_unexpected(IoError());
  std::thread taker([&] {
    result = acquire_dir_lock(dir / "state.json");
    done = true;
  });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(taker.native_handle(), SIGUSR1);
  }
  EXPECT_FALSE(done.load());
  ::close(pipe_fds[1]);
  EXPECT_EQ(wait_exit(holder), 0);
  taker.join();
  EXPECT_TRUE(result) << (result ? "" : result.error().display());
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(DirLockTest, CreatesTheLockFileWithOpenModeAndFailsInAMissingDirectory) {
  vorn_test_support::TempDir temp("kavrik_lock_mode");
  const fs::path& dir = temp.path();
  const mode_t old = ::umask(0);
  {
    auto lock = acquire_dir_lock(dir / "index.json");
    ASSERT_TRUE(lock);
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "index.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  auto missing = acquire_dir_lock(dir / "absent" / "state.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
}

// A lock file is never reached through a symbolic link planted in its
// place: the link's target is neither created, opened nor locked.
TEST(DirLockTest, ASymbolicLinkInTheLockFilesPlaceIsRefused) {
  vorn_test_support::TempDir temp("kavrik_lock_link");
  const fs::path& dir = temp.path();
  const fs::path target = dir / "elsewhere";
  fs::create_symlink(target, dir / "state.lock");
  using Acquire = std::function<tl::expected<bool, IoError>()>;
  const std::pair<const char*, Acquire> cases[] = {
      {"exclusive", [&] { return acquire_dir_lock(dir / "state.json").map([](const DirLock&) { return true; }); }},
      {"shared", [&] { return acquire_shared_lock(dir / "state.json").map([](const DirLock&) { return true; }); }},
      {"try",
       [&] { return try_acquire_dir_lock(dir / "state.json").map([](const auto& l) { return l.has_value(); }); }},
  };
  for (const auto& [name, acquire] : cases) {
    auto r = acquire();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, std::errc::too_many_symbolic_link_levels) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << name;
  }
  std::ofstream(target) << "someone else's file";
  for (const auto& [name, acquire] : cases) {
    EXPECT_FALSE(acquire()) << name;
    EXPECT_EQ(try_flock(target), 0) << name;
  }
}

// The lock wait of a thread among a bounded kind of work: one that holds its
// place gives it back while another holder has the lock and returns holding
// both; one whose place is given back already (its heavy work done) gets the
// lock alone, and never waits for a place, which all the others' heavy steps
// may hold (here the gate's only one, held by the test).
TEST(DirLockTest, ALockWaitHandsAPlaceOnlyToAThreadThatHeldOne) {
  struct Case {
    const char* label;
    bool holds_place;  // at the call
    bool lock_busy;    // another holder has the lock at the call
  };
  const Case cases[] = {
      {"place held, lock free", true, false},
      {"place held, lock busy", true, true},
      {"place given back, lock free", false, false},
      {"place given back, lock busy", false, true},
  };
  vorn_test_support::TempDir temp("kavrik_lock_place");
  const fs::path guarded = temp.path() / "vm";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    vorn_common::WorkGate gate(1);
    std::optional<DirLock> other_lock;
    if (c.lock_busy) {
      auto taken = acquire_dir_lock(guarded, nullptr);
      ASSERT_TRUE(taken) << taken.error().display();
      other_lock.emplace(std::move(*taken));
    }
    std::promise<void> placed;
    std::promise<void> go;
    auto result = std::async(std::launch::async, [&, go_on = go.get_future()] {
      vorn_common::HeldPlace held(gate);
      if (!c.holds_place) held.give_back();
      placed.set_value();
      go_on.wait();
      auto lock = acquire_dir_lock_without_place(guarded, nullptr);
      return std::make_pair(lock.has_value(), held.holds());
    });
    placed.get_future().wait();
    // The others' heavy steps: the place the thread gave back.
    std::optional<vorn_common::WorkGate::Place> others;
    if (!c.holds_place) others.emplace(gate.take());
    go.set_value();
    if (c.lock_busy) {
      // Waiting for the lock, the thread holds no place.
      std::optional<vorn_common::WorkGate::Place> free;
      if (c.holds_place) {
        for (int i = 0; i < 20'000 && !free; ++i) {
          free = gate.try_take();
          if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(free) << "the place was held throughout the lock wait";
      }
      free.reset();
      other_lock.reset();
    }
    const bool ended = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the lock wait waited for a place";
    others.reset();  // lets a wait for the place end
    const auto [locked, holds] = result.get();
    EXPECT_TRUE(locked);
    EXPECT_EQ(holds, c.holds_place);
    EXPECT_EQ(gate.waiting(), 0u);
  }
}

}  // namespace
}  // namespace kavrik
