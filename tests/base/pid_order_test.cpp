#include "base/pid_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace treemon {
namespace {

struct Entry {
  uint32_t pid = 0;
};

// Whatever the hint says, the answer is the binary search's; the hint only ends up just past what was found.
TEST(PidOrder, TheHintNeverChangesTheAnswer) {
  std::vector<Entry> entries{{2}, {5}, {9}, {14}};
  const uint32_t wanted[] = {2, 5, 5, 9, 14, 1, 3, 15, 9, 2, 14, 0};
  for (const size_t start : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{99}, SIZE_MAX}) {
    size_t hint = start;
    for (const uint32_t pid : wanted) {
      SCOPED_TRACE(testing::Message() << "start " << start << " pid " << pid);
      Entry* found = findInPidOrder(std::span<Entry>(entries), pid, hint);
      const bool isListed = pid == 2 || pid == 5 || pid == 9 || pid == 14;
      ASSERT_EQ(found != nullptr, isListed);
      if (found != nullptr) {
        EXPECT_EQ(found->pid, pid);
        EXPECT_EQ(hint, static_cast<size_t>(found - entries.data()) + 1);
      }
    }
  }
  std::vector<Entry> none;
  size_t hint = 0;
  EXPECT_EQ(findInPidOrder(std::span<Entry>(none), 2, hint), nullptr);
}

}  // namespace
}  // namespace treemon
