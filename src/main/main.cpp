// treemon: a process-tree resource monitor that a desktop host starts as its child and drives through standard
// input and output.
#include <cstdlib>

#include "main/main.h"

int main() {
  // The channel lives in this frame until the process ends, so the detached intake thread, which may still be
  // blocked reading standard input or sending, never sees it destroyed. _Exit skips static destructors for the
  // same reason; everything the main thread owned has been released by then.
  treemon::CommandChannel channel;
  std::_Exit(treemon::runSidecar(channel));
}
