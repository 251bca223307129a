// The field phase of command parsing: which fields each variant has, and the conversion of the members or
// elements held back in a JsonDocument into a Command. Pure functions over the caller's document; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/protocol.h"

namespace treemon {

// The index of the Command alternative that the tag names, or none for a tag that names no command.
std::optional<size_t> findVariant(std::string_view tag);

// The document holds the object's members other than the tag, as top-level nodes with their names, in input
// order. Fills command, or returns the first problem: members in input order, then missing fields in declaration
// order. Field problems carry no position.
std::optional<CommandParseError> convertObjectMembers(const JsonDocument& document, size_t variant,
                                                      std::optional<Command>& command);

// The document holds the elements after the tag, as top-level nodes, in input order; they are the fields in
// declaration order.
std::optional<CommandParseError> convertArrayElements(const JsonDocument& document, size_t variant,
                                                      std::optional<Command>& command);

}  // namespace treemon
