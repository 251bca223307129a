// Sampling: one collection pass over the process table and what it yields. The main thread owns the one Sampler,
// its persistent view and the ProcessSource behind it; Snapshots it returns are plain values moved to the caller.
#pragma once

#include "sampling/clock.h"
#include "sampling/linux_process_source.h"
#include "sampling/process_sample.h"
#include "sampling/process_source.h"
#include "sampling/process_view.h"
#include "sampling/sampler.h"
#include "sampling/selection.h"
#include "sampling/snapshot.h"
#include "sampling/text_rules.h"
