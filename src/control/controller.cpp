#include <string>
#include <utility>

#include "control/control.h"
#include "control/history_query.h"

namespace treemon {
namespace {

constexpr std::string_view kNotConfigured = "not-configured";

}  // namespace

std::optional<std::chrono::milliseconds> normalizeSampleInterval(uint64_t sampleIntervalMs) {
  if (sampleIntervalMs == 0) return std::nullopt;
  if (sampleIntervalMs <= 250) return std::chrono::milliseconds(250);
  if (sampleIntervalMs >= 60000) return std::chrono::milliseconds(60000);
  // Only 251 to 59999 gets here, so the cast cannot overflow.
  return std::chrono::milliseconds(static_cast<int64_t>(sampleIntervalMs));
}

Controller::Controller(MessageWriter& writer, Clock& clock, ProcessSource& source)
    : writer_(writer), clock_(clock), source_(source), sampler_(source, clock) {}

DueCheckResult Controller::runDueCheck() {
  for (;;) {
    if (!state_.nextSampleAt) return DueCheckResult{};
    const MonotonicTime now = clock_.monotonicNow();
    if (now < *state_.nextSampleAt) return DueCheckResult{*state_.nextSampleAt - now, {}};
    // One pending sample at most: a late one is taken once and the next is scheduled from its end, never caught up.
    state_.nextSampleAt.reset();
    // On success with an interval set, this schedules the next sample, and the next turn of the
    // loop works out the wait from it. On failure nextSampleAt stays empty, so no timed sample is
    // due until a command sets it again.
    const IoStatus status = takeTimedSample();
    if (!status.ok()) return DueCheckResult{std::chrono::nanoseconds::zero(), status};
  }
}

IoStatus Controller::takeTimedSample() {
  Snapshot snapshot = sampler_.collect(state_.rootPid, state_.externalProcesses);
  // Written first, so the history can take the pass's own snapshot rather than a copy; it keeps the snapshot
  // whether or not the line went out.
  const IoStatus status = state_.isStreaming ? writer_.sendSnapshot(snapshot) : IoStatus{};
  history_.push(std::move(snapshot));
  if (!status.ok()) return status;
  if (state_.sampleInterval) state_.nextSampleAt = clock_.monotonicNow() + *state_.sampleInterval;
  return IoStatus{};
}

HandleResult Controller::reply(IoStatus status) {
  if (status.ok()) return HandleResult{};
  return HandleResult{Outcome::OutputFailure, status};
}

HandleResult Controller::sendError(std::string_view code, std::string_view message, bool recoverable) {
  return reply(writer_.sendError(code, message, recoverable));
}

HandleResult Controller::handle(IntakeItem item) {
  if (auto* error = std::get_if<IntakeErrorText>(&item)) {
    return reply(writer_.sendRejection("invalid-command", error->text, true));
  }
  return handleCommand(std::get<Command>(item));
}

HandleResult Controller::handleCommand(Command& command) {
  // The version is checked before anything else, so a shutdown written for another protocol stops nothing.
  const uint32_t version = commandVersion(command);
  if (version != kProtocolVersion) {
    return sendError(
        "protocol-mismatch",
        "unsupported protocol version " + std::to_string(version) + "; expected " + std::to_string(kProtocolVersion),
        false);
  }
  // The command is passed by non-const reference, so a handler can move its process list out
  // instead of copying it.
  return std::visit([this](auto& variant) { return handle(variant); }, command);
}

HandleResult Controller::handle(Configure& command) {
  state_.sampleInterval = normalizeSampleInterval(command.sampleIntervalMs);
  state_.externalProcesses = std::move(command.externalProcesses);
  state_.rootPid = command.rootPid;
  state_.isConfigured = true;
  // The root is bound afresh: from the process that holds the pid now, or the first that a pass finds.
  sampler_.prime(state_.rootPid);
  if (state_.sampleInterval) {
    // Due at once: the next runDueCheck takes the first sample without waiting out an interval.
    state_.nextSampleAt = clock_.monotonicNow();
  } else {
    state_.nextSampleAt.reset();
  }
  return HandleResult{};
}

HandleResult Controller::handle(SetExternalProcesses& command) {
  if (!state_.isConfigured) return sendError(kNotConfigured, "configure must be sent before external processes", true);
  state_.externalProcesses = std::move(command.processes);
  return HandleResult{};
}

HandleResult Controller::handle(SetSampleInterval& command) {
  if (!state_.isConfigured) {
    return sendError(kNotConfigured, "configure must be sent before changing the sample interval", true);
  }
  state_.sampleInterval = normalizeSampleInterval(command.sampleIntervalMs);
  if (state_.sampleInterval) {
    // Unlike after configure, a full interval passes before the next timed sample, and a due time
    // already pending is replaced.
    state_.nextSampleAt = clock_.monotonicNow() + *state_.sampleInterval;
  } else {
    state_.nextSampleAt.reset();
  }
  return HandleResult{};
}

HandleResult Controller::handle(SetStreaming& command) {
  // Accepted before configure as well. Timed samples taken while this is off still enter the
  // history, and the reply to SampleNow does not depend on it.
  state_.isStreaming = command.enabled;
  return HandleResult{};
}

HandleResult Controller::handle(SampleNow& command) {
  if (!state_.isConfigured) return sendError(kNotConfigured, "configure must be sent before sampling", true);
  Snapshot snapshot = sampler_.collect(state_.rootPid, state_.externalProcesses);
  const IoStatus status = writer_.sendSnapshot(snapshot, command.requestId);
  history_.push(std::move(snapshot));
  return reply(status);
}

HandleResult Controller::handle(ProcessTable& command) {
  // The table is read whole, and its view released, before the reply is written.
  const std::vector<ProcessTableEntry> entries = readProcessTable(source_);
  return reply(writer_.sendProcessTable(command.requestId, entries));
}

HandleResult Controller::handle(ReadHistory& command) {
  if (!state_.isConfigured) return sendError(kNotConfigured, "configure must be sent before reading history", true);
  return reply(answerReadHistory(history_, writer_, command.requestId, command.windowMs, unixMillis(clock_.wallNow())));
}

HandleResult Controller::handle(Shutdown&) { return HandleResult{Outcome::Stop, {}}; }

}  // namespace treemon
