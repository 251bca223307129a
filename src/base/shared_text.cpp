#include "base/shared_text.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace treemon {

namespace {

bool holdsNothingToEscape(std::string_view text) {
  for (const char character : text) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte == '"' || byte == '\\') return false;
  }
  return true;
}

}  // namespace

SharedText::SharedText(std::string_view text) {
  const bool isSafe = holdsNothingToEscape(text);
  if (text.size() <= kInlineBytes) {
    if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
    tag_ = static_cast<uint8_t>(text.size() | (isSafe ? kQuoteSafeBit : 0U));
    return;
  }
  // One allocation holds the count, the flag, the size and the bytes, so a shared text costs one heap block like a
  // string.
  void* memory = std::malloc(sizeof(Block) + text.size());
  if (memory == nullptr) throw std::bad_alloc();
  Block* created = new (memory) Block{1, isSafe, text.size()};
  std::memcpy(created->bytes(), text.data(), text.size());
  adoptBlock(created);
}

void SharedText::adoptBlock(Block* shared) noexcept {
  std::memcpy(bytes_, &shared, sizeof(shared));
  tag_ = kSharedTag;
}

void SharedText::freeBlock(Block* shared) noexcept {
  shared->~Block();
  std::free(shared);
}

}  // namespace treemon
