// The one rendering of an operating-system error number, shared by every text that reports one.
#pragma once

#include <string>

namespace treemon {

// The system's text for the error followed by " (os error N)", e.g. "Broken pipe (os error 32)".
std::string osErrorText(int errorNumber);

}  // namespace treemon
