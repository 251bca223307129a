// How raw bytes from the kernel become the texts the host receives: repaired to UTF-8 and cut at a character
// boundary to a byte limit (both from base), arguments joined with spaces. Pure functions returning values they
// own; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/base.h"

namespace treemon {

constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxCommandBytes = 16384;
constexpr size_t kMaxStatusBytes = 256;

// The command text of a cmdline file (each argument ending in a NUL byte, the last one's NUL missing after an
// in-place rewrite): the arguments repaired and joined by single spaces, nothing quoted, so "a b" as one argument
// and "a", "b" as two give the same text. Appended to out, not cut. A NUL is a character of its own to the repair, so
// repairing the whole line and then turning its NULs into spaces repairs each argument on its own.
void appendCommandText(std::string& out, std::string_view cmdline);

// repairUtf8 then cutToCharBoundary, the form of every text that reaches the host.
std::string hostText(std::string_view bytes, size_t limitBytes);

}  // namespace treemon
