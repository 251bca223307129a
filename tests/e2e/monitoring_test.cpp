// A host driving treemon end to end: configure, on-demand and timed samples, streaming, history and the process
// table, with the process trees the tests start themselves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/host.h"

namespace treemon::e2e {
namespace {

using nlohmann::json;

// The id is pasted between the quotes without escaping, so it must hold no quote, backslash or
// control character.
std::string sampleNowLine(std::string_view requestId) {
  return R"({"type":"sampleNow","version":3,"requestId":")" + std::string(requestId) + R"("})";
}

std::string readHistoryLine(std::string_view requestId, uint64_t windowMs) {
  return R"({"type":"readHistory","version":3,"requestId":")" + std::string(requestId) + R"(","windowMs":)" +
         std::to_string(windowMs) + "}";
}

constexpr std::string_view kStreamingOn = R"({"type":"setStreaming","version":3,"enabled":true})";
constexpr std::string_view kStreamingOff = R"({"type":"setStreaming","version":3,"enabled":false})";

// The parent pid as the kernel reports it, read independently of treemon.
uint32_t kernelPpid(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces and parentheses, so the
  // fields are counted from the last ')'. From "12 (a) b) S 7" this leaves "S 7", the state and
  // the parent pid. The process must still exist: an empty text has no ')' and substr would throw.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string state;
  uint32_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

// The kernel lists children per thread, and this reads the list of the main thread only, which is
// enough for a single-threaded shell. A file that cannot be opened gives an empty list.
std::vector<pid_t> kernelChildren(pid_t pid) {
  std::vector<pid_t> children;
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; file >> child;) children.push_back(child);
  return children;
}

// A shell with two sleeping children, started in its own process group and killed with it.
class ProcessTree {
 public:
  // Returns once the kernel lists both sleeps, so a test starts with a settled tree of three
  // processes that stays the same until the sleeps end after 60 s.
  ProcessTree() {
    root_ = ::fork();
    // Parent and child both call setpgid because either may run first: the group must exist by the
    // time the destructor signals it. The child makes only direct system calls before the exec, as
    // a fork of a process with threads requires.
    if (root_ == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", "sleep 60 & sleep 60 & wait", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(root_, root_);
    // Polls for at most 500 times 10 ms, about 5 s, then goes on with whatever is there; a test
    // that compares the pids would show the difference.
    for (int i = 0; i < 500 && kernelChildren(root_).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  }
  // The negative pid signals the whole group, so the sleeps end with the shell. The shell is
  // reaped only afterwards, which keeps its pid from being reused before the signal is sent.
  ~ProcessTree() {
    ::kill(-root_, SIGKILL);
    ::waitpid(root_, nullptr, 0);
  }
  pid_t root() const { return root_; }
  // Reads the children anew on each call and adds the shell itself, three pids for a settled tree.
  std::set<uint32_t> pids() const {
    std::set<uint32_t> all{static_cast<uint32_t>(root_)};
    for (pid_t child : kernelChildren(root_)) all.insert(static_cast<uint32_t>(child));
    return all;
  }

 private:
  pid_t root_ = -1;
};

// Keeps the order and any repeats of the message, so the tests can check both the sorting and that
// a pid is listed once.
std::vector<uint32_t> pidsOf(const json& snapshot) {
  std::vector<uint32_t> pids;
  for (const json& process : snapshot["processes"]) pids.push_back(process["pid"].get<uint32_t>());
  return pids;
}

// Timed snapshots until one answers the request id.
json awaitReply(Host& host, std::string_view requestId) {
  // The null check comes first because value() throws on a json that is not an object. A message
  // without a request id reads as "", so the awaited id must not be empty. The count ends the wait
  // when timed snapshots keep coming and no reply does.
  for (int i = 0; i < 200; ++i) {
    json message = host.readMessage();
    if (message.is_null() || message.value("requestId", "") == requestId) return message;
  }
  return json();
}

TEST(Monitoring, ErrorsCarryTheirExactTextsAndFlags) {
  Host host;
  host.expectHello();
  const struct {
    std::string line;
    std::string_view code;
    std::string_view message;
    bool recoverable;
  } cases[] = {
      {sampleNowLine("r-1"), "not-configured", "configure must be sent before sampling", true},
      {R"({"type":"setExternalProcesses","version":3,"processes":[]})", "not-configured",
       "configure must be sent before external processes", true},
      {R"({"type":"setSampleInterval","version":3,"sampleIntervalMs":1000})", "not-configured",
       "configure must be sent before changing the sample interval", true},
      {readHistoryLine("h-1", 1000), "not-configured", "configure must be sent before reading history", true},
      {R"({"type":"configure","version":2,"rootPid":1,"sampleIntervalMs":0})", "protocol-mismatch",
       "unsupported protocol version 2; expected 3", false},
      {R"({"type":"shutdown","version":4})", "protocol-mismatch", "unsupported protocol version 4; expected 3", false},
      // Still unconfigured: the version-2 configure changed nothing.
      {sampleNowLine("r-2"), "not-configured", "configure must be sent before sampling", true},
      {"{", "invalid-command", "invalid command: EOF while parsing an object at line 1 column 1", true},
  };
  // One treemon takes all the cases in order, so each case also shows that the error before it
  // left treemon running and still unconfigured.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    host.writeLine(c.line);
    const std::optional<std::string> line = host.readLine();
    ASSERT_TRUE(line);
    // Compared as raw text rather than parsed JSON, which also fixes the order of the keys and the
    // absence of spaces.
    EXPECT_EQ(*line, R"({"version":3,"type":"error","code":")" + std::string(c.code) + R"(","message":")" +
                         std::string(c.message) + R"(","recoverable":)" + (c.recoverable ? "true" : "false") + "}");
  }
  EXPECT_TRUE(host.isRunning()) << "a shutdown with the wrong version must not stop treemon";
  // The interval 0 asks for no timed samples, so the next message can only be the answer to the
  // request. It shows that a valid configure still works after all the errors.
  host.writeLine(configureLine(1, 0));
  host.writeLine(sampleNowLine("after"));
  EXPECT_EQ(host.readMessage()["type"], "snapshot");
  // The end of standard input is a normal end: status 0, and none of the command errors above left
  // anything on standard error.
  host.closeStdin();
  EXPECT_EQ(host.waitExit(), 0);
  EXPECT_EQ(host.readStderr(), "");
}

TEST(Monitoring, SampleNowReportsTheTreeOnceSortedWithKernelParents) {
  ProcessTree tree;
  Host host;
  host.expectHello();
  host.writeLine(configureLine(static_cast<uint32_t>(tree.root()), 0));
  host.writeLine(sampleNowLine("r-1"));
  const json snapshot = host.readMessage();
  ASSERT_EQ(snapshot["type"], "snapshot");
  EXPECT_EQ(snapshot["requestId"], "r-1");
  EXPECT_EQ(snapshot["sequence"], 1);
  const std::vector<uint32_t> pids = pidsOf(snapshot);
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_EQ(std::set<uint32_t>(pids.begin(), pids.end()), tree.pids());
  // The set comparison above is blind to repeats: four entries with one pid twice would pass it,
  // but fail here against three.
  EXPECT_EQ(pids.size(), tree.pids().size());
  for (const json& process : snapshot["processes"]) {
    const auto pid = process["pid"].get<pid_t>();
    SCOPED_TRACE(pid);
    EXPECT_EQ(process["ppid"].get<uint32_t>(), kernelPpid(pid));
    // Start times are known in whole seconds only, so in milliseconds they are multiples of 1000.
    EXPECT_EQ(process["startTimeMs"].get<uint64_t>() % 1000, 0U);
    EXPECT_EQ(process["ioSemantics"], "storage");
  }
  EXPECT_EQ(snapshot["retainedProcessCount"], pids.size());
  EXPECT_EQ(snapshot["inaccessibleProcessCount"], 0);
  // The scan covers the whole machine and the tree is only a part of it, so the count has a lower
  // bound but no exact value.
  EXPECT_GE(snapshot["scannedProcessCount"].get<uint64_t>(), pids.size());
  EXPECT_TRUE(snapshot["externalProcesses"].empty());
}

// This test process is the root and treemon is its child, so the walk must reach both. Only these
// two pids are counted, because the test process may have other children.
TEST(Monitoring, TreemonIsListedWhenTheHostIsTheRoot) {
  Host host;
  const json hello = host.expectHello();
  host.writeLine(configureLine(static_cast<uint32_t>(::getpid()), 0));
  host.writeLine(sampleNowLine("self"));
  const json snapshot = host.readMessage();
  const std::vector<uint32_t> pids = pidsOf(snapshot);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), hello["sidecarPid"].get<uint32_t>()), 1);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), static_cast<uint32_t>(::getpid())), 1);
}

TEST(Monitoring, ExternalProcessOutsideTheTreeIsMatchedWithItsObservedStartAndItsDescendants) {
  ProcessTree tree;
  Host host;
  host.expectHello();
  // The root names no live process; only the external process and its children are selected.
  const uint32_t root = static_cast<uint32_t>(tree.root());
  // Linux pids stay below 4194304, so this root can never come to life, though it fits in 32 bits.
  // The external entry carries no start time and so matches by pid alone.
  host.writeLine(configureLine(4000000000U, 0, R"([{"pid":)" + std::to_string(root) + "}]"));
  host.writeLine(sampleNowLine("ext"));
  const json snapshot = host.readMessage();
  ASSERT_EQ(snapshot["externalProcesses"].size(), 1U);
  const json& external = snapshot["externalProcesses"][0];
  EXPECT_EQ(external["pid"], root);
  const uint64_t observedStart = external["startTimeMs"].get<uint64_t>();
  EXPECT_EQ(observedStart % 1000, 0U);
  const std::vector<uint32_t> pids = pidsOf(snapshot);
  EXPECT_EQ(std::set<uint32_t>(pids.begin(), pids.end()), tree.pids());

  // Named with a start time inside its start second it still matches; one second later it does not. Of two
  // entries of one pid, the later is the one that counts.
  const std::string pid = std::to_string(root);
  const std::string late = std::to_string(observedStart + 1000);
  // With an observed start of 5000, a wanted 5999 is cut to 5000 and matches, while 6000 does not.
  // In the last two cases only the second entry of the pid survives in the set, so the result
  // flips with their order.
  const struct {
    std::string processes;
    bool matches;
  } cases[] = {
      {"[" + pid + "," + std::to_string(observedStart + 999) + "]", true},
      {"[" + pid + "," + std::to_string(observedStart) + "]", true},
      {"[" + pid + "," + late + "]", false},
      {"[" + pid + "," + late + "],[" + pid + "]", true},
      {"[" + pid + "],[" + pid + "," + late + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processes);
    host.writeLine(R"({"type":"setExternalProcesses","version":3,"processes":[)" + c.processes + "]}");
    host.writeLine(sampleNowLine("again"));
    const json again = host.readMessage();
    EXPECT_EQ(again["externalProcesses"].size(), c.matches ? 1U : 0U);
    // Without a match the walk has no seed at all, since the root is not alive either, and the
    // snapshot lists no process.
    EXPECT_EQ(again["processes"].size(), c.matches ? tree.pids().size() : 0U);
  }
}

TEST(Monitoring, SampleNowIsSpacedFromTheRefreshBeforeIt) {
  Host host;
  host.expectHello();
  host.writeLine(configureLine(1, 0));
  host.writeLine(sampleNowLine("a"));
  // Sent right behind the first request, so without the spacing the second pass would follow at
  // once.
  host.writeLine(sampleNowLine("b"));
  const json first = host.readMessage();
  const json second = host.readMessage();
  EXPECT_EQ(first["sequence"], 1);
  EXPECT_EQ(second["sequence"], 2);
  // The spacing runs from the end of one refresh to the start of the next; a pass is stamped at its very end, so
  // the first pass's own work after its refresh (at most its duration, plus a millisecond of truncation) may
  // overlap the 200 ms.
  const uint64_t firstWorkMs = first["collectionDurationMicros"].get<uint64_t>() / 1000 + 1;
  // A first pass of 3400 microseconds counts as 3 + 1 = 4 ms, so stamps 196 ms apart still pass.
  EXPECT_GE(second["sampledAtUnixMs"].get<uint64_t>() - first["sampledAtUnixMs"].get<uint64_t>() + firstWorkMs, 200U);
}

TEST(Monitoring, StreamingAtTheShortestIntervalGivesConsecutiveSpacedSnapshots) {
  Host host;
  host.expectHello();
  // Streaming is switched on before configure starts the timer; the other way round the first
  // timed snapshot could go unwritten, and the sequence seen here would not start at 1.
  host.writeLine(kStreamingOn);
  host.writeLine(configureLine(1, 1));
  std::vector<json> snapshots;
  for (int i = 0; i < 5; ++i) snapshots.push_back(host.readMessage());
  for (size_t i = 0; i < snapshots.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(snapshots[i]["type"], "snapshot");
    EXPECT_FALSE(snapshots[i].contains("requestId"));
    EXPECT_EQ(snapshots[i]["sequence"], i + 1);
    if (i > 0) {
      // The configure line asks for 1 ms, yet the stamps must lie 250 ms apart: the requested
      // interval is held to a minimum.
      EXPECT_GE(snapshots[i]["sampledAtUnixMs"].get<uint64_t>() - snapshots[i - 1]["sampledAtUnixMs"].get<uint64_t>(),
                250U);
    }
  }
}

TEST(Monitoring, StreamingOffStillFillsTheHistoryAndTurningItOnShowsTheJump) {
  Host host;
  host.expectHello();
  host.writeLine(kStreamingOn);
  // treemon's own one-process tree, so the history's record bound keeps every pass whatever the machine runs: with
  // the whole machine watched, a few thousand processes would fill it within the test's passes.
  host.writeLine(configureLine(static_cast<uint32_t>(host.pid()), 250));
  host.readMessage();
  host.writeLine(kStreamingOff);
  // A timed snapshot may be streamed before treemon reads the switch; the answer to this request marks the point
  // after which nothing more may arrive.
  host.writeLine(sampleNowLine("fence"));
  const uint64_t fenceSequence = awaitReply(host, "fence")["sequence"].get<uint64_t>();
  EXPECT_TRUE(host.readLinesFor(1200ms).empty()) << "timed samples go on, but none is written";
  host.writeLine(kStreamingOn);
  const uint64_t nextStreamed = host.readMessage()["sequence"].get<uint64_t>();
  // 1200 ms have room for four intervals of 250 ms, and asking for three leaves one for timing.
  // After a fence at 2, the next streamed snapshot must be 5 or later.
  EXPECT_GE(nextStreamed, fenceSequence + 3) << "the samples taken meanwhile used up their sequence numbers";

  host.writeLine(kStreamingOff);
  host.writeLine(readHistoryLine("h", 3600000));
  std::vector<uint64_t> sequences;
  for (json message = host.readMessage(); !message.is_null(); message = host.readMessage()) {
    // A timed snapshot streamed before the switch took effect may still arrive ahead of the
    // history or between its chunks.
    if (message["type"] != "historyChunk") continue;
    for (const json& snapshot : message["snapshots"]) sequences.push_back(snapshot["sequence"].get<uint64_t>());
    if (message["done"].get<bool>()) break;
  }
  // The history must reach back to the first pass and include the latest one streamed; passes made
  // since then may add more.
  ASSERT_GE(sequences.size(), nextStreamed);
  // Consecutive numbers from 1 show that the passes made while streaming was off were kept too.
  for (size_t i = 0; i < sequences.size(); ++i) EXPECT_EQ(sequences[i], i + 1);
}

TEST(Monitoring, SettingTheIntervalToZeroStopsTimedSamplesAtOnce) {
  Host host;
  host.expectHello();
  host.writeLine(kStreamingOn);
  host.writeLine(configureLine(1, 250));
  host.writeLine(R"({"type":"setSampleInterval","version":3,"sampleIntervalMs":0})");
  // At most the first timed sample, which may have come due before the command was read.
  EXPECT_LE(host.readLinesFor(1500ms).size(), 1U);
  // Only the timer is stopped: a request is still answered. The wait skips a timed snapshot that
  // may come before the answer.
  host.writeLine(sampleNowLine("still"));
  EXPECT_EQ(awaitReply(host, "still")["type"], "snapshot");
}

TEST(Monitoring, SampleNowWhileStreamingSharesTheCounterAndKeepsTimedSamplesComing) {
  Host host;
  host.expectHello();
  host.writeLine(kStreamingOn);
  host.writeLine(configureLine(1, 300));
  host.readMessage();
  host.writeLine(sampleNowLine("now"));
  std::vector<json> messages;
  for (int i = 0; i < 5; ++i) messages.push_back(host.readMessage());
  int answered = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    // The message read above was sequence 1, so these five must be 2 to 6, whether timed or
    // requested.
    EXPECT_EQ(messages[i]["sequence"], i + 2);
    if (messages[i].contains("requestId")) {
      ++answered;
      EXPECT_EQ(messages[i]["requestId"], "now");
    }
  }
  // The reply is counted, not expected at a fixed place, since timed snapshots may come before it.
  // One reply among five leaves four timed ones, so the request did not stop the timer.
  EXPECT_EQ(answered, 1);
}

TEST(Monitoring, HistoryOfThirtyThreeSamplesComesInChunksOfThirtyTwoAndOne) {
  // A small tree of the test's own, so that 33 snapshots stay far below the history's record bound on any machine.
  ProcessTree tree;
  Host host;
  host.expectHello();
  host.writeLine(configureLine(static_cast<uint32_t>(tree.root()), 0));
  // All the requests are queued at once, and the 200 ms spacing between passes stretches the
  // answers over at least 32 times 200 ms, 6.4 s.
  for (int i = 0; i < 33; ++i) host.writeLine(sampleNowLine("s" + std::to_string(i)));
  for (int i = 0; i < 33; ++i) ASSERT_EQ(host.readMessage(30s)["requestId"], "s" + std::to_string(i));
  host.writeLine(readHistoryLine("h-33", 3600000));
  const json first = host.readMessage();
  const json second = host.readMessage();
  EXPECT_EQ(first["requestId"], "h-33");
  EXPECT_EQ(first["done"], false);
  EXPECT_EQ(first["snapshots"].size(), 32U);
  EXPECT_EQ(second["requestId"], "h-33");
  EXPECT_EQ(second["done"], true);
  ASSERT_EQ(second["snapshots"].size(), 1U);
  // The chunks run from the oldest pass to the latest, so the one left over for the second chunk
  // is the last.
  EXPECT_EQ(second["snapshots"][0]["sequence"], 33);
  // The request id belongs to the message that answered sampleNow, not to the stored pass, so the
  // history does not repeat it.
  for (const json& snapshot : first["snapshots"]) EXPECT_FALSE(snapshot.contains("requestId"));

  host.writeLine(readHistoryLine("h-0", 0));
  const json none = host.readMessage();
  EXPECT_EQ(none["done"], true);
  // Even an empty window is answered with a closing chunk, so a host is not left waiting. One
  // snapshot is allowed but not required, so the test does not depend on what happens at the
  // window's edge.
  EXPECT_LE(none["snapshots"].size(), 1U);
}

TEST(Monitoring, ProcessTableWorksBeforeConfigureAndEnumeratesAfreshEachTime) {
  Host host;
  const json hello = host.expectHello();
  host.writeLine(R"({"type":"processTable","version":3,"requestId":""})");
  const json first = host.readMessage();
  EXPECT_EQ(first["type"], "processTable");
  // An empty request id is valid and comes back as it was sent.
  EXPECT_EQ(first["requestId"], "");
  std::vector<uint32_t> pids;
  for (const json& entry : first["processes"]) {
    pids.push_back(entry["pid"].get<uint32_t>());
    if (entry["pid"] == hello["sidecarPid"]) {
      EXPECT_EQ(entry["ppid"].get<uint32_t>(), static_cast<uint32_t>(::getpid()));
    }
  }
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_EQ(std::count(pids.begin(), pids.end(), 0U), 0);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), hello["sidecarPid"].get<uint32_t>()), 1);

  // Started only after the first listing, so finding it in the second and not in the first shows
  // that the table was read again.
  ProcessTree tree;
  host.writeLine(R"({"type":"processTable","version":3,"requestId":"second"})");
  const json second = host.readMessage();
  bool listed = false;
  for (const json& entry : second["processes"]) listed = listed || entry["pid"] == tree.root();
  EXPECT_TRUE(listed);
  EXPECT_EQ(std::count(pids.begin(), pids.end(), static_cast<uint32_t>(tree.root())), 0);
}

TEST(Monitoring, HostClosingStandardOutputBeforeASnapshotEndsWithStatusOne) {
  Host host;
  host.expectHello();
  host.writeLine(configureLine(1, 0));
  // Closed before the request is sent, so the snapshot cannot slip out first; configure with
  // interval 0 writes nothing by itself.
  host.closeStdout();
  host.writeLine(sampleNowLine("lost"));
  EXPECT_EQ(host.waitExit(), 1);
  const std::string stderrText = host.readStderr();
  // rfind from position 0 can match only at the very start, so this tests the prefix; together
  // with the single line feed counted below, it asks for exactly one error line.
  EXPECT_EQ(stderrText.rfind("Error: ", 0), 0U) << stderrText;
  EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1) << stderrText;
}

}  // namespace
}  // namespace treemon::e2e
