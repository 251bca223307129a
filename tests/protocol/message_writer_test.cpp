#include "protocol/message_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "protocol/rejection_text.h"
#include "support/captured_output.h"
#include "values/values.h"

namespace treemon {
namespace {

using testing::CapturedOutput;

// Sets each value the expected lines show except ioSemantics. That one keeps its default, which
// kWorkerSnapshotLine expects to be written as "storage".
ProcessSample workerSample() {
  ProcessSample sample;
  sample.pid = 812;
  sample.ppid = 1;
  sample.startTimeMs = 1718000000000;
  sample.runTimeMs = 125000;
  sample.name = "worker";
  sample.command = "worker --serve";
  sample.status = "Run";
  sample.cpuPercent = 2.5F;
  sample.cpuTimeMs = 3140;
  sample.residentBytes = 52428800;
  sample.virtualBytes = 1073741824;
  sample.ioReadBytes = 4096;
  sample.ioWriteBytes = 8192;
  return sample;
}

// The counts are plain values, not derived from the lists: 412 scanned processes stand beside one
// retained entry, so the test sees that the writer copies them and does not count for itself.
Snapshot workerSnapshot() {
  Snapshot snapshot;
  snapshot.sequence = 42;
  snapshot.sampledAtUnixMs = 1718000125123;
  snapshot.collectionDurationMicros = 20511;
  snapshot.scannedProcessCount = 412;
  snapshot.retainedProcessCount = 1;
  snapshot.inaccessibleProcessCount = 0;
  snapshot.externalProcesses = {ExternalProcess{812, 1718000000000}};
  snapshot.processes = {workerSample()};
  return snapshot;
}

// The line of workerSnapshot sent with request id "r-1". The history chunk case reuses it with the
// requestId member cut out.
constexpr std::string_view kWorkerSnapshotLine =
    R"({"version":3,"type":"snapshot","sequence":42,"sampledAtUnixMs":1718000125123,"collectionDurationMicros":20511,)"
    R"("scannedProcessCount":412,"retainedProcessCount":1,"inaccessibleProcessCount":0,"requestId":"r-1",)"
    R"("externalProcesses":[{"pid":812,"startTimeMs":1718000000000}],"processes":[{"pid":812,"ppid":1,)"
    R"("startTimeMs":1718000000000,"runTimeMs":125000,"name":"worker","command":"worker --serve","status":"Run",)"
    R"("cpuPercent":2.5,"cpuTimeMs":3140,"residentBytes":52428800,"virtualBytes":1073741824,"ioReadBytes":4096,)"
    R"("ioWriteBytes":8192,"ioSemantics":"storage"}]})";

TEST(MessageWriter, WritesEveryMessageKindByteForByte) {
  Snapshot timed = workerSnapshot();
  timed.processes[0].ioSemantics = IoSemantics::AllIo;
  // JSON has no way to write NaN, so the expected line has null for cpuPercent, and the member
  // stays in place.
  timed.processes[0].cpuPercent = std::numeric_limits<float>::quiet_NaN();
  // A missing start time is also written as null and not left out, so each external process has
  // the same two members.
  timed.externalProcesses = {ExternalProcess{9, std::nullopt}};
  Snapshot empty;
  // The chunk holds pointers to the two local snapshots, and the lambdas below capture it by
  // reference. All of them have to stay alive until the loop at the end has sent every row.
  const Snapshot* chunk[] = {&timed, &empty};
  // The initialisers run name, pid, ppid, while the line is written as pid, ppid, name:
  // {"syslogd", 88, 1} becomes {"pid":88,"ppid":1,"name":"syslogd"}.
  const ProcessTableEntry table[] = {{"init", 1, 0}, {"syslogd", 88, 1}};

  const struct {
    std::string_view name;
    std::function<IoStatus(MessageWriter&)> send;
    std::string expected;
  } cases[] = {
      {"hello", [](MessageWriter& w) { return w.sendHello(812); },
       R"({"version":3,"type":"hello","sidecarVersion":"0.1.0","sidecarPid":812,"platform":"linux","arch":")" TREEMON_ARCH
       R"(",)"
       R"("capabilities":{"cumulativeCpuTime":true,"currentCpuPercent":true,"residentMemory":true,)"
       R"("virtualMemory":true,"ioBytes":true,"processStartTime":true,"processTree":true}})"},
      {"error",
       [](MessageWriter& w) { return w.sendError("not-configured", "configure must be sent before sampling", true); },
       R"({"version":3,"type":"error","code":"not-configured","message":"configure must be sent before sampling",)"
       R"("recoverable":true})"},
      {"snapshot answering sampleNow", [](MessageWriter& w) { return w.sendSnapshot(workerSnapshot(), "r-1"); },
       std::string(kWorkerSnapshotLine)},
      {"timed snapshot: no requestId member, null start time and cpuPercent, all-io",
       [&](MessageWriter& w) { return w.sendSnapshot(timed); },
       R"({"version":3,"type":"snapshot","sequence":42,"sampledAtUnixMs":1718000125123,)"
       R"("collectionDurationMicros":20511,"scannedProcessCount":412,"retainedProcessCount":1,)"
       R"("inaccessibleProcessCount":0,"externalProcesses":[{"pid":9,"startTimeMs":null}],"processes":[{"pid":812,)"
       R"("ppid":1,"startTimeMs":1718000000000,"runTimeMs":125000,"name":"worker","command":"worker --serve",)"
       R"("status":"Run","cpuPercent":null,"cpuTimeMs":3140,"residentBytes":52428800,"virtualBytes":1073741824,)"
       R"("ioReadBytes":4096,"ioWriteBytes":8192,"ioSemantics":"all-io"}]})"},
      {"empty snapshot keeps both lists", [&](MessageWriter& w) { return w.sendSnapshot(empty); },
       R"({"version":3,"type":"snapshot","sequence":0,"sampledAtUnixMs":0,"collectionDurationMicros":0,)"
       R"("scannedProcessCount":0,"retainedProcessCount":0,"inaccessibleProcessCount":0,"externalProcesses":[],)"
       R"("processes":[]})"},
      {"a list of objects ending in a number or in null, separated by commas",
       [](MessageWriter& w) {
         Snapshot externals;
         // The null sits in the middle on purpose, so one comma follows a number and the next
         // follows a null.
         externals.externalProcesses = {{10, 5000}, {11, std::nullopt}, {12, 6000}};
         // An empty request id is still an id: the line carries "requestId":"". Only a call
         // without that argument, as in the timed snapshot, leaves the member out.
         return w.sendSnapshot(externals, "");
       },
       R"({"version":3,"type":"snapshot","sequence":0,"sampledAtUnixMs":0,"collectionDurationMicros":0,)"
       R"("scannedProcessCount":0,"retainedProcessCount":0,"inaccessibleProcessCount":0,"requestId":"",)"
       R"("externalProcesses":[{"pid":10,"startTimeMs":5000},{"pid":11,"startTimeMs":null},)"
       R"({"pid":12,"startTimeMs":6000}],"processes":[]})"},
      {"history chunk elements carry no request id",
       [&](MessageWriter& w) {
         const Snapshot worker = workerSnapshot();
         const Snapshot* elements[] = {&worker};
         // The expected text is kWorkerSnapshotLine without "requestId":"r-1", which is 18
         // characters with its trailing comma: 11 for the quoted name, 1 for the colon, 5 for the
         // quoted id and 1 for the comma. A different id in the constant needs a different length
         // here.
         return w.sendHistoryChunk("h-1", false, elements);
       },
       R"({"version":3,"type":"historyChunk","requestId":"h-1","done":false,"snapshots":[)" +
           std::string(kWorkerSnapshotLine)
               .replace(std::string(kWorkerSnapshotLine).find(R"("requestId":"r-1",)"), 18, "") +
           "]}"},
      {"history chunk elements separated by commas",
       [&](MessageWriter& w) { return w.sendHistoryChunk("h", true, chunk); },
       R"({"version":3,"type":"historyChunk","requestId":"h","done":true,"snapshots":[{"version":3,"type":"snapshot",)"
       R"("sequence":42,"sampledAtUnixMs":1718000125123,"collectionDurationMicros":20511,"scannedProcessCount":412,)"
       R"("retainedProcessCount":1,"inaccessibleProcessCount":0,"externalProcesses":[{"pid":9,"startTimeMs":null}],)"
       R"("processes":[{"pid":812,"ppid":1,"startTimeMs":1718000000000,"runTimeMs":125000,"name":"worker",)"
       R"("command":"worker --serve","status":"Run","cpuPercent":null,"cpuTimeMs":3140,"residentBytes":52428800,)"
       R"("virtualBytes":1073741824,"ioReadBytes":4096,"ioWriteBytes":8192,"ioSemantics":"all-io"}]},)"
       R"({"version":3,"type":"snapshot","sequence":0,"sampledAtUnixMs":0,"collectionDurationMicros":0,)"
       R"("scannedProcessCount":0,"retainedProcessCount":0,"inaccessibleProcessCount":0,"externalProcesses":[],)"
       R"("processes":[]}]})"},
      {"empty done history chunk", [](MessageWriter& w) { return w.sendHistoryChunk("", true, {}); },
       R"({"version":3,"type":"historyChunk","requestId":"","done":true,"snapshots":[]})"},
      {"process table", [&](MessageWriter& w) { return w.sendProcessTable("pt-1", table); },
       R"({"version":3,"type":"processTable","requestId":"pt-1","processes":[{"pid":1,"ppid":0,"name":"init"},)"
       R"({"pid":88,"ppid":1,"name":"syslogd"}]})"},
      {"largest counts",
       [](MessageWriter& w) {
         Snapshot huge;
         // The sequence must keep all 20 digits of 18446744073709551615, which a signed or
         // floating-point conversion would lose.
         huge.sequence = std::numeric_limits<uint64_t>::max();
         return w.sendSnapshot(huge);
       },
       R"({"version":3,"type":"snapshot","sequence":18446744073709551615,"sampledAtUnixMs":0,)"
       R"("collectionDurationMicros":0,"scannedProcessCount":0,"retainedProcessCount":0,)"
       R"("inaccessibleProcessCount":0,"externalProcesses":[],"processes":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so the text holds one message and can be compared whole.
    CapturedOutput output;
    EXPECT_TRUE(c.send(output.writer()).ok());
    EXPECT_EQ(output.text(), c.expected + "\n");
  }
}

TEST(MessageWriter, EscapesTextAndPassesUtf8Through) {
  const struct {
    std::string_view name;
    // The value is a std::string built with an explicit length where needed, because one row
    // starts with a NUL byte, at which a plain literal would end.
    std::string value;
    std::string_view escaped;
  } cases[] = {
      {"quote, backslash, tab, 0x01", std::string("a\"b\\c\td\x01", 8), R"("a\"b\\c\td\u0001")"},
      {"named control escapes", "\b\f\n\r", R"("\b\f\n\r")"},
      {"other controls, lowercase hex", std::string("\x00\x1b\x1f", 3), R"("\u0000\u001b\u001f")"},
      {"slash and DEL unchanged", "/\x7f", "\"/\x7f\""},
      {"accented letters as UTF-8", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedOutput output;
    ASSERT_TRUE(output.writer().sendError("x", c.value, true).ok());
    const std::string expected = R"({"version":3,"type":"error","code":"x","message":)" + std::string(c.escaped) +
                                 R"(,"recoverable":true})" + "\n";
    EXPECT_EQ(output.text(), expected);

    // A snapshot writes its processes' texts by a path of its own; it must escape them alike.
    // The command is long enough to be a shared text, the others are held inline; each kind knows by itself
    // whether it needs escaping.
    const std::string tail(40, 'x');
    Snapshot snapshot = workerSnapshot();
    snapshot.processes[0].name = c.value;
    // The tail of 40 needs no escaping, so whether the command needs it depends on c.value alone,
    // just as for the short texts.
    snapshot.processes[0].command = c.value + tail;
    snapshot.processes[0].status = c.value;
    CapturedOutput snapshotOutput;
    ASSERT_TRUE(snapshotOutput.writer().sendSnapshot(snapshot).ok());
    const std::string line = snapshotOutput.text();
    // The closing quote is taken off the escaped value, the tail added, and the quote put back.
    // For the empty value, "" becomes a quote, 40 times x, and a quote.
    const std::string escapedCommand = std::string(c.escaped.substr(0, c.escaped.size() - 1)) + tail + '"';
    // The search text runs from the name through the whole command. It matches only if both values
    // are escaped correctly and directly follow each other.
    EXPECT_NE(line.find(R"("name":)" + std::string(c.escaped) + R"(,"command":)" + escapedCommand), std::string::npos)
        << line;
    EXPECT_NE(line.find(R"("status":)" + std::string(c.escaped) + R"(,"cpuPercent":)"), std::string::npos) << line;
  }
}

// Process texts of every length, up to many times the buffer, come out whole and escaped, wherever they fall in it.
TEST(MessageWriter, SnapshotTextsOfAnyLengthReadBack) {
  Snapshot snapshot = workerSnapshot();
  snapshot.processes.clear();
  // Nine lengths, each in two forms, give 18 processes in one snapshot. As their lines follow one
  // another, each text begins at a buffer position set by all the texts before it.
  for (const size_t length : {0UL, 1UL, 100UL, 2700UL, 2800UL, 9000UL, 16384UL, 70000UL, 300000UL}) {
    // Each length once with bytes to escape and once without, which is copied as it is.
    for (const bool isPlain : {false, true}) {
      ProcessSample sample = workerSample();
      // The pid is the position plus one, so the processes are numbered 1 to 18.
      sample.pid = static_cast<uint32_t>(snapshot.processes.size() + 1);
      std::string command;
      for (size_t i = 0; i < length; ++i) {
        command.push_back(isPlain ? static_cast<char>('a' + i % 26) : i % 5 == 0 ? '\x01' : i % 7 == 0 ? '"' : 'c');
      }
      sample.command = command;
      snapshot.processes.push_back(sample);
    }
  }
  // workerSnapshot set this to 1, so it is brought in line with the list.
  snapshot.retainedProcessCount = snapshot.processes.size();
  CapturedOutput output;
  ASSERT_TRUE(output.writer().sendSnapshot(snapshot).ok());
  const std::string written = output.text();
  // The first line feed must be the last byte. A raw one inside a text would split the message for
  // a reader that goes line by line.
  ASSERT_EQ(written.find('\n'), written.size() - 1);
  const nlohmann::json parsed = nlohmann::json::parse(written);
  ASSERT_EQ(parsed["processes"].size(), snapshot.processes.size());
  for (size_t index = 0; index < snapshot.processes.size(); ++index) {
    EXPECT_EQ(parsed["processes"][index]["command"], std::string(snapshot.processes[index].command.view()));
    // ioWriteBytes is written after the command, so this shows that the members behind a long text
    // are intact too.
    EXPECT_EQ(parsed["processes"][index]["ioWriteBytes"], 8192);
  }
}

// Long texts cross the writer's buffer in every way: runs that fit after a drain, runs written straight through,
// and escapes at the boundary. The line must come out whole and read back as the same text.
TEST(MessageWriter, MessagesLongerThanTheBufferArriveAsOneIntactLine) {
  constexpr size_t kCapacity = MessageWriter::kBufferCapacity;
  // The lengths lie just below, at and just above the capacity, then at several times that size.
  for (const size_t length : {kCapacity - 92, kCapacity, kCapacity + 1, 2 * kCapacity + 3000, 12 * kCapacity}) {
    SCOPED_TRACE(length);
    std::string text;
    // A quote at every 97th position, starting with the first, takes two bytes when escaped. The
    // written text therefore drifts from the source by one byte more with each quote.
    for (size_t i = 0; i < length; ++i) text.push_back(i % 97 == 0 ? '"' : static_cast<char>('a' + i % 26));
    CapturedOutput output;
    ASSERT_TRUE(output.writer().sendError("long", text, false).ok());
    const std::string written = output.text();
    ASSERT_EQ(written.find('\n'), written.size() - 1);
    EXPECT_EQ(nlohmann::json::parse(written)["message"], text);
  }
}

// A rejection's quoted value is described while it is written, one buffer at a time. Whatever the value, the line
// must be byte for byte the one written from the whole text, with cuts falling inside escapes and multi-byte
// characters.
TEST(MessageWriter, RejectionQuotingALongValueIsTheLineOfItsWholeText) {
  constexpr size_t kCapacity = MessageWriter::kBufferCapacity;
  std::string mixed;
  // The index takes the ten pieces in a scattered but repeatable order: i = 0 to 5 picks 0, 7, 4,
  // 2, 9, 6. The pieces are one to four bytes long, so characters and escapes land at varied
  // offsets. The NUL piece needs its explicit length, or it would be an empty view.
  for (size_t i = 0; mixed.size() < 3 * kCapacity; ++i) {
    static const std::string_view kPieces[] = {
        "\x7f", "a", "\"", "\\", "\xC2\x85", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\n", std::string_view("\0", 1),
        "\xFF"};
    mixed += kPieces[(i * 7 + i / 3) % std::size(kPieces)];
  }
  const struct {
    std::string_view name;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"short", "ab\x7f"},
      {"DEL only, six times longer described", std::string(kCapacity / 2, '\x7f')},
      {"printable past the buffer", std::string(kCapacity + 1000, 'x')},
      {"mixed", mixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RejectionText rejection("invalid command: invalid type: string ", c.value,
                                  ", expected u32 at line 1 column 9");
    CapturedOutput piecewise;
    ASSERT_TRUE(piecewise.writer().sendRejection("invalid-command", rejection, true).ok());
    // The reference line joins the rejection's text first and sends it as an ordinary error. Both
    // paths have to agree on quoting, on escaping and on the text before and after the value.
    CapturedOutput whole;
    ASSERT_TRUE(whole.writer().sendError("invalid-command", joinedText(rejection), true).ok());
    EXPECT_EQ(piecewise.text(), whole.text());
  }
  // A rejection that quotes nothing is sent as its bare text, without added quotes.
  CapturedOutput plain;
  ASSERT_TRUE(
      plain.writer().sendRejection("invalid-command", RejectionText("trailing comma at line 1 column 5"), true).ok());
  EXPECT_EQ(plain.text(),
            R"({"version":3,"type":"error","code":"invalid-command","message":"trailing comma at line 1 column 5",)"
            R"("recoverable":true})"
            "\n");
}

// With SIGPIPE ignored, writing to a pipe that nobody reads returns EPIPE instead of killing the
// test process. The read end is closed before the writer sends anything, so the very first message
// fails. The setting holds for the whole process and is not put back.
TEST(MessageWriter, SendFailsOnceTheReaderHasGone) {
  ::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  MessageWriter writer(ends[1]);
  const IoStatus status = writer.sendHello(1);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.errorNumber, EPIPE);
  // 32 is the number of EPIPE on Linux, and "Broken pipe" is the system's own text for it.
  EXPECT_EQ(describeIoFailure(status), "failed to write to standard output: Broken pipe (os error 32)");
  // The writer is closed while its descriptor is still open; the test then closes the descriptor
  // itself.
  writer.close();
  ::close(ends[1]);
}

// A line is handed over completely before send returns, so a host reading line by line never waits on a batch.
TEST(MessageWriter, EachSendReachesTheReaderBeforeItReturns) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  MessageWriter writer(ends[1]);
  // The read follows each send on the same thread. If a line stayed behind in the writer, the read
  // would block on the empty pipe and the test would hang.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writer.sendError("c", std::to_string(i), true).ok());
    // One line here is 73 bytes, line feed included, so a single read has room for it. Anything
    // left from an earlier round would show up in the comparison.
    char buffer[256];
    const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
    ASSERT_GT(count, 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), R"({"version":3,"type":"error","code":"c","message":")" +
                                                                   std::to_string(i) + R"(","recoverable":true})" +
                                                                   "\n");
  }
  writer.close();
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace treemon
