#include "control/command_channel.h"

namespace treemon {

bool CommandChannel::send(IntakeItem item) {
  std::unique_lock lock(mutex_);
  roomAvailable_.wait(lock, [this] { return receiverClosed_ || items_.size() < kCapacity; });
  if (receiverClosed_) return false;
  items_.push_back(std::move(item));
  lock.unlock();
  itemAvailable_.notify_one();
  return true;
}

void CommandChannel::closeSender() {
  {
    std::lock_guard lock(mutex_);
    senderClosed_ = true;
  }
  itemAvailable_.notify_all();
}

Received CommandChannel::receive(std::chrono::nanoseconds bound) {
  // An absolute deadline on the steady clock, so spurious wake-ups do not stretch the wait and wall-clock jumps do
  // not move it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(mutex_);
  const bool ready = itemAvailable_.wait_until(lock, deadline, [this] { return !items_.empty() || senderClosed_; });
  if (!items_.empty()) {
    IntakeItem item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    roomAvailable_.notify_one();
    return Received{std::in_place_index<0>, std::move(item)};
  }
  if (ready) return ChannelDisconnected{};
  return ChannelTimeout{};
}

void CommandChannel::closeReceiver() {
  {
    std::lock_guard lock(mutex_);
    receiverClosed_ = true;
    items_.clear();
  }
  roomAvailable_.notify_all();
}

}  // namespace treemon
