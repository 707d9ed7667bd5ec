/*
 * Feeds byte strings to a Parser one byte at a time, turns each action it returns into a short
 * text, and compares the ordered list of texts with the expected one. The run helpers call p.next
 * for each byte, walk its three result slots in order and pass the filled ones to describe. Tests
 * built on them check action lists, the byte and slot at which an action appears, logged warnings,
 * and that cutting a stream in two changes nothing. One test needs no parser object and reads the
 * transition table through transitionOf.
 */
#include "terminal/vt/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/log_capture.h"

namespace kel::terminal {
namespace parser_test {

using Tag = Parser::Action::Tag;

// Two actions count as equal when their texts match, so a field left out here is one that no
// action list compares. Printed and executed values appear as decimal numbers: "x" becomes
// print(120). An OSC shows its tag number, not its payload.
std::string describe(const Parser::Action& a) {
  auto bytes = [](std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); };
  auto params = [](std::span<const std::uint16_t> p) {
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) out += (i ? "," : "") + std::to_string(p[i]);
    return out;
  };
  switch (a.tag) {
    case Tag::print: return "print(" + std::to_string(a.value) + ")";
    case Tag::execute: return "exec(" + std::to_string(a.value) + ")";
    case Tag::csi_dispatch:
      // The third part is the separator mask, with bit i set when a colon follows parameter i:
      // 38:2:1:2:3 has colons after parameters 0 to 3, so 1 + 2 + 4 + 8 = 15.
      return "csi(" + bytes(a.csi.intermediates()) + "|" + params(a.csi.params()) + "|" +
             std::to_string(a.csi.params_sep) + "|" + static_cast<char>(a.csi.final) + ")";
    case Tag::esc_dispatch:
      return "esc(" + bytes(a.esc.intermediates()) + "|" + static_cast<char>(a.esc.final) + ")";
    case Tag::osc_dispatch: return "osc(" + std::to_string(static_cast<int>(a.osc->tag())) + ")";
    case Tag::dcs_hook:
      return "hook(" + bytes(a.dcs.intermediates()) + "|" + params(a.dcs.params()) + "|" +
             static_cast<char>(a.dcs.final) + ")";
    case Tag::dcs_put: return "put(" + std::string(1, static_cast<char>(a.value)) + ")";
    case Tag::dcs_unhook: return "unhook";
    case Tag::apc_start: return "apc_start";
    case Tag::apc_put: return "apc_put(" + std::string(1, static_cast<char>(a.value)) + ")";
    case Tag::apc_end: return "apc_end";
  }
  return "?";
}

// Every action of every byte, in order; with `slots`, each is prefixed by
// "<byte index>.<slot>:".
std::vector<std::string> run(Parser& p, std::string_view bytes, bool slots = false) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto acts = p.next(static_cast<std::uint8_t>(bytes[i]));
    for (int s = 0; s < 3; ++s) {
      // An empty slot is skipped but still counted, so a prefix such as "4.2:" can appear without
      // a "4.0:" before it.
      if (!acts[s]) continue;
      // Turned into text before the next byte is fed, because an OSC action refers to a command
      // kept in the parser, which later bytes may change.
      std::string d = describe(*acts[s]);
      out.push_back(slots ? std::to_string(i) + "." + std::to_string(s) + ":" + d : d);
    }
  }
  return out;
}

// Each call builds a new parser, so a sequence left unfinished by one input cannot affect the
// next.
std::vector<std::string> run(std::string_view bytes, bool slots = false) {
  datastruct::Allocator& heap = datastruct::heapAllocator();
  Parser p(&heap, 8'388'608, 0);
  return run(p, bytes, slots);
}

using V = std::vector<std::string>;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  std::string bytes;
  V actions;
};

TEST(Parser, ActionSequences) {
  // 23 times "1;" plus "24" makes 24 parameters; the next line makes 25, one more than gets
  // dispatched.
  const std::string p24 = "\x1b[" + repeat("1;", 23) + "24m";
  const std::string p25 = "\x1b[" + repeat("1;", 24) + "25m";
  V p24_params;
  std::string list;
  for (int i = 0; i < 23; ++i) list += "1,";
  list += "24";
  // An empty action list means that nothing at all may come out. A C0 byte inside a CSI leaves its
  // number open, so "1\n2H" executes 10 and then dispatches parameter 12. Literals are split where
  // a hex escape meets a hex digit: "\x9b" "2J" in one piece would read as the single escape
  // \x9b2.
  const Case cases[] = {
      {"sgr colon form", "\x1b[38:2:1:2:3m", {"csi(|38,2,1,2,3|15|m)"}},
      {"colon outside m is dropped", "\x1b[1:2Hx", {"print(120)"}},
      {"saturating parameter", "\x1b[99999m", {"csi(|65535|0|m)"}},
      {"24 parameters", p24, {"csi(|" + list + "|0|m)"}},
      {"25 parameters dropped", p25, {}},
      {"private marker", "\x1b[?1049h", {"csi(?|1049|0|h)"}},
      {"five intermediates keep four", "\x1b[!!!!!p", {"csi(!!!!||0|p)"}},
      {"empty trailing parameter", "\x1b[1;m", {"csi(|1|0|m)"}},
      {"empty leading parameter", "\x1b[;5m", {"csi(|0,5|0|m)"}},
      {"no parameters", "\x1b[m", {"csi(||0|m)"}},
      {"colon after introducer ignores", "\x1b[:1mA", {"print(65)"}},
      {"CAN inside CSI", "\x1b[1\x18", {"exec(24)"}},
      {"C0 inside CSI executes", "\x1b[1\n2H", {"exec(10)", "csi(|12|0|H)"}},
      {"DCS", "\x1bP1$qm\x1b\\",
       {"hook($|1|q)", "put(m)", "unhook", "esc(|\\)"}},
      {"APC", "\x1b_Ga=q\x1b\\",
       {"apc_start", "apc_put(G)", "apc_put(a)", "apc_put(=)", "apc_put(q)", "apc_end", "esc(|\\)"}},
      {"C1 CSI", "\x9b" "2J", {"csi(|2|0|J)"}},
      {"high byte in ground", "\xc3", {}},
      {"ESC intermediate", "\x1b(B", {"esc((|B)"}},
      {"OSC by BEL", "\x1b]0;t\x07", {"osc(1)"}},
      {"OSC by ST", "\x1b]0;t\x1b\\", {"osc(1)", "esc(|\\)"}},
      {"CAN cancels OSC", "\x1b]0;t\x18", {"exec(24)"}},
      {"SUB cancels OSC", "\x1b]0;t\x1a", {"exec(26)"}},
      {"7501 by ST", "\x1b]7501;state=done\x1b\\", {"osc(28)", "esc(|\\)"}},
      {"7501 by ESC X", "\x1b]7501;state=done\x1bXab\x1b\\",
       {"apc_start", "apc_put(a)", "apc_put(b)", "apc_end", "esc(|\\)"}},
      {"DCS with too many parameters has no hook", "\x1bP" + repeat("1;", 24) + "1qx\x1b\\",
       {"put(x)", "unhook", "esc(|\\)"}},
  };
  for (const auto& c : cases) {
    // Catches the warnings that dropped sequences log; their texts are compared in
    // WarningsNameTheSequence, not here.
    test::LogCapture log;
    EXPECT_EQ(run(c.bytes), c.actions) << c.name;
  }
}

TEST(Parser, SlotsOfStringTerminators) {
  // BEL: the dispatch is the exit action of the BEL step.
  EXPECT_EQ(run("\x1b]0;t\x07", true), V{"5.0:osc(1)"});
  // ST: dispatched on the ESC step, "\" is an ESC dispatch of its own.
  EXPECT_EQ(run("\x1b]0;t\x1b\\", true), (V{"5.0:osc(1)", "6.1:esc(|\\)"}));
  // 7501 and 7577 wait for the "\" and dispatch it in slot 0.
  EXPECT_EQ(run("\x1b]7501;?\x1b\\", true), (V{"9.0:osc(28)", "9.1:esc(|\\)"}));
  EXPECT_EQ(run("\x1b]7577;x\x1b\\", true), (V{"9.0:osc(30)", "9.1:esc(|\\)"}));
  // Slot 2 holds the hook made on entering the data state, slot 1 the put of the byte itself, and
  // slot 0 the unhook made on leaving: "q" is byte 4, "m" byte 5 and ESC byte 6.
  EXPECT_EQ(run("\x1bP1$qm\x1b\\", true),
            (V{"4.2:hook($|1|q)", "5.1:put(m)", "6.0:unhook", "7.1:esc(|\\)"}));
}

TEST(Parser, WarningsNameTheSequence) {
  test::LogCapture log;
  run("\x1b[1:2H");
  // The message lists parameters with commas whatever separated them, so 1;4:5 prints as { 1, 4, 5
  // }.
  run("\x1b[?1;4:5h");
  run("\x1b[!!!!!p");
  EXPECT_EQ(log.lines(),
            (V{"parser: CSI colon or mixed separators only allowed for 'm' command, got: "
               "ESC [  { 1, 2 } H",
               "parser: CSI colon or mixed separators only allowed for 'm' command, got: "
               "ESC [ ? { 1, 4, 5 } h",
               "parser: invalid intermediates count"}));
}

TEST(Parser, TableCoversEveryByteAndState) {
  // The rows that hold everywhere, and the C1 rows where they apply.
  for (int s = 0; s < Parser::kStateCount; ++s) {
    auto st = static_cast<Parser::State>(s);
    EXPECT_EQ(transitionOf(0x1B, st).next, Parser::State::escape);
    EXPECT_EQ(transitionOf(0x18, st).action, Parser::TransitionAction::execute);
    bool data_state = st == Parser::State::dcs_passthrough || st == Parser::State::dcs_ignore ||
                      st == Parser::State::osc_string;
    // Comparing two booleans checks both directions: 0x9B must open a CSI outside the data states
    // and must not do so inside them.
    EXPECT_EQ(transitionOf(0x9B, st).next == Parser::State::csi_entry, !data_state) << s;
    EXPECT_EQ(transitionOf(0x9C, st).next == Parser::State::ground, !data_state) << s;
  }
  // Kept as payload, so a UTF-8 character that contains the byte 0x9C does not end the string.
  EXPECT_EQ(transitionOf(0x9C, Parser::State::osc_string).action, Parser::TransitionAction::osc_put);
  EXPECT_EQ(transitionOf(0xFF, Parser::State::ground).action, Parser::TransitionAction::none);
}

TEST(Parser, EverySplitGivesTheSameActions) {
  // Mixed stream: text, CSI with colons, DCS, APC, OSC by BEL and ST, 7501 by
  // ST, an unknown OSC and cancelled sequences.
  const std::string stream =
      "ab\x1b[38:2:1:2:3m\x1b[?1049h\x1bP1$qm\x1b\\\x1b_Ga=q\x1b\\"
      "\x1b]0;title\x07\x1b]8;id=a;http://x\x1b\\\x1b]7501;state=idle\x1b\\"
      "\x1b]23;zz\x07\x1b[1\x18z\x1b]4;1;rgb:ff/00/00\x07";
  // The parser is a byte-at-a-time machine: splitting means feeding the
  // first part, then continuing with the same parser; OSC commands are
  // compared by content, since they live in the parser's own storage.
  auto runSplit = [](std::string_view s, std::size_t cut) {
    Parser p(&datastruct::heapAllocator(), 8'388'608, 64);
    V out = run(p, s.substr(0, cut));
    V rest = run(p, s.substr(cut));
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  // Cutting at the end leaves the second part empty, which makes this the uncut reference.
  const V whole = runSplit(stream, stream.size());
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(runSplit(stream, cut), whole) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace kel::terminal
