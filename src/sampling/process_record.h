// What the two process views share: the scheduling state as read from the kernel and its host-facing name, and the
// bound on how much of a command line is read. Plain values, no I/O.
#pragma once

#include <cstddef>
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

// A command text keeps 16384 bytes, so a longer argument vector is read only this far; the arguments then end
// early, and the last one may be cut.
constexpr size_t kMaxArgumentReadBytes = 64 * 1024;

}  // namespace treemon
