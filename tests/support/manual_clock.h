// A clock that moves only when a test moves it, for views, the Sampler and schedules. Owned by the test, used on its
// thread; sleeping moves both clocks at once and is added up, so no test ever waits.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/base.h"

namespace treemon {

class ManualClock final : public Clock {
 public:
  // An hour after the fake source's boot time, so fake processes have run for a while.
  static constexpr uint64_t kStartUnixSeconds = 1'700'003'600;

  MonotonicTime monotonicNow() override { return monotonic_; }
  WallTime wallNow() override { return wall_; }
  void sleepFor(std::chrono::nanoseconds duration) override {
    slept_ += duration;
    advance(duration);
  }

  // Both clocks forward.
  void advance(std::chrono::nanoseconds duration) {
    monotonic_ += duration;
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
  }
  void advanceMs(int64_t ms) { advance(std::chrono::milliseconds(ms)); }
  // One clock alone, either way: a negative amount sets it back.
  void moveMonotonicMs(int64_t ms) { monotonic_ += std::chrono::milliseconds(ms); }
  void moveWallMs(int64_t ms) { wall_ += std::chrono::milliseconds(ms); }
  void setWallUnixSeconds(uint64_t seconds) { wall_ = WallTime(std::chrono::seconds(static_cast<int64_t>(seconds))); }

  // Everything sleepFor was asked to sleep.
  std::chrono::nanoseconds slept() const { return slept_; }

 private:
  // Far from zero, so the monotonic clock can be set back.
  MonotonicTime monotonic_ = MonotonicTime(std::chrono::hours(1000));
  WallTime wall_ = WallTime(std::chrono::seconds(kStartUnixSeconds));
  std::chrono::nanoseconds slept_{0};
};

}  // namespace treemon
