// Text sanitising and the terminal-safe escape on arbitrary bytes. Invariants:
// the sanitised line is valid UTF-8 with no control, escape or invisible
// character, no leading, trailing or doubled space, and fits its buffer; the
// diagnostic variant keeps the length; the terminal-safe form holds no C0
// control or DEL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strict_json.h"
#include "base/text_sanitize.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::text_sanitize;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  char buf[64];
  std::string_view out = sanitize(in, buf);
  if (out.size() > sizeof buf || !kel::strict_json::validUtf8(out)) __builtin_trap();
  if (!out.empty() && (out.front() == ' ' || out.back() == ' ')) __builtin_trap();
  if (out.find("  ") != std::string_view::npos) __builtin_trap();
  for (std::size_t i = 0; i < out.size();) {
    auto len = *sequenceLength(static_cast<std::uint8_t>(out[i]));
    std::uint32_t cp = *decodeSequence(out.substr(i, len));
    if (cp < 0x20 || cp == 0x7F || isC1Control(cp) || isInvisibleFormat(cp)) __builtin_trap();
    i += len;
  }

  std::string diag(in);
  replaceUnsafeDiagnosticBytes(diag);
  if (diag.size() != in.size() || !kel::strict_json::validUtf8(diag)) __builtin_trap();

  std::string safe;
  auto r = writeTerminalSafe(in, [&](std::string_view piece) -> kel::Result<void> {
    safe.append(piece);
    return {};
  });
  if (!r) __builtin_trap();
  for (unsigned char c : safe) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
  return 0;
}
