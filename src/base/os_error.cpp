#include "base/os_error.h"

#include <string.h>

namespace treemon {

std::string osErrorText(int errorNumber) {
  char scratch[256];
  // The GNU strerror_r returns a pointer that may or may not point into the scratch buffer; it is thread-safe,
  // unlike strerror, and the intake thread renders errors too.
  const char* text = strerror_r(errorNumber, scratch, sizeof scratch);
  std::string result = text != nullptr ? text : "Unknown error";
  result += " (os error ";
  result += std::to_string(errorNumber);
  result += ')';
  return result;
}

}  // namespace treemon
