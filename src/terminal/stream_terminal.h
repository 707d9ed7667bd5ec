// The terminal handler of the VT stream: applies each stream action to a
// Terminal and writes replies through the `write_pty` effect. Effects are
// optional callbacks; without `write_pty` requests still take effect and
// their replies are dropped (the session host installs none of the reply
// effects). Errors of an action are logged (scope "stream_terminal") and set
// `semantic_failure`; they never reach the stream. Runs on the thread that
// owns the terminal.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "terminal/apc/apc.h"
#include "terminal/kitty/clipboard.h"
#include "terminal/kitty/clipboard_protocol.h"
#include "terminal/kitty/dnd_drop.h"
#include "terminal/stream.h"
#include "terminal/terminal.h"

namespace kel::terminal::stream_terminal {

class Handler {
 public:
  struct Effects {
    std::function<void(std::string_view)> write_pty;
    std::function<void()> bell;
    std::function<std::string_view()> xtversion;
    // ---- clipboard and drag-and-drop (see stream_terminal_protocols.cpp)
    std::function<void(const clipboard::Write&)> clipboard_write;
    std::function<void(const clipboard::Read&)> clipboard_read;
    std::function<void(kitty::dnd_drop::Event)> drag_and_drop;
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

  // ---- APC strings, clipboards, drag and drop (stream_terminal_protocols.cpp)
  // An OSC command the OSC parser did not know, or an APC string of no known
  // protocol; its content is valid only during the callback.
  struct UnknownSequence {
    struct String {
      std::string_view content;
      bool truncated = false;
    };
    std::variant<String, osc::Unknown> value;  // apc, osc
  };
  std::function<void(const UnknownSequence&)> unknown_sequence;
  apc::Handler apc_handler;
  std::unique_ptr<kitty::clipboard_write::WriteState> kitty_clipboard_write;
  kitty::clipboard_grants::Grants kitty_clipboard_grants;
  std::size_t kitty_clipboard_write_max_bytes = kitty::clipboard_protocol::kDefaultWriteMaxBytes;

  void apcStart() { apc_handler.start(); }
  void apcPutSlice(std::span<const std::uint8_t> bytes);
  // Runs the finished string's command; `terminated` false drops it.
  void apcEnd(bool terminated);
  void clipboardContents(const stream::Action& a);  // OSC 52
  void kittyClipboard(const stream::Action& a);     // OSC 5522
  void kittyDnd(const stream::Action& a);           // OSC 72
  // Drops an unfinished kitty clipboard write without answering it.
  void kittyClipboardAbort() { kitty_clipboard_write.reset(); }
  clipboard::Effects clipboardEffects();
  // ---- end of protocols

 private:
  void failed(const stream::Action& a, Error e);
};

using TerminalStream = stream::Stream<Handler>;

}  // namespace kel::terminal::stream_terminal
