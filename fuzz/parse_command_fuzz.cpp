// Feeds arbitrary lines to parseCommand. Beyond the sanitizers it checks that every rejection renders to one of
// the templates, with a position exactly when its kind carries one, and that every accepted Command, written back
// as a JSON line in object and in array form, parses to the same Command.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/protocol.h"

namespace treemon {
namespace {

// Ends the run with abort, so the fuzzer keeps the input as a crash. Checks below rely on this:
// after a failed split they would otherwise go on to index with npos. The views need not end in a
// NUL, hence the explicit lengths.
void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr std::string_view kJsonErrors[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "trailing comma",
    "recursion limit exceeded",
    "trailing characters",
};

// `type` is absent on purpose: messages about it carry a position and are matched whole in
// expectsPosition before this table is consulted.
constexpr std::string_view kFieldNames[] = {"version",   "rootPid",    "sampleIntervalMs", "externalProcesses",
                                            "processes", "enabled",    "requestId",        "windowMs",
                                            "pid",       "startTimeMs"};

constexpr std::string_view kFieldExpectations[] = {"u32",      "u64",        "a boolean",
                                                   "a string", "a sequence", "struct ExternalProcess"};

constexpr std::string_view kLengthExpectations[] = {
    "struct variant Command::Configure with 4 elements",
    "struct variant Command::SetExternalProcesses with 2 elements",
    "struct variant Command::SetSampleInterval with 2 elements",
    "struct variant Command::SetStreaming with 2 elements",
    "struct variant Command::SampleNow with 2 elements",
    "struct variant Command::ProcessTable with 2 elements",
    "struct variant Command::ReadHistory with 3 elements",
    "struct variant Command::Shutdown with 1 element",
    "4 elements in sequence",
    "2 elements in sequence",
    "3 elements in sequence",
    "1 element in sequence",
    "struct ExternalProcess with 2 elements",
};

// Compared as one text, so the order of the tags and the backquotes around them are part of the
// check.
constexpr std::string_view kTagList =
    "one of `configure`, `setExternalProcesses`, `setSampleInterval`, `setStreaming`, `sampleNow`, "
    "`processTable`, `readHistory`, `shutdown`";

// Matches whole texts, not prefixes; N is deduced from the table, so a table can grow without a
// change here.
template <size_t N>
bool isOneOf(std::string_view text, const std::string_view (&choices)[N]) {
  for (const std::string_view choice : choices) {
    if (text == choice) return true;
  }
  return false;
}

// Leaves the text untouched when the prefix does not match, so calls can be chained with || and
// each one tries the same text.
bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Checks the form and not the range: a lone "-" fails because nothing is left after the sign,
// while leading zeros and numbers of any length pass.
bool isDecimal(std::string_view text, bool allowMinus) {
  if (allowMinus && text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char byte : text) {
    if (byte < '0' || byte > '9') return false;
  }
  return true;
}

// Accepts digits with a fraction, a signed exponent or both. "1.5e+10" splits into mantissa "1.5"
// and power "+10". "10" is refused because it has neither and must be reported as an integer, and
// "1e5" because its exponent has no sign.
bool isFloatText(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const size_t exponent = text.find('e');
  std::string_view mantissa = text.substr(0, exponent);
  const size_t point = mantissa.find('.');
  if (exponent == std::string_view::npos && point == std::string_view::npos) return false;
  if (point != std::string_view::npos &&
      (!isDecimal(mantissa.substr(0, point), false) || !isDecimal(mantissa.substr(point + 1), false))) {
    return false;
  }
  if (point == std::string_view::npos && !isDecimal(mantissa, false)) return false;
  if (exponent == std::string_view::npos) return true;
  std::string_view power = text.substr(exponent + 1);
  return (consume(power, "+") || consume(power, "-")) && isDecimal(power, false);
}

// "boolean `true`", "integer `-1`", "string \"..\"" and the rest, as a whole text.
bool isFoundDescription(std::string_view text) {
  if (text == "null" || text == "sequence" || text == "map" || text == "boolean `true`" || text == "boolean `false`") {
    return true;
  }
  // The closing backquote is tested first, so the size is at least 1 when 1 is subtracted from it.
  if (consume(text, "integer `")) return text.ends_with('`') && isDecimal(text.substr(0, text.size() - 1), true);
  if (consume(text, "floating point `")) return text.ends_with('`') && isFloatText(text.substr(0, text.size() - 1));
  // The quoted content comes from the input and may be anything, so just the closing quote is
  // required.
  return consume(text, "string \"") && text.ends_with('"');
}

// Which template the message follows, and whether that kind carries a position; fails the run otherwise.
bool expectsPosition(std::string_view message) {
  if (isOneOf(message, kJsonErrors)) return true;
  // Must come before the general field check below, which would take the same prefixes and answer
  // that no position is expected.
  if (message == "missing field `type`" || message == "duplicate field `type`") return true;
  std::string_view rest = message;
  if (consume(rest, "unknown variant `")) {
    // The unknown tag is arbitrary input, so the message is checked from its end, where the text
    // is fixed.
    const std::string suffix = "`, expected " + std::string(kTagList);
    if (!rest.ends_with(suffix)) fail("unknown variant text", message);
    return true;
  }
  if (consume(rest, "missing field `") || consume(rest, "duplicate field `")) {
    if (!rest.ends_with('`') || !isOneOf(rest.substr(0, rest.size() - 1), kFieldNames)) fail("field text", message);
    return false;
  }
  if (consume(rest, "invalid type: ")) {
    // Searches from the end because a quoted input string may itself contain ", expected "; no
    // accepted expectation does, so the last match is the real separator. It is 11 characters
    // long, which is the offset used below.
    const size_t split = rest.rfind(", expected ");
    if (split == std::string_view::npos || !isFoundDescription(rest.substr(0, split))) fail("found text", message);
    const std::string_view expected = rest.substr(split + 11);
    // These two expectations concern the command as a whole and its tag, and go with a position;
    // those for single fields do not.
    if (expected == "internally tagged enum Command" || expected == "variant identifier") return true;
    if (!isOneOf(expected, kFieldExpectations)) fail("expected text", message);
    return false;
  }
  if (consume(rest, "invalid value: integer `")) {
    // The separator is 12 characters here, as it includes the closing backquote. For "-1`,
    // expected u32" split is 2, and the expectation starts at 14.
    const size_t split = rest.rfind("`, expected ");
    if (split == std::string_view::npos || !isDecimal(rest.substr(0, split), true)) fail("value text", message);
    const std::string_view expected = rest.substr(split + 12);
    if (expected != "u32" && expected != "u64") fail("value expected text", message);
    return false;
  }
  if (consume(rest, "invalid length ")) {
    // A forward search is enough, since what precedes the separator must be a plain count.
    const size_t split = rest.find(", expected ");
    if (split == std::string_view::npos || !isDecimal(rest.substr(0, split), false) ||
        !isOneOf(rest.substr(split + 11), kLengthExpectations)) {
      fail("length text", message);
    }
    return false;
  }
  fail("no template", message);
  // Not reached, since fail aborts, but fail is not declared as non-returning and the function
  // needs a result on every path.
  return false;
}

// Escapes what JSON forbids inside a string and passes other bytes through, so UTF-8 text stays as
// it is. The comparison with 0x20 goes through unsigned char, because with a signed char the bytes
// from 0x80 up would be negative and be taken for control characters.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char byte : text) {
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += byte;
    } else if (static_cast<unsigned char>(byte) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
      out += escaped;
    } else {
      out += byte;
    }
  }
  out += '"';
}

// The folded set written back as a list: one entry per pid, which parses to the same set.
void appendProcesses(std::string& out, const ExternalProcessSet& processes, bool arrayForm) {
  out += '[';
  bool first = true;
  for (const ExternalProcess process : processes) {
    if (!first) out += ',';
    first = false;
    // Pid 7 started at 100 becomes [7,100] or {"pid":7,"startTimeMs":100}. Without a start time
    // the entry is [7] or {"pid":7}, so the round trip also requires the parser to accept entries
    // that leave it out.
    if (arrayForm) {
      out += '[' + std::to_string(process.pid);
      if (process.startTimeMs) out += ',' + std::to_string(*process.startTimeMs);
      out += ']';
    } else {
      out += "{\"pid\":" + std::to_string(process.pid);
      if (process.startTimeMs) out += ",\"startTimeMs\":" + std::to_string(*process.startTimeMs);
      out += '}';
    }
  }
  out += ']';
}

// The command written back by a host, in object or array form.
std::string encode(const Command& command, bool arrayForm) {
  // Indexed by the variant's index, so the order must be that of Command's alternatives. A new
  // alternative needs a tag here and a branch in the visitor below.
  constexpr std::string_view kTags[] = {"configure", "setExternalProcesses", "setSampleInterval", "setStreaming",
                                        "sampleNow", "processTable",         "readHistory",       "shutdown"};
  std::string out = arrayForm ? "[\"" : "{\"type\":\"";
  out += kTags[command.index()];
  out += '"';
  // The tag is already written when this first runs, so a leading comma is right for each field.
  // In array form the name is dropped and the order of the calls alone tells the parser which
  // value is which.
  const auto field = [&](std::string_view name) {
    out += ',';
    if (!arrayForm) out += "\"" + std::string(name) + "\":";
  };
  // With version 1, a SetStreaming that enables gives
  // {"type":"setStreaming","version":1,"enabled":true} or ["setStreaming",1,true].
  field("version");
  out += std::to_string(commandVersion(command));
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        // The branches must be `if constexpr`: each names members that other alternatives lack,
        // and the discarded ones are not instantiated.
        if constexpr (std::is_same_v<T, Configure>) {
          field("rootPid");
          out += std::to_string(variant.rootPid);
          field("sampleIntervalMs");
          out += std::to_string(variant.sampleIntervalMs);
          field("externalProcesses");
          appendProcesses(out, variant.externalProcesses, arrayForm);
        } else if constexpr (std::is_same_v<T, SetExternalProcesses>) {
          field("processes");
          appendProcesses(out, variant.processes, arrayForm);
        } else if constexpr (std::is_same_v<T, SetSampleInterval>) {
          field("sampleIntervalMs");
          out += std::to_string(variant.sampleIntervalMs);
        } else if constexpr (std::is_same_v<T, SetStreaming>) {
          field("enabled");
          out += variant.enabled ? "true" : "false";
        } else if constexpr (std::is_same_v<T, SampleNow> || std::is_same_v<T, ProcessTable>) {
          field("requestId");
          appendJsonString(out, variant.requestId);
        } else if constexpr (std::is_same_v<T, ReadHistory>) {
          field("requestId");
          appendJsonString(out, variant.requestId);
          field("windowMs");
          out += std::to_string(variant.windowMs);
        }
      },
      command);
  out += arrayForm ? "]" : "}";
  return out;
}

void checkLine(std::string_view line) {
  const ParsedCommand parsed = parseCommand(line);

  if (const auto* error = std::get_if<CommandParseError>(&parsed)) {
    const std::string message = joinedText(error->message);
    // Fails both ways: on a position that is missing and on one that the message's kind should not
    // have.
    if (expectsPosition(message) != error->position.has_value()) fail("position presence", message);
    if (error->position) {
      const size_t lineFeeds = static_cast<size_t>(std::count(line.begin(), line.end(), '\n'));
      if (error->position->line < 1 || error->position->line > lineFeeds + 1 || error->position->column > line.size()) {
        fail("position out of the line", renderedParseErrorText(*error));
      }
    }
    return;
  }
  const Command& command = std::get<Command>(parsed);
  // Both forms start from the command first parsed, so a failure in one is not carried into the
  // other.
  for (const bool arrayForm : {false, true}) {
    const std::string encoded = encode(command, arrayForm);
    const ParsedCommand again = parseCommand(encoded);
    if (!std::holds_alternative<Command>(again)) {
      fail("re-encoded command rejected",
           encoded + " -> " + renderedParseErrorText(std::get<CommandParseError>(again)));
    }
    // Compares commands and not texts, because the input may have had other spacing, field order
    // or repeated pids that the encoding does not reproduce.
    if (std::get<Command>(again) != command) fail("re-encoded command differs", encoded);
  }
}

}  // namespace
}  // namespace treemon

// libFuzzer calls this by its unmangled name, once per input. The bytes have no terminating NUL,
// so the view carries their size, and an empty input is checked like any other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  treemon::checkLine(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
