#include "control/command_intake.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace treemon {

// Provisional framing: one item per line feed, handed to parseCommand.
void runCommandIntake(int inputFd, CommandChannel& channel) {
  std::string line;
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(inputFd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t i = 0; i < count; ++i) {
      if (chunk[i] != '\n') {
        line.push_back(chunk[i]);
        continue;
      }
      ParsedCommand parsed = parseCommand(line);
      line.clear();
      IntakeItem item = std::holds_alternative<Command>(parsed)
                            ? IntakeItem{std::get<Command>(std::move(parsed))}
                            : IntakeItem{IntakeErrorText{"invalid command: " +
                                                         renderParseError(std::get<CommandParseError>(parsed))}};
      if (!channel.send(std::move(item))) {
        channel.closeSender();
        return;
      }
    }
  }
  channel.closeSender();
}

}  // namespace treemon
