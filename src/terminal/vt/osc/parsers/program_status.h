// OSC 7501: program status reports ("key=value" items separated by ":") and
// the "?" query. The parser checks the grammar and limits, extracts the state
// and hands the whole body on unchanged; the program-status subsystem
// interprets it (and reads title and msg again with lastValue).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "terminal/vt/osc/terminator.h"

namespace kel::terminal::osc {
class Parser;
struct Command;
}  // namespace kel::terminal::osc

namespace kel::terminal::osc::parsers::program_status {

enum class State : std::uint8_t { idle = 0, working = 1, done = 2, blocked = 3, error = 4, clear = 5 };

struct Report {
  std::string_view data;  // the whole body
  State state = State::idle;
};

// Index 0: query (carrying the request's terminator); index 1: report.
struct Command {
  std::variant<osc::Terminator, Report> value;
  bool isQuery() const { return value.index() == 0; }
};

// Body length limit: the whole sequence fits in 4096 bytes.
inline constexpr std::size_t kMaxBody = 4087;
inline constexpr std::size_t kDecodeBuffer = 2048;

// The trimmed value of the last usable occurrence of `key`, or none.
std::optional<std::string_view> lastValue(std::string_view metadata, std::string_view key);

// Decodes one base64 text value into `buf`: Error::InvalidText or Error::TooLong.
Result<std::string_view> decodeText(std::span<std::uint8_t, kDecodeBuffer> buf,
                                    std::string_view text);

osc::Command* parse(Parser& parser, std::optional<std::uint8_t> terminator_ch);

}  // namespace kel::terminal::osc::parsers::program_status
