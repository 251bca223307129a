// The processes outside the watched tree that the host names by pid and, optionally, by start time. Plain values:
// commands carry them, the monitoring state keeps them, and snapshots report the matched ones.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace treemon {

struct ExternalProcess {
  uint32_t pid = 0;
  std::optional<uint64_t> startTimeMs;  // ms since the Unix epoch; none names the process by pid alone
  bool operator==(const ExternalProcess&) const = default;
};

// The host's external processes: pid to an optional start time in ms, at most one entry per pid.
using ExternalProcessSet = std::map<uint32_t, std::optional<uint64_t>>;

}  // namespace treemon
