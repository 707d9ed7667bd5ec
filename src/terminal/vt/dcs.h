// Device control strings: the state of one DCS between its hook and its
// unhook. Two requests are recognised, XTGETTCAP (DCS + q: terminfo
// capabilities by hexadecimal name) and DECRQSS (DCS $ q: request a
// setting); every other string is ignored until its unhook. The stream
// handler owns one and answers the command that unhook hands back. Failures
// are logged (scope "terminal_dcs", level info) and turn the request into
// `ignore`. Used on the thread that owns the terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "terminal/vt/parser.h"

namespace kel::terminal::dcs {

// The setting a DECRQSS asks for.
enum class DECRQSS : std::uint8_t { none = 0, sgr = 1, decscusr = 2, decstbm = 3, decslrm = 4 };

struct Command {
  struct Xtgettcap {
    std::string data;  // the capability names, upper-cased, ";"-separated
  };
  struct Tmux {};
  std::variant<Xtgettcap, DECRQSS, Tmux> value;
};

class Handler {
 public:
  struct Inactive {};
  struct Ignore {};
  struct Xtgettcap {
    std::string buf;
  };
  struct Decrqss {
    std::uint8_t data[2] = {0, 0};
    std::uint8_t len = 0;
  };
  struct Tmux {};
  using State = std::variant<Inactive, Ignore, Xtgettcap, Decrqss, Tmux>;

  void hook(const Parser::Action::DCS& dcs);
  void put(std::uint8_t c);
  // Ends the string: the state becomes inactive; the finished command or none.
  std::optional<Command> unhook();

  State state;
  std::size_t max_bytes = 1'048'576;
};

// The complete XTGETTCAP reply for one upper-case hexadecimal capability
// name, or none when the name is not one this terminal describes.
std::optional<std::string> capabilityReply(std::string_view hex_name);

}  // namespace kel::terminal::dcs
