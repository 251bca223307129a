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

// Each argument repaired on its own, neighbours separated by one space, nothing quoted: "a b" as one argument and
// "a", "b" as two give the same text. Not cut.
std::string joinArguments(std::span<const std::string> arguments);

// repairUtf8 then cutToCharBoundary, the form of every text that reaches the host.
std::string hostText(std::string_view bytes, size_t limitBytes);

}  // namespace treemon
