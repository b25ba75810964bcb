// The store under failing file-system calls: every failed write reports its
// error and leaves the previous content readable, with no temporary file
// behind.
#include "wexo/db/store.hpp"

#include <vorn_common/atomic_file.hpp>
#include <vorn_common/file_system.hpp>
#include <vorn_compute_server/cloud/pelto_codec.hpp>
#include <vorn_test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace wexo {
namespace {

namespace fs = std::filesystem;
namespace cloud = vorn_compute_server::cloud;
using Call = vorn_common::FaultyFileSystem::Call;

std::string read_text(const fs::path& p) {
  auto text = vorn_common::read_file(p);
  return text ? *text : "<unreadable>";
}

std::string io_error(int error) { return "io error: " + std::error_code(error, std::generic_category()).message(); }

// The names in a directory, sorted; temporary files included.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// One failing step of an atomic write, as the seam plans it.
struct Fault {
  const char* what;
  Call call;
  int error;
  bool short_first = false;  // the write before the failing one is short
};
const Fault kWriteFaults[] = {
    {"create", Call::open, ENOSPC},
    {"write", Call::write, EIO},
    {"write after a short one", Call::write, ENOSPC, true},
    {"fsync", Call::fsync, EIO},
    {"rename", Call::rename, EIO},
};

class StoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "cloud";
    auto store = open_object_store(root_.string(), faulty_);
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
  }
  // Plans `fault` for the nth write-side call of its kind from now on.
  void plan(const Fault& fault, std::uint64_t nth = 1) {
    faulty_.reset();
    if (fault.short_first) {
      faulty_.short_write_at(nth);
      faulty_.fail_at(fault.call, nth + 1, fault.error);
    } else {
      faulty_.fail_at(fault.call, nth, fault.error);
    }
  }

  fs::path counter() const { return root_ / ".meta" / "0"; }
  fs::path config() const { return root_ / ".meta" / "config"; }

  vorn_common::FaultyFileSystem faulty_;
  vorn_test_support::TempDir temp_{"wexo_db_fault_test"};
  fs::path base_ = temp_.path();
  fs::path root_;
  std::shared_ptr<CloudDomain> store_;
};

TEST_F(StoreFaultTest, AFailedObjectWriteKeepsThePreviousObject) {
  cloud::Vm vm;
  vm.sid = Sid{10, 4};
  vm.name = "before";
  ASSERT_TRUE(db_set_vm(*store_, vm));
  for (const auto& fault : kWriteFaults) {
    plan(fault);
    cloud::Vm changed = vm;
    changed.name = "after";
    changed.logs.assign(200, std::string(100, 'l'));  // long enough for a short write to matter
    auto r = db_set_vm(*store_, changed);
    ASSERT_FALSE(r) << fault.what;
    EXPECT_EQ(r.error().display(), io_error(fault.error)) << fault.what;
    faulty_.reset();
    auto back = db_get_vm(*store_, "000a");
    ASSERT_TRUE(back) << fault.what << ": " << back.error().display();
    EXPECT_EQ(back->name, "before") << fault.what;
    EXPECT_EQ(db_list_vm(*store_), std::vector<std::string>{"000a"}) << fault.what;
    EXPECT_EQ(entries(root_ / "vm"), std::vector<std::string>{"000a.pelto"}) << fault.what;
  }
}

// A listing that cannot be had is an error, never "nothing stored"; only a
// type never written lists nothing.
TEST_F(StoreFaultTest, ACheckedListingReportsWhatTheLenientOneHides) {
  auto none = db_try_list_slice(*store_);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());
  cloud::Slice slice;
  ASSERT_TRUE(db_set_slice(*store_, slice));
  const std::string sid = sid_encode_base36(slice.sid.value, slice.sid.width);
  auto one = db_try_list_slice(*store_);
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(*one, std::vector<std::string>{sid});

  faulty_.reset();
  faulty_.fail_at(Call::open, 1, EMFILE);
  auto failed = db_try_list_slice(*store_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), io_error(EMFILE));
  EXPECT_EQ(db_list_slice(*store_), std::vector<std::string>{sid});
}

TEST_F(StoreFaultTest, AnAllocationWhoseCounterWriteFailsHandsOutNoId) {
  // Two digits, so that a short write of the new count is a real one.
  ASSERT_TRUE(vorn_common::write_file_atomic(counter(), "41"));
  for (const auto& fault : kWriteFaults) {
    plan(fault);  // the counter is the first file written
    cloud::Slice slice;
    auto r = db_set_slice(*store_, slice);
    ASSERT_FALSE(r) << fault.what;
    EXPECT_EQ(r.error().display(), io_error(fault.error)) << fault.what;
    EXPECT_EQ(slice.sid.value, 0u) << fault.what;
    EXPECT_FALSE(fs::exists(root_ / "slice")) << fault.what << ": no object written";
    EXPECT_EQ(read_text(counter()), "41") << fault.what;
    EXPECT_EQ(entries(root_ / ".meta"), (std::vector<std::string>{"0", "config"})) << fault.what;
  }
  faulty_.reset();
  cloud::Slice slice;
  auto r = db_set_slice(*store_, slice);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "0016") << "the failed allocations used up nothing";
}

TEST_F(StoreFaultTest, AFailedConfigWriteKeepsThePreviousConfig) {
  const std::string before = read_text(config());
  ASSERT_EQ(before, "num_contributors = 1\nmin_length = 4\n");
  for (const auto& fault : kWriteFaults) {
    // The counter sits just below the 5-character ids, so an allocation reads
    // the counter, writes it, then writes the grown config. A fresh opening
    // forgets the width that a failed rewrite kept in memory.
    faulty_.reset();
    auto reopened = open_object_store(root_.string(), faulty_);
    ASSERT_TRUE(reopened) << reopened.error().display();
    store_ = *reopened;
    ASSERT_TRUE(vorn_common::write_file_atomic(counter(), "1679615"));
    plan(fault, fault.call == Call::open ? 3 : 2);
    cloud::Vm vm;
    auto r = db_set_vm(*store_, vm);
    ASSERT_FALSE(r) << fault.what;
    EXPECT_EQ(r.error().display(), io_error(fault.error)) << fault.what;
    EXPECT_EQ(vm.sid.value, 0u) << fault.what;
    EXPECT_FALSE(fs::exists(root_ / "vm")) << fault.what << ": no object written";
    EXPECT_EQ(read_text(config()), before) << fault.what;
    EXPECT_EQ(entries(root_ / ".meta"), (std::vector<std::string>{"0", "config"})) << fault.what;
  }
}

TEST_F(StoreFaultTest, OnAFullDiskTheStoreOpensServesReadsAndDeletesAndReportsWrites) {
  cloud::Vm kept;
  kept.name = "kept";
  ASSERT_TRUE(db_set_vm(*store_, kept));
  cloud::Vm doomed;
  ASSERT_TRUE(db_set_vm(*store_, doomed));
  const std::string config_before = read_text(config());

  // Nothing can be written any more: every write runs out of space.
  faulty_.reset();
  faulty_.fail_from(Call::write, 1, ENOSPC);
  auto reopened = open_object_store(root_.string(), faulty_);
  ASSERT_TRUE(reopened) << reopened.error().display();
  store_ = *reopened;
  EXPECT_EQ(faulty_.calls(Call::rename), 0u) << "opening an unchanged store writes nothing";

  auto got = db_get_vm(*store_, "0001");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->name, "kept");
  EXPECT_EQ(db_delete_vm(*store_, "0002"), true);
  EXPECT_EQ(db_list_vm(*store_), std::vector<std::string>{"0001"});

  cloud::Vm fresh;
  auto created = db_set_vm(*store_, fresh);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), io_error(ENOSPC));
  got->name = "changed";
  auto replaced = db_set_vm(*store_, *got);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().display(), io_error(ENOSPC));
  EXPECT_EQ(db_get_vm(*store_, "0001")->name, "kept");
  EXPECT_EQ(read_text(counter()), "2");
  EXPECT_EQ(read_text(config()), config_before);
  EXPECT_EQ(entries(root_ / ".meta"), (std::vector<std::string>{"0", "config"}));
  EXPECT_EQ(entries(root_ / "vm"), std::vector<std::string>{"0001.pelto"});

  // A config that does need its rewrite still says why opening failed.
  ASSERT_TRUE(vorn_common::write_file_atomic(config(), "num_contributors = 0\nmin_length = 4\n"));
  auto needs_rewrite = open_object_store(root_.string(), faulty_);
  ASSERT_FALSE(needs_rewrite);
  EXPECT_EQ(needs_rewrite.error().display(), io_error(ENOSPC));
}

// Another request may remove the file between the store's look and its
// unlink or read: the seam makes that window certain.
TEST_F(StoreFaultTest, AnObjectGoneMidwayIsDeletedOrMissing) {
  cloud::Vm vm;
  ASSERT_TRUE(db_set_vm(*store_, vm));

  faulty_.reset();
  faulty_.fail_at(Call::open, 1, ENOENT);
  auto got = db_get_vm(*store_, "0001");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "object not found: 0001");
  ASSERT_NE(got.error().db_error(), nullptr);
  EXPECT_EQ(got.error().db_error()->kind(), DbError::Kind::NotFound);

  faulty_.reset();
  faulty_.fail_at(Call::unlink, 1, ENOENT);
  auto deleted = db_delete_vm(*store_, "0001");
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_TRUE(*deleted);

  // Other failures are still failures.
  faulty_.reset();
  faulty_.fail_at(Call::open, 1, EACCES);
  EXPECT_EQ(db_get_vm(*store_, "0001").error().display(), io_error(EACCES));
  faulty_.fail_at(Call::unlink, 1, EIO);
  EXPECT_EQ(db_delete_vm(*store_, "0001").error().display(), io_error(EIO));
}

}  // namespace
}  // namespace wexo
