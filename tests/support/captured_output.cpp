/*
 * Keeps a writer's output in an anonymous memory file and reads it back on request.
 */
#include "support/captured_output.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace treemon::testing {

CapturedOutput::CapturedOutput() : fd_(::memfd_create("treemon-test-output", MFD_CLOEXEC)), writer_(fd_) {}

CapturedOutput::~CapturedOutput() { ::close(fd_); }

std::string CapturedOutput::text() const {
  struct stat info {};
  ::fstat(fd_, &info);
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    // pread takes its own offset and leaves the descriptor's alone, so reading between two writes
    // does not shift where the next one lands.
    const ssize_t count = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (count <= 0) break;
    done += static_cast<size_t>(count);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace treemon::testing
