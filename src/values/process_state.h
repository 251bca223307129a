// A process's scheduling state as the kernel reports it, and the name the host receives for it. Plain values, no
// I/O; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace treemon {

// LockBlocked and Suspended are never read from Linux; they stay because a status text is the host's name for a
// state on any platform, and hosts know all of them.
enum class ProcessStateKind : uint8_t {
  Idle,
  Run,
  Sleep,
  Stop,
  Zombie,
  Tracing,
  Dead,
  Wakekill,
  Waking,
  Parked,
  LockBlocked,
  UninterruptibleDiskSleep,
  Suspended,
  Unknown,
};

struct ProcessState {
  ProcessStateKind kind = ProcessStateKind::Unknown;
  uint32_t unknownCode = 0;  // the platform's raw state value, meaningful for Unknown only
  bool operator==(const ProcessState&) const = default;
};

// "Run", "Sleep", ..., or "Unknown(" code ")".
std::string statusText(ProcessState state);

}  // namespace treemon
