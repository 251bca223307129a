// An immutable text whose copies share one buffer, so a history of snapshots keeps each unchanged command line,
// name and status text once. Texts of up to kInlineBytes bytes live inside the object and are simply copied: the
// kernel's process names fit, and the object stays at 16 bytes, which a history of 20,000 samples of three texts
// each feels.
// The reference count is not atomic: a SharedText and all its copies belong to one thread (the main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace treemon {

class SharedText {
 public:
  static constexpr size_t kInlineBytes = 15;

  SharedText() noexcept = default;
  // Implicit, so a text is assigned and compared like the string it replaces.
  SharedText(std::string_view text);                                           // NOLINT(google-explicit-constructor)
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT(google-explicit-constructor)
  // Copies, moves and reads are inline: a pass copies every text of every sample into the history.
  SharedText(const SharedText& other) noexcept : tag_(other.tag_) {
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    if (isShared()) ++block()->holders;
  }
  SharedText(SharedText&& other) noexcept : tag_(other.tag_) {
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    other.tag_ = 0;
  }
  SharedText& operator=(const SharedText& other) noexcept {
    if (this != &other) *this = SharedText(other);
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
      tag_ = other.tag_;
      other.tag_ = 0;
    }
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const noexcept {
    if (isShared()) {
      const Block* shared = block();
      return {shared->bytes(), shared->size};
    }
    return {bytes_, static_cast<size_t>(tag_ & kInlineSizeMask)};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return tag_ == 0 || tag_ == kQuoteSafeBit; }
  // Holds no control byte, double quote or backslash, so it can stand between quotes as it is. Found once, when the
  // text is made, and kept with it: a text written again and again is not scanned again.
  bool isQuoteSafe() const noexcept {
    if (isShared()) return block()->isQuoteSafe;
    return tag_ == 0 || (tag_ & kQuoteSafeBit) != 0;
  }

  // True when both hold the same buffer; inline texts have none.
  bool sharesBufferWith(const SharedText& other) const noexcept {
    return isShared() && other.isShared() && block() == other.block();
  }
  // How many SharedText objects hold this text's buffer; 0 for an inline text.
  uint32_t holderCount() const noexcept { return isShared() ? block()->holders : 0; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.sharesBufferWith(b) || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }

 private:
  // One heap block: the holder count, the quote-safe flag and the size, followed by the bytes.
  struct Block {
    uint32_t holders;
    bool isQuoteSafe;
    size_t size;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };
  static constexpr uint8_t kSharedTag = 0xFF;
  static constexpr uint8_t kQuoteSafeBit = 0x80;  // beside an inline text's size
  static constexpr uint8_t kInlineSizeMask = 0x7F;

  bool isShared() const noexcept { return tag_ == kSharedTag; }
  Block* block() const noexcept {
    Block* shared = nullptr;
    std::memcpy(&shared, bytes_, sizeof(shared));
    return shared;
  }
  void adoptBlock(Block* block) noexcept;
  void release() noexcept {
    if (isShared() && --block()->holders == 0) freeBlock(block());
    tag_ = 0;
  }
  static void freeBlock(Block* block) noexcept;

  // tag_ is the inline size (0 to kInlineBytes) with kQuoteSafeBit, or kSharedTag, and then the first bytes hold
  // the Block pointer.
  alignas(void*) char bytes_[kInlineBytes] = {};
  uint8_t tag_ = 0;
};

static_assert(sizeof(SharedText) == 16, "two thirds of the std::string it replaces");

}  // namespace treemon
