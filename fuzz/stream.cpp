// libFuzzer target for the VT stream. The input is fed twice, whole and in
// chunks whose sizes come from the input itself, into streams over a
// recording handler; after every input it checks:
//  - both feeds gave the same actions (split invariance);
//  - a CAN always brings the stream back to ground.
// Driving a real terminal (cursor inside the screen, page-list integrity)
// comes with the terminal handler.
//
// Run it on its corpus: scripts/fuzz stream --seconds 60
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/stream_recorder.h"
#include "base/log_sink.h"
#include "terminal/vt/stream.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto quiet = kel::log_sink::Silence::enter();
  using kel::test::RecordingStream;
  const std::span<const std::uint8_t> in(data, size);

  RecordingStream whole(kel::terminal::stream::Options{});
  whole.nextSlice(in);

  RecordingStream split(kel::terminal::stream::Options{});
  std::size_t i = 0;
  std::size_t k = 0;
  while (i < in.size()) {
    const std::size_t piece = 1 + (in[k++ % in.size()] % 17);
    const std::size_t n = piece < in.size() - i ? piece : in.size() - i;
    split.nextSlice(in.subspan(i, n));
    i += n;
  }
  check(whole.handler.all() == split.handler.all(), "split feeds differ");

  const std::uint8_t can = 0x18;
  whole.nextSlice(std::span<const std::uint8_t>(&can, 1));
  check(whole.parser.state() == kel::terminal::Parser::State::ground, "CAN leaves ground");
  return 0;
}
