// The home agent's source side readers of stored and received documents:
// the source configuration and the lifecycle request and reply. The first
// byte chooses the reader. Invariant: what parses writes to a document that
// parses to the same value and writes to the same text again.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/home_agent_config.h"
#include "agent/home_agent_lifecycle.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::require;

void sourceConfig(std::string_view in) {
  namespace c = kel::home_agent_config;
  auto d = c::parse(in);
  if (!d) return;
  const std::string e = c::serialize(*d);
  auto again = c::parse(e);
  require(again.has_value() && *again == *d, "a configuration re-reads to itself");
  require(c::serialize(*again) == e, "a configuration writes to a fixed point");
}

void lifecycle(std::string_view in, bool reply) {
  namespace l = kel::home_agent_lifecycle;
  if (reply) {
    auto r = l::parseReply(in);
    if (!r) return;
    const std::string e = l::serializeReply(*r);
    auto again = l::parseReply(e);
    require(again.has_value() && *again == *r, "a reply re-reads to itself");
    require(l::serializeReply(*again) == e, "a reply writes to a fixed point");
    return;
  }
  auto q = l::parseRequest(in);
  if (!q) return;
  const std::string e = l::serializeRequest(*q);
  auto again = l::parseRequest(e);
  require(again.has_value() && *again == *q, "a request re-reads to itself");
  require(l::serializeRequest(*again) == e, "a request writes to a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: sourceConfig(in); break;
    case 1: lifecycle(in, false); break;
    default: lifecycle(in, true); break;
  }
  return 0;
}
