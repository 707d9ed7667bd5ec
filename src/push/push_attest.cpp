/*
 * Checks the form of attestation proofs and passes them to the verifier operation for their kind.
 * checkShape tests characters, sizes and structure, and for App Attest proofs it decodes the
 * base64 and walks the CBOR inside without interpreting it. Verifier::verify then picks the
 * operation from the variant's active type. AcceptingVerifier does no cryptography and keeps state
 * only for its replay ring of token digests.
 */
#include "push/push_attest.h"

#include <algorithm>

#include "base/assert.h"
#include "base/sha256.h"
#include "simd/base64.h"

namespace kel::push_attest {
namespace {

bool urlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Expects "klk1.", a key name, a dot and a body. The name ends at the first dot after the prefix,
// and the body may hold no further dot because urlChar refuses it.
bool keyCertShape(std::string_view t) {
  if (t.size() < 5 || t.size() > 1024 || !t.starts_with("klk1.")) return false;
  std::string_view rest = t.substr(5);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || !push_capability::validKeyName(rest.substr(0, dot))) return false;
  std::string_view body = rest.substr(dot + 1);
  return !body.empty() && std::all_of(body.begin(), body.end(), urlChar);
}

}  // namespace

std::string_view refusalWord(Refusal r) {
  switch (r) {
    case Refusal::proof_invalid: return "proof_invalid";
    case Refusal::key_cert_invalid: return "key_cert_invalid";
    case Refusal::integrity_insufficient: return "integrity_insufficient";
    case Refusal::app_unrecognized: return "app_unrecognized";
  }
  return "proof_invalid";
}

// Reads the head byte and its argument, then skips the payload, recursing into children. The bytes
// 0x82 0x01 0x02 are an array of two one-byte integers, giving a length of 3. Bytes after the item
// are not an error here; the caller compares the length.
std::optional<std::size_t> cborItem(std::span<const std::uint8_t> b, int depth) {
  if (depth > 16 || b.empty()) return std::nullopt;
  std::uint8_t major = b[0] >> 5, info = b[0] & 31;
  std::size_t at = 1;
  std::uint64_t arg = info;
  if (info >= 24 && info <= 27) {
    // The info values 24 to 27 mean 1, 2, 4 or 8 big-endian argument bytes. Values from 28 up are
    // refused, which includes the indefinite-length form.
    std::size_t n = std::size_t{1} << (info - 24);
    if (b.size() - at < n) return std::nullopt;
    arg = 0;
    for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | b[at + i];
    at += n;
  } else if (info >= 28) {
    return std::nullopt;
  }
  std::size_t remaining = b.size() - at;
  switch (major) {
    case 0:
    case 1: return at;
    case 2:
    case 3:
      if (arg > remaining) return std::nullopt;
      return at + arg;
    case 4:
    case 5: {
      // Each child takes at least one byte and each map pair two, so a count the input cannot hold
      // is refused before the loop. This also keeps arg * 2 from overflowing.
      if (major == 4 ? arg > remaining : arg > remaining / 2) return std::nullopt;
      std::uint64_t children = major == 4 ? arg : arg * 2;
      for (std::uint64_t i = 0; i < children; ++i) {
        auto n = cborItem(b.subspan(at), depth + 1);
        if (!n) return std::nullopt;
        at += *n;
      }
      return at;
    }
    case 6: {
      auto n = cborItem(b.subspan(at), depth + 1);
      if (!n) return std::nullopt;
      return at + *n;
    }
    default:  // 7
      // CBOR does not allow simple values below 32 in the two-byte form. For floats, the argument
      // bytes already skipped are the whole payload.
      if (info == 24 && arg < 32) return std::nullopt;
      return at;
  }
}

bool checkCborBase64(std::string_view text) {
  if (text.empty() || text.size() > 12'288 || text.size() % 4 != 0) return false;
  // Room for three bytes per four characters, at most 9,216. Padding makes the decoded span
  // shorter, so the item's length is compared with that span and not with the buffer.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  auto decoded = simd::base64::decodeStrict(text, out, simd::base64::Padding::required);
  if (!decoded) return false;
  auto n = cborItem(*decoded);
  return n && *n == decoded->size();
}

bool checkShape(const Proof& proof) {
  return std::visit(
      [](const auto& p) -> bool {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, AttestProof>) {
          return !p.key_id.empty() && p.key_id.size() <= 64 && checkCborBase64(p.attestation);
        } else if constexpr (std::is_same_v<T, AssertProof>) {
          return keyCertShape(p.key_cert) && checkCborBase64(p.assertion);
        } else {
          const std::string& t = p.token;
          if (t.empty() || t.size() > 8192) return false;
          bool non_dot = false;
          for (char c : t) {
            if (c != '.' && !urlChar(c)) return false;
            non_dot |= c != '.';
          }
          // A token made only of dots passes the character test but carries no content, so one
          // other character is required.
          return non_dot;
        }
      },
      proof);
}

ShapeFacts ShapeFacts::of(const Proof& proof) {
  std::string_view t = std::visit(
      [](const auto& p) -> std::string_view {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, AttestProof>) return p.attestation;
        else if constexpr (std::is_same_v<T, AssertProof>) return p.assertion;
        else return p.token;
      },
      proof);
  ShapeFacts f;
  f.len = t.size();
  // Segments are dots plus one, so a token "a.b.c" has 3 and an empty text has 1. These facts
  // describe the proof and do not decide whether it is accepted.
  f.segments = static_cast<std::size_t>(std::count(t.begin(), t.end(), '.')) + 1;
  f.base64url = std::all_of(t.begin(), t.end(), [](char c) { return urlChar(c) || c == '.'; });
  return f;
}

Verdict Verifier::verify(const Input& input, const Proof& proof, const CertifiedKey* certified) {
  if (const auto* a = std::get_if<AttestProof>(&proof)) return appAttest(input, a->key_id, a->attestation);
  if (const auto* a = std::get_if<AssertProof>(&proof)) {
    // An assertion carries no public key of its own, so the caller must have resolved the key
    // certificate first.
    KEL_ASSERT(certified != nullptr);
    return appAssert(input, *certified, a->assertion);
  }
  return playIntegrity(input, std::get<PiProof>(proof).token);
}

Verdict AcceptingVerifier::appAttest(const Input&, std::string_view key_id, std::string_view) {
  AttestedKey k;
  // The key id is a digest of the given text, so the same text yields the same key on each call.
  // The public key is a placeholder, zero after its first byte.
  k.key_id = sha256::digest(key_id);
  k.public_key[0] = 0x04;
  return Accepted{k};
}

Verdict AcceptingVerifier::appAssert(const Input&, const CertifiedKey&, std::string_view) { return Accepted{}; }

Verdict AcceptingVerifier::playIntegrity(const Input&, std::string_view token) {
  if (!google_replay_) return Accepted{};
  auto d = sha256::digest(token);
  // Hashing is done before the lock. Search and insert share one locked section, so two threads
  // with the same token cannot both be accepted.
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < seen_len_; ++i) {
    if (seen_[i] == d) return Refusal::app_unrecognized;
  }
  // Once the ring is full, the write position holds the oldest digest: the 4,097th distinct token
  // replaces the first. A refused token is not stored again, so a replay does not extend its stay.
  seen_[seen_next_] = d;
  seen_next_ = (seen_next_ + 1) % seen_.size();
  seen_len_ = std::min(seen_len_ + 1, seen_.size());
  return Accepted{};
}

}  // namespace kel::push_attest
