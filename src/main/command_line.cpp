/*
 * Maps an argument list to an optional action, and an action to the text that answers it. Nothing
 * here prints or exits: the caller writes out what commandLineAnswer returns and chooses the exit
 * status.
 */
#include "main/command_line.h"

#include "base/base.h"
#include "protocol/protocol.h"

namespace treemon {

std::optional<CommandLineAction> parseCommandLine(std::span<const std::string_view> arguments) {
  // The count is tested first, so arguments[0] is never read from an empty span. Two words, even
  // --help --version, give none as well.
  if (arguments.size() != 1) return std::nullopt;
  if (arguments[0] == "--help") return CommandLineAction::printUsage;
  if (arguments[0] == "--version") return CommandLineAction::printVersion;
  return std::nullopt;
}

std::string usageText() {
  return "Usage: treemon\n"
         "       treemon --help | --version\n"
         "\n"
         "treemon watches a process tree on Linux and reports, for every process below\n"
         "a root pid, its CPU share and time, resident and virtual memory, storage bytes\n"
         "read and written, state and command line.\n"
         "\n"
         "It is a sidecar: a host application starts it as a child and drives it over\n"
         "standard streams. The host writes one JSON command per line on standard input;\n"
         "treemon answers with one JSON message per line on standard output, the first\n"
         "always \"hello\". Started from a terminal it waits for commands (Ctrl-D ends\n"
         "it). Arguments other than --help or --version alone are ignored.\n"
         "\n"
         "The protocol guide is docs/protocol.md in the source tree, installed as\n"
         "PREFIX/share/doc/treemon/protocol.md (/usr/share/doc/treemon/protocol.md from\n"
         "the package).\n"
         "\n"
         "To look at a process tree yourself, treemon-top(1) shows it live and\n"
         "treemon-run(1) reports on a command's whole tree when it ends.\n"
         "\n"
         "  --help     print this text and exit\n"
         "  --version  print the version and the protocol version and exit\n";
}

std::string versionText() {
  // The conversion to std::string gives the first + a string operand, so the pieces after it are
  // joined as text.
  return "treemon " + std::string(kSidecarVersion) + " (protocol " + std::to_string(kProtocolVersion) + ")\n";
}

std::string commandLineAnswer(CommandLineAction action) {
  switch (action) {
    case CommandLineAction::printUsage:
      return usageText();
    case CommandLineAction::printVersion:
      return versionText();
  }
  // Both enumerators return inside the switch. Only a value outside them gets here, and it yields
  // an empty text.
  return {};
}

}  // namespace treemon
