/*
 * Finds the slot worktree a path lies in and checks its name and port. The innermost matching path
 * component wins, and the port is 19998 plus the slot number, so slot 2 gives 20000.
 */
#include <gtest/gtest.h>

#include "shell/slot.h"

namespace fenno {
namespace {

TEST(SlotInfoFromPath, Table) {
  struct Case {
    const char* path;
    // The name is the whole path component, even when text follows the number: "fenno-slot-3-old"
    // counts as slot 3 and gets port 20001.
    const char* name;  // nullptr: no slot found
    int64_t port;
  } cases[] = {
      {"/home/a/work/fenno-slot-2/src/pkg", "fenno-slot-2", 20000},
      {"/w/fenno-slot-1", "fenno-slot-1", 19999},
      {"/w/fenno-slot-1/", "fenno-slot-1", 19999},
      {"/w/fenno-slot-3-old", "fenno-slot-3-old", 20001},
      {"/w/fenno-slot-+4", "fenno-slot-+4", 20002},
      {"/w/fenno-slot-1/x/fenno-slot-5/y", "fenno-slot-5", 20003},  // inner wins
      {"/w/fenno-slot-2/fenno-slot-0/deep", "fenno-slot-2", 20000},  // 0 is no match
      {"/w/fenno-slot-7/fenno-slot--1", "fenno-slot-7", 20005},      // negative is no match
      {"/w/fenno-slot-", nullptr, 0},
      {"/w/fenno-slot-x1", nullptr, 0},
      {"/w/Fenno-Slot-1", nullptr, 0},
      {"/w/fenno-slot-99999999999999999999", nullptr, 0},  // overflow
      {"/w/fenno-slot-100000", "fenno-slot-100000", 119998},  // no upper bound
      {"relative/fenno-slot-4/a", "fenno-slot-4", 20002},
      {"/", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = slotInfoFromPath(c.path);
    // Rows without a name expect an error that quotes the path as given; their port is not looked
    // at.
    if (c.name == nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                std::string("not inside a fenno-slot-N worktree (current path: ") + c.path + ")");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->port, c.port);
    }
  }
}

}  // namespace
}  // namespace fenno
