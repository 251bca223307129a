/*
 * Drives a Controller step by step without real waiting. Commands go in through handle, tests
 * advance a manual clock, and runDueCheck takes a timed sample if one is due and returns how long
 * to wait for the next. Results are seen in three places: the messages written, the number of
 * snapshots in the history, and the controller's state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "control/control.h"
#include "support/captured_output.h"
#include "support/fake_process_source.h"
#include "support/manual_clock.h"

namespace treemon {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint32_t kOwnPid = 500;

TEST(NormalizeSampleInterval, BringsEveryValueIntoRange) {
  // Zero alone turns timed sampling off; other values are brought into 250 to 60000 ms, so 1 gives
  // 250 and 60001 gives 60000. The largest uint64_t would turn into -1 if it were made signed
  // milliseconds before being limited.
  const struct {
    uint64_t requestedMs;
    std::optional<std::chrono::milliseconds> interval;
  } cases[] = {{0, std::nullopt},
               {1, 250ms},
               {250, 250ms},
               {251, 251ms},
               {60000, 60000ms},
               {60001, 60000ms},
               {18446744073709551615ULL, 60000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestedMs);
    EXPECT_EQ(normalizeSampleInterval(c.requestedMs), c.interval);
  }
}

// A controller on a fake machine and a clock moved by hand; every message it writes is read back as JSON.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    // Processes 500 and 10 are both children of 1, so a tree rooted at 10 holds neither of the
    // others.
    source.addProcess(1, FakeProcess{.ppid = 0});
    source.addProcess(kOwnPid, FakeProcess{.ppid = 1});
    source.addProcess(10, FakeProcess{.ppid = 1});
  }

  HandleResult send(Command command) { return controller.handle(IntakeItem{std::move(command)}); }
  HandleResult configure(uint64_t sampleIntervalMs) {
    return send(Configure{.version = 3, .rootPid = 10, .sampleIntervalMs = sampleIntervalMs});
  }

  // Messages written since the previous call.
  std::vector<json> written() {
    std::vector<json> messages;
    const std::string text = output.text();
    // The captured text holds everything written so far; consumed_ is where the previous call
    // stopped. A line that is not valid JSON makes parse throw, which fails the test.
    std::istringstream lines(text.substr(consumed_));
    consumed_ = text.size();
    for (std::string line; std::getline(lines, line);) messages.push_back(json::parse(line));
    return messages;
  }

  FakeProcessSource source;
  ManualClock clock;
  testing::CapturedOutput output;
  // Declared after the source, clock and output it is given: members are built in this order and
  // destroyed in reverse, so those outlive it.
  Controller controller{output.writer(), clock, source};

 private:
  size_t consumed_ = 0;
};

TEST_F(ControllerTest, NothingIsScheduledBeforeConfigureEvenWhileStreaming) {
  send(SetStreaming{.version = 3, .enabled = true});
  const DueCheckResult due = controller.runDueCheck();
  EXPECT_EQ(due.waitBound, std::chrono::nanoseconds(kIdleWait));
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(controller.history().size(), 0U);
}

TEST_F(ControllerTest, ConfigureMakesTheFirstTimedSampleDueAtOnceAndStoresItWithStreamingOff) {
  configure(1000);
  EXPECT_TRUE(written().empty());
  const DueCheckResult due = controller.runDueCheck();
  EXPECT_TRUE(due.failure.ok());
  EXPECT_EQ(due.waitBound, std::chrono::nanoseconds(1000ms));
  EXPECT_EQ(clock.slept(), 200ms) << "the first pass waits out the spacing after prime";
  EXPECT_TRUE(written().empty());
  EXPECT_EQ(controller.history().size(), 1U);
}

TEST_F(ControllerTest, StreamedTimedSamplesCarryNoRequestIdAndFollowOneIntervalAfterTheEnd) {
  // Streaming is turned on before the first pass, so both timed samples are written.
  send(SetStreaming{.version = 3, .enabled = true});
  configure(1000);
  controller.runDueCheck();
  clock.advanceMs(400);
  // 400 of the 1000 ms have passed, so 600 remain and no second sample is taken.
  EXPECT_EQ(controller.runDueCheck().waitBound, std::chrono::nanoseconds(600ms));
  EXPECT_EQ(controller.history().size(), 1U);
  // Brings the clock exactly to the due time, which already counts as due.
  clock.advanceMs(600);
  controller.runDueCheck();
  const std::vector<json> messages = written();
  ASSERT_EQ(messages.size(), 2U);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["type"], "snapshot");
    EXPECT_FALSE(messages[i].contains("requestId"));
    EXPECT_EQ(messages[i]["sequence"], i + 1);
  }
}

TEST_F(ControllerTest, ALateSampleIsTakenOnceAndNeverCaughtUp) {
  configure(250);
  controller.runDueCheck();
  // Forty intervals of 250 ms go by, yet one sample is added and the next is a full interval away.
  clock.advanceMs(10'000);
  const DueCheckResult due = controller.runDueCheck();
  EXPECT_EQ(controller.history().size(), 2U);
  EXPECT_EQ(due.waitBound, std::chrono::nanoseconds(250ms));
}

TEST_F(ControllerTest, SampleNowAnswersWithItsRequestIdAndLeavesTheScheduleAlone) {
  configure(1000);
  controller.runDueCheck();
  clock.advanceMs(300);
  // Streaming was never turned on: the answer to a request is written regardless.
  send(SampleNow{.version = 3, .requestId = "now"});
  const std::vector<json> messages = written();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0]["requestId"], "now");
  // The timed pass took sequence 1; both kinds of sample draw on the same count.
  EXPECT_EQ(messages[0]["sequence"], 2);
  EXPECT_EQ(controller.history().size(), 2U);
  // Still 1000 - 300 ms, as if no sample had been asked for.
  EXPECT_EQ(controller.runDueCheck().waitBound, std::chrono::nanoseconds(700ms));
}

TEST_F(ControllerTest, SetSampleIntervalSchedulesOneFullNewIntervalAhead) {
  configure(250);
  controller.runDueCheck();
  send(SetSampleInterval{.version = 3, .sampleIntervalMs = 60000});
  // Reaches the time the old interval had set, which must no longer count: 60000 - 250 leaves
  // 59750 ms.
  clock.advanceMs(250);
  EXPECT_EQ(controller.runDueCheck().waitBound, std::chrono::nanoseconds(59750ms));
  EXPECT_EQ(controller.history().size(), 1U);

  send(SetSampleInterval{.version = 3, .sampleIntervalMs = 0});
  EXPECT_FALSE(controller.state().nextSampleAt.has_value());
  EXPECT_EQ(controller.runDueCheck().waitBound, std::chrono::nanoseconds(kIdleWait));
}

TEST_F(ControllerTest, IntervalZeroStopsADueSampleToo) {
  // Makes a sample due at once; the zero arrives before any due check could take it.
  configure(250);
  send(SetSampleInterval{.version = 3, .sampleIntervalMs = 0});
  EXPECT_EQ(controller.runDueCheck().waitBound, std::chrono::nanoseconds(kIdleWait));
  EXPECT_EQ(controller.history().size(), 0U);
}

TEST_F(ControllerTest, ASecondConfigureReplacesTheSettingsButNotTheSequence) {
  // With interval 0, and no due check run after the second configure, the two answers are the only
  // messages.
  configure(0);
  send(SampleNow{.version = 3, .requestId = "a"});
  send(Configure{
      .version = 3, .rootPid = 1, .sampleIntervalMs = 5000, .externalProcesses = {{10, std::nullopt}, {10, 123}}});
  EXPECT_EQ(controller.state().rootPid, 1U);
  EXPECT_EQ(controller.state().sampleInterval, 5000ms);
  // Both entries name pid 10; the later one, with start time 123, replaces the one without.
  EXPECT_EQ(controller.state().externalProcesses, (ExternalProcessSet{{10, 123}}));
  send(SampleNow{.version = 3, .requestId = "b"});
  const std::vector<json> messages = written();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[1]["sequence"], 2);
}

TEST_F(ControllerTest, ShutdownStopsOnlyWithTheRightVersion) {
  EXPECT_EQ(send(Shutdown{.version = 2}).outcome, Outcome::Continue);
  // The refused version is answered with one message, while the accepted shutdown below writes
  // none.
  EXPECT_EQ(written().size(), 1U);
  EXPECT_EQ(send(Shutdown{.version = 3}).outcome, Outcome::Stop);
  EXPECT_TRUE(written().empty());
}

}  // namespace
}  // namespace treemon
