/*
 * Checks how ListingPlan chooses between a whole listing of pids, a range of them and none at all.
 * Most tests feed one plan a series of cursor readings through next(), so an expectation depends
 * on the calls before it and their order matters. The hand-driven clock decides when the interval
 * for a whole listing has passed.
 */
#include "procfs/listing_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "support/manual_clock.h"

namespace treemon {
namespace {

using Kind = ListingPlan::Kind;
using Listing = ListingPlan::Listing;

class ListingPlanTest : public ::testing::Test {
 protected:
  Listing next(std::optional<uint32_t> cursor, bool mayListPartially = true) {
    // Time moves before the plan is asked, which puts consecutive calls 250 ms apart.
    clock.advanceMs(250);
    return plan.next(cursor, mayListPartially, clock.monotonicNow());
  }

  ListingPlan plan;
  ManualClock clock;
};

// Premise 1 of the plan: a pid handed out just before a cursor reading may not be visible to that refresh's listing.
TEST_F(ListingPlanTest, APartialListingStartsAfterTheCursorOfTheRefreshBeforeTheLatest) {
  EXPECT_EQ(next(100).kind, Kind::Full) << "the first listing is whole";
  EXPECT_EQ(next(120), (Listing{Kind::Partial, 1, 120})) << "no refresh before the latest: from the first pid";
  // The refresh before the latest read 100, so the range starts at 101 although the latest already
  // listed up to 120.
  EXPECT_EQ(next(130), (Listing{Kind::Partial, 101, 130}));
  EXPECT_EQ(next(130), (Listing{Kind::Partial, 121, 130})) << "the latest refresh's pids are listed once more";
  EXPECT_EQ(next(130), (Listing{Kind::None, 131, 130})) << "nothing handed out across two refreshes: no listing";
  EXPECT_EQ(next(131), (Listing{Kind::Partial, 131, 131}));
}

// Premise 2 of the plan.
TEST_F(ListingPlanTest, ACursorThatMovedBackListsFully) {
  next(100);
  next(200);
  EXPECT_EQ(next(350).kind, Kind::Partial);
  EXPECT_EQ(next(300).kind, Kind::Full) << "wrapped, or written";
}

// Premise 2 of the plan: after a wrap, pids below the new cursor are new too.
TEST_F(ListingPlanTest, AfterACursorMovedBackTheNextListingStartsFromTheFirstPid) {
  next(100);
  next(30000);
  next(300);
  // Starting after 30000 would miss the new low pids; one refresh later the reading to start after
  // is 300.
  EXPECT_EQ(next(310), (Listing{Kind::Partial, 1, 310}));
  EXPECT_EQ(next(320), (Listing{Kind::Partial, 301, 320}));
}

// Premise 3 of the plan.
TEST_F(ListingPlanTest, ListsFullyAtTheIntervalAndWhenTold) {
  const struct {
    std::string_view name;
    std::optional<uint32_t> cursor;
    bool mayListPartially;
    bool mustListFully;
    Kind expected;
  } cases[] = {
      {"a steady cursor", 100, true, false, Kind::None},
      {"told to", 100, true, true, Kind::Full},
      {"no cursor", std::nullopt, true, false, Kind::Full},
      {"partial listings not allowed", 100, false, false, Kind::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListingPlan fresh;
    ManualClock passClock;
    // Two readings of 100 use up the whole first listing and the repeat after it; passClock stands
    // still, so the interval cannot cause a Full.
    fresh.next(100, true, passClock.monotonicNow());
    fresh.next(100, true, passClock.monotonicNow());
    if (c.mustListFully) fresh.mustListFully();
    EXPECT_EQ(fresh.next(c.cursor, c.mayListPartially, passClock.monotonicNow()).kind, c.expected);
  }

  next(100);
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(ListingPlan::kFullListingInterval);
  // With the 250 ms that next() adds, the two calls below come 250 ms short of the interval and
  // exactly on it.
  clock.advanceMs(interval.count() - 500);
  EXPECT_NE(next(100).kind, Kind::Full) << "just before the interval";
  EXPECT_EQ(next(100).kind, Kind::Full) << "at the interval";
  clock.moveMonotonicMs(-5000);
  EXPECT_EQ(next(100).kind, Kind::Full) << "a clock set back";
}

}  // namespace
}  // namespace treemon
