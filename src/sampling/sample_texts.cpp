/*
 * Builds each sample's texts, or moves them over from the pass before when the raw bytes match.
 * fill walks entries_ with one forward cursor while appending to next_; endPass swaps the two, so
 * it must follow the last fill of a pass.
 */
#include "sampling/sample_texts.h"

#include <utility>

#include "base/base.h"
#include "sampling/text_rules.h"

namespace treemon {
namespace {

// The cut follows the repair, so the limit applies to the repaired bytes.
SharedText repairedAndCut(std::string_view bytes, size_t limitBytes, std::string& scratch) {
  scratch.clear();
  appendRepairedUtf8(scratch, bytes);
  return SharedText(cutToCharBoundary(scratch, limitBytes));
}

SharedText commandAndCut(std::string_view cmdline, size_t limitBytes, std::string& scratch) {
  scratch.clear();
  appendCommandText(scratch, cmdline);
  return SharedText(cutToCharBoundary(scratch, limitBytes));
}

}  // namespace

void SampleTexts::fill(const ProcessStat& stat, const ProcessDetail& detail, ProcessSample& sample,
                       std::string& scratch) {
  while (cursor_ < entries_.size() && entries_[cursor_].pid < stat.pid) ++cursor_;
  // A pid taken over by another process has other start ticks, so it matches nothing here and its
  // texts are built anew.
  Entry* previous =
      cursor_ < entries_.size() && entries_[cursor_].pid == stat.pid && entries_[cursor_].startTicks == stat.startTicks
          ? &entries_[cursor_]
          : nullptr;
  // The move may empty the old entry's strings, so from here previous serves only as a flag.
  Entry& entry = next_.emplace_back(previous ? std::move(*previous) : Entry{});
  // Every comparison is of the bytes the texts were made from, so a command line rewritten in place shows at once.
  const bool isNameUnchanged = previous && entry.rawName == stat.name;
  if (!isNameUnchanged) {
    entry.rawName.assign(stat.name);
    entry.name = repairedAndCut(stat.name, kMaxNameBytes, scratch);
  }
  const bool isCmdlineUnchanged = previous && entry.rawCmdline == detail.cmdline;
  // Without a command line the command is the name.
  if (!isNameUnchanged || !isCmdlineUnchanged) {
    if (!isCmdlineUnchanged) entry.rawCmdline.assign(detail.cmdline);
    entry.command = detail.cmdline.empty() ? repairedAndCut(stat.name, kMaxCommandBytes, scratch)
                                           : commandAndCut(detail.cmdline, kMaxCommandBytes, scratch);
  }
  if (!previous || entry.state != stat.state) {
    entry.state = stat.state;
    entry.status = SharedText(cutToCharBoundary(statusText(stat.state), kMaxStatusBytes));
  }
  entry.pid = stat.pid;
  entry.startTicks = stat.startTicks;
  sample.name = entry.name;
  sample.command = entry.command;
  sample.status = entry.status;
}

void SampleTexts::endPass() {
  std::swap(entries_, next_);
  // After the swap next_ holds the older pass's entries; clearing drops them but keeps the
  // capacity.
  next_.clear();
  cursor_ = 0;
}

}  // namespace treemon
