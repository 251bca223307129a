// Splits the byte stream of standard input into command lines: a line ends at a line feed, which is removed with
// one carriage return before it; each line is checked to be UTF-8 and told apart from a blank one. Pure and
// single-threaded: the intake thread owns one and feeds it what it reads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace treemon {

enum class LineKind {
  Text,     // text to parse as a command
  Blank,    // empty or only Unicode white space: skipped without an answer
  NotUtf8,  // the stream did not contain valid UTF-8: nothing after it is read
};

// text, without its line end, points into the framer and stays valid until the framer is next used.
struct FramedLine {
  LineKind kind = LineKind::Text;
  std::string_view text;
};

class LineFramer {
 public:
  static constexpr size_t kReadChunkBytes = 64 * 1024;

  // Room at the end of the buffer for the next read, at least kReadChunkBytes. Invalidates earlier lines.
  std::span<char> spaceForRead();
  // Takes the first count bytes of the room given by spaceForRead.
  void commitRead(size_t count);

  // The next complete line among the bytes taken so far, if there is one.
  std::optional<FramedLine> nextLine();
  // At the end of the input: the last line when it had no line feed. Its text is taken unchanged, so a carriage
  // return at its end stays.
  std::optional<FramedLine> finishInput();

 private:
  void reserveForRead();

  std::unique_ptr<char[]> buffer_;  // left uninitialised: only bytes that were read are ever looked at
  size_t capacity_ = 0;
  size_t lineStart_ = 0;  // first byte of the line not yet handed out
  size_t scanned_ = 0;    // bytes before this hold no line feed after lineStart_
  size_t filled_ = 0;
};

// True when every character is Unicode White_Space (true for the empty text). text must be valid UTF-8.
bool isBlank(std::string_view text);

}  // namespace treemon
