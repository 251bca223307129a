// Which characters the rejection texts write as they are and which they escape. A pure lookup in a table
// generated from the Unicode Character Database; any thread.
#pragma once

namespace treemon {

// False for control, format, surrogate, private-use and unassigned code points and for separators other than
// U+0020; true for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t codePoint);

}  // namespace treemon
