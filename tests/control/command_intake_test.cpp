/*
 * Runs the command intake over real descriptors and compares what crosses its channel with the
 * expected items. For most inputs one thread fills a pipe, the intake turns its lines into
 * commands or error texts on a second, and the test's thread gathers them until disconnection.
 * Other tests bring about a read error, a closed descriptor and a receiver that has already let
 * go.
 */
#include "control/command_intake.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace treemon {
namespace {

using namespace std::chrono_literals;

IntakeItem error(std::string text) { return IntakeErrorText{std::move(text)}; }

// Runs the intake on its own thread over fd and collects what crosses a fresh channel until the intake lets go.
std::vector<IntakeItem> intakeOn(int fd) {
  CommandChannel channel;
  // std::thread copies its arguments, so std::ref is needed for both threads to use one channel.
  // The join below comes before the channel is destroyed.
  std::thread intake(runCommandIntake, fd, std::ref(channel));
  std::vector<IntakeItem> items;
  for (;;) {
    Received received = channel.receive(10s);
    if (auto* item = std::get_if<IntakeItem>(&received)) {
      items.push_back(std::move(*item));
      continue;
    }
    // A timeout ends the loop too, and this tells it from the normal end.
    EXPECT_TRUE(std::holds_alternative<ChannelDisconnected>(received)) << "intake did not finish";
    break;
  }
  intake.join();
  return items;
}

// The same over a pipe that a writer thread fills with the input and then closes.
std::vector<IntakeItem> intakeOver(std::string input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written from its own thread because a pipe holds a limited amount and nothing reads it until
  // intakeOn runs. The lambda owns the input, and closing its end is what gives the intake an end
  // of input.
  std::thread writer([fd = fds[1], input = std::move(input)] {
    std::string_view left = input;
    while (!left.empty()) {
      const ssize_t written = ::write(fd, left.data(), left.size());
      if (written <= 0) break;
      left.remove_prefix(static_cast<size_t>(written));
    }
    ::close(fd);
  });
  std::vector<IntakeItem> items = intakeOn(fds[0]);
  // Joined before the read end is closed here, so that a write still under way does not lose its
  // reader and raise SIGPIPE.
  writer.join();
  ::close(fds[0]);
  return items;
}

TEST(CommandIntake, SendsOneItemPerNonBlankLineInOrder) {
  // Versions 1 and 2 cross like 3, since the intake does not judge them. The line of a bare C2 A0,
  // a no-break space, counts as blank. The x after the shutdown object is its 33rd character, and
  // a leading carriage return makes it the 34th. After bytes that are not UTF-8 one error is sent
  // and nothing more, not even for the good line that follows.
  const struct {
    std::string_view name, input;
    std::vector<IntakeItem> items;
  } cases[] = {
      {"commands", "[\"shutdown\",3]\n{\"type\":\"shutdown\",\"version\":2}\n", {Shutdown{3}, Shutdown{2}}},
      {"carriage return line feed", "[\"shutdown\",3]\r\n", {Shutdown{3}}},
      {"carriage return inside is white space to JSON", "[\"shutdown\",\r3]\n", {Shutdown{3}}},
      {"last line without line feed", "[\"shutdown\",1]\n[\"shutdown\",3]", {Shutdown{1}, Shutdown{3}}},
      {"blank lines skipped", "\n\r\n \t\n\xC2\xA0\n[\"shutdown\",3]\n  \n", {Shutdown{3}}},
      {"white space around a command kept for the parser", " [\"shutdown\",3] \n", {Shutdown{3}}},
      {"bad lines answered and skipped",
       "{\"type\":\"shutdown\"}\n{\"type\":\"shutdown\",\"version\":3} x\n[\"shutdown\",3]\n",
       {error("invalid command: missing field `version`"),
        error("invalid command: trailing characters at line 1 column 33"), Shutdown{3}}},
      {"a carriage return not before a line feed stays in the text", "[\"shutdown\",3]\r \r", {Shutdown{3}}},
      {"column counts the carriage return",
       "\r{\"type\":\"shutdown\",\"version\":3} x\r\n",
       {error("invalid command: trailing characters at line 1 column 34")}},
      {"not UTF-8 stops everything",
       "[\"shutdown\",1]\n[\"shutdown\",\xFF]\n[\"shutdown\",3]\n\xFF\n",
       {Shutdown{1}, error("failed reading command stream: stream did not contain valid UTF-8")}},
      {"not UTF-8 in the last line",
       "[\"shutdown\",1]\n\xC3",
       {Shutdown{1}, error("failed reading command stream: stream did not contain valid UTF-8")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intakeOver(std::string(c.input)), c.items);
  }
}

TEST(CommandIntake, SendsMoreThanTheChannelHoldsWithoutDroppingAny) {
  std::string input;
  // Three times the capacity makes the intake depend on the receiver taking items as it goes. Each
  // line carries its own number as the version, so a lost or swapped one is found by its index.
  for (uint32_t version = 0; version < 3 * CommandChannel::kCapacity; ++version) {
    input += "[\"shutdown\"," + std::to_string(version) + "]\n";
  }
  const std::vector<IntakeItem> items = intakeOver(input);
  ASSERT_EQ(items.size(), 3 * CommandChannel::kCapacity);
  for (uint32_t version = 0; version < items.size(); ++version) {
    const auto* command = std::get_if<Command>(&items[version]);
    ASSERT_NE(command, nullptr) << version;
    EXPECT_EQ(commandVersion(*command), version);
  }
}

TEST(CommandIntake, ReadFailureIsOneTextWithTheSystemError) {
  // Opening a directory for reading succeeds, but read() on it fails with EISDIR, which is 21 on
  // Linux.
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  EXPECT_EQ(intakeOn(directory),
            std::vector<IntakeItem>{error("failed reading command stream: Is a directory (os error 21)")});
  ::close(directory);
}

TEST(CommandIntake, DescriptorThatIsNotOpenIsEndedInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // Neither a command nor an error text arrives, although reading a closed descriptor fails with
  // EBADF.
  EXPECT_TRUE(intakeOn(fds[0]).empty());
}

TEST(CommandIntake, StopsWhenTheReceiverHasLetGo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string_view lines = "[\"shutdown\",3]\n[\"shutdown\",3]\n";
  // Both lines are in the pipe before the intake starts, so it has something to send at once.
  ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  CommandChannel channel;
  channel.closeReceiver();
  // The write end stays open: only the failed send can end the intake.
  std::thread intake(runCommandIntake, fds[0], std::ref(channel));
  // Getting past this join is the result; an intake that ignored the failed send would go on to
  // wait for more input.
  intake.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace treemon
