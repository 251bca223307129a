// History: the bounded store of past snapshots. Main thread only. What reads it back for a host (the readHistory
// answer) belongs to control, which writes messages; the store itself knows nothing of the wire.
//
// The contract of this folder: other folders include only this header, and may use exactly what it re-exports
// below. The folder has no private headers today.
#pragma once

#include "history/history_store.h"  // re-exports HistoryStore and its bounds
