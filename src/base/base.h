// Base: small helpers below every other folder, depending on none of them: UTF-8, saturating arithmetic, the
// rendering of OS errors, reads and writes that wait as blocking ones would, the shared text of snapshots, the
// annotated mutex, the clocks, the search of lists kept in pid order and the version. Each header says which threads
// may use what it declares.
//
// The contract of this folder: other folders include only this header, and may use exactly what it re-exports
// below. The folder's other headers are private to it.
#pragma once

#include "base/blocking_io.h"  // re-exports IoOutcome, readSome, writeAll
#include "base/clock.h"        // re-exports Clock, SystemClock, MonotonicTime, WallTime, unixMillis, elapsedMicros
#include "base/mutex.h"        // re-exports Mutex, MutexLock and, through them, the thread-safety annotations
#include "base/os_error.h"     // re-exports osErrorText
#include "base/pid_order.h"    // re-exports findInPidOrder
#include "base/saturating.h"   // re-exports addSaturating, subtractFloored, multiplySaturating
#include "base/shared_text.h"  // re-exports SharedText
#include "base/utf8.h"         // re-exports scanUtf8, isValidUtf8, appendUtf8, repairUtf8, appendRepairedUtf8,
                               // cutToCharBoundary, kReplacementCharacter
#include "base/version.h"      // re-exports kSidecarVersion (generated into the build directory)
