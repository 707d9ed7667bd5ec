// The agent gate folder's readers of bytes another process writes: the
// admission exchange request a launch executor writes to the gate's socket
// (inputs of exactly its 64 bytes), and a cool-off record file (any other
// input, written to a scratch file just now).
// Invariants: a request that decodes encodes back to the very same 64
// bytes; a fresh record reads as a count of at least one at a time no later
// than now, and as its own decimal count when it is one.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "agent_gate/admission_exchange.h"
#include "agent_gate/cooloff_record.h"
#include "base/io_ctx.h"
#include "fuzz_support.h"

namespace {

void cooloff(std::string_view in) {
  namespace cr = kel::cooloff_record;
  auto& scratch = fuzz_support::Scratch::get();
  std::string path = scratch.file("k.cooloff");
  fuzz_support::writeFile(path, in);
  const std::int64_t now = kel::io_ctx::systemClock().wallMs() + 1000;
  auto state = cr::read(path, now);
  fuzz_support::require(state.has_value(), "a record written just now is fresh");
  fuzz_support::require(state->fail_count >= 1 && state->mtime_ms <= now, "a count at a past time");
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(in.data(), in.data() + in.size(), n);
  if (ec == std::errc() && p == in.data() + in.size() && n > 0 && in.size() <= cr::kCountMax && in.front() != '+') {
    fuzz_support::require(state->fail_count == n, "a decimal count reads as itself");
  }
  fuzz_support::require(cr::remainingForState(*state, now) >= 0, "time left is never negative");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ax = kel::admission_exchange;
  if (size != ax::kRequestLen) {
    cooloff(fuzz_support::text(data, size));
    return 0;
  }
  std::array<char, ax::kRequestLen> in{};
  std::memcpy(in.data(), data, size);
  auto r = ax::decodeRequest(std::span<const char, ax::kRequestLen>(in));
  if (!r) return 0;
  fuzz_support::require(r->ticket != 0, "a decoded request has a ticket");
  fuzz_support::require(ax::encodeRequest(*r) == in, "a request re-encodes to its bytes");
  return 0;
}
