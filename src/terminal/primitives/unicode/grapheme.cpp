/*
 * Decides whether a grapheme boundary falls between two neighbouring code points, with one table
 * lookup per pair. decide applies the rules to two break classes and a small carried state; Table
 * runs it once over the combinations, and graphemeBreak reads the packed answer and updates the
 * caller's state. That state must start at 0 and pass unchanged from pair to pair, as breaksAfter
 * does when it replays a sequence.
 */
#include "terminal/primitives/unicode/grapheme.h"

#include <array>
#include <cstddef>

namespace kel::terminal::unicode {

namespace {

using G = GraphemeBreak;

bool in(G g, std::initializer_list<G> set) {
  for (G s : set)
    if (s == g) return true;
  return false;
}

// The decision and next state of one pair, from the break rules.
std::uint8_t decide(std::uint8_t st, G a, G b) {
  // States, as the rules below use them: 1 lets an Indic consonant join, 2 lets a pictograph join
  // after a zero-width joiner, 3 allows both, and 4 means two regional indicators have just
  // joined. Four indicators in a row thus join, break, join: the state goes 0, 4, 0, 4.
  bool nobreak = false;
  if (a == G::prepend) nobreak = true;
  else if (in(b, {G::spacing_mark, G::zwj, G::zwnj, G::indic_conjunct_break_extend,
                  G::indic_conjunct_break_linker_extend}))
    nobreak = true;
  else if (a == G::l && in(b, {G::l, G::v, G::lv, G::lvt})) nobreak = true;
  else if (in(a, {G::v, G::lv}) && in(b, {G::v, G::t})) nobreak = true;
  else if (in(a, {G::t, G::lvt}) && b == G::t) nobreak = true;
  else if (a == G::regional_indicator && b == G::regional_indicator) nobreak = st < 4;
  else if (a == G::zwj && in(b, {G::extended_pictographic, G::emoji_modifier_base}))
    nobreak = st == 2 || st == 3;
  else if (in(a, {G::zwj, G::indic_conjunct_break_extend}) &&
           b == G::indic_conjunct_break_consonant)
    nobreak = st == 1 || st == 3;
  else if (in(a, {G::indic_conjunct_break_linker_extend, G::indic_conjunct_break_linker_other}) &&
           b == G::indic_conjunct_break_consonant)
    nobreak = true;
  else if (a == G::emoji_modifier_base && b == G::emoji_modifier) nobreak = true;

  // Worked out apart from the break decision; a pair that matches no line below drops back to 0.
  std::uint8_t next = 0;
  bool s23 = st == 2 || st == 3;
  const auto ext4 = {G::indic_conjunct_break_extend, G::indic_conjunct_break_linker_extend, G::zwj,
                     G::zwnj};
  const auto iz = {G::indic_conjunct_break_extend, G::zwj};
  if (a == G::regional_indicator && b == G::regional_indicator && st < 4) next = 4;
  else if (a == G::extended_pictographic && in(b, ext4)) next = 2;
  else if (a == G::emoji_modifier_base && (b == G::emoji_modifier || in(b, ext4))) next = 2;
  else if (s23 && in(a, {G::emoji_modifier, G::zwnj}) && in(b, ext4)) next = 2;
  else if (s23 && a == G::indic_conjunct_break_extend &&
           in(b, {G::indic_conjunct_break_linker_extend, G::zwnj}))
    next = 2;
  else if (s23 && a == G::indic_conjunct_break_linker_extend &&
           in(b, {G::indic_conjunct_break_linker_extend, G::zwnj}))
    next = 2;
  else if (s23 && in(a, {G::extended_pictographic, G::emoji_modifier_base}) &&
           in(b, {G::extended_pictographic, G::emoji_modifier_base, G::emoji_modifier}))
    next = 2;
  else if (st == 2 && a == G::indic_conjunct_break_extend && in(b, iz)) next = 2;
  else if (a == G::indic_conjunct_break_linker_other && in(b, iz)) next = 1;
  else if (a == G::indic_conjunct_break_linker_extend && in(b, iz)) next = s23 ? 3 : 1;
  else if (st == 1 && in(a, iz) && in(b, iz)) next = 1;
  else if (st == 3 && a == G::zwj && in(b, iz)) next = 1;
  else if (st == 3 && a == G::indic_conjunct_break_extend && in(b, iz)) next = 3;
  // Bit 0 is the break and bits 1 to 3 the next state: two regional indicators from state 0 give
  // 8, no break and state 4.
  return static_cast<std::uint8_t>((nobreak ? 0 : 1) | next << 1);
}

struct Table {
  // Index: 3 bits of state, 5 of the earlier class, 5 of the later, hence 8192. Entries for
  // classes from 18 up stay 0, which reads as no break, so a new class needs the loop bounds
  // raised.
  std::array<std::uint8_t, 8192> v{};
  Table() {
    for (unsigned st = 0; st < 8; ++st)
      for (unsigned a = 0; a < 18; ++a)
        for (unsigned b = 0; b < 18; ++b)
          v[st | a << 3 | b << 8] = decide(static_cast<std::uint8_t>(st), static_cast<G>(a),
                                           static_cast<G>(b));
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

bool graphemeBreak(GraphemeBreak earlier, GraphemeBreak later, std::uint8_t& state) {
  std::uint8_t v = table().v[(state & 7) | static_cast<unsigned>(earlier) << 3 |
                             static_cast<unsigned>(later) << 8];
  state = static_cast<std::uint8_t>((v >> 1) & 7);
  return v & 1;
}

bool breaksAfter(const std::uint32_t* cps, std::size_t n, std::uint32_t later) {
  std::uint8_t st = 0;
  // Only the state matters here, so the results are dropped. n must be at least 1, because the
  // last code point is read below in any case.
  for (std::size_t i = 0; i + 1 < n; ++i)
    graphemeBreak(properties(cps[i]).graphemeBreak(), properties(cps[i + 1]).graphemeBreak(), st);
  return graphemeBreak(properties(cps[n - 1]).graphemeBreak(), properties(later).graphemeBreak(),
                       st);
}

}  // namespace kel::terminal::unicode
