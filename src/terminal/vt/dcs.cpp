/*
 * Gathers the body of one DCS in a variant whose alternative tells what is being read, then turns
 * it into a command. The calls must come as one hook, any number of puts and one unhook, which
 * makes the state Inactive again as the next hook asserts. capabilityReply stands apart from that
 * state: it decodes one hexadecimal name, looks it up in the included table and builds the whole
 * reply.
 */
#include "terminal/vt/dcs.h"

#include <fmt/format.h>

#include "base/assert.h"
#include "base/hex.h"
#include "terminal/primitives/parser_log.h"

namespace kel::terminal::dcs {

namespace {

constexpr std::string_view kScope = "terminal_dcs";

struct Capability {
  const char* name;
  const char* value_hex;  // nullptr: a boolean capability
};

constexpr Capability kCapabilities[] = {
#include "terminal/vt/dcs_capabilities.inc"
};
// Stops the build when the included table gains or loses an entry without this count being
// changed.
static_assert(std::size(kCapabilities) == 272);

int hexDigit(char c) { return hex::upperDigitValue(c); }

// The capability name spelled by upper-case hex digit pairs, or none.
std::optional<std::string> decodeHexName(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "544E" decodes to "TN".
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace

void Handler::hook(const Parser::Action::DCS& dcs) {
  KEL_ASSERT(std::holds_alternative<Inactive>(state));
  // Set first, so each path that recognises nothing below ends with its bytes being ignored.
  state = Ignore{};
  const auto inter = dcs.intermediates();
  if (inter.size() == 1 && dcs.final == 'q') {
    if (inter[0] == '$') {
      state = Decrqss{};
      return;
    }
    if (inter[0] == '+') {
      Xtgettcap x;
      x.buf.reserve(128);
      state = std::move(x);
      return;
    }
  }
  std::string text = ".{ .intermediates = { ";
  for (std::size_t i = 0; i < inter.size(); ++i)
    fmt::format_to(std::back_inserter(text), "{}{}", i ? ", " : "", inter[i]);
  text += " }, .params = { ";
  const auto params = dcs.params();
  for (std::size_t i = 0; i < params.size(); ++i)
    fmt::format_to(std::back_inserter(text), "{}{}", i ? ", " : "", params[i]);
  // This text passes through fmt, so braces are doubled; the opening literal does not and has
  // single ones.
  fmt::format_to(std::back_inserter(text), " }}, .final = {} }}", dcs.final);
  parser_log::info(kScope, "unknown DCS hook: {}", text);
}

// Bytes in any state other than the two requests are dropped without a log line.
void Handler::put(std::uint8_t c) {
  bool ok = true;
  if (auto* x = std::get_if<Xtgettcap>(&state)) {
    if (x->buf.size() >= max_bytes) ok = false;
    else x->buf += static_cast<char>(c);
  } else if (auto* d = std::get_if<Decrqss>(&state)) {
    // The longest setting name known here has two bytes. A third turns the request into Ignore, so
    // unhook returns no command at all.
    if (d->len >= 2) ok = false;
    else d->data[d->len++] = c;
  }
  if (!ok) {
    parser_log::info(kScope, "error putting byte into DCS handler err=error.{}", errorName(Error::OutOfMemory));
    state = Ignore{};
  }
}

std::optional<Command> Handler::unhook() {
  State taken = std::move(state);
  state = Inactive{};
  if (auto* x = std::get_if<Xtgettcap>(&taken)) {
    // Puts the names into the upper-case form capabilityReply expects; separators and digits stay
    // as they are.
    for (char& c : x->buf)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return Command{Command::Xtgettcap{std::move(x->buf)}};
  }
  if (auto* d = std::get_if<Decrqss>(&taken)) {
    const std::string_view body(reinterpret_cast<const char*>(d->data), d->len);
    // A body of up to two bytes that matches nothing, even an empty one, still yields a command,
    // with the value none.
    DECRQSS which = DECRQSS::none;
    if (body == "m") which = DECRQSS::sgr;
    else if (body == "r") which = DECRQSS::decstbm;
    else if (body == "s") which = DECRQSS::decslrm;
    else if (body == " q") which = DECRQSS::decscusr;
    return Command{which};
  }
  return std::nullopt;
}

std::optional<std::string> capabilityReply(std::string_view hex_name) {
  // Four to fourteen digits are names of two to seven bytes; others are turned away before
  // decoding.
  if (hex_name.size() < 4 || hex_name.size() > 14) return std::nullopt;
  const auto name = decodeHexName(hex_name);
  if (!name) return std::nullopt;
  for (const Capability& c : kCapabilities) {
    if (*name != c.name) continue;
    std::string reply = fmt::format("\033P1+r{}", hex_name);
    // A boolean capability has no value, so its reply ends after the name, with no equals sign.
    if (c.value_hex) fmt::format_to(std::back_inserter(reply), "={}", c.value_hex);
    reply += "\033\\";
    return reply;
  }
  return std::nullopt;
}

}  // namespace kel::terminal::dcs
