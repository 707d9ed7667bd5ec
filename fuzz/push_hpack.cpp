// The HPACK decoder on an arbitrary header block: never crashes, never
// writes past its scratch area; a block that decodes, re-encoded as
// never-indexed literals, decodes to the same fields.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "push/push_hpack.h"

namespace {

bool decodeAll(std::string_view block, std::span<char> scratch, std::vector<std::pair<std::string, std::string>>& out) {
  kel::push_hpack::Decoder dec(block, scratch);
  while (true) {
    auto f = dec.next();
    if (!f) return false;
    if (!*f) return true;
    fuzz_support::require(dec.used() <= scratch.size(), "scratch within its area");
    out.emplace_back((*f)->name, (*f)->value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz_support::text(data, size);
  auto scratch = std::make_unique<std::array<char, 8'192>>();
  std::vector<std::pair<std::string, std::string>> fields;
  if (!decodeAll(in, *scratch, fields)) return 0;
  std::vector<char> buf(2 * in.size() * 8 + 64);
  kel::push_hpack::Encoder enc(buf);
  for (const auto& [name, value] : fields) {
    bool lower = true;
    for (char c : name) lower = lower && !(c >= 'A' && c <= 'Z');
    kel::Result<void> r;
    if (lower) {
      r = enc.field(name, value);
    } else {  // a decoded literal name may hold capitals the encoder refuses
      r = enc.writeByte(0x10);
      if (r) r = enc.writeString(name);
      if (r) r = enc.writeString(value);
    }
    fuzz_support::require(r.has_value(), "re-encoding fits");
  }
  std::vector<std::pair<std::string, std::string>> again;
  fuzz_support::require(decodeAll(enc.bytes(), *scratch, again), "re-encoded block decodes");
  fuzz_support::require(again == fields, "same fields after re-encoding");
  return 0;
}
