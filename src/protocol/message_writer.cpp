/*
 * Turns each outbound message into calls on json_, which appends the text to sink_ as it comes,
 * with no message built in memory first. A send opens its object with messageBegin, writes its
 * members in wire order and finishes through messageEnd, whose status it returns. Snapshots
 * differ: snapshotObject writes a complete object, closing brace included, so the same code serves
 * both a line of its own and an element of a history chunk. Line feeds within strings are escaped,
 * so the raw one written at the end is what separates messages.
 */
#include "protocol/message_writer.h"

#include "base/base.h"
#include "protocol/parse_error_text.h"
#include "protocol/protocol.h"
#include "values/values.h"

namespace treemon {
namespace {

// The target this build runs on, fixed when it is compiled rather than guessed at run time. Only Linux has a
// process source; a port adds its platform here beside its source.
#if defined(__linux__)
constexpr std::string_view kPlatform = "linux";
#else
#error "treemon reports the platform it was built for; name this one"
#endif
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "treemon reports the architecture it was built for; name this one"
#endif

// The most one character adds to a description: \u{10ffff}.
constexpr size_t kMaxDescribedCharacterBytes = 10;

}  // namespace

// A missing error number and the number 0 give the same text, that of a write that took nothing;
// other numbers are worded by osErrorText.
std::string describeIoFailure(const IoStatus& status) {
  std::string text = "failed to write to standard output: ";
  const int errorNumber = status.errorNumber.value_or(0);
  text += errorNumber == 0 ? std::string("the write accepted no bytes") : osErrorText(errorNumber);
  return text;
}

// Leaves the object open for the caller's members. The type is copied without escaping, so it must
// be a constant that holds no quote, backslash or control byte.
void MessageWriter::messageBegin(std::string_view type) {
  json_.objectBegin();
  json_.unsignedMember("version", kProtocolVersion);
  json_.plainStringMember("type", type);
}

// The brace comes before the line feed because lineEnd asserts that no container is open. The
// json_ calls return nothing, so a failed write reaches the caller only through the status of
// endMessage.
IoStatus MessageWriter::messageEnd() {
  json_.objectEnd();
  json_.lineEnd();
  return sink_.endMessage();
}

IoStatus MessageWriter::sendHello(uint32_t sidecarPid) {
  messageBegin("hello");
  json_.stringMember("sidecarVersion", kSidecarVersion);
  json_.unsignedMember("sidecarPid", sidecarPid);
  json_.stringMember("platform", kPlatform);
  json_.stringMember("arch", kArch);
  json_.key("capabilities");
  json_.objectBegin();
  for (const std::string_view capability : {"cumulativeCpuTime", "currentCpuPercent", "residentMemory", "virtualMemory",
                                            "ioBytes", "processStartTime", "processTree"}) {
    json_.boolMember(capability, true);
  }
  json_.objectEnd();
  return messageEnd();
}

// With no quoted value and an empty tail, the whole message is the head; an empty piece writes
// nothing.
IoStatus MessageWriter::sendError(std::string_view code, std::string_view message, bool recoverable) {
  return errorMessage(code, message, std::nullopt, {}, recoverable);
}

IoStatus MessageWriter::sendRejection(std::string_view code, const RejectionText& message, bool recoverable) {
  return errorMessage(code, message.head, message.quotedString, message.tail, recoverable);
}

IoStatus MessageWriter::errorMessage(std::string_view code, std::string_view head,
                                     const std::optional<std::string>& quoted, std::string_view tail,
                                     bool recoverable) {
  // One buffer's worth at a time: the description of a long value is never held whole. Its room is taken before the
  // message begins, as no send may take memory once its bytes can have reached the descriptor: memory running out
  // then would end the process in the middle of a line.
  std::string piece;
  if (quoted) piece.reserve(kBufferCapacity + kMaxDescribedCharacterBytes);
  messageBegin("error");
  json_.stringMember("code", code);
  json_.key("message");
  json_.stringBegin();
  json_.stringPiece(head);
  if (quoted) {
    // The value is escaped twice: first described, then escaped for JSON by stringPiece. A value
    // a"b is described as a\"b and stands on the wire as a\\\"b, between two \" for these outer
    // quotes. An empty value still gets its pair of quotes, while an absent one gets none.
    json_.stringPiece("\"");
    for (size_t from = 0; from < quoted->size();) {
      // Clearing keeps the reserved room. A piece grows only while it is shorter than
      // kBufferCapacity, so at its longest it is one byte short and then gains a character of 10
      // bytes: kBufferCapacity + 9, within what was reserved.
      piece.clear();
      from = appendDescribedPiece(piece, *quoted, from, kBufferCapacity);
      json_.stringPiece(piece);
    }
    json_.stringPiece("\"");
  }
  json_.stringPiece(tail);
  json_.stringEnd();
  json_.boolMember("recoverable", recoverable);
  return messageEnd();
}

// Ends with the object closed but no line feed, so the caller decides whether it is a line or an
// array element.
void MessageWriter::snapshotObject(const Snapshot& snapshot, std::optional<std::string_view> requestId) {
  messageBegin("snapshot");
  json_.unsignedMember("sequence", snapshot.sequence);
  json_.unsignedMember("sampledAtUnixMs", snapshot.sampledAtUnixMs);
  json_.unsignedMember("collectionDurationMicros", snapshot.collectionDurationMicros);
  json_.unsignedMember("scannedProcessCount", snapshot.scannedProcessCount);
  json_.unsignedMember("retainedProcessCount", snapshot.retainedProcessCount);
  json_.unsignedMember("inaccessibleProcessCount", snapshot.inaccessibleProcessCount);
  // Left out altogether when absent, unlike an external process's startTimeMs below, which is then
  // written as null.
  if (requestId) json_.stringMember("requestId", *requestId);
  json_.key("externalProcesses");
  json_.arrayBegin();
  for (const ExternalProcess& external : snapshot.externalProcesses) {
    json_.objectBegin();
    json_.unsignedMember("pid", external.pid);
    if (external.startTimeMs) {
      json_.unsignedMember("startTimeMs", *external.startTimeMs);
    } else {
      json_.nullMember("startTimeMs");
    }
    json_.objectEnd();
  }
  json_.arrayEnd();
  json_.key("processes");
  json_.arrayBegin();
  for (const ProcessSample& sample : snapshot.processes) {
    json_.objectBegin();
    json_.unsignedMember("pid", sample.pid);
    json_.unsignedMember("ppid", sample.ppid);
    json_.unsignedMember("startTimeMs", sample.startTimeMs);
    json_.unsignedMember("runTimeMs", sample.runTimeMs);
    json_.textMember("name", sample.name);
    json_.textMember("command", sample.command);
    json_.textMember("status", sample.status);
    json_.floatMember("cpuPercent", sample.cpuPercent);
    json_.unsignedMember("cpuTimeMs", sample.cpuTimeMs);
    json_.unsignedMember("residentBytes", sample.residentBytes);
    json_.unsignedMember("virtualBytes", sample.virtualBytes);
    json_.unsignedMember("ioReadBytes", sample.ioReadBytes);
    json_.unsignedMember("ioWriteBytes", sample.ioWriteBytes);
    // Any value other than Storage is reported as all-io.
    json_.plainStringMember("ioSemantics", sample.ioSemantics == IoSemantics::Storage ? "storage" : "all-io");
    json_.objectEnd();
  }
  json_.arrayEnd();
  json_.objectEnd();
}

IoStatus MessageWriter::sendSnapshot(const Snapshot& snapshot, std::optional<std::string_view> requestId) {
  // messageEnd would not do here: the object is already closed, and closing again would trip the
  // depth assertion.
  snapshotObject(snapshot, requestId);
  json_.lineEnd();
  return sink_.endMessage();
}

IoStatus MessageWriter::sendHistoryChunk(std::string_view requestId, bool done,
                                         std::span<const Snapshot* const> snapshots) {
  messageBegin("historyChunk");
  json_.stringMember("requestId", requestId);
  json_.boolMember("done", done);
  json_.key("snapshots");
  json_.arrayBegin();
  // Each pointer is dereferenced unchecked, so none may be null. JsonWriter puts the commas
  // between the objects, and an empty span gives an empty array.
  for (const Snapshot* snapshot : snapshots) snapshotObject(*snapshot, std::nullopt);
  json_.arrayEnd();
  return messageEnd();
}

IoStatus MessageWriter::sendProcessTable(std::string_view requestId, std::span<const ProcessTableEntry> entries) {
  messageBegin("processTable");
  json_.stringMember("requestId", requestId);
  json_.key("processes");
  json_.arrayBegin();
  for (const ProcessTableEntry& entry : entries) {
    json_.objectBegin();
    json_.unsignedMember("pid", entry.pid);
    json_.unsignedMember("ppid", entry.ppid);
    // Escaped as it is written, so a line feed in a process name becomes \n and cannot split the
    // message.
    json_.stringMember("name", entry.name);
    json_.objectEnd();
  }
  json_.arrayEnd();
  return messageEnd();
}

}  // namespace treemon
