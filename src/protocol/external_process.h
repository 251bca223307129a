// A process outside the watched tree that the host names by pid and, optionally, by start time. A plain value,
// shared by the commands that carry it and the snapshots that report the matched ones.
#pragma once

#include <cstdint>
#include <optional>

namespace treemon {

struct ExternalProcess {
  uint32_t pid = 0;
  std::optional<uint64_t> startTimeMs;  // ms since the Unix epoch; none names the process by pid alone
  bool operator==(const ExternalProcess&) const = default;
};

}  // namespace treemon
