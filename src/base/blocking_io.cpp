#include "base/blocking_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace treemon {
namespace {

// Runs one read or write as on a blocking descriptor: again when a signal interrupted it, and after poll has seen
// `readiness` when the descriptor would block. The call's count, or -1 with errno set. An error or hang-up that
// poll reports is left for the next call to meet, so the caller sees the same errno a blocking call would give.
template <typename Call>
ssize_t asIfBlocking(int fd, short readiness, Call call) {
  for (;;) {
    const ssize_t count = call();
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd ready{fd, readiness, 0};
    while (::poll(&ready, 1, -1) < 0) {
      if (errno != EINTR) return -1;
    }
  }
}

}  // namespace

IoOutcome readSome(int fd, std::span<char> into) {
  const ssize_t count = asIfBlocking(fd, POLLIN, [&] { return ::read(fd, into.data(), into.size()); });
  if (count < 0) return IoOutcome{0, errno};
  return IoOutcome{static_cast<size_t>(count), 0};
}

IoOutcome writeAll(int fd, std::string_view bytes) {
  IoOutcome outcome;
  while (outcome.bytes < bytes.size()) {
    const std::string_view left = bytes.substr(outcome.bytes);
    const ssize_t count = asIfBlocking(fd, POLLOUT, [&] { return ::write(fd, left.data(), left.size()); });
    if (count < 0) {
      outcome.errorNumber = errno;
      return outcome;
    }
    if (count == 0) return outcome;
    outcome.bytes += static_cast<size_t>(count);
  }
  return outcome;
}

}  // namespace treemon
