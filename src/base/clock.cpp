/*
 * Reads the steady and wall clocks, sleeps, and turns clock readings into unsigned counts.
 */
#include "base/clock.h"

#include <thread>

namespace treemon {

MonotonicTime SystemClock::monotonicNow() { return std::chrono::steady_clock::now(); }

WallTime SystemClock::wallNow() { return std::chrono::system_clock::now(); }

void SystemClock::sleepFor(std::chrono::nanoseconds duration) {
  // sleep_for resumes after a signal for the time that remains.
  std::this_thread::sleep_for(duration);
}

uint64_t unixMillis(WallTime time) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Cast without this check, a time 5 ms before the epoch would become a count near 2^64.
  return sinceEpoch < 0 ? 0 : static_cast<uint64_t>(sinceEpoch);
}

uint64_t elapsedMicros(MonotonicTime from, MonotonicTime to) {
  if (to <= from) return 0;
  // The cast truncates: 1,999 ns gives 1.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

}  // namespace treemon
