// The JSON encoder of outbound messages: objects, arrays, members and values appended to a ByteSink in the order
// they are written, compact, with no tree built. It places the commas itself; debug builds also check that members
// stand in objects and elements in arrays, and that what is opened is closed in order. Main thread only, one message
// at a time.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/base.h"
#include "protocol/byte_sink.h"
#include "protocol/decimal_format.h"
#include "protocol/float_format.h"

namespace treemon {

class JsonWriter {
 public:
  // Deeper than any message: a history chunk's processes are objects at level 5.
  static constexpr size_t kMaxDepth = 32;

  // sink must outlive the writer.
  explicit JsonWriter(ByteSink& sink) : sink_(sink) {}

  void objectBegin() { open('{', true); }
  void objectEnd() { close('}', true); }
  void arrayBegin() { open('[', false); }
  void arrayEnd() { close(']', false); }
  // Inside an object: the next member's name, which the value or container written next belongs to. Names are the
  // encoder's own constants and need no escape.
  void key(std::string_view name) {
    sink_.commit(memberInto(sink_.room(name.size() + kMostMemberExtraBytes), name));
    afterKey_ = true;
  }

  // Values: an element of an array, or the value of the member whose key was just written.
  void unsignedValue(uint64_t value) {
    sink_.commit(formatDecimal(valueInto(sink_.room(1 + kMostDecimalBytes)), value));
  }
  // "null" when not finite.
  void floatValue(float value) {
    char* out = valueInto(sink_.room(1 + kMaxFloatTextBytes));
    sink_.commit(out + formatFloat32(value, out));
  }
  void boolValue(bool value) { literal(value ? std::string_view("true") : std::string_view("false")); }
  void nullValue() { literal("null"); }
  // The one way text reaches the wire: escaped straight into the buffer. A text short enough for its worst case (six
  // bytes for a control byte) to fit a quarter of the buffer takes one check of room; a longer one goes in slices of
  // that size, so it is never copied whole.
  void stringValue(std::string_view text);
  // The same for a shared text, which knows whether it holds anything to escape: one that does not, the common
  // case, is copied as it is.
  void textValue(const SharedText& text);
  // A string written in pieces, each escaped as it comes, for a text that is never held whole.
  void stringBegin() { sink_.commit(quoteInto(valueInto(sink_.room(2)))); }
  void stringPiece(std::string_view text);
  void stringEnd() { sink_.commit(quoteInto(sink_.room(1))); }

  // A member with its value, in one step.
  void unsignedMember(std::string_view name, uint64_t value) {
    sink_.commit(
        formatDecimal(memberInto(sink_.room(name.size() + kMostMemberExtraBytes + kMostDecimalBytes), name), value));
  }
  void floatMember(std::string_view name, float value) {
    char* out = memberInto(sink_.room(name.size() + kMostMemberExtraBytes + kMaxFloatTextBytes), name);
    sink_.commit(out + formatFloat32(value, out));
  }
  void boolMember(std::string_view name, bool value) {
    key(name);
    boolValue(value);
  }
  void nullMember(std::string_view name) {
    key(name);
    nullValue();
  }
  void stringMember(std::string_view name, std::string_view text) {
    key(name);
    stringValue(text);
  }
  // A text that holds nothing to escape, as the encoder's own constants do (checked in debug builds): copied as it
  // is, with its name, in one step.
  void plainStringMember(std::string_view name, std::string_view text) {
    assert(isPlain(text));
    char* out = memberInto(sink_.room(name.size() + kMostMemberExtraBytes + 2 + text.size()), name);
    *out++ = '"';
    std::memcpy(out, text.data(), text.size());
    sink_.commit(quoteInto(out + text.size()));
  }
  void textMember(std::string_view name, const SharedText& text) {
    key(name);
    textValue(text);
  }

  // After the message's closing brace: the line feed that ends it.
  void lineEnd();

 private:
  static constexpr size_t kMostMemberExtraBytes = 4;  // a comma, two quotes and the colon

  // Before a value: a comma unless it is the first of its container or the value of the key just written.
  char* valueInto(char* out) {
    assert(depth_ == 0 ? !needsComma_ : isObject() == afterKey_);
    if (afterKey_) {
      afterKey_ = false;
      return out;
    }
    if (needsComma_) *out++ = ',';
    needsComma_ = true;
    return out;
  }
  // A member's name with its comma and colon; its value follows.
  char* memberInto(char* out, std::string_view name) {
    assert(depth_ > 0 && isObject() && !afterKey_);
    if (needsComma_) *out++ = ',';
    needsComma_ = true;
    *out++ = '"';
    std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = '"';
    *out++ = ':';
    return out;
  }
  static char* quoteInto(char* out) {
    *out++ = '"';
    return out;
  }
  void literal(std::string_view text) {
    char* out = valueInto(sink_.room(1 + text.size()));
    std::memcpy(out, text.data(), text.size());
    sink_.commit(out + text.size());
  }
  void open(char bracket, bool isObject) {
    char* out = valueInto(sink_.room(2));
    *out++ = bracket;
    sink_.commit(out);
    assert(depth_ < kMaxDepth);
    outerNeedsComma_ = outerNeedsComma_ << 1 | (needsComma_ ? 1U : 0U);
    objectLevels_ = objectLevels_ << 1 | (isObject ? 1U : 0U);
    needsComma_ = false;
    ++depth_;
  }
  void close(char bracket, [[maybe_unused]] bool isObject) {
    assert(depth_ > 0 && this->isObject() == isObject && !afterKey_);
    char* out = sink_.room(1);
    *out++ = bracket;
    sink_.commit(out);
    needsComma_ = (outerNeedsComma_ & 1U) != 0;
    outerNeedsComma_ >>= 1;
    objectLevels_ >>= 1;
    --depth_;
  }
  bool isObject() const { return (objectLevels_ & 1U) != 0; }
  static bool isPlain(std::string_view text);

  ByteSink& sink_;
  bool needsComma_ = false;  // a value is written in the innermost open container (or on the line)
  bool afterKey_ = false;    // a key is written and waits for its value
  size_t depth_ = 0;         // containers open; 0 is the line itself
  // One bit per open container, the innermost lowest: the enclosing level's needsComma_, and whether it is an
  // object (kept for the debug checks).
  uint32_t outerNeedsComma_ = 0;
  uint32_t objectLevels_ = 0;
};

}  // namespace treemon
