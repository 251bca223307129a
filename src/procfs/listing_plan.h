// Which part of /proc a refresh of the table lists. Pure: it sees pid-cursor readings and the time, never the
// kernel. Owned by the reader on the main thread.
//
// A pid namespace hands out pids in rising order from its cursor (/proc/sys/kernel/ns_last_pid, the pid handed out
// last, threads included) until it wraps at pid_max. So the processes made since a refresh that read the cursor as c
// hold pids above c, up to the cursor read now, and a listing of /proc from c + 1 (a position /proc can seek to)
// finds them all, without reading the machine's other entries. The reader's header states the argument whole; the
// premises this plan rests on are:
// 1. A pid handed out before a reading of the cursor is visible in /proc by the refresh after it (the kernel attaches
//    the pid microseconds after it moves the cursor; refreshes are at least 200 ms apart). So each partial listing
//    starts after the cursor of the refresh before the latest, not of the latest: a pid handed out just before the
//    latest reading, and not yet visible to its listing, is listed by this one
//    (ListingPlanTest.APartialListingStartsAfterTheCursorOfTheRefreshBeforeTheLatest).
// 2. The cursor only rises between wraps. A cursor that moved back wrapped, or was written (a restore of saved
//    processes): the listing is full (ListingPlanTest.ACursorThatMovedBackListsFully), and the next one starts from
//    pid 1, since pids below the new cursor may then be new too
//    (ListingPlanTest.AfterACursorMovedBackTheNextListingStartsFromTheFirstPid).
// 3. Pids given by the creator (clone3's set_tid) and a cursor that wraps all the way round between two refreshes
//    escape the cursor: a full listing every kFullListingInterval bounds how long such a process can stay unlisted
//    (ListingPlanTest.ListsFullyAtTheIntervalAndWhenTold).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/base.h"

namespace treemon {

class ListingPlan {
 public:
  // At 10,000 processes a full listing costs about 8 ms; once every 30 s it adds well under a percent to passes of 1 s.
  static constexpr std::chrono::seconds kFullListingInterval{30};

  enum class Kind : uint8_t {
    Full,     // every entry of /proc
    Partial,  // the pids firstPid to lastPid
    None,     // no process can have been made since the refresh before the latest
  };
  struct Listing {
    Kind kind = Kind::Full;
    uint32_t firstPid = 1;
    uint32_t lastPid = std::numeric_limits<uint32_t>::max();
    bool operator==(const Listing&) const = default;
  };

  // The listing of one refresh, given the cursor read for it (nothing when it could not be read), whether the reader
  // may list part of /proc at all, and the time. Every call is one refresh: the reading is kept for the next.
  Listing next(std::optional<uint32_t> cursor, bool mayListPartially, MonotonicTime now);
  // The next listing is full: the latest one failed, or a read failed for a reason that says nothing of its process.
  void mustListFully() { mustListFully_ = true; }

 private:
  std::optional<uint32_t> latest_;    // the cursor read for the latest refresh
  std::optional<uint32_t> previous_;  // the cursor read for the refresh before it
  std::optional<MonotonicTime> fullListedAt_;
  bool mustListFully_ = true;
};

}  // namespace treemon
