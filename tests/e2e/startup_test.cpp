/*
 * Checks how treemon starts and stops: the hello line, the exit status and what is left on
 * standard error. Each test starts its own Host and reads hello before anything else from standard
 * output. Closed input and shutdown must end with status 0 and nothing on standard error, while a
 * lost standard output ends with status 1 and one error line.
 */
#include <gtest/gtest.h>

#include "e2e/host.h"

namespace treemon::e2e {
namespace {

// TREEMON_ARCH must be a macro for a string literal, since it is joined to the literals beside it.
std::string expectedHello(pid_t pid) {
  return R"({"version":3,"type":"hello","sidecarVersion":"0.1.0","sidecarPid":)" + std::to_string(pid) +
         R"(,"platform":"linux","arch":")" TREEMON_ARCH R"(","capabilities":{"cumulativeCpuTime":true,)"
         R"("currentCpuPercent":true,)"
         R"("residentMemory":true,"virtualMemory":true,"ioBytes":true,"processStartTime":true,"processTree":true}})";
}

TEST(Startup, EmptyOrClosedInputGivesOnlyHelloAndStatusZero) {
  for (const bool closeAtStart : {false, true}) {
    SCOPED_TRACE(closeAtStart ? "stdin closed before exec" : "stdin at end of input");
    Host host(HostOptions{closeAtStart});
    if (!closeAtStart) host.closeStdin();
    EXPECT_EQ(host.readLine(), expectedHello(host.pid()));
    EXPECT_TRUE(host.stdoutEndsWithin(10s));
    EXPECT_EQ(host.waitExit(), 0);
    EXPECT_EQ(host.readStderr(), "");
  }
}

TEST(Startup, ShutdownEndsWithStatusZeroAndAnswersNothingAfterIt) {
  Host host;
  // Both lines go out in one write, so sampleNow is already waiting when shutdown is handled.
  host.write(R"({"type":"shutdown","version":3})"
             "\n"
             R"({"type":"sampleNow","version":3,"requestId":"after"})"
             "\n");
  host.expectHello();
  EXPECT_TRUE(host.stdoutEndsWithin(10s));
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.readStderr(), "");
}

TEST(Startup, HostClosingStandardOutputEndsWithStatusOneAndOneErrorLine) {
  Host host;
  host.expectHello();
  host.closeStdout();
  host.writeLine("not a command");
  EXPECT_EQ(host.waitExit(), 1);
  const std::string stderrText = host.readStderr();
  EXPECT_EQ(stderrText.rfind("Error: ", 0), 0U) << stderrText;
  // The first line feed is also the last character.
  EXPECT_EQ(stderrText.find('\n'), stderrText.size() - 1) << stderrText;
}

TEST(Startup, StaysSilentWhileNothingArrives) {
  Host host;
  host.expectHello();
  EXPECT_TRUE(host.readLinesFor(1500ms).empty());
  EXPECT_TRUE(host.isRunning());
  host.closeStdin();
  EXPECT_EQ(host.waitExit(), 0);
}

}  // namespace
}  // namespace treemon::e2e
