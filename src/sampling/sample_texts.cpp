/*
 * Builds the name, command and status texts of a process, or carries them over from the pass
 * before when their inputs are unchanged. Both entry lists ascend by pid, so one cursor walks the
 * old list once while the new one grows. endPass must close a pass, since it makes the new list
 * the one the next pass compares against.
 */
#include "sampling/sample_texts.h"

#include <utility>

#include "base/base.h"
#include "sampling/text_rules.h"

namespace treemon {
namespace {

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

void SampleTexts::fill(const IdentityRecord& identity, const DetailRecord& detail, ProcessSample& sample,
                       std::string& scratch) {
  while (cursor_ < entries_.size() && entries_[cursor_].pid < identity.pid) ++cursor_;
  Entry* previous = cursor_ < entries_.size() && entries_[cursor_].pid == identity.pid &&
                            entries_[cursor_].startTicks == identity.startTicks
                        ? &entries_[cursor_]
                        : nullptr;
  // The move takes the texts out of the old entry, so a second fill for the same pid within a pass
  // could not reuse them.
  Entry& entry = next_.emplace_back(previous ? std::move(*previous) : Entry{});
  // Every comparison is of the bytes the texts were made from; the detail view compared the command line's.
  const bool isNameUnchanged = previous && entry.rawName == identity.name;
  if (!isNameUnchanged) {
    entry.rawName.assign(identity.name);
    entry.name = repairedAndCut(identity.name, kMaxNameBytes, scratch);
  }
  // Without a command line the command is the name.
  if (!isNameUnchanged || !previous || !detail.isCmdlineUnchanged) {
    entry.command = detail.cmdline.empty() ? repairedAndCut(identity.name, kMaxCommandBytes, scratch)
                                           : commandAndCut(detail.cmdline, kMaxCommandBytes, scratch);
  }
  // A new entry starts as Unknown with code 0, which the identity's state may equal; without the
  // test of previous its status would stay empty.
  if (!previous || entry.state != identity.state) {
    entry.state = identity.state;
    entry.status = SharedText(cutToCharBoundary(statusText(identity.state), kMaxStatusBytes));
  }
  entry.pid = identity.pid;
  entry.startTicks = identity.startTicks;
  sample.name = entry.name;
  sample.command = entry.command;
  sample.status = entry.status;
}

void SampleTexts::endPass() {
  // Swapping and then clearing keeps the capacity of both vectors for later passes.
  std::swap(entries_, next_);
  next_.clear();
  cursor_ = 0;
}

}  // namespace treemon
