// Control: the command channel between the intake thread and the main thread, the intake itself, and the handling
// of each item against the monitoring state together with the schedule of timed samples. The Controller and
// everything it owns belong to the main thread.
//
// The contract of this folder: other folders include only this header. It declares the monitoring state and the
// Controller below and re-exports the headers marked so; line_framer.h and history_query.h are private to the
// folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/base.h"
#include "control/command_channel.h"  // re-exports CommandChannel, IntakeItem, Received
#include "control/command_intake.h"   // re-exports runCommandIntake
#include "history/history.h"
#include "procfs/procfs.h"
#include "protocol/protocol.h"
#include "sampling/sampling.h"
#include "values/values.h"

namespace treemon {

inline constexpr std::chrono::milliseconds kIdleWait{60000};

// What the host asked to watch and when to sample. Invariant: nextSampleAt is set only while configured and
// sampleInterval is set.
struct MonitorState {
  bool isConfigured = false;
  uint32_t rootPid = 0;
  ExternalProcessSet externalProcesses;
  std::optional<std::chrono::milliseconds> sampleInterval;
  std::optional<MonotonicTime> nextSampleAt;
  bool isStreaming = false;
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

// Handles each item against the monitoring state and takes the timed samples. Owns the Sampler and the history;
// writes every reply through the writer.
class Controller {
 public:
  // writer, clock and source must outlive this Controller. Nothing is read from the system until configure.
  Controller(MessageWriter& writer, Clock& clock, ProcessSource& source);

  // Takes the timed sample if one is due; says how long the main loop may wait for the next item.
  DueCheckResult runDueCheck();
  HandleResult handle(IntakeItem item);

  const MonitorState& state() const { return state_; }
  const HistoryStore& history() const { return history_; }

 private:
  HandleResult handleCommand(Command& command);
  HandleResult handle(Configure& command);
  HandleResult handle(SetExternalProcesses& command);
  HandleResult handle(SetSampleInterval& command);
  HandleResult handle(SetStreaming& command);
  HandleResult handle(SampleNow& command);
  HandleResult handle(ProcessTable& command);
  HandleResult handle(ReadHistory& command);
  HandleResult handle(Shutdown& command);
  IoStatus takeTimedSample();
  HandleResult reply(IoStatus status);
  HandleResult sendError(std::string_view code, std::string_view message, bool recoverable);

  MessageWriter& writer_;
  Clock& clock_;
  ProcessSource& source_;
  MonitorState state_;
  Sampler sampler_;
  HistoryStore history_;
};

}  // namespace treemon
