// libFuzzer target for the byte parser, the OSC parser with its command
// parsers and the text scan. After every input it checks the parser's own
// invariants, not only survival:
//  - every dispatched CSI and DCS has at most 24 parameters and 4
//    intermediates, separator bits only for dispatched parameters, and
//    colon separators only with the final byte "m";
//  - an OSC dispatch never carries the invalid command, and an unknown OSC
//    never holds more than its limit;
//  - CAN always brings the parser back to ground;
//  - the same OSC body fed whole and in two slices gives the same command;
//  - every build of the text scan agrees with the scalar one, which gives
//    for the bytes it consumed what the plain whole-span decoder gives.
//
// Run it on its corpus: scripts/fuzz parser --seconds 60
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/osc_describe.h"
#include "simd/vt.h"
#include "base/log_sink.h"
#include "terminal/vt/osc.h"
#include "terminal/vt/parser.h"

namespace {

using kel::terminal::Parser;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void checkAction(const Parser::Action& a, std::size_t unknown_max) {
  using Tag = Parser::Action::Tag;
  switch (a.tag) {
    case Tag::csi_dispatch:
      check(a.csi.params_len <= Parser::kMaxParams, "csi params");
      check(a.csi.intermediates_len <= Parser::kMaxIntermediates, "csi intermediates");
      check((std::uint64_t{a.csi.params_sep} >> a.csi.params_len) == 0, "separator bits");
      check(a.csi.final == 'm' || a.csi.params_sep == 0, "colon outside SGR");
      break;
    case Tag::dcs_hook:
      check(a.dcs.params_len <= Parser::kMaxParams, "dcs params");
      check(a.dcs.intermediates_len <= Parser::kMaxIntermediates, "dcs intermediates");
      break;
    case Tag::esc_dispatch:
      check(a.esc.intermediates_len <= Parser::kMaxIntermediates, "esc intermediates");
      break;
    case Tag::osc_dispatch:
      check(a.osc != nullptr && a.osc->tag() != kel::terminal::osc::CommandTag::invalid,
            "osc command");
      if (auto* u = a.osc->get<kel::terminal::osc::Unknown>()) {
        check(u->content.size() <= unknown_max, "unknown limit");
      }
      break;
    default:
      break;
  }
}

std::string oscOnce(std::string_view body, std::size_t split, std::size_t unknown_max,
                    bool with_alloc) {
  kel::terminal::osc::Parser p(with_alloc ? &kel::datastruct::heapAllocator() : nullptr, 65536,
                               unknown_max);
  auto bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  p.nextSlice({bytes, split});
  p.nextSlice({bytes + split, body.size() - split});
  return kel::test::describeOsc(p.end(std::uint8_t{0x07}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = kel::log_sink::Silence::enter();
  if (size == 0) return 0;
  const std::uint8_t config = data[0];
  const std::size_t unknown_max = (config & 1) ? 0 : (config & 2) ? 16 : 4096;
  const bool with_alloc = (config & 4) == 0;
  ++data;
  --size;

  // The byte parser over the whole input.
  Parser parser(with_alloc ? &kel::datastruct::heapAllocator() : nullptr, 65536, unknown_max);
  for (std::size_t i = 0; i < size; ++i) {
    for (const auto& a : parser.next(data[i])) {
      if (a) checkAction(*a, unknown_max);
    }
    check(static_cast<int>(parser.state()) < Parser::kStateCount, "state");
  }
  parser.next(0x18);
  check(parser.state() == Parser::State::ground, "CAN returns to ground");

  // The OSC parser: the split point must not matter.
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::size_t split = size == 0 ? 0 : (config >> 3) % (size + 1);
  check(oscOnce(body, size, unknown_max, with_alloc) == oscOnce(body, split, unknown_max, with_alloc),
        "osc split");

  // The text scan: every build agrees with the scalar one.
  const std::size_t n = size < kel::simd::vt::kMaxInput ? size : kel::simd::vt::kMaxInput;
  std::vector<std::uint32_t> want(n + 1), got(n + 1);
  auto in = std::span<const std::uint8_t>(data, n);
  auto ref = kel::simd::vt::decodeWith(kel::simd::vt::Target::scalar, in, {want.data(), n});
  check(ref.consumed <= n && ref.decoded <= ref.consumed, "scan bounds");
  if (!ref.ascii) {
    std::vector<std::uint32_t> plain(ref.consumed + 1);
    plain.resize(kel::simd::vt::detail::decodeUtf8(data, ref.consumed, plain.data()));
    check(plain.size() == ref.decoded && std::memcmp(plain.data(), want.data(), ref.decoded * 4) == 0,
          "scan decodes like the plain decoder");
  }
  for (auto t : kel::simd::vt::availableTargets()) {
    auto r = kel::simd::vt::decodeWith(t, in, {got.data(), n});
    check(r == ref, "scan result");
    if (!r.ascii) check(std::memcmp(got.data(), want.data(), r.decoded * 4) == 0, "scan output");
  }
  return 0;
}
