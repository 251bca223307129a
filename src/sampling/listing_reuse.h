// When a listing of /proc may be skipped, and the latest one stand in for it. Pure: it sees fork-count readings,
// the time and what the listings found, never the kernel. Owned by the source's policy on the main thread.
//
// What a reused listing guarantees
// --------------------------------
// Reading /proc for a listing costs about as much as reading every process's stat once, so where nothing can have
// changed, the policy hands out the latest listing less the processes whose reads have since found them gone. The
// result is exact AT THE VIEW, not at the listing: every process that a real listing would show is in it, and a
// process in it that has exited since its last read is dropped by the view at its next read (its stat fails), so
// the records a refresh keeps are those a real listing would have given. The listing itself may name such an
// exited process; nothing above the view sees it.
//
// Premises
// 1. The count. The "processes" line of /proc/stat counts every task the kernel has made since boot (threads
//    included), and the kernel attaches a task's pid before it counts the task. If no task was made, no pid can
//    have appeared or changed hands, so what a listing shows can only have shrunk.
// 2. A live count. Sandboxed kernels write a count that never moves (or 0), and a file bound over /proc/stat does
//    too. So the count is trusted only after it has been seen to move across a task that treemon itself made (the
//    probe), never while it reads 0, and a real listing is made at least every kMaxListingAge whatever it says. If
//    such a listing finds a pid that the reused listing before it lacked while the count stood still, the count
//    lied, and no listing is reused for the rest of the run.
// 3. Order of visibility. On a weakly ordered CPU (aarch64) the count's new value may be seen before the pid it
//    counts is attached, so a listing made right after a count moved can lack the newest task. The store is
//    visible well within one listing's time, so the listing AFTER any listing whose count moved is real too: a task
//    counted before it was visible is listed no later than one listing late, and a reuse is only ever based on a
//    listing made after the count had already stood still across one whole listing. This holds on x86 as well,
//    where the order alone would suffice.
// 4. Gone means gone. A process is dropped from a reused listing only when the kernel says it has exited: a read
//    of its stat failed with ESRCH or ENOENT, or read nothing. Any other failure (out of memory, out of
//    descriptors) says nothing about the process and makes the next listing real (mustListNext).
// 5. Visibility. With hidepid, /proc hides other users' processes, and a process can come into view without a
//    new task (a set-uid exec). The caller says whether the mount table may have changed since the latest listing;
//    where it may have, the listing is real, and the caller decides again whether /proc hides anything.
//
// Where it does not hold: a pid namespace's /proc shows only that namespace's tasks while the count is the
// machine's, which only makes listings real more often; and a kernel that counts a task before it can be listed for
// longer than one listing's time breaks premise 3.
//
// Cost. On a busy machine the count moves at nearly every listing, so every listing is real and the reading is
// wasted; after kBusyStreak moves in a row the count is left unread (and every listing is real) for a pause that
// doubles each time the machine is still busy after it, up to kMaxPauseListings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sampling/clock.h"

namespace treemon {

class ListingReuse {
 public:
  static constexpr std::chrono::milliseconds kMaxListingAge{2000};
  static constexpr size_t kBusyStreak = 8;
  static constexpr size_t kFirstPauseListings = 8;
  static constexpr size_t kMaxPauseListings = 256;

  // True until the count has been probed: read, a task made, read again.
  bool needsProbe() const { return trust_ == Trust::Unproven; }
  void noteProbe(std::optional<uint64_t> before, std::optional<uint64_t> after);

  // Whether the count is worth reading for this listing. False once reuse is off for good and during a pause after
  // a busy spell; each call during a pause uses up one of its listings.
  bool wantsForkCount();

  // Whether the latest listing may stand in for this one, given the count read just now (nothing when it was not
  // read or could not be), whether the mount table may have changed since the latest listing, and the time. Every
  // call is one listing: a reading made for it is taken into account either way.
  bool mayReuse(std::optional<uint64_t> forkCount, bool mayVisibilityHaveChanged, MonotonicTime now);

  // After a real listing for which mayReuse said no: newPidCount is how many pids it shows that the listing before
  // it lacked.
  void noteListed(size_t newPidCount, MonotonicTime now);
  void noteReused() { wasLatestReused_ = true; }

  // A failure that says nothing about a process: the next listing is real.
  void mustListNext() { mustList_ = true; }
  // /proc may hide processes, or the count lied: no listing is reused for the rest of the run.
  void stopReusing() { trust_ = Trust::Refused; }
  bool isStopped() const { return trust_ == Trust::Refused; }
  // Whether the count has been seen to move across a task of treemon's own and has not lied since.
  bool isCountTrusted() const { return trust_ == Trust::Trusted; }

 private:
  enum class Trust : uint8_t { Unproven, Trusted, Refused };

  void noteReading(std::optional<uint64_t> forkCount);

  Trust trust_ = Trust::Unproven;
  std::optional<uint64_t> latestCount_;  // the latest reading, if the latest listing had one
  bool didLatestCountMove_ = true;
  bool didPreviousCountMove_ = true;
  std::optional<uint64_t> listedCount_;  // the reading of the latest real listing
  std::optional<MonotonicTime> listedAt_;
  bool wasLatestReused_ = false;
  bool mayVisibilityHaveChanged_ = false;  // at the current listing
  bool mustList_ = false;
  size_t movedStreak_ = 0;
  size_t pauseLeft_ = 0;
  size_t pauseLength_ = kFirstPauseListings;
};

}  // namespace treemon
