// Reading and writing a descriptor as if it were blocking, whatever mode it is in. A host may hand treemon its
// standard streams with O_NONBLOCK set on the open files it shares with them; a stream with nothing to read yet, or
// a full pipe, must then be waited for as a blocking call would, not taken for an end or a failure. Any thread, on
// a descriptor that thread owns.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace treemon {

// What one read or write moved, and the errno that stopped it (0 when nothing did).
struct IoOutcome {
  size_t bytes = 0;
  int errorNumber = 0;
};

// Reads what fd has, waiting until it has something. No bytes and no error: the input has ended.
IoOutcome readSome(int fd, std::span<char> into);

// Writes all of `bytes`, waiting out a full pipe. Stops at the first failure; a write that accepts no bytes stops it
// too, leaving errorNumber 0 with fewer bytes moved than asked.
IoOutcome writeAll(int fd, std::string_view bytes);

}  // namespace treemon
