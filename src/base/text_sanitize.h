// Making text from outside kel's control safe to show, log, store or send.
//
// - sanitize: any bytes become one line of visible characters in the caller's
//   fixed buffer (reasons and labels from agent plugins and programs in shells,
//   texts for phones and the push gateway, remote diagnostics).
// - replaceUnsafeDiagnosticBytes: neutralises a diagnostic text in place
//   without changing its length.
// - escapeControlsForLog: the escaped form of a text quoted in a log line.
// - writeTerminalSafe: the escaped form every text from a peer, a shell or
//   another host takes before it reaches a terminal; printable text (valid
//   non-ASCII UTF-8 included) passes unchanged, controls become "\xHH", and
//   zero-width and bidirectional formatting characters vanish.
//
// All of them decode UTF-8 strictly with decodeSequence, make one pass and
// allocate nothing. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hex.h"

namespace kel::text_sanitize {

// The length of the UTF-8 sequence a lead byte starts (1 to 4), or
// Utf8InvalidStartByte for 0x80..0xBF and 0xF8..0xFF.
Result<std::size_t> sequenceLength(std::uint8_t lead);

// Strict decoding of one sequence whose length its lead byte gives.
Result<std::uint32_t> decodeSequence(std::string_view bytes);

constexpr bool isC1Control(std::uint32_t cp) { return cp >= 0x80 && cp <= 0x9F; }
constexpr bool isUnicodeSpace(std::uint32_t cp) {
  return cp == 0x00A0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
constexpr bool isInvisibleFormat(std::uint32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}
constexpr bool isCsiFinal(std::uint8_t b) { return b >= 0x40 && b <= 0x7E; }

// Number of bytes that one escape sequence starting at input[0] (an ESC) spans.
std::size_t skipEscape(std::string_view input);

// One line of visible characters in `out`: separators (spaces, controls, escape
// sequences) between visible characters become one space, invisible characters
// and invalid bytes vanish, and the text is cut before the first visible
// character that does not fit. Returns the filled prefix of `out`.
std::string_view sanitize(std::string_view input, std::span<char> out);

// A text from a shell or a client made fit for one log line: C0 controls,
// DEL and the backslash become "\xhh" (lowercase digits), every other byte
// stays as it is.
std::string escapeControlsForLog(std::string_view text);

// A client's word quoted in a log line so it cannot forge or break lines:
// C0 controls, DEL and every byte of an invalid UTF-8 sequence become
// "\xhh" (lowercase digits); a text without such bytes comes back as it is.
std::string escapeLogWord(std::string_view text);

// Replaces controls (tab, newline and carriage return included), DEL, C1
// controls, invisible format characters and invalid bytes with '?', byte for byte.
void replaceUnsafeDiagnosticBytes(std::span<char> bytes);

namespace detail {
// Calls emit(piece) for consecutive pieces of the escaped text.
template <class Emit>
auto walkTerminalSafe(std::string_view text, Emit&& emit) -> decltype(emit(text)) {
  auto escape = [&](std::uint8_t b) {
    char buf[4] = {'\\', 'x', 0, 0};
    hex::writeByteUpper(b, buf + 2);
    return emit(std::string_view(buf, 4));
  };
  std::size_t run = 0;  // start of the pending run of bytes written unchanged
  std::size_t i = 0;
  auto flush = [&](std::size_t upto) -> decltype(emit(text)) {
    if (upto > run) {
      auto r = emit(text.substr(run, upto - run));
      if (!r) return r;
    }
    return {};
  };
  while (i < text.size()) {
    auto b = static_cast<std::uint8_t>(text[i]);
    if (b >= 0x20 && b <= 0x7E) {
      ++i;
      continue;
    }
    std::size_t len = 1;
    bool valid = false;
    std::uint32_t cp = b;
    if (b >= 0x80) {
      if (auto l = sequenceLength(b); l && *l <= text.size() - i) {
        if (auto d = decodeSequence(text.substr(i, *l))) {
          valid = true;
          len = *l;
          cp = *d;
        }
      }
      bool dropped = valid && isInvisibleFormat(cp) && cp != 0x2028 && cp != 0x2029;
      if (valid && !dropped && !isC1Control(cp)) {
        i += len;  // printable non-ASCII text passes unchanged
        continue;
      }
      if (dropped) {
        if (auto r = flush(i); !r) return r;
        i += len;
        run = i;
        continue;
      }
    }
    // A C0 control, DEL, a C1 control (each byte) or an invalid byte.
    if (auto r = flush(i); !r) return r;
    for (std::size_t k = 0; k < len; ++k) {
      if (auto r = escape(static_cast<std::uint8_t>(text[i + k])); !r) return r;
    }
    i += len;
    run = i;
  }
  return flush(i);
}
}  // namespace detail

// Writes the terminal-safe form of `text` through `write(std::string_view)`,
// which returns a Result<void>-like value; the writer's error is returned as
// it is. An empty text writes nothing.
template <class Write>
auto writeTerminalSafe(std::string_view text, Write&& write) {
  return detail::walkTerminalSafe(text, write);
}

}  // namespace kel::text_sanitize
