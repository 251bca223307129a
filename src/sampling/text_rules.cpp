/*
 * Turns raw process bytes into repaired UTF-8 text, joining or cutting it as needed.
 */
#include "sampling/text_rules.h"

#include <algorithm>

#include "base/base.h"

namespace treemon {

void appendCommandText(std::string& out, std::string_view cmdline) {
  // Drops one final NUL, so "ls\0-l\0" becomes "ls -l" with no trailing space.
  if (cmdline.ends_with('\0')) cmdline.remove_suffix(1);
  const size_t start = out.size();
  appendRepairedUtf8(out, cmdline);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\0', ' ');
}

std::string hostText(std::string_view bytes, size_t limitBytes) {
  std::string text = repairUtf8(bytes);
  text.resize(cutToCharBoundary(text, limitBytes).size());
  return text;
}

}  // namespace treemon
