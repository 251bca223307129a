// The answer to readHistory: the retained snapshots of a time window ending now, sent as historyChunk messages of
// at most 32 snapshots. Main thread only; reads the store, owns nothing beyond one chunk of pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "history/history.h"
#include "protocol/protocol.h"

namespace treemon {

constexpr size_t kHistoryChunkSnapshots = 32;

// Sends the snapshots stamped from nowUnixMs - min(windowMs, kMaxHistoryAgeMs) to nowUnixMs, both ends included,
// oldest first; every chunk is flushed as soon as it is complete, "done" only on the last, and a single empty done
// chunk when none qualifies. Stops at the first failed send and returns its error.
IoStatus answerReadHistory(const HistoryStore& store, MessageWriter& writer, std::string_view requestId,
                           uint64_t windowMs, uint64_t nowUnixMs);

}  // namespace treemon
