// Main: the process entry and the sidecar's frame around the main loop. Main thread only.
//
// The contract of this folder: main sits above every other folder, so none includes it; its entry point and its
// tests include only this header, which re-exports what they use below. The folder's other headers are private.
#pragma once

#include "main/command_line.h"  // re-exports parseCommandLine, commandLineAnswer, usageText, versionText
#include "main/main_loop.h"     // re-exports runSidecar, runMainLoop, LoopEnd
