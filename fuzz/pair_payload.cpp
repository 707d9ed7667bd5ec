// What pairing reads from outside, one arm per first byte: a payload line
// (as the phone library decodes it), the home's pairing state file, and a
// phone's public key line with its RSA modulus.
// Invariants: a decoded payload keeps its field forms (a 50-byte
// fingerprint, 64 hex digits of token, name, host and user non-empty, an
// SSH port); a state file that loads saves and loads to the same records;
// an accepted public key has an identity.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "push/pair.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzz_support::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: payload(in); break;
    case 1: state(in); break;
    case 2: pubkey(in); break;
  }
  return 0;
}
