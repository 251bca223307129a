#include "protocol/byte_sink.h"

#include "base/base.h"

namespace treemon {

ByteSink::ByteSink(int fd) : fd_(fd), buffer_(new char[kCapacity]) {}

void ByteSink::writeThrough(std::string_view bytes) {
  if (!failure_.ok()) return;
  // A raw descriptor has no user-space buffer beyond ours, so what the kernel took is flushed.
  const IoOutcome written = writeAll(fd_, bytes);
  if (written.bytes < bytes.size()) failure_ = IoStatus{written.errorNumber};
}

void ByteSink::drain() {
  const size_t count = pending_;
  pending_ = 0;
  writeThrough(std::string_view(buffer_.get(), count));
}

void ByteSink::write(std::string_view bytes) {
  // An empty piece may have no storage at all, which memcpy must not be handed even for no bytes.
  if (bytes.empty()) return;
  if (bytes.size() > kCapacity - pending_) {
    drain();
    if (bytes.size() >= kCapacity) {
      writeThrough(bytes);
      return;
    }
  }
  std::memcpy(buffer_.get() + pending_, bytes.data(), bytes.size());
  pending_ += bytes.size();
}

IoStatus ByteSink::endMessage() {
  drain();
  const IoStatus status = failure_;
  failure_ = IoStatus{};
  return status;
}

void ByteSink::close() {
  if (fd_ < 0) return;
  drain();
  failure_ = IoStatus{};
  fd_ = -1;
}

}  // namespace treemon
