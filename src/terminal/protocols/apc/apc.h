// The APC framework: the seam between the VT stream and the protocols that
// travel in Application Program Command strings (ESC "_" payload ST).
//
// A Handler lives inside every terminal stream handler. It receives the
// payload bytes of each APC string, recognises the protocol from the first
// bytes ("G" kitty graphics, "25a1;" glyph registration, "KELH;" history
// transfer), routes the rest to that protocol's parser under a per-protocol
// byte limit, and at the end of the string turns the parser into one
// Command. apcEnd then runs the command through an Executor (implemented by
// the terminal's stream handler) and writes the reply, if any, through the
// executor's pty writer. Unrecognised strings are collected up to a cap and
// reported, or ignored when the cap is 0 (the default).
//
// At most four bytes are held before the protocol is decided; nothing of an
// APC string reaches the terminal before its end. One thread, no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "terminal/protocols/apc/glyph/request.h"
#include "terminal/protocols/apc/glyph/response.h"
#include "terminal/protocols/apc/kel_history.h"
#include "terminal/protocols/kitty/graphics_command.h"

namespace kel::terminal::apc {

enum class Protocol : std::uint8_t { kitty = 0, glyph = 1, kel_history = 2 };

inline constexpr std::size_t kKittyDefaultMaxBytes = 68157440;  // 65 MiB
inline constexpr std::size_t kGlyphDefaultMaxBytes = 1048576;   // 1 MiB
// 19 header bytes plus the base64 of the largest page record.
inline constexpr std::size_t kKelHistoryDefaultMaxBytes = kel_history::kDefaultMaxBytes;
inline constexpr std::size_t kReplyBufferBytes = 1024;

struct UnknownBuilder {
  std::string data;
  std::size_t max_bytes = 0;
  bool truncated = false;

  // Keeps at most max_bytes in all; dropped bytes only set the flag.
  void append(std::string_view bytes);
};

struct Unknown {
  std::string content;
  bool truncated = false;
};

struct Command {
  std::variant<kitty::graphics_command::Command, glyph::request::Request, kel_history::Command, Unknown> v;
};

struct State {
  struct Inactive {};
  struct Ignore {};
  struct Identify {
    std::uint8_t len = 0;
    std::array<char, 4> buf{};
  };
  std::variant<Inactive, Ignore, Identify, kitty::graphics_command::Parser, glyph::request::CommandParser,
               kel_history::CommandParser, UnknownBuilder>
      v;
};

class Handler {
 public:
  // The configuration every terminal of the system starts from: kitty and
  // glyph enabled, history transfer recognised but ignored, unknown strings
  // dropped unreported, the default limits.
  Handler() = default;

  std::size_t unknown_max_bytes = 0;
  // Per-protocol limits; an absent entry means the built-in default.
  std::array<std::optional<std::size_t>, 3> max_bytes{kKittyDefaultMaxBytes, kGlyphDefaultMaxBytes,
                                                      kKelHistoryDefaultMaxBytes};
  // Bit n for protocol value n.
  std::uint8_t enabled = (1u << 0) | (1u << 1);

  bool isEnabled(Protocol p) const { return (enabled >> static_cast<unsigned>(p)) & 1u; }
  std::size_t limit(Protocol p) const;

  // apc_start: drops whatever string was in progress and starts identifying.
  void start();
  // apc_put: one payload byte. Requires a started string.
  void feed(std::uint8_t byte);
  // apc_put_slice: a run of payload bytes, as if fed one at a time.
  void feedSlice(std::string_view bytes);
  // The string's command, if it yields one; the state is inactive afterwards.
  std::optional<Command> end();

  bool active() const { return !std::holds_alternative<State::Inactive>(state_.v); }
  const State& state() const { return state_; }

  // True when `bytes` is a prefix of "25a1" or "KELH".
  static bool isIdentifierPrefix(std::string_view bytes);

 private:
  void identify(char b);
  void beginUnknown(std::string_view prefix, std::string_view suffix);
  void feedRun(std::string_view bytes);

  State state_;
};

// What apcEnd needs of the terminal and its stream handler.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs a kitty graphics command against the terminal.
  virtual std::optional<kitty::graphics_command::Response> kittyGraphics(
      const kitty::graphics_command::Command& cmd) = 0;
  // Runs a glyph request against the terminal's glossary (and marks the
  // terminal's glyphs changed after register and clear requests).
  virtual std::optional<glyph::response::Response> glyphProtocol(const glyph::request::Request& req) = 0;
  // Whether replies can reach the program at all.
  virtual bool hasWritePty() const = 0;
  virtual void writePty(std::string_view bytes) = 0;
  // An unrecognised string; the content is valid only during the call.
  virtual void unknownSequence(std::string_view content, bool truncated) = 0;
};

// apc_end: `terminated` is true when the string ended with ST (ESC or 0x9C)
// and false when it was cancelled, in which case the command has no effect.
void apcEnd(Handler& handler, Executor& executor, bool terminated);

}  // namespace kel::terminal::apc
