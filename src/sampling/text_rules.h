// How raw bytes from the kernel become the texts the host receives: repaired to UTF-8, cut at a character boundary
// to a byte limit, arguments joined with spaces. Pure functions returning values they own; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace treemon {

constexpr size_t kMaxNameBytes = 1024;
constexpr size_t kMaxCommandBytes = 16384;
constexpr size_t kMaxStatusBytes = 256;

// Valid UTF-8 is copied unchanged; every maximal ill-formed subpart becomes one U+FFFD, so the result may be longer
// than the input.
std::string repairUtf8(std::string_view bytes);
void appendRepairedUtf8(std::string& out, std::string_view bytes);

// The longest prefix of at most limitBytes that does not end inside a character. text must be valid UTF-8.
std::string_view cutToCharBoundary(std::string_view text, size_t limitBytes);

// Each argument repaired on its own, neighbours separated by one space, nothing quoted: "a b" as one argument and
// "a", "b" as two give the same text. Not cut.
std::string joinArguments(std::span<const std::string> arguments);

// repairUtf8 then cutToCharBoundary, the form of every text that reaches the host.
std::string hostText(std::string_view bytes, size_t limitBytes);

}  // namespace treemon
