/*
 * Turns a process state into the name the host receives: the switch returns a fixed text for each
 * named kind, and Unknown alone falls through to a text built from its raw code.
 */
#include "values/process_state.h"

namespace treemon {

std::string statusText(ProcessState state) {
  switch (state.kind) {
    case ProcessStateKind::Idle:
      return "Idle";
    case ProcessStateKind::Run:
      return "Run";
    case ProcessStateKind::Sleep:
      return "Sleep";
    case ProcessStateKind::Stop:
      return "Stop";
    case ProcessStateKind::Zombie:
      return "Zombie";
    case ProcessStateKind::Tracing:
      return "Tracing";
    case ProcessStateKind::Dead:
      return "Dead";
    case ProcessStateKind::Wakekill:
      return "Wakekill";
    case ProcessStateKind::Waking:
      return "Waking";
    case ProcessStateKind::Parked:
      return "Parked";
    case ProcessStateKind::LockBlocked:
      return "LockBlocked";
    case ProcessStateKind::UninterruptibleDiskSleep:
      return "UninterruptibleDiskSleep";
    case ProcessStateKind::Suspended:
      return "Suspended";
    case ProcessStateKind::Unknown:
      break;
  }
  // A raw code of 88 gives "Unknown(88)", and a default-constructed state gives "Unknown(0)".
  return "Unknown(" + std::to_string(state.unknownCode) + ")";
}

}  // namespace treemon
