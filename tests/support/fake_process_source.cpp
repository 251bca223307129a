/*
 * Plays a process table from memory, with faults a test can switch on. Setters change the entries
 * by pid; listPids publishes the pids and starts a new round of bindings, and readFile then counts
 * the attempt, checks for starvation, checks the binding and the refusals, and only then renders
 * the text through fileText. Each added process takes a new generation number, which is how a read
 * after a listing notices that the pid changed hands.
 */
#include "support/fake_process_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace treemon {

FakeProcess& FakeProcessSource::addProcess(uint32_t pid, FakeProcess process) {
  Entry& entry = processes_[pid];
  // Wipes refusals, starvation and fixed texts left by the previous holder of the pid. Read counts
  // live outside the entry and go on.
  entry = Entry{};
  entry.generation = nextGeneration_++;
  entry.process = std::move(process);
  return entry.process;
}

FakeProcess& FakeProcessSource::process(uint32_t pid) { return processes_.at(pid).process; }

void FakeProcessSource::removeProcess(uint32_t pid) { processes_.erase(pid); }

FakeProcess& FakeProcessSource::reusePid(uint32_t pid, uint64_t startTimeSeconds) {
  FakeProcess process;
  process.startTimeSeconds = startTimeSeconds;
  return addProcess(pid, std::move(process));
}

void FakeProcessSource::refuse(uint32_t pid, ProcessFile file) {
  processes_.at(pid).isRefused[static_cast<size_t>(file)] = true;
}

void FakeProcessSource::setFileText(uint32_t pid, ProcessFile file, std::string text) {
  processes_.at(pid).fileTexts[file] = std::move(text);
}

void FakeProcessSource::vanishAfterListing(uint32_t pid) { vanishing_.push_back(pid); }

int FakeProcessSource::readCount(uint32_t pid, ProcessFile file) const {
  const auto found = readCounts_.find({pid, file});
  return found == readCounts_.end() ? 0 : found->second;
}

bool FakeProcessSource::listPids(std::vector<uint32_t>& pids) {
  pids.clear();
  bindings_.clear();
  // A failed listing has already emptied pids and the bindings, while pids set to vanish stay
  // pending for the next one that succeeds.
  if (listingFails_) return false;
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    pids.push_back(it->first);
    bindings_[it->first] = std::nullopt;
  }
  // Comes after the loop above so that these pids are still listed although their processes are
  // gone.
  for (const uint32_t pid : vanishing_) processes_.erase(pid);
  vanishing_.clear();
  return true;
}

std::optional<size_t> FakeProcessSource::readFile(uint32_t pid, ProcessFile file, std::span<char> buffer) {
  ++readCounts_[{pid, file}];
  const auto found = processes_.find(pid);
  isLatestFailureFinal_ = found == processes_.end() || !found->second.isStarved;
  // Starvation returns before the binding step, so such a read does not tie the pid to a process.
  if (!isLatestFailureFinal_) return std::nullopt;
  if (const auto binding = bindings_.find(pid); binding != bindings_.end()) {
    if (binding->second && (found == processes_.end() || found->second.generation != *binding->second)) {
      return std::nullopt;
    }
    // Runs before the refusal check, so a refused read binds the pid too.
    if (!binding->second && found != processes_.end()) binding->second = found->second.generation;
  }
  if (found == processes_.end() || found->second.isRefused[static_cast<size_t>(file)]) return std::nullopt;
  if (file == ProcessFile::Executable && found->second.process.executable.empty() &&
      !found->second.fileTexts.contains(file)) {
    return std::nullopt;
  }
  const std::string text = fileText(found->second, pid, file);
  const size_t bytes = std::min(text.size(), buffer.size());
  std::memcpy(buffer.data(), text.data(), bytes);
  return bytes;
}

std::string FakeProcessSource::fileText(const Entry& entry, uint32_t pid, ProcessFile file) const {
  if (const auto text = entry.fileTexts.find(file); text != entry.fileTexts.end()) return text->second;
  const FakeProcess& p = entry.process;
  switch (file) {
    case ProcessFile::Stat: {
      const uint64_t bootSeconds = constants_.bootTimeUnixNs / 1'000'000'000;
      // With 100 ticks a second, a start 10 seconds after boot plus 5 further ticks gives 1005; a
      // start at or before boot counts as 0 before the further ticks are added.
      const uint64_t startTicks =
          (p.startTimeSeconds > bootSeconds ? (p.startTimeSeconds - bootSeconds) * constants_.clockTicksPerSecond : 0) +
          p.startTicksIntoSecond;
      // Every field the kernel writes, so the parser meets the real layout; the unused ones hold typical values.
      return std::to_string(pid) + " (" + p.name + ") " + p.state + " " + std::to_string(p.ppid) + " " +
             std::to_string(pid) + " " + std::to_string(pid) + " 0 -1 4194560 1234 0 5 0 " +
             std::to_string(p.userTicks) + " " + std::to_string(p.systemTicks) + " 0 0 20 0 1 0 " +
             std::to_string(startTicks) + " " + std::to_string(p.virtualBytes) + " " + std::to_string(p.residentPages) +
             " 18446744073709551615 1 1 0 0 0 0 0 4096 1256 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    }
    case ProcessFile::Statm:
      return std::to_string(p.virtualBytes / constants_.pageSizeBytes) + " " + std::to_string(p.residentPages) +
             " 300 10 0 200 0\n";
    case ProcessFile::Io:
      // The character counts are 100 above the byte counts, so a parser that picks the wrong line
      // gets a different number.
      return "rchar: " + std::to_string(p.readBytes + 100) + "\nwchar: " + std::to_string(p.writeBytes + 100) +
             "\nsyscr: 10\nsyscw: 10\nread_bytes: " + std::to_string(p.readBytes) +
             "\nwrite_bytes: " + std::to_string(p.writeBytes) + "\ncancelled_write_bytes: 4096\n";
    case ProcessFile::Cmdline: {
      std::string text;
      // Each argument ends in a NUL, the last included; no arguments give an empty file, read as 0
      // bytes rather than as a failure.
      for (const std::string& argument : p.arguments) {
        text += argument;
        text.push_back('\0');
      }
      return text;
    }
    case ProcessFile::Executable:
      return p.executable;
  }
  return {};
}

}  // namespace treemon
