// History and queries: the bounded store of past snapshots, the query that reads it back in chunks, and the
// process table query. Main thread only.
#pragma once

#include "history/history_query.h"
#include "history/history_store.h"
#include "history/process_table_entry.h"
#include "history/process_table_query.h"
