// A host whose event loop hands treemon standard streams in non-blocking mode, and then stalls: nothing to read on
// standard input for a while, or standard output not read while its pipe is full. treemon waits in both cases.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "e2e/host.h"

namespace treemon::e2e {
namespace {

TEST(NonBlockingStreams, InputWithNothingToReadIsWaitedFor) {
  Host host(HostOptions{.nonBlockingStreams = true});
  host.expectHello();
  EXPECT_TRUE(host.readLinesFor(1500ms).empty());
  ASSERT_TRUE(host.isRunning());

  host.writeLine(configureLine(static_cast<uint32_t>(host.pid()), 0));
  host.writeLine(R"({"type":"sampleNow","version":3,"requestId":"after-the-pause"})");
  const nlohmann::json snapshot = host.readMessage();
  EXPECT_EQ(snapshot["type"], "snapshot");
  EXPECT_EQ(snapshot["requestId"], "after-the-pause");
  host.closeStdin();
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.readStderr(), "");
}

TEST(NonBlockingStreams, FullOutputPipeIsWaitedForThroughAStall) {
  Host host(HostOptions{.nonBlockingStreams = true});
  host.expectHello();
  // Each answer quotes a tag larger than a default pipe holds, and together they are more than even a widened one
  // takes, so standard output fills.
  constexpr int kCommands = 12;
  std::vector<std::string> tags;
  for (int index = 0; index < kCommands; ++index) {
    tags.push_back(std::string(100'000, static_cast<char>('a' + index)));
    host.writeLine(R"({"type":")" + tags.back() + R"(","version":3})");
  }
  host.writeLine(configureLine(static_cast<uint32_t>(host.pid()), 0));
  host.writeLine(R"({"type":"sampleNow","version":3,"requestId":"last"})");

  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(host.isRunning()) << host.readStderr();
  for (const std::string& tag : tags) {
    const nlohmann::json error = host.readMessage();
    EXPECT_EQ(error["message"], "invalid command: unknown variant `" + tag +
                                    "`, expected one of `configure`, `setExternalProcesses`, `setSampleInterval`, "
                                    "`setStreaming`, `sampleNow`, `processTable`, `readHistory`, `shutdown` at line 1 "
                                    "column " +
                                    std::to_string(tag.size() + 10));
  }
  EXPECT_EQ(host.readMessage()["requestId"], "last");
  host.closeStdin();
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.readStderr(), "");
}

// A snapshot line of a large tree is several times a default pipe; treemon widens its output pipe so that a pass
// hands the line over without waiting on the host's reader again and again.
TEST(OutputPipe, IsWidenedToTakeALargeSnapshotLineInOneGo) {
  Host host;
  host.expectHello();
  EXPECT_GE(host.stdoutPipeBytes(), 1 << 18);
  host.closeStdin();
  EXPECT_EQ(host.waitExit(), 0);
}

// The one line that says why treemon stopped waits for a host that is slow to read standard error.
TEST(NonBlockingStreams, ExitLineWaitsForAFullStandardError) {
  Host host(HostOptions{.fullStandardError = true});
  host.expectHello();
  host.writeLine(configureLine(static_cast<uint32_t>(host.pid()), 0));
  host.closeStdout();
  host.writeLine(R"({"type":"sampleNow","version":3,"requestId":"lost"})");
  std::this_thread::sleep_for(500ms);
  const std::string stderrText = host.readStderr();
  EXPECT_EQ(host.waitExit(), 1);
  const size_t lineStart = stderrText.find_first_not_of('.');
  ASSERT_NE(lineStart, std::string::npos) << "no line after the filler";
  EXPECT_EQ(stderrText.substr(lineStart), "Error: failed to write to standard output: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace treemon::e2e
