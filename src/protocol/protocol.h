// What crosses the sidecar's standard streams: the commands the host sends, the rejection of a line that is not
// one, and the writer of every outbound message. Commands are built on the intake thread and moved to the main
// thread; the MessageWriter belongs to the main thread alone.
//
// The contract of this folder: other folders include only this header. It declares the commands and their parsing
// below and re-exports the headers marked so; everything else is private to the folder: the encoder under the
// writer (json_writer, byte_sink, float_format), and the parser with its command table, its JSON cursor and its
// rejection texts (command_parser, json_reader, parse_error_text, printable).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/message_writer.h"  // re-exports MessageWriter, IoStatus, describeIoFailure
#include "protocol/rejection_text.h"  // re-exports RejectionText
#include "values/values.h"            // not re-exported: ExternalProcessSet, which commands carry

namespace treemon {

inline constexpr uint32_t kProtocolVersion = 3;

struct Configure {
  uint32_t version = 0;
  uint32_t rootPid = 0;
  uint64_t sampleIntervalMs = 0;
  ExternalProcessSet externalProcesses{};  // folded as read: one entry per pid, the later entry winning
  bool operator==(const Configure&) const = default;
};

struct SetExternalProcesses {
  uint32_t version = 0;
  ExternalProcessSet processes{};  // folded as read: one entry per pid, the later entry winning
  bool operator==(const SetExternalProcesses&) const = default;
};

struct SetSampleInterval {
  uint32_t version = 0;
  uint64_t sampleIntervalMs = 0;
  bool operator==(const SetSampleInterval&) const = default;
};

struct SetStreaming {
  uint32_t version = 0;
  bool enabled = false;
  bool operator==(const SetStreaming&) const = default;
};

struct SampleNow {
  uint32_t version = 0;
  std::string requestId{};
  bool operator==(const SampleNow&) const = default;
};

struct ProcessTable {
  uint32_t version = 0;
  std::string requestId{};
  bool operator==(const ProcessTable&) const = default;
};

struct ReadHistory {
  uint32_t version = 0;
  std::string requestId{};
  uint64_t windowMs = 0;
  bool operator==(const ReadHistory&) const = default;
};

struct Shutdown {
  uint32_t version = 0;
  bool operator==(const Shutdown&) const = default;
};

// The alternatives stand in the order of the tags on the wire, which the rejection text lists in this order; each
// has its row in command_table.cpp, which says how the wire names it and its fields.
using Command = std::variant<Configure, SetExternalProcesses, SetSampleInterval, SetStreaming, SampleNow, ProcessTable,
                             ReadHistory, Shutdown>;

// Every command carries the protocol version it was written for.
uint32_t commandVersion(const Command& command);

struct TextPosition {
  uint64_t line = 1;
  uint64_t column = 0;  // bytes from 1
  bool operator==(const TextPosition&) const = default;
};

// Why one command line was rejected. The message is the finished template text; the position, where the kind of
// rejection carries one, is appended only when rendered.
struct CommandParseError {
  RejectionText message;
  std::optional<TextPosition> position{};
  bool operator==(const CommandParseError&) const = default;
};

using ParsedCommand = std::variant<Command, CommandParseError>;

// One line without its terminator in; a Command or the first problem met reading it from left to right out.
// Pure: keeps nothing between calls. The one way into command parsing.
ParsedCommand parseCommand(std::string_view line);

// The message, with " at line L column C" added to its tail when the error carries a position; the whole text
// after `prefix`, which is added to the head in place.
RejectionText renderParseError(CommandParseError&& error, std::string_view prefix = {});
// The same joined into one string.
std::string renderedParseErrorText(const CommandParseError& error);

}  // namespace treemon
