// A MessageWriter over an in-memory file, so tests can read back exactly the bytes a send handed to the kernel.
#pragma once

#include <string>

#include "protocol/protocol.h"

namespace treemon::testing {

class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  MessageWriter& writer() { return writer_; }
  // Everything written so far.
  std::string text() const;

 private:
  int fd_;
  MessageWriter writer_;
};

}  // namespace treemon::testing
