// Parsers of the kernel's per-process files (stat, io, cmdline, the exe link), of the two machine-wide files the
// listing consults (the pid cursor, the mount table), and the unit conversions of their figures. Pure functions over
// text the caller read; results point into that text or are plain values. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"
#include "procfs/process_source.h"
#include "values/values.h"

namespace treemon {

// The fields of one stat line that a view uses.
struct StatFields {
  std::string_view name;  // the kernel's name, cut by the kernel to 15 bytes for most processes
  uint8_t stateCode = 0;
  uint32_t ppid = 0;        // 0 when the process has no parent
  uint64_t cpuTicks = 0;    // user plus system time, saturating
  uint64_t startTicks = 0;  // since boot
  // How many bytes at the start of the line the fields were read from, through the byte that ended the last one.
  size_t parsedBytes = 0;
};

// The sizes of one statm line, in pages; total is the same figure as stat's virtual size.
struct StatmFields {
  uint64_t totalPages = 0;
  uint64_t residentPages = 0;
  bool operator==(const StatmFields&) const = default;
};

struct IoFields {
  uint64_t readBytes = 0;
  uint64_t writeBytes = 0;
};

// Nothing when the line lacks the name's parentheses or any field up to the resident size, as a line cut short by
// a process that exited mid-read would.
std::optional<StatFields> parseStat(std::string_view text);

// Whether a stat line parses to the very fields of an earlier line whose first parsedBytes bytes were `parsed`: it
// begins with them and nothing after them could change what was read. Exact, and far cheaper than parsing again,
// for the many processes that did not run since the last pass.
bool parsesAlike(std::string_view text, std::string_view parsed);

// A missing or malformed field is 0.
IoFields parseIo(std::string_view text);

// The total and resident pages of a statm line; nothing when the line does not hold both.
std::optional<StatmFields> parseStatm(std::string_view text);

// R Run, S Sleep, D UninterruptibleDiskSleep, Z Zombie, T Stop, t Tracing, X and x Dead, K Wakekill, W Waking,
// P Parked, I Idle; any other byte is Unknown with the byte's value as its code.
ProcessState linuxProcessState(uint8_t stateCode);

std::string_view firstArgument(std::string_view cmdline);
// The part after the last '/'; the whole text when it has none.
std::string_view lastPathComponent(std::string_view path);
// The exe link of a replaced or removed executable ends in " (deleted)", which is not part of the file name.
std::string_view executablePath(std::string_view linkTarget);

// The pid the namespace handed out last (/proc/sys/kernel/ns_last_pid: a decimal number and a line feed); nothing
// when the text is anything else.
std::optional<uint32_t> parsePidCursor(std::string_view text);

// Whether the mount table (/proc/self/mountinfo) shows /proc as a proc file system that lists every process: false
// when it hides other users' processes (hidepid other than 0 or off), whose visibility can then change without a
// new process being made, and false when the table has no proc file system at /proc.
bool listsEveryProcess(std::string_view mountTable);

// Whole seconds since the epoch: the floor of the boot time plus startTicks, saturating.
uint64_t startTimeSeconds(uint64_t startTicks, const KernelConstants& constants);
// Whole milliseconds, fraction dropped, saturating; 0 for a tick rate of 0.
uint64_t ticksToMs(uint64_t ticks, uint64_t ticksPerSecond);

}  // namespace treemon
