// The making of one reported process from its two records: identity, state and CPU figures from the identity view,
// command line, memory and storage counters from the pass's detail view. The sample owns all it holds.
#pragma once

#include <cstdint>
#include <string>

#include "sampling/detail_view.h"
#include "sampling/identity_view.h"
#include "sampling/sample_texts.h"
#include "values/values.h"

namespace treemon {

// Texts repaired to UTF-8 and cut to their limits; the command falls back to the name when the detail record has
// no command line; times in ms saturate. Copies what it needs, so neither view has to outlive the sample.
ProcessSample makeProcessSample(uint32_t pid, const IdentityRecord& identity, const DetailRecord& detail);
// The same within a pass, reusing the previous pass's texts where their bytes are unchanged and building the others
// in scratch, which a caller making many samples keeps.
ProcessSample makeProcessSample(uint32_t pid, const IdentityRecord& identity, const DetailRecord& detail,
                                SampleTexts& texts, std::string& scratch);

}  // namespace treemon
