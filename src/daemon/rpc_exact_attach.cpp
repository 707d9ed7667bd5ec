/*
 * Asks the daemon on a Unix socket for a shell's disposition, with one retry for a daemon of
 * another version. The first attempt keeps the client's version expectations; after a
 * VersionMismatch the second lifts them, fetches the peer's identity and sends the question only
 * if validateIdentity accepts it. Each attempt dials its own connection, both work to one
 * deadline, and note records in the caller's Peer what the handshake showed.
 */
#include "daemon/rpc_exact_attach.h"

#include <algorithm>

#include "base/build_order_marker.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"

namespace kel::rpc_exact_attach {

namespace {

using Kind = strict_json::Value::Kind;

constexpr std::int64_t kResolveMs = 5000;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void note(Peer* peer, const rpc_client::RpcClient& client) {
  if (!peer) return;
  peer->answered = client.handshake_answered;
  std::string_view sha = client.peerGitSha();
  std::string_view own = build_order_marker::ownBuild().shaText();
  // An empty hash from the peer never counts as this build, even if this build's own hash were
  // empty too.
  peer->this_build = !sha.empty() && sha == own;
  peer->identity.set(sha);
}

}  // namespace

Result<void> validateIdentity(std::string_view reply) {
  constexpr Error bad = Error::InvalidCompatibilityIdentity;
  auto tree = strict_json::parseTree(reply);
  if (!tree) return fail(tree.error() == Error::OutOfMemory ? Error::OutOfMemory : bad);
  const auto& root = tree->root();
  if (root.kind != Kind::Object) return fail(bad);
  const auto* version = root.find("version");
  const auto* sha = root.find("git_sha");
  const auto* hash = root.find("build_hash");
  if (!version || !sha || !hash || version->kind != Kind::String || sha->kind != Kind::String ||
      hash->kind != Kind::String)
    return fail(bad);
  if (version->text != build_order_marker::ownBuild().versionText() && version->text != kPreviousRelease)
    return fail(bad);
  // The explicit length keeps the NUL in the search set; built from the bare literal, the view
  // would end at that NUL and match nothing.
  if (sha->text.empty() || sha->text.size() > 64 || sha->text.find_first_of(std::string_view("\0\r\n", 3)) !=
                                                         std::string_view::npos)
    return fail(bad);
  // The build hash may be empty; otherwise it must be exactly 64 hex digits of either case.
  if (!hash->text.empty() && (hash->text.size() != 64 || !std::all_of(hash->text.begin(), hash->text.end(), isHex)))
    return fail(bad);
  return {};
}

Result<shell_rpc::ShellDispositionReply> attempt(std::string_view socket_path, std::string_view handle,
                                                 std::string_view expected_backing, std::int64_t deadline_ms,
                                                 bool discover, shell_rpc::RefusalToken* refusal, Peer* peer) {
  const std::int64_t remaining = deadline_ms - posix_compat::monotonicMs();
  if (remaining <= 0) return fail(Error::Timeout);
  auto stream = KEL_TRY(net_compat::dialUnixSocketTo(
      socket_path, posix_compat::monotonicMs() + std::min<std::int64_t>(remaining, 0x7fffffff)));
  // `remaining` was measured before the dial, so this budget does not shrink by the time dialling
  // took: 5000 ms stays 5000 after a 1200 ms dial. The absolute deadline is therefore set on the
  // client as well.
  const auto budget_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(remaining, 0xffffffffLL));
  auto client = KEL_TRY(rpc_client::RpcClient::fromTcpStream(stream.release(), rpc_client::ReadBudget::millis(budget_ms)));
  KEL_TRY_VOID(client.setReadTimeout(budget_ms));
  client.exchange_deadline_ms = deadline_ms;
  if (discover) {
    // Both expectations go before version() is called, which leaves it to validateIdentity to
    // decide which peers are acceptable.
    client.expected_build_hash.reset();
    client.expected_version.reset();
    auto reply = client.version();
    if (!reply) {
      note(peer, client);
      return fail(reply.error());
    }
    if (auto ok = validateIdentity(*reply); !ok) {
      note(peer, client);
      client.close();
      return fail(ok.error());
    }
  }
  auto answer = shell_rpc::shellResolveDisposition(client, handle, expected_backing, nullptr, refusal);
  // Reached for a failed answer too, so the caller can tell whether the handshake was answered.
  note(peer, client);
  client.close();
  return answer;
}

Result<shell_rpc::ShellDispositionReply> resolve(std::string_view socket_path, std::string_view handle,
                                                 std::string_view expected_backing, shell_rpc::RefusalToken* refusal,
                                                 Peer* peer) {
  const std::int64_t deadline = posix_compat::monotonicMs() + kResolveMs;
  auto first = attempt(socket_path, handle, expected_backing, deadline, false, refusal, peer);
  if (first || first.error() != Error::VersionMismatch) return first;
  // Clears the first attempt's findings, since a second one that fails to dial returns before note
  // and would leave them standing.
  if (peer) *peer = Peer{};
  return attempt(socket_path, handle, expected_backing, deadline, true, refusal, peer);
}

}  // namespace kel::rpc_exact_attach
