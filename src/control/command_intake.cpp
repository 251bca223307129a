#include "control/command_intake.h"

#include <poll.h>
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
  // The rejection may quote a value as long as the line: it travels as read and is described as it is written.
  return IntakeErrorText{renderParseError(std::get<CommandParseError>(std::move(parsed)), kInvalidCommandPrefix)};
}

// Waits until fd has bytes or has ended. A host may hand over standard input with O_NONBLOCK set on the open file
// it shares with us; nothing to read yet then means wait, as a blocking read would. 0, or poll's errno.
int waitUntilReadable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    if (::poll(&ready, 1, -1) >= 0) return 0;  // an end, error or hang-up shows in the next read
    if (errno != EINTR) return errno;
  }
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
    const std::span<char> space = framer.spaceForRead();
    const ssize_t count = ::read(inputFd, space.data(), space.size());
    if (count > 0) {
      framer.commitRead(static_cast<size_t>(count));
      continue;
    }
    int readError = count < 0 ? errno : 0;
    if (readError == EINTR) continue;
    if (readError == EAGAIN || readError == EWOULDBLOCK) {
      readError = waitUntilReadable(inputFd);
      if (readError == 0) continue;
    }
    // A descriptor that was never open is an input that has ended, not a failure.
    if (count == 0 || readError == EBADF) {
      if (const std::optional<FramedLine> last = framer.finishInput()) handleLine(*last, channel);
      return;
    }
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
