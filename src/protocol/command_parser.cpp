#include <string>

#include "protocol/protocol.h"

namespace treemon {

ParsedCommand parseCommand(std::string_view) { return CommandParseError{"command parsing is not built yet", {}}; }

std::string renderParseError(const CommandParseError& error) {
  std::string text = error.message;
  if (error.position) {
    text += " at line " + std::to_string(error.position->line) + " column " + std::to_string(error.position->column);
  }
  return text;
}

}  // namespace treemon
