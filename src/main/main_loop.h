// The sidecar's frame: start-up, the main loop and every way the process ends. Runs on the main thread, which
// owns everything but the intake thread's standard input.
#pragma once

#include "control/control.h"

namespace treemon {

struct LoopEnd {
  IoStatus failure;                   // ok for a normal end (shutdown or disconnection)
  bool intakeRanOutOfMemory = false;  // the disconnection came from memory running out on the intake thread
};

// Alternates the due check with a bounded wait for the next item until shutdown, disconnection or failed output.
// std::bad_alloc passes through: memory that runs out on the main thread ends the loop between two messages, for no
// send takes memory once it has begun.
LoopEnd runMainLoop(CommandChannel& channel, Controller& controller);

// The whole life of the sidecar process; returns the exit status. Never returns while an intake thread might
// still use the channel: the caller must end the process without running static destructors.
int runSidecar(CommandChannel& channel);

}  // namespace treemon
