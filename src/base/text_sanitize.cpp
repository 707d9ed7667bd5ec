/*
 * Turns untrusted bytes into text that can be shown or logged. The terminal walker in the header
 * calls sequenceLength and then decodeSequence, while sanitize and replaceUnsafeDiagnosticBytes
 * decode through utf8::decodeAt and work in the caller's memory. The two log functions build a new
 * string instead. No state is kept between calls.
 */
#include "base/text_sanitize.h"

#include "base/utf8.h"

namespace kel::text_sanitize {

Result<std::size_t> sequenceLength(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return fail(Error::Utf8InvalidStartByte);
}

// The caller passes exactly the 1 to 4 bytes that sequenceLength gave for the first byte: the size
// indexes both tables, and a single byte is returned unchecked.
Result<std::uint32_t> decodeSequence(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  if (n == 1) return p[0];
  static constexpr std::uint8_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  std::uint32_t cp = p[0] & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return fail(Error::Utf8ExpectedContinuation);
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = cp << 6 | (p[i] & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so a second spelling of '/' is
  // refused.
  if (cp < kMin[n]) return fail(Error::Utf8OverlongEncoding);
  if (cp >= 0xD800 && cp <= 0xDFFF) return fail(Error::Utf8EncodesSurrogateHalf);
  if (cp > 0x10FFFF) return fail(Error::Utf8CodepointTooLarge);
  return cp;
}

std::size_t skipEscape(std::string_view in) {
  if (in.size() < 2) return in.size();
  if (in[1] == ']') {
    // OSC: up to and including BEL or ESC backslash, else the rest.
    for (std::size_t i = 2; i < in.size(); ++i) {
      if (in[i] == '\x07') return i + 1;
      if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '\\') return i + 2;
    }
    return in.size();
  }
  if (in[1] == '[') {
    // The scan starts after '[', which is itself in the final-byte range and would end the
    // sequence at once. ESC[31m spans 5 bytes.
    for (std::size_t i = 2; i < in.size(); ++i) {
      if (isCsiFinal(static_cast<std::uint8_t>(in[i]))) return i + 1;
    }
    return in.size();
  }
  return 2;
}


std::string_view sanitize(std::string_view in, std::span<char> out) {
  std::size_t written = 0;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<std::uint8_t>(in[i]);
    if (b == 0x1B) {
      i += skipEscape(in.substr(i));
      // A separator is only remembered here, so leading ones vanish, a run becomes one space, and
      // trailing ones are never written.
      pending_space = written > 0;
      continue;
    }
    if (b < 0x20 || b == 0x20 || b == 0x7F) {
      ++i;
      pending_space = written > 0;
      continue;
    }
    const auto decoded = utf8::decodeAt(in, i);
    if (!decoded) {
      ++i;  // only this byte; the next ones are examined on their own
      continue;
    }
    const utf8::Decoded d = *decoded;
    // Tested before isInvisibleFormat because U+2028 and U+2029 are in both sets and must separate
    // words, not vanish.
    if (isC1Control(d.cp) || isUnicodeSpace(d.cp)) {
      i += d.len;
      pending_space = written > 0;
      continue;
    }
    if (isInvisibleFormat(d.cp)) {
      i += d.len;
      continue;
    }
    // The space and its character fit together or not at all: with 3 bytes written, a pending
    // space and a 2-byte character need 6.
    std::size_t need = written + (pending_space ? 1 : 0) + d.len;
    if (need > out.size()) break;
    if (pending_space) out[written++] = ' ';
    for (std::size_t k = 0; k < d.len; ++k) out[written++] = in[i + k];
    pending_space = false;
    i += d.len;
  }
  return {out.data(), written};
}

void replaceUnsafeDiagnosticBytes(std::span<char> bytes) {
  std::string_view in(bytes.data(), bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto decoded = utf8::decodeAt(in, i);
    if (!decoded) {
      bytes[i++] = '?';
      continue;
    }
    const utf8::Decoded d = *decoded;
    if (d.cp < 0x20 || d.cp == 0x7F || isC1Control(d.cp) || isInvisibleFormat(d.cp)) {
      for (std::size_t k = 0; k < d.len; ++k) bytes[i + k] = '?';
    }
    i += d.len;
  }
}

std::string escapeControlsForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Escaping the backslash too keeps a literal "\x0a" in the input distinct from an escaped
    // newline.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char esc[4] = {'\\', 'x', 0, 0};
      hex::writeByte(c, esc + 2);
      out.append(esc, 4);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string escapeLogWord(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Length 0 means no valid sequence starts here; this one byte is escaped below and the next
      // is examined afresh.
      if (std::size_t len = utf8::sequenceAt(text, i); len != 0) {
        out.append(text.substr(i, len));
        i += len;
        continue;
      }
    }
    if (c < 0x20 || c == 0x7F || c >= 0x80) {
      char esc[4] = {'\\', 'x', 0, 0};
      hex::writeByte(c, esc + 2);
      out.append(esc, 4);
    } else {
      out += text[i];
    }
    ++i;
  }
  return out;
}

}  // namespace kel::text_sanitize
