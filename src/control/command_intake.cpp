#include "control/command_intake.h"

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "base/base.h"
#include "control/line_framer.h"

namespace treemon {
namespace {

constexpr std::string_view kInvalidCommandPrefix = "invalid command: ";
constexpr std::string_view kReadFailurePrefix = "failed reading command stream: ";
constexpr std::string_view kNotUtf8Description = "stream did not contain valid UTF-8";

IntakeErrorText readFailureText(std::string_view description) {
  return IntakeErrorText{std::string(kReadFailurePrefix) + std::string(description)};
}

IntakeItem itemFor(ParsedCommand parsed) {
  if (auto* command = std::get_if<Command>(&parsed)) return IntakeItem{std::move(*command)};
  // The rejection may quote a value as long as the line: it travels as read and is described as it is written.
  return IntakeErrorText{renderParseError(std::get<CommandParseError>(std::move(parsed)), kInvalidCommandPrefix)};
}

enum class Next { KeepReading, Stop };

// A bad line never stops the intake; a line that is not UTF-8 always does, whether or not its error got through.
Next handleLine(const FramedLine& line, CommandChannel& channel) {
  switch (line.kind) {
    case LineKind::Blank:
      return Next::KeepReading;
    case LineKind::NotUtf8:
      channel.send(readFailureText(kNotUtf8Description));
      return Next::Stop;
    case LineKind::Text:
      break;
  }
  return channel.send(itemFor(parseCommand(line.text))) ? Next::KeepReading : Next::Stop;
}

void readUntilStop(int inputFd, CommandChannel& channel) {
  LineFramer framer;
  for (;;) {
    while (const std::optional<FramedLine> line = framer.nextLine()) {
      if (handleLine(*line, channel) == Next::Stop) return;
    }
    const IoOutcome read = readSome(inputFd, framer.spaceForRead());
    if (read.bytes > 0) {
      framer.commitRead(read.bytes);
      continue;
    }
    // A descriptor that was never open is an input that has ended, not a failure.
    if (read.errorNumber == 0 || read.errorNumber == EBADF) {
      if (const std::optional<FramedLine> last = framer.finishInput()) handleLine(*last, channel);
      return;
    }
    channel.send(readFailureText(osErrorText(read.errorNumber)));
    return;
  }
}

}  // namespace

void runCommandIntake(int inputFd, CommandChannel& channel) {
  // Memory runs out here mostly for a line too long to hold. Unwinding lets go of the line, and the main thread is
  // told, so the process ends between two messages instead of perhaps in the middle of one.
  try {
    readUntilStop(inputFd, channel);
  } catch (const std::bad_alloc&) {
    channel.closeSender(SenderEnd::OutOfMemory);
    return;
  }
  channel.closeSender();
}

}  // namespace treemon
