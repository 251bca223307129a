// The name, command and status texts of the processes the previous pass reported, kept with the bytes they were
// made from, so a pass whose process reads back the same bytes hands out the same shared texts instead of repairing,
// joining and copying them again. Owned by the Sampler on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "procfs/procfs.h"
#include "values/values.h"

namespace treemon {

class SampleTexts {
 public:
  // Sets the sample's name, command and status for the process the two reads describe. Calls come in ascending
  // pid order within a pass; scratch is where changed texts are built.
  void fill(const ProcessStat& stat, const ProcessDetail& detail, ProcessSample& sample, std::string& scratch);
  // Forgets the texts of processes this pass did not report: a reuse is only ever against the pass before.
  void endPass();

 private:
  struct Entry {
    uint32_t pid = 0;
    uint64_t startTicks = 0;  // the process the texts belong to
    std::string rawName;      // the name they were made from
    std::string rawCmdline;   // the argument vector they were made from
    ProcessState state;
    SharedText name;
    SharedText command;
    SharedText status;
  };

  std::vector<Entry> entries_;  // ascending pid: the previous pass's
  std::vector<Entry> next_;     // this pass's, so far
  size_t cursor_ = 0;           // where in entries_ the next pid is looked for
};

}  // namespace treemon
