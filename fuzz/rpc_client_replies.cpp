// The RPC client's readers of what a daemon answers: the reply frames read
// off a connection (header, then payload, for the method the client asked),
// the version handshake's reply, the presence replies of each kind with
// their "until" timestamps, the attention store's owner record a doctor
// reads, the answer to a shell birth's claim, a shell create's birth
// envelope, a row of the /proc socket
// tables the listener proof reads and the kernel's sock_diag answer. The first byte
// chooses the reader; for frames the second names the expected method and
// the rest is what the daemon wrote before closing its side. Invariants: a
// payload read is never longer than the frame limit nor longer than the
// bytes that came in; a presence reply that decodes names a known state and
// reads back the same from its own encoding; a timestamp that parses is
// written back byte for byte; a stored owner has a pid above 1; a Unix
// socket row that names a listener ends with its path; a sock_diag
// socket's name comes from the bytes.
// A first byte of 0xfc reads the rest as a daemon's answer to a version
// frame with a program status read behind it, as a watch asks it: the
// version reply, then the program reply when the version says it serves it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attention/attention.h"
#include "attention/presence_lease.h"
#include "base/strict_json.h"
#include "fuzz_support.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_listener.h"
#include "rpc/rpc_wire.h"
#include "rpc/unix_sock_diag.h"

namespace {

namespace rpc_client = kel::rpc_client;
using fuzz_support::require;

void frames(std::uint8_t method, std::string_view bytes) {
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  int size = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // What does not fit the socket buffer is cut, as a peer that stops
  // writing would leave it.
  if (!bytes.empty()) (void)::send(sv[0], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(sv[0]);
  auto client = rpc_client::RpcClient::fromTcpStream(sv[1], rpc_client::ReadBudget::millis(1000));
  require(client.has_value(), "a client over the socket");
  for (int i = 0; i < 4; ++i) {
    auto payload = client->readResponsePayload(method);
    if (!payload) break;
    require(payload->size() <= bytes.size(), "a payload of bytes that came in");
    require(payload->size() <= kel::rpc_wire::kMaxPayloadLen, "a payload within the frame limit");
  }
}

void program(std::string_view bytes) {
  int sv[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  int size = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (!bytes.empty()) (void)::send(sv[0], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The daemon's side stays open for reading: the client's frames land in
  // its buffer while what it answered is read to its end.
  ::shutdown(sv[0], SHUT_WR);
  auto client = rpc_client::RpcClient::fromTcpStream(sv[1], rpc_client::ReadBudget::millis(1000));
  require(client.has_value(), "a client over the socket");
  auto reply = client->versionThenProgramExchange("{\"surface_key\":\"s1\"}", [](const rpc_client::RpcClient& c) {
    return c.program_status_supported && c.program_attention_read_supported;
  });
  if (reply && *reply) require((*reply)->size() <= bytes.size(), "a program reply of bytes that came in");
  ::close(sv[0]);
}

void replies(std::string_view text) {
  rpc_client::RpcClient client;
  (void)client.acceptVersionReply(text);
  (void)rpc_client::parseBuildHashFromVersion(text);
  (void)rpc_client::parseDaemonVersion(text);
  (void)rpc_client::decodePresenceSetReply(text);
  if (auto claim = rpc_client::readClaimReply(text)) {
    if (const auto* f = std::get_if<kel::shell_birth::ClaimReply::Failed>(&claim->outcome)) {
      require(f->text.size() < text.size(), "a failure's text comes from the reply");
    }
  }
  // A shell create's reply carries its birth envelope under "birth".
  if (auto tree = kel::strict_json::parseTree(text); tree && tree->root().kind == kel::strict_json::Value::Kind::Object) {
    if (const auto* b = tree->root().find("birth")) {
      if (auto envelope = rpc_client::readBirthEnvelope(*b)) (void)rpc_client::checkBirthEnvelope(*envelope);
    }
  }
  namespace pl = kel::presence_lease;
  for (auto kind : {pl::ReplyKind::get, pl::ReplyKind::set, pl::ReplyKind::wait}) {
    auto r = pl::decodeReplyCommon(kind, text);
    if (!r) continue;
    require(text.size() <= pl::kReplyMax, "a reply within its size");
    require((kind == pl::ReplyKind::set) == r->applied.has_value(), "applied exactly in a set reply");
    require((kind == pl::ReplyKind::wait) == r->timed_out.has_value(), "timeout exactly in a wait reply");
    auto again = pl::decodeReplyCommon(pl::ReplyKind::get, pl::encodeSnapshot(r->snapshot));
    require(again && again->snapshot == r->snapshot, "a snapshot reads back from its encoding");
  }
  if (auto t = pl::parseUntilUtc(text)) require(pl::formatUntilUtc(*t) == text, "a timestamp writes back the same");
  (void)pl::parseFixedDigits(text, 4);
  auto owner = kel::attention::parseStoredOwner(text, "s1.g1");
  if (const auto* id = std::get_if<kel::process_birth::Identity>(&owner)) require(id->pid > 1, "an owner pid above 1");
  (void)kel::rpc_listener::tcpListenerInode(text, 8022);
  if (auto row = kel::rpc_listener::unixTableRow(text); row && row->listening_path) {
    require(text.ends_with(*row->listening_path), "a listener's row ends with its path");
  }
  // The same bytes as the kernel's sock_diag answer to query 1.
  std::vector<kel::unix_sock_diag::Socket> sockets;
  const auto* raw = reinterpret_cast<const std::uint8_t*>(text.data());
  if (kel::unix_sock_diag::decodeReply(std::span(raw, text.size()), 1, sockets)) {
    for (const auto& s : sockets) require(!s.path.empty() && s.path.size() < text.size(), "a name from the reply");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest = fuzz_support::text(data + 2, size - 2);
  if (data[0] == 0xfc) {
    program(fuzz_support::text(data + 1, size - 1));
  } else if ((data[0] & 1) == 0) {
    frames(data[1], rest);
  } else {
    replies(fuzz_support::text(data + 1, size - 1));
  }
  return 0;
}
