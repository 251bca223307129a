// The intake thread: frames standard input into lines, parses each into an IntakeItem and sends it over the
// channel. It owns the input descriptor from its start to its end and shares nothing else with the main thread.
#pragma once

#include "control/command_channel.h"

namespace treemon {

// Runs until the input ends, a read fails or the receiver lets go; closes the sending end before returning.
void runCommandIntake(int inputFd, CommandChannel& channel);

}  // namespace treemon
