#include "kavrik/vm/manager.hpp"
#include "kavrik/vm/sample_state.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>

#include <gmock/gmock.h>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kavrik {
namespace {

namespace fs = std::filesystem;

using kavrik::testing::sample_state;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A lookup of `query` found the VM `id`, or else failed with `error`.
void expect_lookup(const tl::expected<RuntimeState, Error>& r, const char* query, const char* id, const char* error) {
  if (id) {
    ASSERT_TRUE(r) << query << ": " << r.error().display();
    EXPECT_EQ(r->id, id) << query;
  } else {
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error().display(), error) << query;
  }
}

class VmManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { vorn_common::log::set_capture({}); }

  VmManager open() {
    auto m = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_));
    EXPECT_TRUE(m) << m.error().display();
    return std::move(*m);
  }
  std::string m_open_error_for(const std::string& index) {
    EXPECT_TRUE(vorn_common::write_file_atomic(home_ / "images" / "index.json", index));
    auto m = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_));
    return m ? std::string("opened") : m.error().display();
  }
  // Writes a state file the way another process would: without the manager.
  void plant(const std::string& dir, const RuntimeState& s) {
    fs::create_directories(home_ / "vms" / dir);
    ASSERT_TRUE(vorn_common::write_file_atomic(home_ / "vms" / dir / "state.json", *runtime_state_to_json(s)));
  }

  vorn_test_support::TempDir temp_{"kavrik_mgr"};
  fs::path home_ = temp_.path() / "home";
};

TEST_F(VmManagerTest, OpenCreatesTheDirectoriesItNeedsAndLoadsStates) {
  {
    auto m = open();
    EXPECT_TRUE(m.store().states.empty());
  }
  EXPECT_TRUE(fs::is_directory(home_ / "vms"));
  EXPECT_TRUE(fs::is_directory(home_ / "images"));
  EXPECT_FALSE(fs::exists(home_ / "config.json"));

  plant("ab12", sample_state("ab12", "one"));
  // Ignored: a directory with a malformed state, one without state, a plain
  // file and a symbolic link to a VM directory.
  fs::create_directories(home_ / "vms" / "bad");
  ASSERT_TRUE(vorn_common::write_file_atomic(home_ / "vms" / "bad" / "state.json", "{"));
  fs::create_directories(home_ / "vms" / "empty");
  ASSERT_TRUE(vorn_common::write_file_atomic(home_ / "vms" / "file", "x"));
  fs::create_directory_symlink(home_ / "vms" / "ab12", home_ / "vms" / "link");
  auto m = open();
  ASSERT_EQ(m.store().states.size(), 1u);
  EXPECT_EQ(m.store().states.at("ab12").name, "one");
}

// Below "vms" lie the guests' trees (image content with its set-user-id
// programs and device nodes, their writable layers): only the owner gets in.
TEST_F(VmManagerTest, OpenKeepsTheVmsDirectoryToItsOwner) {
  for (const int before : {-1, 0755, 0777}) {
    fs::remove_all(home_);
    if (before >= 0) {
      fs::create_directories(home_ / "vms");
      ASSERT_EQ(::chmod((home_ / "vms").c_str(), static_cast<mode_t>(before)), 0);
    }
    { auto m = open(); }
    struct stat st {};
    ASSERT_EQ(::stat((home_ / "vms").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "mode before: " << before;
  }
}

// A damaged index keeps the manager from opening no more than a missing
// one: the cache sets it aside and rebuilds it.
TEST_F(VmManagerTest, OpenReadsTheImageIndexAndSetsADamagedOneAside) {
  {
    auto m = open();
    EXPECT_TRUE(m.image_cache().index.images.empty());
  }
  for (const char* damaged : {"{\"images\": {}, \"images\": {}}", "{}"}) {
    EXPECT_EQ(m_open_error_for(damaged), "opened") << damaged;
  }
  std::size_t set_aside = 0;
  for (const auto& e : fs::directory_iterator(home_ / "images")) {
    set_aside += e.path().filename().string().starts_with("index.json.damaged-") ? 1 : 0;
  }
  EXPECT_EQ(set_aside, 2u);
  ASSERT_TRUE(vorn_common::write_file_atomic(home_ / "images" / "index.json", "{\"images\": {}}"));
  auto m = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->image_cache().images_dir, home_ / "images");
}

TEST_F(VmManagerTest, ResolutionTable) {
  auto m = open();
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"ab12", "web"}, {"ab34", "ab12x"}, {"cd56", "ab"}, {"ef78", "cd"}, {"ab1", "short"}}) {
    ASSERT_TRUE(m.save_runtime_state(sample_state(id, name)));
  }
  struct Case {
    const char* query;
    const char* id;     // expected id, or nullptr
    const char* error;  // expected display text otherwise
  } cases[] = {
      {"ab12", "ab12", nullptr},   // exact id beats the prefix of nothing else and another's name prefix
      {"ab", "cd56", nullptr},     // a name beats the id prefix it also is
      {"cd", "ef78", nullptr},     // a name beats a unique prefix of another id
      {"ab1", "ab1", nullptr},     // an exact id beats being the prefix of ab12
      {"ab3", "ab34", nullptr},    // unique prefix
      {"web", "ab12", nullptr},    // name
      {"ab12x", "ab34", nullptr},  // name longer than any id
      {"a", nullptr, "Ambiguous VM identifier 'a', matches: ab1, ab12, ab34"},
      {"", nullptr, "Ambiguous VM identifier '', matches: ab1, ab12, ab34, cd56, ef78"},
      {"AB12", nullptr, "VM not found: AB12"},
      {"zz", nullptr, "VM not found: zz"},
  };
  for (const auto& c : cases) expect_lookup(m.resolve_vm_id(c.query), c.query, c.id, c.error);
}

// A caller that holds a VM's id reaches that VM alone: never the VM whose
// name the text is, nor the one whose id begins with it; every operation
// that takes a query resolves it so.
TEST_F(VmManagerTest, AnExactIdQueryMatchesThatIdAlone) {
  auto m = open();
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"ab12", "web"}, {"ab34", "ab12x"}, {"cd56", "ab"}, {"ab1", "short"}}) {
    ASSERT_TRUE(m.save_runtime_state(sample_state(id, name)));
  }
  fs::create_directories(home_ / "vms" / "dd00");
  std::ofstream(home_ / "vms" / "dd00" / "state.json") << "{";
  struct Case {
    const char* query;
    const char* id;
    const char* error;
  } cases[] = {
      {"ab12", "ab12", nullptr},
      {"ab1", "ab1", nullptr},
      {"ab", nullptr, "VM not found: ab"},        // a name
      {"web", nullptr, "VM not found: web"},      // a name
      {"ab3", nullptr, "VM not found: ab3"},      // the beginning of one id
      {"a", nullptr, "VM not found: a"},          // the beginning of several
      {"ab12x", nullptr, "VM not found: ab12x"},  // a name longer than an id
      {"", nullptr, "VM not found: "},
  };
  for (const auto& c : cases) {
    expect_lookup(m.resolve_vm_id(VmQuery::exact_id(c.query)), c.query, c.id, c.error);
    expect_lookup(m.get(VmQuery::exact_id(c.query)), c.query, c.id, c.error);
  }
  // The damaged VM is its own id's, and nobody else's.
  EXPECT_EQ(m.get(VmQuery::exact_id("dd00")).error().kind(), Error::Kind::VmStateDamaged);
  EXPECT_EQ(m.get(VmQuery::exact_id("zz")).error().kind(), Error::Kind::VmNotFound);
  for (const char* other : {"ab", "web", "ab3"}) {
    EXPECT_EQ(m.stop(VmQuery::exact_id(other)).error().display(), std::string("VM not found: ") + other);
    EXPECT_EQ(m.start(VmQuery::exact_id(other)).error().display(), std::string("VM not found: ") + other);
    EXPECT_EQ(m.remove(VmQuery::exact_id(other), true).error().display(), std::string("VM not found: ") + other);
  }
  for (const char* id : {"ab12", "ab34", "cd56", "ab1"})
    EXPECT_TRUE(fs::exists(home_ / "vms" / id / "state.json")) << id;
}

TEST_F(VmManagerTest, EmptyQueryWithOneOrNoVm) {
  auto m = open();
  EXPECT_EQ(m.resolve_vm_id("").error().display(), "VM not found: ");
  ASSERT_TRUE(m.save_runtime_state(sample_state("ab12", "web")));
  ASSERT_TRUE(m.resolve_vm_id(""));
}

TEST_F(VmManagerTest, GetRereadsTheFileAndReloadsOnceOnAMiss) {
  auto m = open();
  ASSERT_TRUE(m.save_runtime_state(sample_state("ab12", "web")));

  // Changed by another process: a hit reads the file again.
  auto changed = sample_state("ab12", "web");
  changed.status = VmStatus::Stopped;
  plant("ab12", changed);
  auto hit = m.get("web");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, VmStatus::Stopped);

  // Created by another process after start-up: found through the reload.
  const auto src = home_.parent_path() / "elsewhere" / "cd56";
  fs::create_directories(src);
  ASSERT_TRUE(vorn_common::write_file_atomic(src / "state.json", *runtime_state_to_json(sample_state("cd56", "db"))));
  pid_t pid = -1;
  std::string a0 = "cp", a1 = "-r", a2 = src.string(), a3 = (home_ / "vms").string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto found = m.get("db");
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found->id, "cd56");

  // A found VM whose file is damaged now is reported as damaged, naming the
  // file and the cause, never as gone.
  ASSERT_TRUE(vorn_common::write_file_atomic(home_ / "vms" / "ab12" / "state.json", "{}"));
  auto broken = m.get("ab12");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), Error::Kind::VmStateDamaged);
  EXPECT_EQ(broken.error().display(), "VM state damaged: " + (home_ / "vms" / "ab12" / "state.json").string() +
                                          ": missing field `id` at line 1 column 2");
  EXPECT_EQ(m.store().states.count("ab12"), 0u);

  // A miss reloads the map once; the unreadable VM drops out of it. While it
  // is there, its name (which cannot be read) could be the one asked for.
  EXPECT_EQ(m.get("nothing").error().display(),
            "VM state damaged: " + (home_ / "vms" / "ab12" / "state.json").string() +
                ": missing field `id` at line 1 column 2 (its name cannot be "
                "read: it may be nothing)");
  EXPECT_EQ(m.store().states.count("ab12"), 0u);
  auto only = m.get("");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->id, "cd56");
}

// The name alone, exactly: an id or an id prefix is no name. VMs that
// another process recorded or removed since are seen as they are on disk.
TEST_F(VmManagerTest, FindByNameMatchesTheNameAlone) {
  auto m = open();
  ASSERT_TRUE(m.save_runtime_state(sample_state("ab12", "web")));
  ASSERT_TRUE(m.save_runtime_state(sample_state("cd34", "ab")));
  ASSERT_TRUE(m.save_runtime_state(sample_state("9f9f", "gone")));
  plant("ef56", sample_state("ef56", "late"));
  plant("0a1b", sample_state("0a1b", "twin"));
  plant("0a2b", sample_state("0a2b", "twin"));
  fs::remove_all(home_ / "vms" / "9f9f");
  struct Case {
    const char* name;
    const char* id;     // expected id, or nullptr
    const char* error;  // expected display text otherwise
  } cases[] = {
      {"web", "ab12", nullptr},
      {"ab", "cd34", nullptr},  // also a prefix of ab12, which no lookup by name may take
      {"late", "ef56", nullptr},
      {"ab12", nullptr, "VM not found: ab12"},
      {"ef", nullptr, "VM not found: ef"},
      {"WEB", nullptr, "VM not found: WEB"},
      {"", nullptr, "VM not found: "},
      {"gone", nullptr, "VM not found: gone"},
      {"twin", nullptr, "Ambiguous VM identifier 'twin', matches: 0a1b, 0a2b"},
  };
  for (const auto& c : cases) expect_lookup(m.find_by_name(c.name), c.name, c.id, c.error);
}

TEST_F(VmManagerTest, SaveWritesThePrettyTextUnderItsLockAndLeavesNoTemporary) {
  auto m = open();
  const auto state = sample_state("ab12", "web");
  ASSERT_TRUE(m.save_runtime_state(state));
  const auto dir = home_ / "vms" / "ab12";
  EXPECT_THAT(entries(dir), ::testing::ElementsAre("state.json", "state.lock"));
  EXPECT_EQ(*vorn_common::read_file(dir / "state.json"), *runtime_state_to_json(state));
  EXPECT_EQ(m.store().states.at("ab12"), state);

  // A failed write (state.json is a non-empty directory) leaves the map and
  // the directory as they were.
  auto other = sample_state("cd56", "db");
  fs::create_directories(home_ / "vms" / "cd56" / "state.json" / "x");
  auto failed = m.save_runtime_state(other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Error::Kind::Io);
  EXPECT_EQ(m.store().states.count("cd56"), 0u);
  EXPECT_THAT(entries(home_ / "vms" / "cd56"), ::testing::ElementsAre("state.json", "state.lock"));
}

TEST_F(VmManagerTest, FailedSavesLeaveTheFileTheMapAndNoTemporary) {
  using Call = vorn_common::FaultyFileSystem::Call;
  vorn_common::FaultyFileSystem faulty;
  auto opened = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_), faulty);
  ASSERT_TRUE(opened);
  VmManager& m = *opened;
  const auto before = sample_state("ab12", "web");
  ASSERT_TRUE(m.save_runtime_state(before));
  const auto dir = home_ / "vms" / "ab12";
  const std::string before_text = *vorn_common::read_file(dir / "state.json");
  auto after = before;
  after.status = VmStatus::Running;
  for (auto [call, error] : std::vector<std::pair<Call, int>>{{Call::open, ENOSPC},
                                                              {Call::write, ENOSPC},
                                                              {Call::write, EIO},
                                                              {Call::fsync, EIO},
                                                              {Call::close, EIO},
                                                              {Call::rename, EIO}}) {
    faulty.reset();
    faulty.fail_at(call, 1, error);
    auto r = m.save_runtime_state(after);
    ASSERT_FALSE(r) << static_cast<int>(call);
    EXPECT_EQ(r.error().kind(), Error::Kind::Io);
    EXPECT_EQ(*vorn_common::read_file(dir / "state.json"), before_text);
    EXPECT_EQ(m.store().states.at("ab12"), before);
    EXPECT_THAT(entries(dir), ::testing::ElementsAre("state.json", "state.lock")) << static_cast<int>(call);
  }
  faulty.reset();
  ASSERT_TRUE(m.save_runtime_state(after));
  EXPECT_EQ(m.store().states.at("ab12"), after);
  EXPECT_THAT(entries(dir), ::testing::ElementsAre("state.json", "state.lock"));

  // A read fault while looking a VM up is returned and keeps the entry.
  faulty.fail_at(Call::read, 1, EIO);
  auto got = m.get("ab12");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Error::Kind::Io);
  EXPECT_EQ(m.store().states.at("ab12"), after);
}

TEST_F(VmManagerTest, PlantedIdsNeverLeadOutsideTheVmsDirectory) {
  std::mutex mu;
  std::vector<std::string> errors;
  vorn_common::log::set_capture([&](vorn_common::log::Level level, std::string_view target, std::string_view msg) {
    std::lock_guard lock(mu);
    if (level == vorn_common::log::Level::Error && target == "kavrik_lib::vm::manager") errors.emplace_back(msg);
  });
  // Directories whose state names another place: "../../x", "a/b", "..", a sibling.
  plant("evil1", sample_state("../../x", "e1"));
  plant("evil2", sample_state("a/b", "e2"));
  plant("evil3", sample_state("..", "e3"));
  plant("evil4", sample_state("ab12", "e4"));
  plant("ab12", sample_state("ab12", "good"));
  auto m = open();
  ASSERT_EQ(m.store().states.size(), 1u);
  EXPECT_EQ(m.store().states.at("ab12").name, "good");
  // Each is its own directory's VM, damaged: never another VM, never gone.
  EXPECT_EQ(errors.size(), 4u);
  EXPECT_EQ(m.store().damaged.size(), 4u);
  EXPECT_EQ(m.store().damaged.at("evil4"),
            (home_ / "vms" / "evil4" / "state.json").string() + ": its id \"ab12\" is not its directory's name");
  EXPECT_EQ(m.get("e1").error().kind(), Error::Kind::VmStateDamaged);
  EXPECT_EQ(m.get("evil4").error().kind(), Error::Kind::VmStateDamaged);
  EXPECT_EQ(m.get("ab12")->name, "good");
  for (const char* planted : {"../../x", "a/b", "..", ".", ""}) {
    auto saved = m.save_runtime_state(sample_state(planted, "p"));
    ASSERT_FALSE(saved) << planted;
    EXPECT_EQ(saved.error().kind(), Error::Kind::Io);
  }
  EXPECT_THAT(entries(home_.parent_path()), ::testing::ElementsAre("home"));
  EXPECT_THAT(entries(home_), ::testing::ElementsAre("images", "vms"));
  EXPECT_THAT(entries(home_ / "vms"), ::testing::ElementsAre("ab12", "evil1", "evil2", "evil3", "evil4"));
}

TEST_F(VmManagerTest, MissingVmsDirectoryLoadsNothing) {
  auto m = open();
  fs::remove_all(home_ / "vms");
  ASSERT_TRUE(m.reload_vm_states());
  EXPECT_TRUE(m.store().states.empty());
}

// Every creation and start reloads every VM's state: a file that did not
// change since the last reload is neither read nor parsed again, and every
// change is seen, also one that comes at once and keeps the file's size.
TEST_F(VmManagerTest, AReloadReadsOnlyTheStatesThatChanged) {
  using Call = vorn_common::FaultyFileSystem::Call;
  vorn_common::FaultyFileSystem counting;
  auto opened = VmManager::open(ManagerSettings{}, DataPaths::from_base(home_), counting);
  ASSERT_TRUE(opened);
  VmManager& m = *opened;
  for (const char* id : {"a1", "b2", "c3"}) plant(id, sample_state(id, std::string("vm-") + id));
  // Past the moment in which a changed file may change again unseen.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_TRUE(m.reload_vm_states());
  ASSERT_EQ(m.store().states.size(), 3u);

  counting.reset();
  ASSERT_TRUE(m.reload_vm_states());
  EXPECT_EQ(counting.calls(Call::open), 0u);
  EXPECT_EQ(m.store().states.size(), 3u);

  // Another process changes one, many times over, each change at once
  // after a reload and of the same size: each is seen, and only that file
  // is read again.
  for (int i = 0; i < 40; ++i) {
    auto changed = sample_state("b2", "vm-b" + std::to_string(10 + i));
    plant("b2", changed);
    counting.reset();
    ASSERT_TRUE(m.reload_vm_states());
    ASSERT_EQ(m.store().states.at("b2").name, changed.name) << i;
    EXPECT_EQ(counting.calls(Call::open), 1u) << i;
  }
  // Removed: gone from the map, and a later VM of that id is read anew.
  fs::remove_all(home_ / "vms" / "a1");
  ASSERT_TRUE(m.reload_vm_states());
  EXPECT_EQ(m.store().states.count("a1"), 0u);
  plant("a1", sample_state("a1", "vm-new"));
  ASSERT_TRUE(m.reload_vm_states());
  EXPECT_EQ(m.store().states.at("a1").name, "vm-new");
}

TEST(ParseNetworkMode, ExactWordsOnly) {
  EXPECT_EQ(parse_network_mode("tap"), NetworkMode::Tap);
  EXPECT_EQ(parse_network_mode("ovalnet"), NetworkMode::Ovalnet);
  EXPECT_EQ(parse_network_mode("none"), NetworkMode::None);
  EXPECT_EQ(parse_network_mode("Tap").error(), "unknown network mode: Tap");
  EXPECT_EQ(parse_network_mode("").error(), "unknown network mode: ");
}

TEST(DataPathsTest, JoinsTheNames) {
  const auto p = DataPaths::from_base("/h");
  EXPECT_EQ(p.base, "/h");
  EXPECT_EQ(p.images, "/h/images");
  EXPECT_EQ(p.vms, "/h/vms");
  EXPECT_EQ(p.cache, "/h/cache");
  EXPECT_EQ(p.logs, "/h/logs");
  EXPECT_EQ(p.kernels, "/h/kernels");
  EXPECT_EQ(p.config, "/h/config.json");
}

}  // namespace
}  // namespace kavrik
