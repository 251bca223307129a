/*
 * Reads the version member that every Command alternative must have.
 */
#include "protocol/protocol.h"

namespace treemon {

uint32_t commandVersion(const Command& command) {
  return std::visit([](const auto& variant) { return variant.version; }, command);
}

}  // namespace treemon
