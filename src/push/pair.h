// The pairing payload: the one line that introduces a phone to a host,
// minted by `kel pair` and decoded by the phone apps through the C
// interface of pair_payload.h (built from this module).
//
// The text, ASCII fields separated by ":", no trailing newline, at most
// 8192 bytes and never holding private-key armour:
//
//   KEL3:<fp>:<token>:<exp>:<listen>:<port>:<L0>.<L1>.<L2>.<L3>:<name><host><user><home>
//
//   fp      52 chars: base32 (RFC 4648 upper case, no padding) of SHA-256
//           over the host key blob
//   token   52 chars: base32 of the 32 token bytes
//   exp     decimal seconds since the epoch (signed 64-bit)
//   listen  decimal 0..65535, the consume port
//   port    decimal 1..65535, the SSH port
//   L0..L3  byte lengths of name, host, user and home (home may be empty)
//
// Everything before the tail is in the QR alphanumeric set. A 32-byte value
// has exactly one accepted base32 text (52 characters, zero pad bits).
// Readers accept leading and trailing spaces, tabs, CR and LF; a "{" first
// reads a JSON object's "v" as the schema version, so a newer payload is
// told apart from a broken one. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"

namespace kel::pair {

inline constexpr std::size_t kPayloadMax = 8192;
using Digest = std::array<std::uint8_t, 32>;

struct Payload {
  std::string name;
  std::string host;
  std::string user;
  std::string kel_home;
  std::string host_fp;  // "SHA256:" and 43 base64 characters
  std::string token;    // 64 lower-case hex digits
  std::int64_t exp = 0;  // milliseconds since the epoch
  std::uint16_t port = 0;
  std::uint16_t listen = 0;
};

struct Identity {
  std::string_view name;
  std::string_view host;
  std::string_view user;
  std::string_view kel_home;
  std::uint16_t listen_port = 0;
  std::uint16_t ssh_port = 22;
};

// PrivateKeyInPayload, MalformedPayload, PayloadTooLarge.
Result<std::string> encodePayload(std::string_view host_key_line, std::string_view token_hex,
                                  std::int64_t expires_at_ms, const Identity& identity);
// MalformedPayload, UnsupportedSchemaVersion, PrivateKeyInPayload.
Result<Payload> parsePayload(std::string_view text);

std::string base32Encode(const Digest& bytes);
std::optional<Digest> base32Decode(std::string_view text);
// SHA-256 of the base64 blob of an OpenSSH public-key line; MalformedPayload.
Result<Digest> hostKeyDigest(std::string_view line);
std::string fingerprintFromDigest(const Digest& digest);
bool containsPrivateKeyArmor(std::string_view text);

}  // namespace kel::pair

// ---- minting, the consume port and the pairing state (pair_consume.cpp) ----
//
// <home>/pair/state.json (directory 0700, file 0600), one compact object,
// members in this order, no trailing newline:
//   {"version":1,"pending":{"token_sha256":<64 hex>,"expires_at_ms":N}|null,
//    "consumed":[{"token_sha256":..,"expires_at_ms":N},..]}
// Only SHA-256 digests of tokens are stored. A missing file or member reads
// as the empty state; any other member, a repeat, a wrong type or a file over
// 8192 bytes is refused. At most 32 consumed records are written, only those
// still inside their lifetime. Saves go through a fresh temporary beside
// the file (exclusive, no link followed, 0600), synced and renamed; mint, redeem and
// the authorized_keys append each hold an exclusive flock on
// <home>/pair/lock.
//
// The consume port: a phone sends one JSON line {"pubkey":..,"mac":..}
// whose mac is the lower-case hex HMAC-SHA256 of the pubkey text keyed by
// the 32 token bytes, and reads one reply line: {"ok":true} or
// {"ok":false,"error":<word>} with malformed, token_unknown, token_reused,
// token_expired, invalid_pubkey, no_request or failed. One connection at a
// time on the `kel pair` thread; the diagnostics go to standard error
// through a writer thread so a stalled terminal never delays the wait.

namespace kel::pair {

struct PendingRec {
  std::string token_sha256;
  std::int64_t expires_at_ms = 0;
  bool operator==(const PendingRec&) const = default;
};
struct StateFile {
  std::optional<PendingRec> pending;
  std::vector<PendingRec> consumed;
};

std::string statePath(std::string_view home);
// MalformedPayload, StreamTooLong, read errors.
Result<StateFile> loadState(std::string_view path);
Result<void> saveState(std::string_view path, const StateFile& state);
// SHA-256 of the 32 bytes the hex decodes to, as 64 lower-case hex digits.
Result<std::string> tokenSha256Hex(std::string_view token_hex);

// InvalidPublicKey, PrivateKeyInPayload.
Result<void> validateOpenSshPublicKey(std::string_view text);
std::optional<std::uint32_t> rsaModulusBits(std::span<const std::uint8_t> blob);
// The algorithm and blob words of a key line, spacing between them included.
std::optional<std::string_view> pubkeyIdentity(std::string_view text);

struct Paths {
  std::string kel_home;
  std::string authorized_keys;
};
struct Minted {
  std::int64_t expires_at_ms = 0;
  std::string text;
  std::string token_hex;
};

// A fresh token, its payload and its pending record in the state file.
// What lies in place of the home's pairing directory is refused naming it.
name_refusal::Refused<Minted> mint(std::string_view home, std::string_view host_key_line, const Identity& identity,
                    std::uint32_t ttl_s, std::int64_t now_ms);
// Redeems the token for the key and appends it to authorized_keys.
// InvalidPublicKey, PrivateKeyInPayload, TokenUnknown, TokenReused,
// TokenExpired, I/O errors.
Result<void> consume(const Paths& paths, std::string_view token_hex, std::string_view pubkey, std::int64_t now_ms);

class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_) { o.fd_ = -1; }
  Listener& operator=(Listener&&) = delete;
  ~Listener();
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};
// One phone's exchange on an accepted connection: its request line (a JSON
// object of pubkey, mac and an optional null token), the MAC over the key
// under the minted token, the redeem and the one-line answer. Nothing when
// the key was authorised, the refusal otherwise.
std::optional<Error> handleConnection(int fd, const Paths& paths, const Minted& minted);

// 0.0.0.0:<port> (0: the kernel's choice), backlog 1. ListenFailed.
Result<Listener> bindListener(std::uint16_t port);

// Serves the consume port until a phone's key is authorised (success), the
// token expires (TokenExpired) or a redeem fails for good.
Result<void> waitAndConsume(const Paths& paths, const Minted& minted, const Listener& listener,
                            std::uint16_t advertised_port, std::int64_t minted_at_ms);

}  // namespace kel::pair

// ---- the ceremony's text (pair_ceremony.cpp) --------------------------------

namespace kel::pair {

// The QR symbol of the payload (an alphanumeric segment for the head, bytes
// for the rest; ECC medium, versions 1..40) drawn with half blocks, two
// module rows per line, with a two-module quiet zone, and its width in
// columns. QrEncodeFailed, PayloadTooLarge.
struct Qr {
  std::string rows;
  std::size_t width = 0;
};
Result<Qr> renderQr(std::string_view payload);

// What `kel pair` prints after its dial and evidence lines: the QR (or the
// note of a terminal narrower than it, when `columns` is known and smaller),
// the host key, the home, the expiry and the payload line.
Result<std::string> formatCeremony(std::string_view fingerprint, std::string_view home, std::int64_t expires_at_ms,
                                   std::int64_t now_ms, std::string_view payload, std::size_t columns);

}  // namespace kel::pair
