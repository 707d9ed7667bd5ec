// Launch diagnostics frames and assignments from a peer. Invariants: a
// decoded message encodes and decodes back to itself, bytes fed
// one at a time decode as the whole, a failed decoder stays failed, and a
// parsed assignment names a slot below 32 and a reference that re-parses.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/launch_diagnostics_launcher.h"
#include "ssh/launch_diagnostics_wire.h"

namespace wire = kel::launch_diagnostics_wire;
using fuzz_support::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::text(data, size);
  wire::Decoder whole;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t consumed = 0;
    auto message = whole.feed(rest, consumed);
    require(consumed <= rest.size(), "consumed within the input");
    if (!message) {
      std::size_t again = 0;
      require(!whole.feed("x", again), "a failed decoder stays failed");
      break;
    }
    if (*message) {
      std::array<char, wire::kFrameMax> storage{};
      auto frame = wire::encode(**message, storage);
      require(frame.has_value(), "a decoded message encodes");
      wire::Decoder back;
      std::size_t c = 0;
      auto again = back.feed(std::string_view(frame->data(), frame->size()), c);
      require(again && *again && **again == **message && c == frame->size(), "an encoded message decodes back");
    }
    if (consumed == 0) break;
    rest.remove_prefix(consumed);
  }
  wire::Decoder bytewise;
  wire::Decoder once;
  std::size_t used = 0;
  auto one = once.feed(text, used);
  for (std::size_t i = 0; i < used; ++i) {
    std::size_t c = 0;
    auto r = bytewise.feed(text.substr(i, 1), c);
    if (i + 1 < used) require(r && !*r, "no message before the frame's last byte");
    if (i + 1 == used) require(r.has_value() == one.has_value() && (!r || *r == *one), "split invariance");
  }
  if (auto ref = kel::launch_diagnostics_launcher::parseAssignment(text)) {
    require(ref->slot < wire::kSlots, "slot below 32");
    require(wire::Reference::parse(ref->attempt.view()).has_value(), "reference re-parses");
  }
  return 0;
}
