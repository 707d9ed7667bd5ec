// The home agent's source side readers of stored and received documents:
// the source configuration and the lifecycle request and reply. The first
// byte chooses the reader. Invariant: what parses writes to a document that
// parses to the same value and writes to the same text again.
// A first byte of 0xff hands the rest to the owner service's end of the
// lifecycle protocol, over a fresh source configuration in a scratch home:
// its reply always writes to text its client reads back, and a request that
// does not parse is answered under request id 0.
// A first byte of 0xfe drives one target's relay channel with what a broker
// sends (see channel()), with no provider behind it: the reply credit a
// relay takes never exceeds the reply it holds, and its budget gets every
// byte back once the channel ends.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/home_agent_config.h"
#include "agent/home_agent_lifecycle.h"
#include "agent/home_agent_source.h"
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

// A script of broker ops on relay id 1..: each op byte (op % 4) then its
// operands:
//   0          open the next relay
//   1 n b[n]   n request bytes for the newest relay
//   2 n        the broker took n reply bytes of the newest relay
//   3          remove the newest relay
// Without a provider, a request the filter refuses is the one that earns a
// reply; any other complete request fails to dial and ends its relay.
void channel(std::span<const std::uint8_t> p) {
  namespace src = kel::home_agent_source;
  auto source = src::Source::init(nullptr);
  require(source.has_value(), "a source table starts");
  auto& s = **source;
  auto enrollment = s.enroll(0);
  require(enrollment.has_value(), "slot 0 enrolls");
  auto reg = s.registerStream(*enrollment, kel::home_agent_wire::Purpose::data, src::Retirement{[] {}});
  require(reg.has_value(), "a data stream registers");
  auto ch = s.attach(*reg);
  require(ch.has_value(), "the data stream attaches");
  kel::home_agent_wire::RelayId id = 0;
  std::size_t at = 0;
  auto operand = [&]() -> std::uint8_t { return at < p.size() ? p[at++] : 0; };
  while (at < p.size()) {
    const std::uint8_t op = p[at++];
    switch (op % 4) {
      case 0: (void)ch->open(++id); break;
      case 1: {
        const std::size_t n = std::min<std::size_t>(operand(), p.size() - at);
        (void)ch->receive(id, fuzz_support::text(p.data() + at, n));
        at += n;
        break;
      }
      case 2: {
        const std::size_t n = operand();
        auto before = ch->output(id);
        const std::size_t left = before && *before ? (*before)->size() : 0;
        auto r = ch->consume(id, n);
        if (r && left > 0) {
          require(n <= left, "credit within the reply");
          auto after = ch->output(id);
          if (ch->holds(id) && after && *after) require((*after)->size() == left - n, "the reply shrinks by the credit");
        }
        if (!r && left > 0 && n > left) require(!ch->holds(id), "an over-credit ends the relay");
        break;
      }
      default: (void)ch->remove(id); break;
    }
  }
  require(s.suspendEnrollment(*enrollment).has_value(), "the enrollment retires");
  require(s.buffered(0) == 0, "a retired target holds no bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = fuzz_support::text(data + 1, size - 1);
  if (data[0] == 0xff) {
    control(in);
    return 0;
  }
  if (data[0] == 0xfe) {
    channel(std::span<const std::uint8_t>(data + 1, size - 1));
    return 0;
  }
  switch (data[0] % 3) {
    case 0: sourceConfig(in); break;
    case 1: lifecycle(in, false); break;
    default: lifecycle(in, true); break;
  }
  return 0;
}
