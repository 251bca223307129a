#include "protocol/json_writer.h"

namespace treemon {
namespace {

// The most bytes one escaped byte takes: \u00XX.
constexpr size_t kMaxEscapedBytesPerByte = 6;

// Slices of text small enough that their worst case needs a quarter of the buffer at most, so that escaping one
// drains the buffer at most once and a run of short texts fills it well before it goes out.
constexpr size_t kSliceBytes = ByteSink::kCapacity / 4 / kMaxEscapedBytesPerByte;

// Bytes that a JSON string must escape: the control range, the double quote and the backslash.
constexpr bool needsEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// Writes the JSON escape of a byte that needsEscape at out and returns the end of what it wrote.
char* writeEscape(char* out, unsigned char byte) {
  *out++ = '\\';
  switch (byte) {
    case '\b':
      *out++ = 'b';
      break;
    case '\t':
      *out++ = 't';
      break;
    case '\n':
      *out++ = 'n';
      break;
    case '\f':
      *out++ = 'f';
      break;
    case '\r':
      *out++ = 'r';
      break;
    case '"':
    case '\\':
      *out++ = static_cast<char>(byte);
      break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      *out++ = 'u';
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[byte >> 4];
      *out++ = kHex[byte & 0xF];
    }
  }
  return out;
}

// The escaped text at out; returns the end of what it wrote. Byte by byte: the texts are mostly short, where a
// plain loop beats finding runs to copy.
char* escapeInto(char* out, std::string_view text) {
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (needsEscape(byte)) {
      out = writeEscape(out, byte);
    } else {
      *out++ = character;
    }
  }
  return out;
}

}  // namespace

bool JsonWriter::isPlain(std::string_view text) {
  for (const char character : text) {
    if (needsEscape(static_cast<unsigned char>(character))) return false;
  }
  return true;
}

void JsonWriter::stringValue(std::string_view text) {
  if (text.size() <= kSliceBytes) {
    char* out = quoteInto(valueInto(sink_.room(3 + text.size() * kMaxEscapedBytesPerByte)));
    sink_.commit(quoteInto(escapeInto(out, text)));
    return;
  }
  stringBegin();
  stringPiece(text);
  stringEnd();
}

void JsonWriter::textValue(const SharedText& text) {
  const std::string_view bytes = text.view();
  if (!text.isQuoteSafe() || bytes.size() > kSliceBytes * kMaxEscapedBytesPerByte) {
    stringValue(bytes);
    return;
  }
  char* out = quoteInto(valueInto(sink_.room(2 + bytes.size())));
  std::memcpy(out, bytes.data(), bytes.size());
  sink_.commit(quoteInto(out + bytes.size()));
}

void JsonWriter::stringPiece(std::string_view text) {
  while (!text.empty()) {
    const std::string_view slice = text.substr(0, kSliceBytes);
    sink_.commit(escapeInto(sink_.room(slice.size() * kMaxEscapedBytesPerByte), slice));
    text.remove_prefix(slice.size());
  }
}

void JsonWriter::lineEnd() {
  assert(depth_ == 0 && needsComma_);
  needsComma_ = false;
  char* out = sink_.room(1);
  *out++ = '\n';
  sink_.commit(out);
}

}  // namespace treemon
