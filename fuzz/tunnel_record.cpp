// Tunnel records and forward cleanup tickets on arbitrary bytes. Invariants:
// a refusal is one of the named errors; an accepted record names a tunnel
// socket of the home, and encoding a record or a ticket reads back as the
// same one.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/mux_forward_cleanup.h"
#include "ssh/tunnel_record.h"

using fuzz_support::require;
namespace tr = kel::tunnel_record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::text(data, size);
  const std::string home = "/h";
  if (auto t = kel::mux_forward_cleanup::parseTicket(text)) {
    auto again = kel::mux_forward_cleanup::parseTicket(kel::mux_forward_cleanup::encode(*t));
    require(again.has_value(), "encoded ticket reads back");
    require(again->spec == t->spec && again->host == t->host && again->ssh_config == t->ssh_config &&
                again->instance == t->instance && again->creator == t->creator &&
                again->master_listener_pid == t->master_listener_pid && again->digest_hex == t->digest_hex,
            "ticket round trip");
  }
  auto r = tr::parseRecord(text, home);
  if (!r) {
    using kel::Error;
    const Error e = r.error();
    require(e == Error::DuplicateField || e == Error::MissingField || e == Error::UnexpectedToken ||
                e == Error::Overflow || e == Error::SyntaxError || e == Error::UnexpectedEndOfInput ||
                e == Error::LengthMismatch || e == Error::InvalidTunnelRecord || e == Error::OutOfMemory,
            "refusal kind");
    return 0;
  }
  require(tr::isTunnelSocketPath(home, r->rpc_tunnel_socket), "socket of the home");
  auto back = tr::parseRecord(tr::encode(*r), home);
  require(back.has_value(), "encoded record reads back");
  require(back->rpc_tunnel_socket == r->rpc_tunnel_socket, "socket round trip");
  require(back->owner.has_value() == r->owner.has_value(), "owner round trip");
  if (r->owner) require(back->owner->sameAs(*r->owner), "owner fields round trip");
  return 0;
}
