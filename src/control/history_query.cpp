#include "control/history_query.h"

#include <algorithm>
#include <array>
#include <span>

#include "base/base.h"

namespace treemon {

IoStatus answerReadHistory(const HistoryStore& store, MessageWriter& writer, std::string_view requestId,
                           uint64_t windowMs, uint64_t nowUnixMs) {
  // A window longer than the history keeps is the whole history: one hour, the store's age bound.
  const uint64_t window = std::min(windowMs, kMaxHistoryAgeMs);
  const uint64_t fromUnixMs = subtractFloored(nowUnixMs, window);

  // A chunk is sent only once the next selected snapshot is known, so the last one can carry "done".
  std::array<const Snapshot*, kHistoryChunkSnapshots> chunk{};
  size_t chunkSize = 0;
  for (size_t i = 0; i < store.size(); ++i) {
    const Snapshot& snapshot = store.at(i);
    // Stamped after now: kept from before the wall clock was set back, not part of this window.
    if (snapshot.sampledAtUnixMs < fromUnixMs || snapshot.sampledAtUnixMs > nowUnixMs) continue;
    if (chunkSize == chunk.size()) {
      const IoStatus status = writer.sendHistoryChunk(requestId, false, chunk);
      if (!status.ok()) return status;
      chunkSize = 0;
    }
    chunk[chunkSize++] = &snapshot;
  }
  return writer.sendHistoryChunk(requestId, true, std::span<const Snapshot* const>(chunk.data(), chunkSize));
}

}  // namespace treemon
