// The host key `kel pair` names for the phone to pin: the canonical
// fingerprint grammar of --expect-fingerprint, and the local public host-key
// files a key may come from.
//
// A local file is trusted only when it and every parent directory are owned
// by root or by the invoking user and are not writable by group or others
// (another account must not be able to plant the key a phone will pin);
// a file named with --host-key-pub is taken as given. Keys are OpenSSH
// public-key lines of ecdsa-sha2-nistp256/384/521 or ssh-rsa.
//
// Not built yet: running the installed sshd programs with "-G" for their
// configured host keys, the dial-address probe's observed keys and the
// selection roads and reasons that compare them, and the --json inspection
// report. Until then a key is chosen from the trusted local files alone:
// the asserted fingerprint when one is given, else the first ECDSA key, else
// the first RSA key. Runs in the `kel pair` process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kel::pair_identity {

// "SHA256:" + 43 unpadded standard base64 characters that decode to 32 bytes
// and encode back to the same text.
std::optional<std::array<std::uint8_t, 32>> canonicalFingerprint(std::string_view text);

struct Key {
  std::string line;         // "<algorithm> <blob>" with its comment
  std::string algorithm;
  std::string fingerprint;  // "SHA256:..."
  std::string source;       // the file it came from
};

// The default files under "/etc/ssh" that pass the trust rule, in order
// (ECDSA, then RSA), or the one --host-key-pub file.
std::vector<Key> localKeys(std::optional<std::string_view> host_key_pub);
// The asserted key (UnanchoredAssertion when no local file holds it), else
// the first local key (EmptyAnchors when there is none).
Result<Key> select(const std::vector<Key>& keys, std::optional<std::string_view> expect_fingerprint);
// Whether the file and its parent directories pass the trust rule.
bool trustedPath(std::string_view path);

}  // namespace kel::pair_identity
