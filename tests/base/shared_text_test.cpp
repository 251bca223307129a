/*
 * Checks the text type that keeps short texts inline and lets copies of longer ones share a
 * counted buffer. Content, the quote-safe answer and the number of holders are followed through
 * copying, assigning, moving and releasing. Short and long texts are both tried, since they are
 * stored differently.
 */
#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace treemon {
namespace {

TEST(SharedText, HoldsAnyTextExactly) {
  // The lengths kInlineBytes and kInlineBytes + 1 stand on either side of the change in storage.
  // The NUL case gives its length, as a bare literal would end at the NUL.
  const std::string cases[] = {"",
                               "a",
                               std::string(SharedText::kInlineBytes, 'i'),
                               std::string(SharedText::kInlineBytes + 1, 's'),
                               std::string("nul\0inside", 10),
                               std::string(100'000, 'x')};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    const SharedText shared(text);
    EXPECT_EQ(shared.view(), text);
    EXPECT_EQ(shared.size(), text.size());
    EXPECT_EQ(shared.empty(), text.empty());
    const SharedText copy = shared;
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(copy, shared);
  }
}

TEST(SharedText, KnowsWhetherItHoldsAnythingToEscape) {
  const std::string shared(40, 's');
  // A quote, a backslash or a control byte such as 0x1F makes a text unsafe; DEL and the bytes of
  // multibyte characters do not.
  const struct {
    std::string_view name;
    std::string text;
    bool isQuoteSafe;
  } cases[] = {
      {"empty", "", true},
      {"plain inline", "sleep", true},
      {"UTF-8 and DEL", "caf\xc3\xa9\x7f", true},
      {"quote inline", "a\"b", false},
      {"backslash inline", "a\\b", false},
      {"control byte inline", "tab\there", false},
      {"NUL inline", std::string("a\0b", 3), false},
      {"plain shared", shared, true},
      {"quote at the end of a shared text", shared + "\"", false},
      {"control byte at the start of a shared text", "\x1f" + shared, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedText text(c.text);
    EXPECT_EQ(text.isQuoteSafe(), c.isQuoteSafe);
    EXPECT_EQ(text.view(), c.text);
    EXPECT_EQ(text.empty(), c.text.empty());
    // Assigned over an existing empty text, so the answer has to travel through copy assignment as
    // well as construction.
    SharedText copy;
    copy = text;
    EXPECT_EQ(copy.isQuoteSafe(), c.isQuoteSafe);
    const SharedText moved = std::move(copy);
    EXPECT_EQ(moved.isQuoteSafe(), c.isQuoteSafe);
    EXPECT_EQ(moved.view(), c.text);
  }
}

TEST(SharedText, CopiesShareOneBufferUntilTheLastHolderGoes) {
  const std::string longText(64, 'c');
  auto first = std::make_unique<SharedText>(longText);
  SharedText second = *first;
  SharedText third;
  third = second;
  EXPECT_TRUE(first->sharesBufferWith(third));
  // The three holders are first, second and third.
  EXPECT_EQ(third.holderCount(), 3U);

  // The text that made the buffer goes first, and the copies must keep it alive.
  first.reset();
  EXPECT_EQ(third.holderCount(), 2U);
  second = "short";  // lets go of the buffer and holds an inline text instead
  EXPECT_EQ(third.holderCount(), 1U);
  EXPECT_EQ(second, "short");
  EXPECT_EQ(third, longText);  // still readable: under AddressSanitizer a freed buffer would be reported

  SharedText moved = std::move(third);
  EXPECT_TRUE(third.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty by contract
  EXPECT_EQ(moved.holderCount(), 1U);
  const SharedText& alias = moved;  // through a reference, as self-assignment happens in real code
  // With a single holder, an assignment that released its own buffer before taking the source's
  // would free the very text it is about to keep.
  moved = alias;                    // self-assignment keeps the text
  EXPECT_EQ(moved, longText);
}

TEST(SharedText, EqualTextsCompareEqualWhetherSharedOrNot) {
  const SharedText a(std::string(40, 'q'));
  const SharedText b(std::string(40, 'q'));
  // Built separately, so equality has to come from comparing the bytes.
  EXPECT_FALSE(a.sharesBufferWith(b));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == SharedText(std::string(40, 'r')));
  EXPECT_FALSE(SharedText("abc").sharesBufferWith(SharedText("abc")));  // inline texts have no buffer
}

}  // namespace
}  // namespace treemon
