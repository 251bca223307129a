#include "control/command_intake.h"

#include <unistd.h>

#include <cerrno>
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
  return IntakeErrorText{std::string(kInvalidCommandPrefix) + renderParseError(std::get<CommandParseError>(parsed))};
}

enum class Next { KeepReading, Stop };

// A bad line never stops the intake; a line that is not UTF-8 always does, whether or not its error got through.
Next handleLine(const FramedLine& line, CommandParser& parser, CommandChannel& channel) {
  switch (line.kind) {
    case LineKind::Blank:
      return Next::KeepReading;
    case LineKind::NotUtf8:
      channel.send(readFailureText(kNotUtf8Description));
      return Next::Stop;
    case LineKind::Text:
      break;
  }
  return channel.send(itemFor(parser.parse(line.text))) ? Next::KeepReading : Next::Stop;
}

void readUntilStop(int inputFd, CommandChannel& channel) {
  LineFramer framer;
  CommandParser parser;
  for (;;) {
    while (const std::optional<FramedLine> line = framer.nextLine()) {
      if (handleLine(*line, parser, channel) == Next::Stop) return;
    }
    const std::span<char> space = framer.spaceForRead();
    const ssize_t count = ::read(inputFd, space.data(), space.size());
    if (count > 0) {
      framer.commitRead(static_cast<size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    // A descriptor that was never open is an input that has ended, not a failure.
    if (count == 0 || errno == EBADF) {
      if (const std::optional<FramedLine> last = framer.finishInput()) handleLine(*last, parser, channel);
      return;
    }
    const int readError = errno;
    channel.send(readFailureText(osErrorText(readError)));
    return;
  }
}

}  // namespace

void runCommandIntake(int inputFd, CommandChannel& channel) {
  readUntilStop(inputFd, channel);
  channel.closeSender();
}

}  // namespace treemon
