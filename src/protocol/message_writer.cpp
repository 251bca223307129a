#include "protocol/message_writer.h"

#include <charconv>
#include <cstring>

#include "base/base.h"
#include "protocol/float_format.h"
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

// Bytes that a JSON string must escape: the control range, the double quote and the backslash.
constexpr bool needsEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The most bytes one escaped byte takes: \u00XX.
constexpr size_t kMaxEscapedBytesPerByte = 6;

// Writes the JSON escape of a byte that needsEscape at out and returns the end of what it wrote.
char* writeEscape(char* out, unsigned char byte) {
  *out++ = '\\';
  switch (byte) {
    case '\b':
      *out++ = 'b';
      break;
    case '\t':
      *out++ = 't';
      break;
    case '\n':
      *out++ = 'n';
      break;
    case '\f':
      *out++ = 'f';
      break;
    case '\r':
      *out++ = 'r';
      break;
    case '"':
    case '\\':
      *out++ = static_cast<char>(byte);
      break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[byte >> 4];
      *out++ = kHex[byte & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string describeIoFailure(const IoStatus& status) {
  std::string text = "failed to write to standard output: ";
  const int errorNumber = status.errorNumber.value_or(0);
  text += errorNumber == 0 ? std::string("the write accepted no bytes") : osErrorText(errorNumber);
  return text;
}

MessageWriter::MessageWriter(int fd) : fd_(fd), buffer_(new char[kBufferCapacity]) {}

void MessageWriter::writeAll(const char* data, size_t size) {
  if (!failure_.ok()) return;
  // A host that is slow to read is waited for, not treated as gone.
  const IoOutcome written = treemon::writeAll(fd_, std::string_view(data, size));
  if (written.bytes < size) failure_ = IoStatus{written.errorNumber};
}

void MessageWriter::drain() {
  const size_t count = pending_;
  pending_ = 0;
  writeAll(buffer_.get(), count);
}

void MessageWriter::raw(std::string_view piece) {
  // An empty piece may have no storage at all, which memcpy must not be handed even for no bytes.
  if (!failure_.ok() || piece.empty()) return;
  if (piece.size() > kBufferCapacity - pending_) {
    drain();
    if (piece.size() >= kBufferCapacity) {
      writeAll(piece.data(), piece.size());
      return;
    }
  }
  std::memcpy(buffer_.get() + pending_, piece.data(), piece.size());
  pending_ += piece.size();
}

void MessageWriter::text(std::string_view value) {
  raw("\"");
  escaped(value);
  raw("\"");
}

void MessageWriter::escaped(std::string_view value) {
  size_t runStart = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (!needsEscape(byte)) continue;
    raw(value.substr(runStart, i - runStart));
    runStart = i + 1;
    char escape[kMaxEscapedBytesPerByte];
    raw(std::string_view(escape, static_cast<size_t>(writeEscape(escape, byte) - escape)));
  }
  raw(value.substr(runStart));
}

void MessageWriter::describedString(std::string_view value) {
  // One buffer's worth at a time: the description of a long value is never held whole.
  std::string piece;
  piece.reserve(kBufferCapacity + kMaxDescribedCharacterBytes);
  escaped("\"");
  for (size_t from = 0; from < value.size() && failure_.ok();) {
    piece.clear();
    from = appendDescribedPiece(piece, value, from, kBufferCapacity);
    escaped(piece);
  }
  escaped("\"");
}

void MessageWriter::u64(uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  raw(std::string_view(digits, static_cast<size_t>(end - digits)));
}

void MessageWriter::u64Member(std::string_view member, uint64_t value) {
  constexpr size_t kMaxDigits = 20;
  if (!failure_.ok()) return;
  if (kBufferCapacity - pending_ < member.size() + kMaxDigits) {
    drain();
    if (!failure_.ok()) return;
  }
  char* out = buffer_.get() + pending_;
  std::memcpy(out, member.data(), member.size());
  out += member.size();
  out = std::to_chars(out, out + kMaxDigits, value).ptr;
  pending_ = static_cast<size_t>(out - buffer_.get());
}

void MessageWriter::textMember(std::string_view member, std::string_view value) {
  constexpr size_t kDirectValueLimit = kBufferCapacity / 4 / kMaxEscapedBytesPerByte;
  if (!failure_.ok()) return;
  if (value.size() > kDirectValueLimit) {
    raw(member);
    text(value);
    return;
  }
  const size_t mostBytes = member.size() + value.size() * kMaxEscapedBytesPerByte + 2;
  if (kBufferCapacity - pending_ < mostBytes) {
    drain();
    if (!failure_.ok()) return;
  }
  char* out = buffer_.get() + pending_;
  std::memcpy(out, member.data(), member.size());
  out += member.size();
  *out++ = '"';
  for (const char character : value) {
    const auto byte = static_cast<unsigned char>(character);
    if (needsEscape(byte)) {
      out = writeEscape(out, byte);
    } else {
      *out++ = character;
    }
  }
  *out++ = '"';
  pending_ = static_cast<size_t>(out - buffer_.get());
}

void MessageWriter::f32(float value) {
  char scratch[kMaxFloatTextBytes];
  raw(std::string_view(scratch, formatFloat32(value, scratch)));
}

void MessageWriter::boolean(bool value) { raw(value ? "true" : "false"); }

void MessageWriter::beginMessage(std::string_view type) {
  raw(R"({"version":)");
  u64(kProtocolVersion);
  raw(R"(,"type":")");
  raw(type);
  raw("\"");
}

IoStatus MessageWriter::finish() {
  raw("\n");
  if (failure_.ok()) drain();
  // A raw descriptor has no user-space buffer beyond ours, so draining it is the flush.
  const IoStatus status = failure_;
  failure_ = IoStatus{};
  pending_ = 0;
  return status;
}

IoStatus MessageWriter::sendHello(uint32_t sidecarPid) {
  beginMessage("hello");
  raw(R"(,"sidecarVersion":)");
  text(kSidecarVersion);
  raw(R"(,"sidecarPid":)");
  u64(sidecarPid);
  raw(R"(,"platform":)");
  text(kPlatform);
  raw(R"(,"arch":)");
  text(kArch);
  raw(R"(,"capabilities":{"cumulativeCpuTime":true,"currentCpuPercent":true,)"
      R"("residentMemory":true,"virtualMemory":true,"ioBytes":true,"processStartTime":true,"processTree":true}})");
  return finish();
}

IoStatus MessageWriter::sendError(std::string_view code, std::string_view message, bool recoverable) {
  return errorMessage(code, message, std::nullopt, {}, recoverable);
}

IoStatus MessageWriter::sendRejection(std::string_view code, const RejectionText& message, bool recoverable) {
  return errorMessage(code, message.head, message.quotedString, message.tail, recoverable);
}

IoStatus MessageWriter::errorMessage(std::string_view code, std::string_view head,
                                     const std::optional<std::string>& quoted, std::string_view tail,
                                     bool recoverable) {
  beginMessage("error");
  raw(R"(,"code":)");
  text(code);
  raw(R"(,"message":")");
  escaped(head);
  if (quoted) describedString(*quoted);
  escaped(tail);
  raw(R"(","recoverable":)");
  boolean(recoverable);
  raw("}");
  return finish();
}

void MessageWriter::snapshotObject(const Snapshot& snapshot, bool withRequestId) {
  beginMessage("snapshot");
  raw(R"(,"sequence":)");
  u64(snapshot.sequence);
  raw(R"(,"sampledAtUnixMs":)");
  u64(snapshot.sampledAtUnixMs);
  raw(R"(,"collectionDurationMicros":)");
  u64(snapshot.collectionDurationMicros);
  raw(R"(,"scannedProcessCount":)");
  u64(snapshot.scannedProcessCount);
  raw(R"(,"retainedProcessCount":)");
  u64(snapshot.retainedProcessCount);
  raw(R"(,"inaccessibleProcessCount":)");
  u64(snapshot.inaccessibleProcessCount);
  if (withRequestId && snapshot.requestId) {
    raw(R"(,"requestId":)");
    text(*snapshot.requestId);
  }
  raw(R"(,"externalProcesses":[)");
  bool first = true;
  for (const ExternalProcess& external : snapshot.externalProcesses) {
    raw(first ? R"({"pid":)" : R"(,{"pid":)");
    first = false;
    u64(external.pid);
    raw(R"(,"startTimeMs":)");
    if (external.startTimeMs) {
      u64(*external.startTimeMs);
    } else {
      raw("null");
    }
    raw("}");
  }
  raw(R"(],"processes":[)");
  first = true;
  for (const ProcessSample& sample : snapshot.processes) {
    u64Member(first ? R"({"pid":)" : R"(,{"pid":)", sample.pid);
    first = false;
    u64Member(R"(,"ppid":)", sample.ppid);
    u64Member(R"(,"startTimeMs":)", sample.startTimeMs);
    u64Member(R"(,"runTimeMs":)", sample.runTimeMs);
    textMember(R"(,"name":)", sample.name);
    textMember(R"(,"command":)", sample.command);
    textMember(R"(,"status":)", sample.status);
    raw(R"(,"cpuPercent":)");
    f32(sample.cpuPercent);
    u64Member(R"(,"cpuTimeMs":)", sample.cpuTimeMs);
    u64Member(R"(,"residentBytes":)", sample.residentBytes);
    u64Member(R"(,"virtualBytes":)", sample.virtualBytes);
    u64Member(R"(,"ioReadBytes":)", sample.ioReadBytes);
    u64Member(R"(,"ioWriteBytes":)", sample.ioWriteBytes);
    raw(sample.ioSemantics == IoSemantics::Storage ? R"(,"ioSemantics":"storage"})" : R"(,"ioSemantics":"all-io"})");
  }
  raw("]}");
}

IoStatus MessageWriter::sendSnapshot(const Snapshot& snapshot) {
  snapshotObject(snapshot, true);
  return finish();
}

IoStatus MessageWriter::sendHistoryChunk(std::string_view requestId, bool done,
                                         std::span<const Snapshot* const> snapshots) {
  beginMessage("historyChunk");
  raw(R"(,"requestId":)");
  text(requestId);
  raw(R"(,"done":)");
  boolean(done);
  raw(R"(,"snapshots":[)");
  bool first = true;
  for (const Snapshot* snapshot : snapshots) {
    if (!first) raw(",");
    first = false;
    // The element form never carries a request id, whatever the copy holds.
    snapshotObject(*snapshot, false);
  }
  raw("]}");
  return finish();
}

IoStatus MessageWriter::sendProcessTable(std::string_view requestId, std::span<const ProcessTableEntry> entries) {
  beginMessage("processTable");
  raw(R"(,"requestId":)");
  text(requestId);
  raw(R"(,"processes":[)");
  bool first = true;
  for (const ProcessTableEntry& entry : entries) {
    raw(first ? R"({"pid":)" : R"(,{"pid":)");
    first = false;
    u64(entry.pid);
    raw(R"(,"ppid":)");
    u64(entry.ppid);
    raw(R"(,"name":)");
    text(entry.name);
    raw("}");
  }
  raw("]}");
  return finish();
}

void MessageWriter::close() {
  if (fd_ < 0) return;
  drain();
  failure_ = IoStatus{};
  fd_ = -1;
}

}  // namespace treemon
