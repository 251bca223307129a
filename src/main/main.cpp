// treemon: a process-tree resource monitor that a desktop host starts as its child and drives through standard
// input and output.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "main/main.h"

int main(int argc, char** argv) {
  // A person asking for --help or --version gets an answer; a host passes no arguments and reaches the sidecar
  // before anything is read or written.
  const std::vector<std::string_view> arguments(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  if (const auto action = treemon::parseCommandLine(arguments)) {
    const std::string answer = treemon::commandLineAnswer(*action);
    const bool written = std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size();
    return written && std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
  }

  // The channel lives in this frame until the process ends, so the detached intake thread, which may still be
  // blocked reading standard input or sending, never sees it destroyed. _Exit skips static destructors for the
  // same reason; everything the main thread owned has been released by then.
  treemon::CommandChannel channel;
  std::_Exit(treemon::runSidecar(channel));
}
