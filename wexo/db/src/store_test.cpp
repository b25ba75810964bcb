/*
 * Checks an object store kept as plain files: a `.meta` directory holds the id counter and the
 * config, and objects lie in one directory per type, named by sid. Tests open a store under a
 * temporary root, go through the typed set, get, list and delete calls, then compare the files on
 * disk with what the calls returned. Many tests plant files first to put the store in a chosen
 * state, such as a counter just below a width threshold. Opening and writing share the counter and
 * the config, so the tests follow both files closely. The last tests run threads against one store
 * to check deletion, loading and id allocation under contention.
 */
#include "wexo/db/store.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/log.hpp>
#include <vorn_compute_server/cloud/pelto_codec.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace wexo {
namespace {

namespace fs = std::filesystem;
namespace cloud = vorn_compute_server::cloud;

// An unreadable file becomes a marker text instead of an error, so a comparison with the expected
// content fails and prints the marker.
std::string read(const fs::path& p) {
  auto text = vorn_common::read_file(p);
  return text ? *text : "<unreadable>";
}

// Creates the parent directories, so a test can plant files in a type directory the store has not
// made yet. The return type has to stay void because ASSERT_TRUE returns from the enclosing
// function; a failure ends only this helper, and the calling test runs on.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(vorn_common::write_file_atomic(p, text));
}

// Each test gets its own temporary directory. The root sits two levels below it and does not exist
// at first, so opening has to create the missing parents too.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = base_ / "root" / "cloud"; }

  // A failed opening is recorded here and comes back as null, so callers assert on the pointer
  // before using it. Tests that expect a failure call `open_object_store` directly.
  std::shared_ptr<CloudDomain> open() {
    auto store = open_object_store(root_.string());
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    return store ? *store : nullptr;
  }

  fs::path counter() const { return root_ / ".meta" / "0"; }
  fs::path config() const { return root_ / ".meta" / "config"; }

  // The sid is left at its default value 0, which makes the first `db_set_vm` allocate an id. The
  // secret is set because loading treats that field specially.
  static cloud::Vm sample_vm() {
    cloud::Vm vm;
    vm.name = "web-1";
    vm.slice_sid = "0002";
    vm.node_sid = "0001";
    vm.state = cloud::VmState::Running;
    vm.config.cpu_count = 2;
    vm.config.image = "ubuntu-24.04:latest";
    vm.secret = "s3cret";
    vm.ssh_keys = {"ssh-ed25519 AAAA test"};
    vm.logs = {"deploy_vm: started"};
    return vm;
  }

  // Declared before `base_`, whose initializer calls `temp_.path()`; members are initialized in
  // declaration order.
  vorn_test_support::TempDir temp_{"wexo_db_test"};
  fs::path base_ = temp_.path();
  fs::path root_;
};

// The sid text of a successful write, or the error text.
std::string text_of(const tl::expected<std::string, DbError>& result) {
  // The prefix keeps an error from ever equalling an expected sid, and the failed comparison then
  // shows the error itself.
  return result ? *result : "error: " + result.error().display();
}

// Masks off the file-type bits and keeps the permission bits. If stat fails the result is 0, which
// would pass the callers' checks for private modes, so the expectation inside is what reports that
// case.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(StoreTest, OpeningAFreshRootCreatesTheMetaLayoutOnly) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(read(counter()), "0");
  EXPECT_EQ(read(config()), "num_contributors = 1\nmin_length = 4\n");
  // `root` keeps the text given to the opening, while `vm.root()` is the path in use; the tilde
  // test shows the two differing.
  EXPECT_EQ(store->root, root_.string());
  EXPECT_EQ(store->vm.root(), root_);
  // A type directory appears with the first write of that type, not with the opening.
  for (auto dir : {"compute_node", "slice", "ssh_key_store", "vm"}) EXPECT_FALSE(fs::exists(root_ / dir)) << dir;
  // Nothing beyond the two files, in particular no leftover temporary file.
  std::vector<std::string> meta;
  for (const auto& e : fs::directory_iterator(root_ / ".meta")) meta.push_back(e.path().filename());
  // Directory iteration has no specified order, so the names are sorted before comparing.
  std::sort(meta.begin(), meta.end());
  EXPECT_EQ(meta, (std::vector<std::string>{"0", "config"}));
  EXPECT_FALSE(store->computeservice_handler.read());
}

// One VM is stored first so that a type directory and an object file exist to be checked. The mask
// 0077 covers the group and other permissions, which must all be off.
TEST_F(StoreTest, StoreFilesAndDirectoriesArePrivate) {
  auto store = open();
  ASSERT_TRUE(store);
  auto vm = sample_vm();
  ASSERT_TRUE(db_set_vm(*store, vm));
  for (const auto& dir : {root_, root_ / ".meta", root_ / "vm"}) EXPECT_EQ(mode_of(dir) & 0077, 0u) << dir;
  for (const auto& file : {counter(), config(), root_ / "vm" / "0001.pelto"}) {
    EXPECT_EQ(mode_of(file) & 0077, 0u) << file;
  }
}

// Opening brings a valid config to one fixed form: a contributor count of 0 is raised to 1, the
// two known keys come out in a fixed order, and comments, unknown keys and tables are dropped. A
// `min_length` of 5 survives, since lowering it would undo a width already reached.
TEST_F(StoreTest, OpeningRewritesAValidConfig) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"num_contributors = 0\nmin_length = 4\n", "num_contributors = 1\nmin_length = 4\n"},
      {"min_length = 5 # grown\nnum_contributors = 3\nextra = \"x\"\n[more]\nk = 1\n",
       "num_contributors = 3\nmin_length = 5\n"},
  };
  for (const auto& c : cases) {
    write(config(), c.before);
    ASSERT_TRUE(open()) << c.before;
    EXPECT_EQ(read(config()), c.after) << c.before;
  }
}

// The cases are text that does not parse, a missing `min_length`, a contributor count of 70000 and
// a negative length. None may be replaced by defaults, because the file on disk must stay as it
// was found.
TEST_F(StoreTest, AMalformedConfigFailsOpeningAndIsLeftUntouched) {
  const char* cases[] = {
      "this is not toml",
      "num_contributors = 1\n",
      "num_contributors = 70000\nmin_length = 4\n",
      "num_contributors = 1\nmin_length = -1\n",
  };
  for (const char* text : cases) {
    write(config(), text);
    auto store = open_object_store(root_.string());
    ASSERT_FALSE(store) << text;
    ASSERT_NE(store.error().db_error(), nullptr);
    EXPECT_EQ(store.error().db_error()->kind(), DbError::Kind::InvalidName) << text;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // the detail after the prefix is left open.
    EXPECT_EQ(store.error().display().rfind("invalid name: ", 0), 0u) << store.error().display();
    EXPECT_EQ(read(config()), text);
  }
}

// Only a bare `~` or a leading `~/` stands for HOME. A form such as `~nobody/cloud` is taken as an
// ordinary relative path.
TEST_F(StoreTest, TildeRootsExpandWithHome) {
  const char* old_home = std::getenv("HOME");
  // Copied because the `setenv` below may invalidate the pointer that `getenv` returned.
  const std::string saved_home = old_home ? old_home : "";
  const fs::path home = base_ / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const auto cwd = fs::current_path();
  // The `~nobody/cloud` root resolves against the working directory, so moving into the temporary
  // directory keeps the files it creates there.
  fs::current_path(base_);

  auto tilde = open_object_store("~");
  auto below = open_object_store("~/data/cloud");
  auto user = open_object_store("~nobody/cloud");

  // The working directory and HOME belong to the whole process, so both are restored before the
  // first assertion, which could otherwise return early and leave them changed for later tests.
  fs::current_path(cwd);
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");

  ASSERT_TRUE(tilde && below && user);
  EXPECT_EQ((*tilde)->vm.root(), home);
  EXPECT_EQ((*tilde)->root, "~");
  EXPECT_TRUE(fs::exists(home / ".meta" / "config"));
  EXPECT_EQ((*below)->vm.root(), home / "data" / "cloud");
  EXPECT_TRUE(fs::exists(home / "data" / "cloud" / ".meta" / "0"));
  EXPECT_EQ((*user)->vm.root(), fs::path("~nobody/cloud"));
  EXPECT_TRUE(fs::exists(base_ / "~nobody" / "cloud" / ".meta" / "0"));
}

TEST_F(StoreTest, NewObjectsShareOneIdSequenceAcrossTypes) {
  auto store = open();
  ASSERT_TRUE(store);
  auto vm = sample_vm();
  auto sid = db_set_vm(*store, vm);
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, "0001");
  EXPECT_EQ(vm.sid, (Sid{1, 4}));
  EXPECT_EQ(read(counter()), "1");
  // `db_set_vm` has written the new sid into `vm` by now, so encoding it again must give the
  // stored text exactly.
  EXPECT_EQ(read(root_ / "vm" / "0001.pelto"), *cloud::encode_vm_pelto(vm));

  cloud::Slice slice;
  slice.node_sid = "0001";
  EXPECT_EQ(text_of(db_set_slice(*store, slice)), "0002");
  cloud::ComputeNode node;
  node.hostname = "host";
  EXPECT_EQ(text_of(db_set_compute_node(*store, node)), "0003");
  cloud::SshKeyStore keys;
  keys.secret_hash = "abc";
  keys.keys = {{"laptop", "ssh-ed25519 AAAA", true}};
  EXPECT_EQ(text_of(db_set_ssh_key_store(*store, keys)), "0004");
  EXPECT_EQ(read(counter()), "4");

  // A sid of value 0 is new whatever its width.
  cloud::Slice wide;
  wide.sid = Sid{0, 5};
  // The result has four characters: the width comes from the config's `min_length` of 4, not from
  // the 5 in the sid passed in.
  EXPECT_EQ(text_of(db_set_slice(*store, wide)), "0005");

  auto back = db_get_ssh_key_store(*store, "0004");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, keys);
}

// The counter file holds the last id handed out, and a missing file counts as 0. With 41 the next
// value is 42 = 1 * 36 + 6, which is "16" in base 36 and "0016" at width 4.
TEST_F(StoreTest, CounterFileContentsDecideTheNextId) {
  struct Case {
    std::optional<std::string> counter;  // nothing: no counter file
    std::string expected;                // sid text, or the error text
  };
  // One leading plus and surrounding white space are accepted, including the Unicode spaces U+00A0
  // and U+3000 given as UTF-8 bytes. That literal is split so the digits of 41 are not read as
  // part of the hex escape. The last row is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {std::nullopt, "0001"},
      {"41", "0016"},
      {" 41\n", "0016"},
      {"+41", "0016"},
      {"\xC2\xA0"
       "41\xE3\x80\x80",
       "0016"},
      {"", "invalid name: invalid counter file for contributor 0"},
      {"  ", "invalid name: invalid counter file for contributor 0"},
      {"+", "invalid name: invalid counter file for contributor 0"},
      {"-1", "invalid name: invalid counter file for contributor 0"},
      {"4x", "invalid name: invalid counter file for contributor 0"},
      {"++4", "invalid name: invalid counter file for contributor 0"},
      {"4 1", "invalid name: invalid counter file for contributor 0"},
      {"18446744073709551616", "invalid name: invalid counter file for contributor 0"},
  };
  auto store = open();
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    if (c.counter) {
      write(counter(), *c.counter);
    } else {
      fs::remove(counter());
    }
    cloud::Slice slice;
    auto sid = db_set_slice(*store, slice);
    // A sid has at most 6 characters and the error texts are far longer, so the length tells the
    // two kinds of row apart.
    if (c.expected.size() <= 6) {
      ASSERT_TRUE(sid) << sid.error().display();
      EXPECT_EQ(*sid, c.expected);
      EXPECT_EQ(read(counter()), std::to_string(slice.sid.value));
    } else {
      ASSERT_FALSE(sid) << *sid;
      EXPECT_EQ(sid.error().display(), c.expected);
      EXPECT_EQ(slice.sid.value, 0u);
      EXPECT_EQ(read(counter()), *c.counter) << "a failed allocation leaves the counter alone";
    }
    // Several rows expect "0016". Allocation skips ids that already have an object, so the slice
    // just stored has to go before the next row.
    fs::remove_all(root_ / "slice");
  }
}

// Four base-36 digits reach 36^4 - 1 = 1679615, "zzzz"; the next value needs a fifth digit.
// Likewise 36^5 = 60466176 is the first id of six digits. After the width has grown to 5, value 42
// is padded to "00016" although two digits would hold it.
TEST_F(StoreTest, WidthGrowsAtTheThresholdsAndIsRemembered) {
  struct Case {
    std::uint64_t counter;
    std::string sid;
    std::uint64_t min_length_after;
  };
  // Each row runs on the state the previous rows left.
  const Case cases[] = {
      {0, "0001", 4},
      {1'679'614, "zzzz", 4},
      {1'679'615, "10000", 5},
      {1'679'616, "10001", 5},
      {41, "00016", 5},  // min_length only grows
      {60'466'175, "100000", 6},
      {2'176'782'334, "zzzzzz", 6},
  };
  auto store = open();
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    write(counter(), std::to_string(c.counter));
    cloud::Vm vm;
    auto sid = db_set_vm(*store, vm);
    ASSERT_TRUE(sid) << sid.error().display();
    EXPECT_EQ(*sid, c.sid);
    EXPECT_TRUE(fs::exists(root_ / "vm" / (c.sid + ".pelto")));
    ASSERT_TRUE(store->vm.settings());
    // The width is checked in the open store's settings and in the config file, since an
    // allocation that grows it must update both.
    EXPECT_EQ(store->vm.settings()->min_length, c.min_length_after);
    EXPECT_EQ(read(config()), "num_contributors = 1\nmin_length = " + std::to_string(c.min_length_after) + "\n");
  }

  // 2176782335 is 36^6 - 1, the last value six digits can hold. The next one is refused, and the
  // counter must not move.
  write(counter(), "2176782335");
  cloud::Vm last;
  auto overflow = db_set_vm(*store, last);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().display(), "invalid name: global id overflow: value 2176782336 exceeds 6-char capacity");
  EXPECT_EQ(read(counter()), "2176782335");

  // The grown width outlives the process: a reopened store starts there.
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  // Setting the counter back to 0 makes the next value 1, so the six characters of the result can
  // only come from the stored `min_length`.
  write(counter(), "0");
  cloud::Slice slice;
  EXPECT_EQ(text_of(db_set_slice(*store, slice)), "000001");
}

TEST_F(StoreTest, MinLengthFromConfigWidensEveryNewId) {
  write(config(), "num_contributors = 1\nmin_length = 6\n");
  auto store = open();
  ASSERT_TRUE(store);
  cloud::Vm vm;
  EXPECT_EQ(text_of(db_set_vm(*store, vm)), "000001");
}

TEST_F(StoreTest, ExplicitSidsOverwriteWithoutTouchingTheCounter) {
  auto store = open();
  ASSERT_TRUE(store);
  auto vm = sample_vm();
  // 371 = 10 * 36 + 11, digits a and b, so the sid reads "00ab".
  vm.sid = Sid{371, 4};
  EXPECT_EQ(text_of(db_set_vm(*store, vm)), "00ab");
  EXPECT_EQ(read(counter()), "0");
  vm.logs.clear();  // shorter text replaces the longer one whole
  EXPECT_EQ(text_of(db_set_vm(*store, vm)), "00ab");
  EXPECT_EQ(read(root_ / "vm" / "00ab.pelto"), *cloud::encode_vm_pelto(vm));

  vm.sid = Sid{371, 5};  // same value, other width: another object
  EXPECT_EQ(text_of(db_set_vm(*store, vm)), "000ab");
  EXPECT_EQ(db_list_vm(*store).size(), 2u);
}

// Explicit writes leave the counter at 0, so the allocator has to notice the objects on disk.
// Value 1 is held by a slice and 2 by a compute node, yet both are skipped for a VM: an id counts
// as taken whichever type uses it. The counter then moves to 3, past the skipped values.
TEST_F(StoreTest, AllocationSkipsIdsAlreadyTakenByExplicitWrites) {
  auto store = open();
  ASSERT_TRUE(store);
  cloud::Slice explicit_one;
  explicit_one.sid = Sid{1, 4};
  explicit_one.node_sid = "keep me";
  ASSERT_TRUE(db_set_slice(*store, explicit_one));
  cloud::ComputeNode explicit_two;
  explicit_two.sid = Sid{2, 4};
  ASSERT_TRUE(db_set_compute_node(*store, explicit_two));

  auto vm = sample_vm();
  EXPECT_EQ(text_of(db_set_vm(*store, vm)), "0003");
  EXPECT_EQ(read(counter()), "3");
  auto kept = db_get_slice(*store, "0001");
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->node_sid, "keep me");
}

TEST_F(StoreTest, LoadingChecksSidThenPresenceThenReadingThenDecoding) {
  auto store = open();
  ASSERT_TRUE(store);
  // One entry is planted for each stage a load can stop at. The default slice under "0000" loads:
  // value 0 asks for a new id when writing, but is an ordinary sid when reading.
  write(root_ / "slice" / "0000.pelto", *cloud::encode_slice_pelto(cloud::Slice{}));
  write(root_ / "slice" / "0a0a.pelto", "");
  write(root_ / "slice" / "0b0b.pelto", "node_sid = \"x\"\n");
  // The byte 0xFF never occurs in UTF-8, so this file fails while being read, as an io error,
  // before decoding starts.
  write(root_ / "slice" / "0c0c.pelto", "O:\nnode_sid = \"\xFF\"\n");
  write(root_ / "slice" / "0d0d.pelto", "O:\nnode_sid = \"x\"\n");
  // A directory with an object's name counts as present and fails on reading, whereas the dangling
  // link below counts as not found.
  fs::create_directories(root_ / "slice" / "abcd.pelto");
  fs::create_symlink(root_ / "nowhere", root_ / "slice" / "0e0e.pelto");

  struct Case {
    const char* sid;
    std::string error;  // empty: loads
    bool sid_error = false;
  };
  // The first three rows give the accepted form of a sid: lower case, and neither 3 nor 7
  // characters long. Only these are sid errors.
  const Case cases[] = {
      {"ABCD", "invalid sid format: ABCD", true},
      {"abc", "invalid sid format: abc", true},
      {"abcdefg", "invalid sid format: abcdefg", true},
      {"zzzz", "object not found: zzzz"},
      {"0e0e", "object not found: 0e0e"},
      {"0000", ""},
      {"0a0a", "deserialization error: Invalid PELTO format: PELTO data must start with 'O:' prefix"},
      {"0b0b", "deserialization error: Invalid PELTO format: PELTO data must start with 'O:' prefix"},
      {"0c0c", "io error: stream did not contain valid UTF-8"},
      {"abcd", "io error: " + std::make_error_code(std::errc::is_a_directory).message()},
  };
  for (const auto& c : cases) {
    auto slice = db_get_slice(*store, c.sid);
    if (c.error.empty()) {
      EXPECT_TRUE(slice) << c.sid << ": " << slice.error().display();
      continue;
    }
    ASSERT_FALSE(slice) << c.sid;
    EXPECT_EQ(slice.error().display(), c.error);
    EXPECT_EQ(slice.error().is_sid_error(), c.sid_error) << c.sid;
  }
  // Kept out of the table because the parser's message goes on after the part that is compared.
  auto missing_key = db_get_slice(*store, "0d0d");
  ASSERT_FALSE(missing_key);
  EXPECT_EQ(missing_key.error().display().rfind("deserialization error: TOML parse error: missing field `index`", 0),
            0u)
      << missing_key.error().display();
}

// A name is kept when it is a valid sid followed by exactly `.pelto`. The entry itself is not
// examined, so the directory `zz00.pelto` is listed too.
TEST_F(StoreTest, ListingKeepsOnlyObjectFileNames) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(db_list_vm(*store).empty()) << "type directory never created";
  for (const char* name : {"abcd.pelto", "ABCD.pelto", "abc.pelto", "abcdefg.pelto", "abcd.PELTO", "abcd.pelto.tmp",
                           ".pelto", ".0001.pelto.x1y2z3.tmp", "0001"}) {
    write(root_ / "vm" / name, "O:\n");
  }
  fs::create_directories(root_ / "vm" / "zz00.pelto");
  auto sids = db_list_vm(store->vm.root());
  std::sort(sids.begin(), sids.end());
  EXPECT_EQ(sids, (std::vector<std::string>{"abcd", "zz00"}));
  EXPECT_TRUE(db_list_slice(*store).empty());
}

TEST_F(StoreTest, AnUnreadableTypeDirectoryListsNothingAndIsLogged) {
  auto store = open();
  ASSERT_TRUE(store);
  // A regular file in place of the type directory makes the listing fail with "not a directory",
  // which differs from a directory that was never created.
  write(root_ / "slice", "a file where the directory should be");
  std::vector<std::string> warnings;
  vorn_common::log::set_capture([&](vorn_common::log::Level level, std::string_view, std::string_view message) {
    if (level == vorn_common::log::Level::Warn) warnings.emplace_back(message);
  });
  auto sids = db_list_slice(*store);
  // The capture refers to the local `warnings`, so it is removed before an assertion can leave the
  // test and end that variable's life.
  vorn_common::log::set_capture({});
  EXPECT_TRUE(sids.empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("slice"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(std::make_error_code(std::errc::not_a_directory).message()), std::string::npos)
      << warnings[0];
}

// Without a caller context a VM loads with its secret removed and every other field intact. The
// two contexts tried here both bring the secret back, though neither text equals it.
TEST_F(StoreTest, VmSecretIsHandedOutOnlyUnderACallerContext) {
  auto store = open();
  ASSERT_TRUE(store);
  auto vm = sample_vm();
  ASSERT_TRUE(db_set_vm(*store, vm));
  // Kept for the last check: a load that strips the secret must not write the stripped copy back
  // to disk.
  const std::string stored = read(root_ / "vm" / "0001.pelto");

  ASSERT_TRUE(current_caller_context().empty());
  auto plain = db_get_vm(*store, "0001");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->secret.has_value());
  auto expected = vm;
  expected.secret.reset();
  EXPECT_EQ(*plain, expected);

  auto inside = with_caller_context("__internal__", [&] { return db_get_vm(*store, "0001"); });
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->secret, "s3cret");
  EXPECT_TRUE(current_caller_context().empty()) << "the scope restores the context";

  {
    CallerContextScope scope("any client secret");
    auto with_secret = db_get_vm(*store, "0001");
    ASSERT_TRUE(with_secret);
    EXPECT_EQ(with_secret->secret, "s3cret");
  }
  EXPECT_EQ(read(root_ / "vm" / "0001.pelto"), stored) << "loading never rewrites";
}

TEST(CallerContext, ScopeRestoresThePreviousValueAlsoOnException) {
  EXPECT_EQ(current_caller_context(), "");
  {
    CallerContextScope outer("outer");
    try {
      // The lambda has no return statement, so without the explicit `int` its return type would be
      // deduced as void.
      with_caller_context("inner", []() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(current_caller_context(), "outer");
  }
  EXPECT_EQ(current_caller_context(), "");
  // Per thread: another thread starts empty while this one holds a value.
  CallerContextScope scope("mine");
  std::string seen = "unset";
  // Joining before `seen` is read makes the other thread's write visible here.
  std::thread([&] { seen = current_caller_context(); }).join();
  EXPECT_EQ(seen, "");
}

TEST_F(StoreTest, DeletingAndExistence) {
  auto store = open();
  ASSERT_TRUE(store);
  auto vm = sample_vm();
  ASSERT_TRUE(db_set_vm(*store, vm));
  EXPECT_TRUE(db_exists(root_, "vm", "0001"));
  EXPECT_FALSE(db_exists(root_, "slice", "0001"));
  // A malformed sid simply does not exist here, while deleting by the same sid reports a format
  // error.
  EXPECT_FALSE(db_exists(root_, "vm", "ABCD"));
  EXPECT_FALSE(db_exists(root_, "vm", "0002"));

  // Comparing the result with `true` needs both success and a true value; an error compares
  // unequal.
  EXPECT_EQ(db_delete_vm(*store, "0001"), true);
  EXPECT_FALSE(fs::exists(root_ / "vm" / "0001.pelto"));
  EXPECT_FALSE(db_exists(root_, "vm", "0001"));
  EXPECT_EQ(db_delete_vm(*store, "0001"), true) << "deleting a missing object succeeds";
  auto bad = db_delete_vm(*store, "ABCD");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid sid format: ABCD");

  // The child keeps the directory from being removed as an empty one, so the deletion has to
  // report an error.
  fs::create_directories(root_ / "slice" / "abcd.pelto" / "child");
  EXPECT_TRUE(db_exists(root_, "slice", "abcd")) << "the kind of entry plays no part";
  auto undeletable = db_delete<cloud::Slice>(*store, "abcd");
  ASSERT_FALSE(undeletable);
  EXPECT_EQ(undeletable.error().display().rfind("io error: ", 0), 0u);
}

// Two deleters and one reader meet on the same object. Whichever order they run in, both deletes
// must succeed, and the reader may only get the object or "object not found".
TEST_F(StoreTest, ConcurrentDeletesAndGetsOfOneObjectNeverFail) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kRounds = 300;
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  // Assertions stay on the main thread; the workers collect their failures here under the mutex.
  auto note = [&](const std::string& text) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(text);
  };
  for (int round = 0; round < kRounds && failures.empty(); ++round) {
    auto vm = sample_vm();
    // The explicit sid gives the object the name "0007" in every round, without drawing from the
    // counter.
    vm.sid = Sid{7, 4};
    ASSERT_TRUE(db_set_vm(*store, vm));
    std::atomic<int> ready{0};
    // Each thread spins until all three have arrived, so the calls start close together and are
    // likely to overlap. The limit of 3 must match the number of threads started below.
    auto together = [&] {
      ++ready;
      while (ready.load() < 3) {
      }
    };
    auto deleter = [&] {
      together();
      auto r = db_delete_vm(*store, "0007");
      if (!r) note("delete: " + r.error().display());
    };
    std::thread a(deleter);
    std::thread b(deleter);
    std::thread c([&] {
      together();
      auto r = db_get_vm(*store, "0007");
      if (!r && r.error().display() != "object not found: 0007") note("get: " + r.error().display());
    });
    a.join();
    b.join();
    c.join();
  }
  // `front()` is evaluated only when the expectation fails, and then the vector has an entry.
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_TRUE(db_list_vm(*store).empty());
}

// The first opening creates the store, and the second has to clean up. A leftover is recognized by
// its full pattern: a dot, the target name, a dot, 12 lower-case letters or digits, then `.tmp`.
// The files that stay miss part of that pattern or lie outside `.meta` and the type directories.
TEST_F(StoreTest, OpeningRemovesTemporariesOfInterruptedWrites) {
  ASSERT_TRUE(open());
  const std::vector<fs::path> leftovers = {
      root_ / ".meta" / ".config.abcdefghijkl.tmp",
      root_ / ".meta" / ".0.0123456789az.tmp",
      root_ / "vm" / ".0001.pelto.zz00zz00zz00.tmp",
      root_ / "slice" / ".00ab.pelto.a1b2c3d4e5f6.tmp",
  };
  const std::vector<fs::path> others = {
      root_ / ".meta" / "notes.tmp", root_ / "vm" / ".0001.pelto.tmp", root_ / "vm" / "0002.pelto",
      root_ / ".keep.abcdefghijkl.tmp",  // not a store directory
  };
  for (const auto& p : leftovers) write(p, "O:\n");
  for (const auto& p : others) write(p, "O:\n");
  ASSERT_TRUE(open());
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(read(counter()), "0");
}

TEST_F(StoreTest, ConcurrentAllocationsNeverShareAnId) {
  auto store = open();
  ASSERT_TRUE(store);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Mix the types: they all draw from the one counter.
        std::optional<tl::expected<std::string, DbError>> sid;
        if (i % 2 == 0) {
          cloud::Slice slice;
          sid = db_set_slice(*store, slice);
        } else {
          cloud::Vm vm;
          sid = db_set_vm(*store, vm);
        }
        // A failed write is left out here and shows up below as a total under 8000.
        if (*sid) got[t].push_back(**sid);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  std::size_t total = 0;
  for (const auto& v : got) {
    total += v.size();
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(total, std::size_t{kThreads * kPerThread});
  // A set drops duplicates, so equal sizes mean that no id was handed out twice.
  EXPECT_EQ(all.size(), total);
  // The counter ends at 8 * 1000 = 8000, so no value was skipped either.
  EXPECT_EQ(read(counter()), std::to_string(kThreads * kPerThread));
  EXPECT_EQ(db_list_slice(*store).size() + db_list_vm(*store).size(), total);
}

}  // namespace
}  // namespace wexo
