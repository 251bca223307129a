#include "sampling/listing_reuse.h"

#include <algorithm>

namespace treemon {

void ListingReuse::noteProbe(std::optional<uint64_t> before, std::optional<uint64_t> after) {
  if (trust_ == Trust::Refused) return;
  // The probe's own task must show: a count that stands still across it, or reads 0, counts nothing.
  trust_ = before && after && *before != 0 && *after > *before ? Trust::Trusted : Trust::Refused;
}

bool ListingReuse::wantsForkCount() {
  if (trust_ == Trust::Refused) return false;
  if (pauseLeft_ == 0) return true;
  --pauseLeft_;
  return false;
}

void ListingReuse::noteReading(std::optional<uint64_t> forkCount) {
  didPreviousCountMove_ = didLatestCountMove_;
  // A listing without a reading, or the first after one, cannot tell that nothing moved.
  didLatestCountMove_ = !forkCount || !latestCount_ || *forkCount != *latestCount_;
  latestCount_ = forkCount;
  if (!forkCount) return;
  if (!didLatestCountMove_) {
    movedStreak_ = 0;
    pauseLength_ = kFirstPauseListings;
    return;
  }
  if (++movedStreak_ < kBusyStreak) return;
  pauseLeft_ = pauseLength_;
  pauseLength_ = std::min(pauseLength_ * 2, kMaxPauseListings);
  movedStreak_ = 0;
  latestCount_.reset();
}

bool ListingReuse::mayReuse(std::optional<uint64_t> forkCount, bool mayVisibilityHaveChanged, MonotonicTime now) {
  noteReading(forkCount);
  mayVisibilityHaveChanged_ = mayVisibilityHaveChanged;
  const bool isListingFresh = listedAt_ && now >= *listedAt_ && now - *listedAt_ < kMaxListingAge;
  return trust_ == Trust::Trusted && !mustList_ && !mayVisibilityHaveChanged && forkCount && *forkCount != 0 &&
         !didLatestCountMove_ && !didPreviousCountMove_ && listedCount_ == forkCount && isListingFresh;
}

void ListingReuse::noteListed(size_t newPidCount, MonotonicTime now) {
  // The reused listing before this one lacked a pid although the count has not moved since the listing it was
  // based on: the count does not count what it claims to.
  if (wasLatestReused_ && !mayVisibilityHaveChanged_ && newPidCount > 0 && latestCount_ &&
      latestCount_ == listedCount_) {
    trust_ = Trust::Refused;
  }
  listedCount_ = latestCount_;
  listedAt_ = now;
  wasLatestReused_ = false;
  mustList_ = false;
}

}  // namespace treemon
