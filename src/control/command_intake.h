// The intake thread: frames standard input into lines, parses each into an IntakeItem and sends it over the
// channel. It owns the input descriptor from its start to its end and shares nothing else with the main thread.
#pragma once

#include "control/command_channel.h"

namespace treemon {

// Runs until the input ends, a read fails, the receiver lets go or memory runs out; closes the sending end, saying
// which, before returning.
void runCommandIntake(int inputFd, CommandChannel& channel);

}  // namespace treemon
