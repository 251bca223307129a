// History: the bounded store of past snapshots and the readHistory query that reads it back in chunks. Main thread
// only.
//
// The contract of this folder: other folders include only this header, and may use exactly what it re-exports
// below. The folder has no private headers today.
#pragma once

#include "history/history_query.h"  // re-exports answerReadHistory, kHistoryChunkSnapshots
#include "history/history_store.h"  // re-exports HistoryStore, its bounds, sizeEstimate, recordCount
