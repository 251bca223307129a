// The making of one reported process from its two records: identity, state and CPU figures from the identity
// view, arguments, memory and storage counters from the pass's detail view. Pure; the sample owns all it holds.
#pragma once

#include <cstdint>
#include <string>

#include "sampling/detail_view.h"
#include "sampling/identity_view.h"
#include "values/values.h"

namespace treemon {

// Texts repaired to UTF-8 and cut to their limits; the command falls back to the name when the detail record has
// no arguments; times in ms saturate. Copies what it needs, so neither view has to outlive the sample.
ProcessSample makeProcessSample(uint32_t pid, const IdentityRecord& identity, const DetailRecord& detail);
// The same, building the texts in scratch, which a caller making many samples keeps so that only the samples' own
// texts are allocated.
ProcessSample makeProcessSample(uint32_t pid, const IdentityRecord& identity, const DetailRecord& detail,
                                std::string& scratch);

}  // namespace treemon
