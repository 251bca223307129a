// Control: the command channel between the intake thread and the main thread, the intake itself, and the handling
// of each item against the monitoring state together with the schedule of timed samples. The Controller and
// everything it owns belong to the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

#include "control/command_channel.h"
#include "control/command_intake.h"
#include "protocol/protocol.h"
#include "sampling/clock.h"

namespace treemon {

inline constexpr std::chrono::milliseconds kIdleWait{60000};

// What the host asked to watch and when to sample. Invariant: nextSampleAt is set only while configured and
// sampleInterval is set.
struct MonitorState {
  bool configured = false;
  uint32_t rootPid = 0;
  std::map<uint32_t, std::optional<uint64_t>> externalProcesses;
  std::optional<std::chrono::milliseconds> sampleInterval;
  std::optional<MonotonicTime> nextSampleAt;
  bool streaming = false;
};

// 0 switches timed sampling off; 1..250 give 250 ms; above 60000 gives 60000 ms.
std::optional<std::chrono::milliseconds> normalizeSampleInterval(uint64_t sampleIntervalMs);

enum class Outcome { Continue, Stop, OutputFailure };

struct HandleResult {
  Outcome outcome = Outcome::Continue;
  IoStatus failure;  // set for OutputFailure
};

struct DueCheckResult {
  std::chrono::nanoseconds waitBound{kIdleWait};
  IoStatus failure;  // not ok when writing a timed snapshot failed
};

class Controller {
 public:
  // writer and clock must outlive this Controller.
  Controller(MessageWriter& writer, Clock& clock);

  // Takes the timed sample if one is due; says how long the main loop may wait for the next item.
  DueCheckResult runDueCheck();
  HandleResult handle(IntakeItem item);

  const MonitorState& state() const { return state_; }

 private:
  HandleResult handleCommand(Command& command);
  HandleResult reply(IoStatus status);
  HandleResult sendError(std::string_view code, std::string_view message, bool recoverable);

  MessageWriter& writer_;
  [[maybe_unused]] Clock& clock_;
  MonitorState state_;
};

}  // namespace treemon
