#include "sampling/text_rules.h"

#include "base/base.h"

namespace treemon {

std::string joinArguments(std::span<const std::string> arguments) {
  size_t totalBytes = 0;
  for (const std::string& argument : arguments) totalBytes += argument.size() + 1;
  std::string joined;
  joined.reserve(totalBytes);
  for (const std::string& argument : arguments) {
    if (&argument != arguments.data()) joined.push_back(' ');
    appendRepairedUtf8(joined, argument);
  }
  return joined;
}

std::string hostText(std::string_view bytes, size_t limitBytes) {
  std::string text = repairUtf8(bytes);
  text.resize(cutToCharBoundary(text, limitBytes).size());
  return text;
}

}  // namespace treemon
