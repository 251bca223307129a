// The result of one collection pass: plain values that own all their texts and hold nothing from a process view.
// Made on the main thread by the Sampler, copied into the history, encoded by the MessageWriter.
#pragma once

#include <cstdint>
#include <vector>

#include "base/base.h"
#include "values/external_process.h"

namespace treemon {

// What the two I/O counters of a sample count. Linux counts storage bytes, so its samples never say AllIo; the value
// stays because the wire form names it for platforms that only count all I/O.
enum class IoSemantics : uint8_t { Storage, AllIo };

// One reported process: identity, state and CPU figures from the persistent view, arguments, memory and storage
// counters from the pass's detail view.
struct ProcessSample {
  // Texts are shared, not copied, when a sample is copied: the history keeps each unchanged text once.
  SharedText name;     // at most 1024 bytes, valid UTF-8
  SharedText command;  // at most 16384 bytes, valid UTF-8
  SharedText status;   // at most 256 bytes
  uint64_t startTimeMs = 0;
  uint64_t runTimeMs = 0;
  uint64_t cpuTimeMs = 0;
  uint64_t residentBytes = 0;
  uint64_t virtualBytes = 0;
  uint64_t ioReadBytes = 0;
  uint64_t ioWriteBytes = 0;
  uint32_t pid = 0;
  uint32_t ppid = 0;  // 0 when the process has no parent
  float cpuPercent = 0.0F;
  IoSemantics ioSemantics = IoSemantics::Storage;
  bool operator==(const ProcessSample&) const = default;
};

// The message type "snapshot" and the protocol version are constants of the encoding, so they are not stored; nor
// is the request id of a sampleNow, which belongs to the one message that answers it, not to the pass.
struct Snapshot {
  std::vector<ExternalProcess> externalProcesses;  // the matched ones, each with its observed start time
  std::vector<ProcessSample> processes;            // ascending pid
  uint64_t sequence = 0;
  uint64_t sampledAtUnixMs = 0;
  uint64_t collectionDurationMicros = 0;
  uint64_t scannedProcessCount = 0;
  uint64_t retainedProcessCount = 0;
  uint64_t inaccessibleProcessCount = 0;
  bool operator==(const Snapshot&) const = default;
};

}  // namespace treemon
