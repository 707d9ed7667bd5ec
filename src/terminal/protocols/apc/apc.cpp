/*
 * Turns the payload of one APC string at a time into at most one command and runs it. A single
 * variant is both the phase and the storage: start sets it to Identify, identify replaces that
 * with a parser, an UnknownBuilder or Ignore, feedRun passes later bytes to whatever it holds, and
 * end empties it. Replacing the variant destroys the old alternative, so references into it die at
 * that moment. Calls must run in order: start, the feeds, then apcEnd, which calls end itself.
 */
#include "terminal/protocols/apc/apc.h"

#include <algorithm>
#include <new>

#include "base/assert.h"
#include "base/out_of_memory.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::apc {
namespace {

constexpr std::string_view kLogScope = "terminal_apc";
constexpr std::string_view kKittyError = "kitty graphics protocol error: ";
constexpr std::string_view kGlyphError = "glyph protocol error: ";
constexpr std::string_view kHistoryError = "kel history protocol error: ";

void logError(std::string_view what, Error e) {
  parser_log::warn(kLogScope, "{}error.{}", what, errorName(e));
}

}  // namespace

// With a cap of 100 and 90 bytes held, a run of 20 keeps its first 10 and sets the flag. Capacity
// doubles as the string grows but is not requested beyond the cap. A failed allocation loses the
// whole run and is reported as truncation too.
void UnknownBuilder::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::size_t room = max_bytes - std::min(data.size(), max_bytes);
  const std::size_t keep = std::min(bytes.size(), room);
  if (bytes.size() > keep) truncated = true;
  if (keep == 0) return;
  if (!out_of_memory::attempt([&] {
    if (data.size() + keep > data.capacity()) {
      data.reserve(std::min(max_bytes, std::max(data.capacity() * 2, data.size() + keep)));
    }
    data.append(bytes.substr(0, keep));
  })) {
    truncated = true;
  }
}

std::size_t Handler::limit(Protocol p) const {
  const auto& m = max_bytes[static_cast<std::size_t>(p)];
  if (m) return *m;
  switch (p) {
    case Protocol::kitty: return kKittyDefaultMaxBytes;
    case Protocol::glyph: return kGlyphDefaultMaxBytes;
    case Protocol::kel_history: return kKelHistoryDefaultMaxBytes;
  }
  return 0;
}

bool Handler::isIdentifierPrefix(std::string_view bytes) {
  return std::string_view("25a1").starts_with(bytes) || std::string_view("KELH").starts_with(bytes);
}

void Handler::start() { state_.v = State::Identify{}; }

void Handler::beginUnknown(std::string_view prefix, std::string_view suffix) {
  if (unknown_max_bytes == 0) {
    state_.v = State::Ignore{};
    return;
  }
  // Both pieces go through the same cap: with a cap of 3, "25a1" followed by "x" is held as "25a"
  // and marked truncated.
  UnknownBuilder b;
  b.max_bytes = unknown_max_bytes;
  b.append(prefix);
  b.append(suffix);
  state_.v = std::move(b);
}

void Handler::identify(char b) {
  auto& id = std::get<State::Identify>(state_.v);
  // The kitty protocol is decided by its first byte alone, with no separator; the other two need
  // four bytes and then ";".
  if (id.len == 0 && b == 'G') {
    if (isEnabled(Protocol::kitty)) {
      state_.v.emplace<kitty::graphics_command::Parser>(limit(Protocol::kitty));
    } else {
      // A recognised protocol that is disabled is ignored, not reported as unknown.
      state_.v = State::Ignore{};
    }
    return;
  }
  const std::string_view held(id.buf.data(), id.len);
  if (b == ';') {
    if (held == "KELH") {
      if (isEnabled(Protocol::kel_history)) {
        state_.v.emplace<kel_history::CommandParser>(limit(Protocol::kel_history));
      } else {
        state_.v = State::Ignore{};
      }
    } else if (held == "25a1") {
      if (isEnabled(Protocol::glyph)) {
        state_.v.emplace<glyph::request::CommandParser>(limit(Protocol::glyph));
      } else {
        state_.v = State::Ignore{};
      }
    } else {
      // id lives inside the variant that beginUnknown replaces, so the held bytes are copied out
      // first and id is not touched afterwards.
      const std::array<char, 4> copy = id.buf;
      beginUnknown(std::string_view(copy.data(), held.size()), ";");
    }
    return;
  }
  // Four bytes are held and the fifth is not ";", so "25a1x" is unknown although "25a1" matched.
  if (id.len == 4) {
    const std::array<char, 4> copy = id.buf;
    beginUnknown(std::string_view(copy.data(), 4), std::string_view(&b, 1));
    return;
  }
  id.buf[id.len++] = b;
  // When unknown strings are reported, the first mismatch ends identification: "2X" moves to the
  // builder at "X". With a cap of 0 there is nothing to collect, so the decision waits for ";" or
  // a fifth byte.
  if (unknown_max_bytes != 0 && !isIdentifierPrefix(std::string_view(id.buf.data(), id.len))) {
    const std::array<char, 4> copy = id.buf;
    beginUnknown(std::string_view(copy.data(), id.len), "");
  }
}

void Handler::feedRun(std::string_view bytes) {
  if (bytes.empty()) return;
  if (auto* k = std::get_if<kitty::graphics_command::Parser>(&state_.v)) {
    if (auto r = k->feedSlice(bytes); !r) {
      logError(kKittyError, r.error());
      // This destroys the parser k points to, and the rest of the string is then discarded without
      // further log lines.
      state_.v = State::Ignore{};
    }
  } else if (auto* g = std::get_if<glyph::request::CommandParser>(&state_.v)) {
    if (auto r = g->feedSlice(bytes); !r) {
      logError(kGlyphError, r.error());
      state_.v = State::Ignore{};
    }
  } else if (auto* h = std::get_if<kel_history::CommandParser>(&state_.v)) {
    if (auto r = h->feedSlice(bytes); !r) {
      logError(kHistoryError, r.error());
      state_.v = State::Ignore{};
    }
  } else if (auto* u = std::get_if<UnknownBuilder>(&state_.v)) {
    u->append(bytes);
  }
}

void Handler::feed(std::uint8_t byte) {
  const char c = static_cast<char>(byte);
  feedSlice(std::string_view(&c, 1));
}

void Handler::feedSlice(std::string_view bytes) {
  KEL_ASSERT(active());
  std::size_t i = 0;
  while (i < bytes.size() && std::holds_alternative<State::Identify>(state_.v)) identify(bytes[i++]);
  // Whatever follows the identifying bytes goes on as one run: for "Ga=q" the parser receives
  // "a=q". The run is empty when identification used up the slice.
  feedRun(bytes.substr(i));
}

std::optional<Command> Handler::end() {
  KEL_ASSERT(active());
  State old = std::move(state_);
  // A moved-from variant keeps its alternative, so without this line active() would stay true
  // after the string ended.
  state_.v = State::Inactive{};
  if (auto* k = std::get_if<kitty::graphics_command::Parser>(&old.v)) {
    auto cmd = k->complete();
    if (!cmd) {
      logError(kKittyError, cmd.error());
      return std::nullopt;
    }
    return Command{std::move(*cmd)};
  }
  if (auto* g = std::get_if<glyph::request::CommandParser>(&old.v)) {
    auto req = g->complete();
    if (!req) {
      logError(kGlyphError, req.error());
      return std::nullopt;
    }
    return Command{std::move(*req)};
  }
  if (auto* h = std::get_if<kel_history::CommandParser>(&old.v)) {
    auto cmd = h->complete();
    if (!cmd) {
      logError(kHistoryError, cmd.error());
      return std::nullopt;
    }
    return Command{std::move(*cmd)};
  }
  if (auto* u = std::get_if<UnknownBuilder>(&old.v)) {
    return Command{Unknown{std::move(u->data), u->truncated}};
  }
  return std::nullopt;  // ignore, identify
}

void apcEnd(Handler& handler, Executor& executor, bool terminated) {
  std::optional<Command> cmd = handler.end();
  // end has already run here, so a cancelled string still resets the handler even though its
  // command is dropped.
  if (!cmd || !terminated) return;
  if (auto* u = std::get_if<Unknown>(&cmd->v)) {
    executor.unknownSequence(u->content, u->truncated);
    return;
  }
  std::string out;
  if (auto* k = std::get_if<kitty::graphics_command::Command>(&cmd->v)) {
    auto resp = executor.kittyGraphics(*k);
    // The command has run by this point; a missing pty suppresses only the reply.
    if (!resp || !executor.hasWritePty()) return;
    resp->encode(out);
  } else if (auto* g = std::get_if<glyph::request::Request>(&cmd->v)) {
    auto resp = executor.glyphProtocol(*g);
    if (!resp || !executor.hasWritePty()) return;
    resp->formatWire(out);
  } else {
    return;  // history commands are parsed and discarded
  }
  // Replies are built in a fixed buffer with room for a terminating zero;
  // one that does not fit is dropped.
  if (out.size() + 1 > kReplyBufferBytes || out.size() < 3) return;
  executor.writePty(out);
}

}  // namespace kel::terminal::apc
