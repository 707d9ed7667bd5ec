// Presentation documents from peers the daemon does not trust: requests of
// method 41 and their answers (client side), and the membership query and
// reply a session host and a daemon exchange, the notice token an attach
// command line carries, and the presentation opt-in of a `shell_watch`
// request (whose object is also read as a present request's target). A membership reply is also read
// off a socket as a daemon's exchange with the host reads it (the host's Info
// answer, then the reply frame), and the bytes themselves as what a host
// wrote. The first byte chooses the decoder. Invariants: whatever decodes
// encodes to bytes that decode equal; a reply that decodes, framed after an
// Info answer, is what the exchange returns.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "app/presentation_cli.h"
#include "app/presentation_wire.h"
#include "base/io_ctx.h"
#include "fuzz_support.h"
#include "session_host/ipc.h"
#include "state/presentation_membership.h"

namespace {

namespace w = kel::presentation_wire;
namespace pm = kel::presentation_membership;
using fuzz_support::require;

void request(std::string_view bytes) {
  auto r = w::decodeRequest(bytes);
  if (!r) return;
  std::array<char, w::kDocumentMax> buf;
  auto text = w::encodeRequest(*r, buf);
  require(text.has_value(), "a decoded request encodes");
  auto again = w::decodeRequest(*text);
  require(again && *again == *r, "a request re-encodes to itself");
}

void answer(std::string_view bytes) {
  auto a = w::decodeAnswer(bytes);
  if (!a) return;
  std::array<char, w::kDocumentMax> buf;
  auto text = w::encodeAnswer(*a, buf);
  require(text.has_value(), "a decoded answer encodes");
  auto again = w::decodeAnswer(*text);
  require(again && *again == *a, "an answer re-encodes to itself");
}

void query(std::string_view bytes) {
  auto q = pm::decodeQuery(bytes);
  if (!q) return;
  auto again = pm::decodeQuery(pm::encodeQuery(*q));
  require(again && *again == *q, "a query re-encodes to itself");
}

std::string framed(kel::ipc::Tag tag, std::string_view payload) {
  const auto h = kel::ipc::encodeHeader(tag, static_cast<std::uint32_t>(payload.size()));
  return std::string(h.data(), h.size()) + std::string(payload);
}

// The daemon's side of a membership exchange with a host that wrote `host`
// and closed.
pm::Membership membershipExchange(std::string_view host, const pm::Query& q) {
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "membership socket pair");
  require(::write(sv[1], host.data(), host.size()) == static_cast<ssize_t>(host.size()), "host answers written");
  ::shutdown(sv[1], SHUT_WR);
  auto m = pm::exchange(sv[0], q, kel::io_ctx::systemClock().monotonicNs() + pm::kReadBoundNs);
  ::close(sv[0]);
  ::close(sv[1]);
  return m;
}

void reply(std::string_view bytes) {
  if (bytes.size() <= 65536) (void)membershipExchange(bytes, pm::Query{.backing = "fuzz-backing"});
  auto m = pm::decodeReply(bytes);
  if (!m) return;
  if (bytes.size() <= pm::kReplyMax) {
    const std::string host = framed(kel::ipc::Tag::Info, std::string(pm::kInfoAnswer, '\0')) +
                             framed(kel::ipc::Tag::Membership, bytes);
    auto got = membershipExchange(host, pm::Query{.backing = m->backing});
    require(got.state == m->state && got.backing == m->backing && got.client_count == m->client_count,
            "a framed reply is what the exchange returns");
  }
  const std::string text = pm::encodeReply(*m);
  auto again = pm::decodeReply(text);
  require(again && again->state == m->state && again->backing == m->backing && again->client_count == m->client_count &&
              again->capture.len == m->capture.len,
          "a reply re-encodes to itself");
}

void notice(std::string_view token) {
  auto i = kel::presentation_cli::parseNoticeToken(token);
  if (!i) return;
  require(kel::presentation_cli::noticeToken(*i) == token, "a notice token re-encodes to itself");
}

void optIn(std::string_view bytes) {
  auto doc = kel::presentation_json::parse(bytes, kel::presentation_json::kPresentationLimits);
  if (!doc) return;
  // A present request's target, read alone: the target of its instance and
  // backing, whose handle it names.
  if (auto t = w::decodeTarget(doc->root())) {
    auto again = w::Target::of(t->daemon_instance, t->backing);
    require(again && *again == *t, "a target is the one of its instance and backing");
  }
  auto run = w::decodeWatchOptIn(doc->root());
  if (!run) return;
  const std::string text = "{\"version\":1,\"app_run_id\":\"" + *run + "\"}";
  auto again = kel::presentation_json::parse(text, kel::presentation_json::kPresentationLimits);
  require(again.has_value(), "an opt-in re-encodes");
  auto run_again = w::decodeWatchOptIn(again->root());
  require(run_again && *run_again == *run, "an opt-in re-encodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: request(bytes); break;
    case 1: answer(bytes); break;
    case 2: query(bytes); break;
    case 3: reply(bytes); break;
    case 4: notice(bytes); break;
    default: optIn(bytes); break;
  }
  return 0;
}
