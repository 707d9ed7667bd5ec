// What pairing reads from outside, one arm per first byte: a payload line
// (as the phone library decodes it), the home's pairing state file, a
// phone's public key line with its RSA modulus, and what a phone sends the
// consume port while `kel pair` waits (over a socket pair, against a token
// pending in a scratch home; "@M" in it is replaced by the MAC of its pubkey
// under that token, which a fuzzer cannot guess, so inputs reach the redeem
// and the authorized_keys append).
// Invariants: a decoded payload keeps its field forms (a 50-byte
// fingerprint, 64 hex digits of token, name, host and user non-empty, an
// SSH port); a state file that loads saves and loads to the same records;
// an accepted public key has an identity; the consume port answers one
// JSON line, "ok":true exactly when the key was authorised, and then
// authorized_keys holds that key.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/strict_json.h"
#include "fuzz_support.h"
#include "push/pair.h"
#include "push/push_capability.h"

namespace {

using fuzz_support::require;

void payload(std::string_view in) {
  auto r = kel::pair::parsePayload(in);
  if (!r) return;
  require(r->host_fp.size() == 50 && r->host_fp.starts_with("SHA256:"), "a fingerprint");
  require(r->token.size() == 64, "a token of 64 hex digits");
  require(!r->name.empty() && !r->host.empty() && !r->user.empty(), "names");
  require(r->port != 0, "an SSH port");
  require(r->exp % 1000 == 0, "whole seconds");
}

void state(std::string_view in) {
  auto& scratch = fuzz_support::Scratch::get();
  scratch.clear();
  std::string path = scratch.file("state.json");
  fuzz_support::writeFile(path, in);
  auto s = kel::pair::loadState(path);
  if (!s || s->consumed.size() > 32) return;
  require(kel::pair::saveState(path, *s).has_value(), "a loaded state saves");
  auto again = kel::pair::loadState(path);
  require(again && again->pending == s->pending && again->consumed == s->consumed, "saved as loaded");
}

void pubkey(std::string_view in) {
  if (kel::pair::validateOpenSshPublicKey(in)) require(kel::pair::pubkeyIdentity(in).has_value(), "an identity");
  auto bits = kel::pair::rsaModulusBits(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
  if (bits) require(*bits <= in.size() * 8, "bits within the blob");
}

constexpr std::string_view kTokenHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void connection(std::string_view in) {
  auto& scratch = fuzz_support::Scratch::get();
  scratch.clear();
  kel::pair::Paths paths{scratch.path(), scratch.file("authorized_keys")};
  kel::pair::Minted minted;
  minted.token_hex = std::string(kTokenHex);
  minted.expires_at_ms = kel::io_ctx::systemClock().wallMs() + 3'600'000;
  kel::pair::StateFile pending;
  pending.pending = kel::pair::PendingRec{*kel::pair::tokenSha256Hex(kTokenHex), minted.expires_at_ms};
  require(kel::pair::saveState(kel::pair::statePath(paths.kel_home), pending).has_value(), "a pending token");

  std::string request(in.substr(0, 16'384));
  if (auto at = request.find("@M"); at != std::string::npos) {
    std::string_view key;
    auto tree = kel::strict_json::parseTree(request);
    if (tree) {
      const auto* p = tree->root().find("pubkey");
      if (p && p->kind == kel::strict_json::Value::Kind::String) key = p->text;
    }
    std::array<std::uint8_t, 32> token{};
    kel::hex::decode(kTokenHex, token.data());
    auto mac = kel::push_capability::hmacSha256(token, {key});
    request.replace(at, 2, kel::hex::lower(mac.data(), mac.size()));
  }
  int fds[2];
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair");
  for (std::size_t off = 0; off < request.size();) {
    ssize_t n = ::write(fds[0], request.data() + off, request.size() - off);
    require(n > 0, "the request fits the socket's buffer");
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  auto refused = kel::pair::handleConnection(fds[1], paths, minted);
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (!answer.empty()) {
    require(answer.back() == '\n' && answer.find('\n') == answer.size() - 1, "one answer line");
    require(answer.starts_with(refused ? "{\"ok\":false," : "{\"ok\":true}"), "the answer says what happened");
  }
  if (!refused) {
    require(answer == "{\"ok\":true}\n", "an authorised key is told");
    auto keys = fuzz_support::readFile(paths.authorized_keys);
    auto id = kel::pair::pubkeyIdentity(keys);
    require(id.has_value(), "authorized_keys holds the key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz_support::text(data + 1, size - 1);
  // The first three arms keep the first bytes 0, 1 and 2 their seeds use.
  switch (data[0] % 4) {
    case 0: payload(in); break;
    case 1: state(in); break;
    case 2: pubkey(in); break;
    case 3: connection(in); break;
  }
  return 0;
}
