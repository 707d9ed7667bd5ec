#include "session_host/focus_merge.h"

#include <algorithm>
#include <string>

namespace kel::focus_merge {
namespace {

struct Known {
  std::string_view bytes;
  Sequence sequence;
};
constexpr Known kKnown[] = {
    {"\x1b[I", Sequence::focus_in},
    {"\x1b[O", Sequence::focus_out},
    {"\x1b[200~", Sequence::paste_start},
    {"\x1b[201~", Sequence::paste_end},
};

}  // namespace

Match matchAt(std::string_view bytes) {
  bool partial = false;
  for (const Known& k : kKnown) {
    if (bytes.size() >= k.bytes.size()) {
      if (bytes.substr(0, k.bytes.size()) == k.bytes) return Match{Match::Kind::full, k.sequence, k.bytes.size()};
    } else if (!bytes.empty() && k.bytes.substr(0, bytes.size()) == bytes) {
      partial = true;
    }
  }
  return Match{partial ? Match::Kind::partial : Match::Kind::none, Sequence::focus_in, 0};
}

void Scanner::keep(std::string_view bytes) {
  std::size_t n = std::min(bytes.size(), kPartialMax);
  std::copy_n(bytes.end() - static_cast<std::ptrdiff_t>(n), n, partial.begin());
  partial_len = static_cast<std::uint8_t>(n);
}

void Wire::catchUp(std::string_view queue, bool bracketed_paste) {
  if (scanned > queue.size()) scanned = queue.size();
  std::string_view rest = queue.substr(scanned);
  scanned = queue.size();
  auto apply = [&](Sequence s) {
    switch (s) {
      case Sequence::paste_start:
        if (bracketed_paste) scanner.in_paste = true;
        break;
      case Sequence::paste_end:
        scanner.in_paste = false;
        break;
      case Sequence::focus_in:
      case Sequence::focus_out:
        if (!scanner.in_paste) told = Told::unknown;
        break;
    }
  };
  std::size_t i = 0;
  if (scanner.partial_len > 0) {
    std::string joined(scanner.tail());
    std::size_t old = joined.size();
    joined.append(rest.substr(0, std::min<std::size_t>(kPartialMax, rest.size())));
    scanner.partial_len = 0;
    Match m = matchAt(joined);
    if (m.kind == Match::Kind::partial) {
      scanner.keep(joined);
      return;
    }
    if (m.kind == Match::Kind::full) {
      apply(m.sequence);
      i = m.len - old;
    }
  }
  while (i < rest.size()) {
    std::size_t esc = rest.find('\x1b', i);
    if (esc == std::string_view::npos) break;
    Match m = matchAt(rest.substr(esc));
    if (m.kind == Match::Kind::partial) {
      scanner.keep(rest.substr(esc));
      return;
    }
    if (m.kind == Match::Kind::full) {
      apply(m.sequence);
      i = esc + m.len;
    } else {
      i = esc + 1;
    }
  }
}

std::optional<Told> target(Told told, bool any_focused, bool any_unfocused) {
  if (any_focused) return Told::focused;
  if (any_unfocused) return Told::unfocused;
  if (told == Told::focused || told == Told::unknown) return Told::unfocused;
  return std::nullopt;
}

}  // namespace kel::focus_merge
