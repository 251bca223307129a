// The making of one reported process from its two reads: identity, state and CPU figures from its stat, command
// line, memory and storage counters from its detail files. The sample owns all it holds.
#pragma once

#include <cstdint>
#include <string>

#include "procfs/procfs.h"
#include "sampling/sample_texts.h"
#include "values/values.h"

namespace treemon {

// Texts repaired to UTF-8 and cut to their limits; the command falls back to the name when the detail has no
// command line; times in ms saturate; the run time is the wall clock's second less the start's, 0 if negative.
ProcessSample makeProcessSample(const ProcessStat& stat, const ProcessDetail& detail, uint64_t wallSeconds);
// The same within a pass, reusing the previous pass's texts where their bytes are unchanged and building the others
// in scratch, which a caller making many samples keeps.
ProcessSample makeProcessSample(const ProcessStat& stat, const ProcessDetail& detail, uint64_t wallSeconds,
                                SampleTexts& texts, std::string& scratch);

}  // namespace treemon
