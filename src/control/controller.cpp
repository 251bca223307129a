#include <string>

#include "control/control.h"

namespace treemon {

std::optional<std::chrono::milliseconds> normalizeSampleInterval(uint64_t sampleIntervalMs) {
  if (sampleIntervalMs == 0) return std::nullopt;
  if (sampleIntervalMs <= 250) return std::chrono::milliseconds(250);
  if (sampleIntervalMs >= 60000) return std::chrono::milliseconds(60000);
  return std::chrono::milliseconds(static_cast<int64_t>(sampleIntervalMs));
}

Controller::Controller(MessageWriter& writer, Clock& clock) : writer_(writer), clock_(clock) {}

DueCheckResult Controller::runDueCheck() { return DueCheckResult{}; }

HandleResult Controller::reply(IoStatus status) {
  if (status.ok()) return HandleResult{};
  return HandleResult{Outcome::OutputFailure, status};
}

HandleResult Controller::sendError(std::string_view code, std::string_view message, bool recoverable) {
  return reply(writer_.sendError(code, message, recoverable));
}

HandleResult Controller::handle(IntakeItem item) {
  if (auto* error = std::get_if<IntakeErrorText>(&item)) return sendError("invalid-command", error->text, true);
  return handleCommand(std::get<Command>(item));
}

HandleResult Controller::handleCommand(Command& command) {
  const uint32_t version = commandVersion(command);
  if (version != kProtocolVersion) {
    return sendError("protocol-mismatch",
                     "unsupported protocol version " + std::to_string(version) + "; expected " +
                         std::to_string(kProtocolVersion),
                     false);
  }
  if (std::holds_alternative<Shutdown>(command)) return HandleResult{Outcome::Stop, {}};
  return HandleResult{};
}

}  // namespace treemon
