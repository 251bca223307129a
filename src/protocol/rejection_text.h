// The text of a rejected line as it travels from the intake to the writer. Plain data; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace treemon {

// A rejection's text in the pieces it is written from: `head`, then, when the text quotes a string value of the
// line, that value described as the texts quote strings (`"a\u{7f}"` for an a and a DEL), then `tail`. The value is
// kept as it was read and described only as it is written: its description can be six times its length (a DEL becomes
// \u{7f}), and it can be as long as the line, so the described text is never held whole.
struct RejectionText {
  RejectionText() = default;
  // A text that quotes no string: all of it is the head.
  RejectionText(std::string whole) : head(std::move(whole)) {}  // NOLINT(google-explicit-constructor)
  RejectionText(const char* whole) : head(whole) {}             // NOLINT(google-explicit-constructor)
  RejectionText(std::string before, std::string quoted, std::string after)
      : head(std::move(before)), quotedString(std::move(quoted)), tail(std::move(after)) {}

  std::string head;
  std::optional<std::string> quotedString;
  std::string tail;
  bool operator==(const RejectionText&) const = default;
};

// The pieces joined into one string, the quoted value described: for tests and for texts known to be short.
std::string joinedText(const RejectionText& text);

}  // namespace treemon
