// The home agent's readers of what a peer or another process sent: the
// stream protocol's frame bodies, the enrollment document, the control
// request and reply, the route request and status. The first byte chooses
// the reader. Invariants: what decodes encodes again to bytes (or text) that
// decode to the same value and encode to the same bytes again.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/home_agent_control.h"
#include "agent/home_agent_enrollment.h"
#include "agent/home_agent_route.h"
#include "agent_gate/home_agent_wire.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::require;
namespace wire = kel::home_agent_wire;

void frame(std::string_view in) {
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
  auto m = wire::decode(body);
  if (!m) return;
  std::array<std::uint8_t, wire::kFrameMax> buf;
  auto f = wire::encode(buf, *m);
  require(f.has_value(), "a decoded message encodes");
  require(f->size() == in.size() + 4, "the frame is the body and its length");
  // As bytes: a char above 0x7f compares unequal to the same byte unsigned.
  require(std::equal(in.begin(), in.end(), f->begin() + 4,
                     [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }),
          "a message encodes to the bytes it came from");
}

void enrollment(std::string_view in) {
  auto d = kel::home_agent_enrollment::parse(in);
  if (!d) return;
  const std::string e = kel::home_agent_enrollment::serialize(*d);
  auto again = kel::home_agent_enrollment::parse(e);
  require(again.has_value() && *again == *d, "a document re-reads to itself");
  require(kel::home_agent_enrollment::serialize(*again) == e, "a document writes to a fixed point");
}

void control(std::string_view in, bool reply) {
  namespace c = kel::home_agent_control;
  if (reply) {
    auto r = c::parseReply(in);
    if (!r) return;
    const std::string e = c::serializeReply(*r);
    auto again = c::parseReply(e);
    require(again.has_value() && *again == *r, "a reply re-reads to itself");
    return;
  }
  auto r = c::parseRequest(in);
  if (!r) return;
  const std::string e = c::serializeRequest(*r);
  auto again = c::parseRequest(e);
  require(again.has_value() && *again == *r, "a request re-reads to itself");
}

void route(std::string_view in, bool status) {
  namespace r = kel::home_agent_route;
  if (status) {
    auto s = r::parseStatus(in);
    if (!s) return;
    const std::string e = r::encodeStatus(*s);
    auto again = r::parseStatus(e);
    require(again.has_value() && *again == *s, "a status re-reads to itself");
    return;
  }
  auto q = r::parseRequest(in);
  if (!q) return;
  const std::string e = r::encodeRequest(*q);
  auto again = r::parseRequest(e);
  require(again.has_value() && r::encodeRequest(*again) == e, "a request writes to a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: frame(in); break;
    case 1: enrollment(in); break;
    case 2: control(in, false); break;
    case 3: control(in, true); break;
    case 4: route(in, false); break;
    default: route(in, true); break;
  }
  return 0;
}
