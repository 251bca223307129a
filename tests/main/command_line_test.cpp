/*
 * Pins how the program's command line is understood and what it answers. parseCommandLine turns an
 * argument list into an optional action, where no action means the arguments are left for the
 * sidecar. commandLineAnswer then turns an action into the text of versionText or usageText.
 */
#include "main/main.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace treemon {
namespace {

TEST(ParseCommandLine, AnswersOnlyASingleExactWordAndIgnoresEverythingElse) {
  const struct {
    // The list must hold one argument that matches byte for byte. The last case is seven bytes
    // long, so its trailing null counts and a comparison that stopped at the null would wrongly
    // match.
    std::vector<std::string_view> arguments;
    std::optional<CommandLineAction> action;
  } cases[] = {
      {{}, std::nullopt},
      {{"--help"}, CommandLineAction::printUsage},
      {{"--version"}, CommandLineAction::printVersion},
      // Hosts may start the sidecar with arguments of their own; those must still reach the sidecar.
      {{"--help", "--version"}, std::nullopt},
      {{"--version", "x"}, std::nullopt},
      {{"x", "--help"}, std::nullopt},
      {{"-h"}, std::nullopt},
      {{"-v"}, std::nullopt},
      {{"help"}, std::nullopt},
      {{"--HELP"}, std::nullopt},
      {{"--help="}, std::nullopt},
      {{"--version "}, std::nullopt},
      {{""}, std::nullopt},
      {{std::string_view("--help\0", 7)}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto argument : c.arguments) trace += "[" + std::string(argument) + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(parseCommandLine(c.arguments), c.action);
  }
}

TEST(CommandLineAnswer, VersionIsOneExactLineAndUsageNamesTheGuide) {
  EXPECT_EQ(versionText(), "treemon 0.1.0 (protocol 3)\n");
  EXPECT_EQ(commandLineAnswer(CommandLineAction::printVersion), versionText());

  const std::string usage = commandLineAnswer(CommandLineAction::printUsage);
  EXPECT_EQ(usage, usageText());
  // With a start position of 0, rfind can match only at the very beginning.
  EXPECT_EQ(usage.rfind("Usage: treemon\n", 0), 0u);
  EXPECT_EQ(usage.back(), '\n');
  EXPECT_NE(usage.find("standard streams"), std::string::npos);
  EXPECT_NE(usage.find("docs/protocol.md"), std::string::npos);
  EXPECT_NE(usage.find("share/doc/treemon/protocol.md"), std::string::npos);
  // A terminal of 80 columns shows every line whole.
  size_t lineStart = 0;
  // A line is measured when its line feed is found, so this relies on the text ending in one, as
  // checked above.
  for (size_t end = usage.find('\n'); end != std::string::npos; end = usage.find('\n', lineStart)) {
    EXPECT_LE(end - lineStart, 80u) << usage.substr(lineStart, end - lineStart);
    lineStart = end + 1;
  }
}

}  // namespace
}  // namespace treemon
