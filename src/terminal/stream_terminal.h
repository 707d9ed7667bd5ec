// The terminal handler of the VT stream: applies each stream action to a
// Terminal and writes replies through the `write_pty` effect. Effects are
// optional callbacks; without `write_pty` requests still take effect and
// their replies are dropped (the session host installs none of the reply
// effects). Errors of an action are logged (scope "stream_terminal") and set
// `semantic_failure`; they never reach the stream. Runs on the thread that
// owns the terminal.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "terminal/stream.h"
#include "terminal/terminal.h"

namespace kel::terminal::stream_terminal {

class Handler {
 public:
  struct Effects {
    std::function<void(std::string_view)> write_pty;
    std::function<void()> bell;
    std::function<std::string_view()> xtversion;
  };

  Handler(Terminal& t, Effects e = {}) : terminal(&t), effects(std::move(e)) {}

  void vt(const stream::Action& a);
  void vtPrintAscii(std::span<const std::uint8_t> bytes);
  void writePty(std::string_view bytes) {
    if (effects.write_pty) effects.write_pty(bytes);
  }

  Terminal* terminal;
  Effects effects;
  bool semantic_failure = false;

 private:
  void failed(const stream::Action& a, Error e);
};

using TerminalStream = stream::Stream<Handler>;

}  // namespace kel::terminal::stream_terminal
