/*
 * Checks that writeAll and readSome act as blocking calls on non-blocking pipes, with a second
 * thread at the other end. One side is slow or late, so the call under test meets a full or an
 * empty pipe. Closing the write end lets a reader see the end of the data, and failures come back
 * in errorNumber beside the byte count.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/base.h"

namespace treemon {
namespace {

using namespace std::chrono_literals;

// A pipe whose two ends are in non-blocking mode, as a host may hand treemon its streams.
struct NonBlockingPipe {
  NonBlockingPipe() {
    EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  }
  ~NonBlockingPipe() {
    for (const int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  void closeEnd(int index) {
    ::close(ends[index]);
    // Marked closed, so the destructor does not close the number again.
    ends[index] = -1;
  }
  int ends[2] = {-1, -1};
};

TEST(BlockingIo, WriteAllWaitsOutAFullPipeUntilEveryByteIsTaken) {
  NonBlockingPipe pipe;
  std::string sent(1 << 20, 'x');
  // The marks depend on position, byte 0 being 'a' and byte 4099 'r' (4099 mod 26 is 17), so lost
  // or swapped chunks show.
  for (size_t i = 0; i < sent.size(); i += 4099) sent[i] = static_cast<char>('a' + i % 26);
  std::string received;
  std::thread reader([&] {
    char chunk[8192];
    for (;;) {
      const IoOutcome read = readSome(pipe.ends[0], chunk);
      if (read.bytes == 0) return;
      received.append(chunk, read.bytes);
      // A slow reader, so the writer meets a full pipe many times.
      if (received.size() % 65536 < read.bytes) std::this_thread::sleep_for(1ms);
    }
  });
  const IoOutcome written = writeAll(pipe.ends[1], sent);
  // Ends the reader's loop; joining first would wait forever.
  pipe.closeEnd(1);
  reader.join();
  EXPECT_EQ(written.bytes, sent.size());
  EXPECT_EQ(written.errorNumber, 0);
  EXPECT_EQ(received, sent);
}

TEST(BlockingIo, ReadSomeWaitsForBytesThenSeesTheEnd) {
  NonBlockingPipe pipe;
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    writeAll(pipe.ends[1], "late");
    pipe.closeEnd(1);
  });
  char chunk[16];
  const IoOutcome first = readSome(pipe.ends[0], chunk);
  EXPECT_EQ(std::string(chunk, first.bytes), "late");
  EXPECT_EQ(first.errorNumber, 0);
  writer.join();
  const IoOutcome end = readSome(pipe.ends[0], chunk);
  EXPECT_EQ(end.bytes, 0U);
  EXPECT_EQ(end.errorNumber, 0);
}

// SIGPIPE is ignored because its default action would end the process before EPIPE could be seen.
TEST(BlockingIo, FailuresKeepTheirErrno) {
  ::signal(SIGPIPE, SIG_IGN);
  NonBlockingPipe pipe;
  pipe.closeEnd(0);
  const IoOutcome written = writeAll(pipe.ends[1], "gone");
  EXPECT_EQ(written.bytes, 0U);
  EXPECT_EQ(written.errorNumber, EPIPE);

  char chunk[4];
  const IoOutcome read = readSome(-1, chunk);
  EXPECT_EQ(read.bytes, 0U);
  EXPECT_EQ(read.errorNumber, EBADF);
}

}  // namespace
}  // namespace treemon
