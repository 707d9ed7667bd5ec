// The home agent's source side readers of stored and received documents:
// the source configuration and the lifecycle request and reply. The first
// byte chooses the reader. Invariant: what parses writes to a document that
// parses to the same value and writes to the same text again.
// A first byte of 0xff hands the rest to the owner service's end of the
// lifecycle protocol, over a fresh source configuration in a scratch home:
// its reply always writes to text its client reads back, and a request that
// does not parse is answered under request id 0.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/home_agent_config.h"
#include "agent/home_agent_lifecycle.h"
#include "daemon_ssh/ssh_master_owner.h"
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

// What the owner service lends the custody table, with no service behind it:
// no destination has a barrier yet, and every use is granted.
class NoOwnerServices final : public kel::ssh_master_owner::HomeServices {
 public:
  kel::Result<std::uint64_t> readHomeBarrier(const kel::ssh::Digest&) override { return barrier_; }
  kel::Result<std::uint64_t> revokeHomeBarrier(const kel::ssh::Digest&) override { return ++barrier_; }
  kel::Result<void> retainHomeUse(const kel::ssh_master_owner::HomeUse&) override { return {}; }
  void releaseHomeUse(const kel::ssh_master_owner::HomeUse&) override {}

 private:
  std::uint64_t barrier_ = 0;
};

void control(std::string_view in) {
  namespace l = kel::home_agent_lifecycle;
  const auto& s = fuzz_support::Scratch::get();
  s.clear();
  auto registry = kel::home_agent_config::Registry::open(s.path(), ::getpid());
  require(registry.has_value(), "a fresh source configuration opens");
  NoOwnerServices services;
  l::Reply reply;
  {
    l::Control c(**registry, -1, services, 1);
    reply = c.handle(in);
  }
  require(reply.version == 1, "a reply of version 1");
  if (!l::parseRequest(in)) require(reply.request_id == 0, "a request that does not parse is answered as id 0");
  auto again = l::parseReply(l::serializeReply(reply));
  require(again.has_value() && *again == reply, "the reply reads back as sent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  if (data[0] == 0xff) {
    control(in);
    return 0;
  }
  switch (data[0] % 3) {
    case 0: sourceConfig(in); break;
    case 1: lifecycle(in, false); break;
    default: lifecycle(in, true); break;
  }
  return 0;
}
