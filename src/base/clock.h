// The two clocks and the sleep that the main thread's timing decisions read. The main thread owns the one
// SystemClock; tests hand in a clock they move by hand, so spacing, durations and schedules need no real waiting.
#pragma once

#include <chrono>

namespace treemon {

using MonotonicTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonotonicTime monotonicNow() = 0;
  virtual WallTime wallNow() = 0;
  // Sleeps at least this long, resuming after interruptions.
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
};

class SystemClock final : public Clock {
 public:
  MonotonicTime monotonicNow() override;
  WallTime wallNow() override;
  void sleepFor(std::chrono::nanoseconds duration) override;
};

// Whole units since the epoch, or elapsed between two readings; 0 for readings before the epoch or running backwards.
uint64_t unixMillis(WallTime time);
uint64_t elapsedMicros(MonotonicTime from, MonotonicTime to);

}  // namespace treemon
