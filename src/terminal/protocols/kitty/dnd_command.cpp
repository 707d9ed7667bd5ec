/*
 * Reads the metadata of a drag and drop command, a list of key=value fields separated by colons,
 * and joins commands that arrive in chunks. Parsing is all or nothing: one bad field rejects the
 * whole text, while an empty text gives the defaults and a repeated key keeps its last value.
 * Chunking then supplies the first chunk's metadata to the chunks that follow.
 */
#include "terminal/protocols/kitty/dnd_command.h"

namespace kel::terminal::kitty::dnd_command {
namespace {

bool isEventLetter(char c) {
  switch (c) {
    case 'a': case 'A': case 'm': case 'M': case 'r': case 'R': case 'o':
    case 'p': case 'P': case 'e': case 'E': case 'k': case 'q':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Metadata> Metadata::parse(std::string_view text) {
  Metadata m;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char key = text[i];
    // The letter, "=" and at least one character of value.
    if (i + 2 >= n) return std::nullopt;
    if (text[i + 1] != '=') return std::nullopt;
    i += 2;
    if (key == 't') {
      if (!isEventLetter(text[i])) return std::nullopt;
      m.type = static_cast<EventType>(text[i]);
      ++i;
    } else {
      const bool is_signed = key == 'x' || key == 'y' || key == 'X' || key == 'Y';
      const bool is_unsigned = key == 'i' || key == 'o' || key == 'm';
      if (!is_signed && !is_unsigned) return std::nullopt;
      bool neg = false;
      if (is_signed && text[i] == '-') {
        neg = true;
        ++i;
      }
      std::uint64_t v = 0;
      std::size_t digits = 0;
      // Ten digits cannot overflow 64 bits, so the range check can wait until after the loop. An
      // eleventh digit stays unread and fails the ":" test below.
      while (i < n && text[i] >= '0' && text[i] <= '9' && digits < 10) {
        v = v * 10 + static_cast<std::uint64_t>(text[i] - '0');
        ++i;
        ++digits;
      }
      if (digits == 0 || v > 0xFFFFFFFFu) return std::nullopt;
      auto u = static_cast<std::uint32_t>(v);
      // Unsigned negation wraps: 5 becomes 0xFFFFFFFB, which the cast turns into -5.
      if (neg) u = 0u - u;
      const auto s = static_cast<std::int32_t>(u);
      switch (key) {
        case 'i': m.client_id = u; break;
        case 'o': m.operation = u; break;
        case 'm': m.more = u != 0; break;
        case 'x': m.cell_x = s; break;
        case 'y': m.cell_y = s; break;
        case 'X': m.pixel_x = s; break;
        case 'Y': m.pixel_y = s; break;
        default: break;
      }
    }
    if (i == n) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    if (i == n) return std::nullopt;  // a trailing ":" leaves an empty field
  }
  return m;
}

// While a sequence is open, a chunk contributes only its `more` flag; its other fields give way to
// the stored ones. For m=1, m=1, m=0 the first call stores and returns false, the next two return
// the stored metadata with true, and the last closes the sequence.
Chunking::Applied Chunking::apply(const Metadata& meta) {
  if (active) {
    Metadata eff = metadata;
    eff.more = meta.more;
    active = meta.more;
    return {eff, true};
  }
  if (meta.more) {
    metadata = meta;
    active = true;
  }
  return {meta, false};
}

}  // namespace kel::terminal::kitty::dnd_command
