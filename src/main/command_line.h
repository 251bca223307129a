// The two questions a person may ask the treemon executable directly. Hosts pass no arguments and must see the
// sidecar unchanged, so only an argument list that is exactly one of these words is answered; every other list is
// ignored. Pure functions, no state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace treemon {

enum class CommandLineAction { printUsage, printVersion };

// arguments excludes the program name (argv[0]). Returns none when the sidecar should run as usual.
std::optional<CommandLineAction> parseCommandLine(std::span<const std::string_view> arguments);

// Both texts end with a line feed.
std::string usageText();
std::string versionText();
std::string commandLineAnswer(CommandLineAction action);

}  // namespace treemon
