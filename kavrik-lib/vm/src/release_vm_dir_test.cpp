#include "kavrik/vm/release_vm_dir.hpp"

#include <gtest/gtest.h>

namespace kavrik {
namespace {

TEST(ReleaseVmDir, AtOrBeneathComparesWholeComponents) {
  struct Case {
    const char* path;
    bool inside;
  } cases[] = {
      {"/h/vms/abc", true},
      {"/h/vms/abc/", true},
      {"/h/vms/abc/storage/overlay/merged", true},
      {"/h/vms/abc/./storage/../rootfs.mnt", true},
      {"/h/vms/abcd", false},  // a sibling whose name begins alike
      {"/h/vms/abcd/storage/overlay/merged", false},
      {"/h/vms/abc.old/x", false},
      {"/h/vms", false},
      {"/h/vms/abc/../abcd/x", false},
      {"/", false},
      {"/other/h/vms/abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_at_or_beneath(c.path, "/h/vms/abc"), c.inside) << c.path;
  EXPECT_TRUE(is_at_or_beneath("/h/vms/abc/x", "/h/vms/abc/"));
  EXPECT_FALSE(is_at_or_beneath("/h/vms/abcd", "/h/vms/abc/"));
}

TEST(ReleaseVmDir, MountinfoEscapesAreDecoded) {
  struct Case {
    const char* field;
    const char* path;
  } cases[] = {
      {"/h/vms/abc/odd\\040dir", "/h/vms/abc/odd dir"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"/plain", "/plain"},
      {"/short\\04", "/short\\04"},  // not three octal digits: kept
      {"/not\\089octal", "/not\\089octal"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_mountinfo_path(c.field), c.path) << c.field;
}

}  // namespace
}  // namespace kavrik
