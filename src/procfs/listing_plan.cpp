#include "procfs/listing_plan.h"

namespace treemon {

ListingPlan::Listing ListingPlan::next(std::optional<uint32_t> cursor, bool mayListPartially, MonotonicTime now) {
  const std::optional<uint32_t> previous = previous_;
  const std::optional<uint32_t> latest = latest_;
  previous_ = latest_;
  latest_ = cursor;

  const bool isFullDue = !fullListedAt_ || now < *fullListedAt_ || now - *fullListedAt_ >= kFullListingInterval;
  const bool hasMovedBack = cursor && latest && *cursor < *latest;
  if (!mayListPartially || !cursor || mustListFully_ || isFullDue || hasMovedBack) {
    mustListFully_ = false;
    fullListedAt_ = now;
    return Listing{};
  }
  // From after the cursor of the refresh before the latest; from the first pid when there was none, or when the
  // cursor moved back between those two refreshes.
  const uint32_t firstPid = previous && latest && *previous <= *latest ? *previous + 1 : 1;
  if (firstPid > *cursor) return Listing{.kind = Kind::None, .firstPid = firstPid, .lastPid = *cursor};
  return Listing{.kind = Kind::Partial, .firstPid = firstPid, .lastPid = *cursor};
}

}  // namespace treemon
