#include "base/shared_text.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace treemon {

struct SharedText::Block {
  uint32_t holders;
  bool isQuoteSafe;
  size_t size;
  char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
};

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

SharedText::SharedText(const SharedText& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
  tag_ = other.tag_;
  if (isShared()) ++block()->holders;
}

SharedText::SharedText(SharedText&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
  tag_ = other.tag_;
  other.tag_ = 0;
}

SharedText& SharedText::operator=(const SharedText& other) noexcept {
  if (this != &other) {
    SharedText copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    tag_ = other.tag_;
    other.tag_ = 0;
  }
  return *this;
}

std::string_view SharedText::view() const noexcept {
  if (isShared()) {
    Block* shared = block();
    return {shared->bytes(), shared->size};
  }
  return {bytes_, static_cast<size_t>(tag_ & kInlineSizeMask)};
}

bool SharedText::isQuoteSafe() const noexcept {
  if (isShared()) return block()->isQuoteSafe;
  return tag_ == 0 || (tag_ & kQuoteSafeBit) != 0;
}

uint32_t SharedText::holderCount() const noexcept { return isShared() ? block()->holders : 0; }

SharedText::Block* SharedText::block() const noexcept {
  Block* shared = nullptr;
  std::memcpy(&shared, bytes_, sizeof(shared));
  return shared;
}

void SharedText::adoptBlock(Block* shared) noexcept {
  std::memcpy(bytes_, &shared, sizeof(shared));
  tag_ = kSharedTag;
}

void SharedText::release() noexcept {
  if (isShared()) {
    Block* shared = block();
    if (--shared->holders == 0) {
      shared->~Block();
      std::free(shared);
    }
  }
  tag_ = 0;
}

}  // namespace treemon
