/*
 * Checks the queue between a command sender and its receiver: 64 items of room, first in first
 * out, sends that block when it is full, receives with a time bound, and what each side sees once
 * the other has closed. Each test makes its own channel and numbers its items, so the text taken
 * out shows which item came and in what order.
 */
#include "control/command_channel.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace treemon {
namespace {

using namespace std::chrono_literals;

IntakeItem textItem(int n) { return IntakeErrorText{std::to_string(n)}; }

// A timeout or a disconnection gives a marker text, so the comparison in the test fails with a
// readable value instead of an exception.
std::string textOf(Received received) {
  auto* item = std::get_if<IntakeItem>(&received);
  if (item == nullptr) return "<no item>";
  return std::get<IntakeErrorText>(*item).text.head;
}

TEST(CommandChannel, HoldsSixtyFourItemsThenBlocksTheSenderUntilOneIsTaken) {
  CommandChannel channel;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(channel.send(textItem(i)));
  auto sixtyFifth = std::async(std::launch::async, [&] { return channel.send(textItem(64)); });
  EXPECT_EQ(sixtyFifth.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(textOf(channel.receive(1s)), "0");
  ASSERT_EQ(sixtyFifth.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(sixtyFifth.get());
  // Item 64 comes out last: the blocked send was queued behind the 63 items still waiting.
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(textOf(channel.receive(1s)), std::to_string(i));
}

TEST(CommandChannel, TimesOutWhenEmptyAndReportsDisconnectionOnlyAfterQueuedItems) {
  CommandChannel channel;
  EXPECT_TRUE(std::holds_alternative<ChannelTimeout>(channel.receive(20ms)));
  channel.send(textItem(1));
  channel.send(textItem(2));
  channel.closeSender();
  EXPECT_EQ(textOf(channel.receive(1s)), "1");
  EXPECT_EQ(textOf(channel.receive(1s)), "2");
  EXPECT_TRUE(std::holds_alternative<ChannelDisconnected>(channel.receive(1s)));
}

TEST(CommandChannel, DisconnectionSaysHowTheSenderEnded) {
  for (const SenderEnd end : {SenderEnd::Finished, SenderEnd::OutOfMemory}) {
    SCOPED_TRACE(static_cast<int>(end));
    CommandChannel channel;
    channel.send(textItem(1));
    channel.closeSender(end);
    EXPECT_EQ(textOf(channel.receive(1s)), "1");
    const Received received = channel.receive(1s);
    ASSERT_TRUE(std::holds_alternative<ChannelDisconnected>(received));
    EXPECT_EQ(std::get<ChannelDisconnected>(received).senderEnd, end);
  }
}

TEST(CommandChannel, ReceiveWakesForAnItemSentDuringTheWait) {
  CommandChannel channel;
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    channel.send(textItem(7));
  });
  EXPECT_EQ(textOf(channel.receive(10s)), "7");
  sender.join();
}

TEST(CommandChannel, ReleasingTheReceiverFailsBlockedAndLaterSends) {
  CommandChannel channel;
  for (int i = 0; i < 64; ++i) channel.send(textItem(i));
  auto blocked = std::async(std::launch::async, [&] { return channel.send(textItem(64)); });
  // Gives the send time to block on the full channel. Should its thread start later than this, it
  // meets a closed receiver and must fail just the same.
  std::this_thread::sleep_for(50ms);
  channel.closeReceiver();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(channel.send(textItem(65)));
}

}  // namespace
}  // namespace treemon
