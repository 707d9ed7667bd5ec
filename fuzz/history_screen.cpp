// Screen reads from peers: the first byte picks a use, the rest is either a
// screen document from another host or the VT bytes of a served viewport.
// Invariants: the validator answers only with its three outcomes, and a
// document it accepts under a small budget it accepts under the largest; the
// bounded decode answers with a screen error or a plain document of exactly
// one line end per row, and leaves the thread without a history budget.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "history/history_screen_decode.h"
#include "terminal/primitives/history_budget.h"

namespace {

namespace hs = kel::history_screen;
using fuzz_support::require;
using kel::Error;

bool screenError(Error e) {
  return e == Error::ScreenUnavailable || e == Error::ScreenInvalidReply || e == Error::ScreenLimit ||
         e == Error::ScreenTimeout;
}

void validate(std::string_view doc, std::uint8_t pick) {
  const hs::Output forms[] = {hs::Output::json_v2, hs::Output::json_v3, hs::Output::styled_v3};
  const hs::Output out = forms[pick % 3];
  std::string line(doc);
  line += '\n';
  auto& heap = kel::datastruct::heapAllocator();
  const auto small = hs::validateJson(heap, line, 1024, out, std::nullopt);
  require(small || (small.error() != Error::ScreenTimeout && screenError(small.error())), "validator outcome");
  const auto large = hs::validateJson(heap, line, 1048576, out, std::nullopt);
  require(large || screenError(large.error()), "validator outcome");
  if (small) require(large.has_value(), "a larger budget accepts what a smaller one did");
}

void decode(std::string_view vt, std::uint8_t pick) {
  kel::snapshot::Viewport v;
  v.run = 1;
  v.revision = 1;
  v.vt = vt;
  v.cols = static_cast<std::uint16_t>(1 + pick % 40);
  v.rows = static_cast<std::uint16_t>(1 + pick % 7);
  auto& heap = kel::datastruct::heapAllocator();
  auto doc = kel::history_screen_decode::renderBefore(heap, "s1.g1", v, {4096, hs::Output::plain},
                                                      hs::monotonicMs() + 5000);
  require(kel::terminal::allocationScopeBudget() == nullptr, "the history budget is uninstalled");
  if (!doc) {
    require(screenError(doc.error()), "decode outcome");
    return;
  }
  std::size_t ends = 0;
  for (char c : *doc) ends += c == '\n';
  require(ends == v.rows, "one line end per row");
  hs::freeDocument(heap, *doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz_support::text(data + 1, size - 1);
  if (data[0] & 0x80) {
    decode(rest, data[0]);
  } else {
    validate(rest, data[0]);
  }
  return 0;
}
