/*
 * Packs a push target into a binary record and seals it as capability text, opens such text again,
 * and derives keyed target ids. seal runs encodeRecord and encrypts the result under the active
 * key. open finds the key by the name in the text, decrypts, runs decodeRecord, and only then
 * compares the record with the served apps, the revoked names and the clock. encodeRecord and
 * decodeRecord each spell out the byte layout, so a change to one needs the same change in the
 * other.
 */
#include "push/push_capability.h"

#include <sodium.h>

#include <cstring>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/text_sanitize.h"
#include "simd/base64.h"

namespace kel::push_capability {
namespace {

constexpr std::string_view kPrefix = "klc1.";

bool printableToken(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The key name is part of the authenticated data, so a text whose name is swapped for another no
// longer decrypts.
std::string associatedData(std::string_view name) { return std::string(kCapabilityLabel) + std::string(name); }

// putBe(out, 300, 2) appends 0x01 0x2C. Bits above the given width are dropped, so the caller must
// bound the value first.
void putBe(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Consumes a byte string from the front. A read that is too long fails and leaves the rest unread;
// the views handed out point into the caller's buffer and last only as long as it does.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool take(std::size_t n, std::string_view& out) {
    if (s_.size() < n) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  bool byte(std::uint8_t& out) {
    std::string_view b;
    if (!take(1, b)) return false;
    out = static_cast<std::uint8_t>(b[0]);
    return true;
  }
  bool be(int n, std::uint64_t& out) {
    std::string_view b;
    if (!take(static_cast<std::size_t>(n), b)) return false;
    out = 0;
    // Going through unsigned char keeps bytes of 0x80 and up from being sign-extended into the
    // higher bits.
    for (unsigned char c : b) out = (out << 8) | c;
    return true;
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

}  // namespace

// Boundaries between parts leave no trace: {"ab", "c"} and {"a", "bc"} give the same MAC. A caller
// for whom the split matters must encode the lengths itself, as targetIdOf does.
Bytes32 hmacSha256(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  for (auto p : parts) {
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(p.data()), p.size());
  }
  Bytes32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is wiped before the stack is reused.
  sodium_memzero(&st, sizeof st);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR, so one unequal byte anywhere leaves diff nonzero and the
  // loop runs to the end regardless.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The limit of 8 is the size of KeyName::bytes, which lets parse copy without a further check. The
// character set leaves out '.', the separator that ends the name in a capability text.
bool validKeyName(std::string_view text) {
  if (text.empty() || text.size() > 8) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::optional<KeyName> KeyName::parse(std::string_view text) {
  if (!validKeyName(text)) return std::nullopt;
  KeyName n;
  std::memcpy(n.bytes.data(), text.data(), text.size());
  n.len = static_cast<std::uint8_t>(text.size());
  return n;
}

// The result points into the arguments and is valid only while they stay unchanged; null means no
// key has that name.
const Key* findKey(const Key& active, std::span<const Key> retiring, std::string_view name) {
  if (active.name.view() == name) return &active;
  for (const Key& k : retiring) {
    if (k.name.view() == name) return &k;
  }
  return nullptr;
}

std::string_view apnsEnvName(ApnsEnv env) {
  switch (env) {
    case ApnsEnv::production: return "production";
    case ApnsEnv::sandbox: return "sandbox";
    default: return "";
  }
}

std::string Capability::fingerprint() const {
  auto d = sha256::digest(text);
  std::string out(16, '0');
  for (int i = 0; i < 8; ++i) hex::writeByte(d[i], out.data() + 2 * i);
  return out;
}

std::string Capability::format() const { return "cap:" + fingerprint(); }

Refusal refusalOf(Error e) {
  return e == Error::CapabilityExpired ? Refusal::capability_expired : Refusal::capability_invalid;
}

// Nothing is repaired here: a label is valid only if sanitising returns it unchanged. encodeRecord
// and decodeRecord both test the 96-byte limit before they call this.
bool labelSanitized(std::string_view label) {
  if (label.empty()) return false;
  char out[160];
  return text_sanitize::sanitize(label, out) == label;
}

bool revoked(const KeyRing& ring, const Via& via) {
  // Only an assert_ via carries a key name, so the other kinds cannot be revoked through this
  // list.
  if (via.kind != Via::Kind::assert_) return false;
  for (const KeyName& n : ring.kc_revoked) {
    if (n == via.kcid) return true;
  }
  return false;
}

Bytes16 targetIdOf(const Bytes32& id_key, const Target& t) {
  std::string fields;
  auto field = [&](std::string_view s) {
    // The length prefix keeps neighbouring fields apart: token "ab" with topic "c" differs from
    // "a" with "bc". An empty environment name still adds two zero bytes. Changing the order or
    // the prefix would change the resulting ids.
    putBe(fields, s.size(), 2);
    fields += s;
  };
  field(t.platform == push_devices::Platform::fcm ? "fcm" : "apns");
  field(t.token);
  field(t.topic);
  field(apnsEnvName(t.apns_env));
  Bytes32 mac = hmacSha256(id_key, {kTargetIdLabel, fields});
  Bytes16 out;
  std::memcpy(out.data(), mac.data(), 16);
  return out;
}

Result<std::string> encodeRecord(const Record& r) {
  if (!printableToken(r.token, 1024)) return fail(Error::TokenInvalid);
  if (!printableToken(r.topic, 255)) return fail(Error::TopicInvalid);
  bool apns = r.platform == push_devices::Platform::apns;
  // APNs needs an environment and FCM must not have one; decodeRecord holds records to the same
  // rule.
  if (apns ? r.apns_env == ApnsEnv::none : r.apns_env != ApnsEnv::none) return fail(Error::ApnsEnvInvalid);
  if (r.label.size() > 96) return fail(Error::LabelTooLong);
  if (!labelSanitized(r.label)) return fail(Error::LabelInvalid);
  if (r.iat_s < 0 || r.iat_s > r.exp_s) return fail(Error::TimeInvalid);
  std::string out;
  out.push_back(1);
  out.push_back(apns ? 1 : 2);
  out.push_back(static_cast<char>(r.apns_env));
  putBe(out, r.token.size(), 2);
  out += r.token;
  out.push_back(static_cast<char>(r.topic.size()));
  out += r.topic;
  out.push_back(static_cast<char>(r.label.size()));
  out += r.label;
  out += bytesView(r.ref);
  // The stored values are one above those of the enum (attest is 0 in memory, 1 in the record), so
  // a plain cast would be wrong here.
  switch (r.via.kind) {
    case Via::Kind::attest: out.push_back(1); break;
    case Via::Kind::assert_:
      out.push_back(2);
      out.push_back(static_cast<char>(r.via.kcid.len));
      out += r.via.kcid.view();
      break;
    case Via::Kind::pi: out.push_back(3); break;
  }
  putBe(out, static_cast<std::uint64_t>(r.iat_s), 8);
  putBe(out, static_cast<std::uint64_t>(r.exp_s), 8);
  // Fields that pass their own limits can still be too long together. 40 bytes are fixed, which
  // leaves at most 660 for token, topic and label, less when a key name is stored.
  if (out.size() > kRecordMax) return fail(Error::RecordTooLong);
  return out;
}

// Reads the layout first and checks the values afterwards, with the limits encodeRecord applies.
// Apart from an unknown platform, a failure is reported as RecordMalformed.
Result<Record> decodeRecord(std::string_view plain) {
  Reader rd(plain);
  Record r;
  std::uint8_t version, platform, env, len8, via;
  std::uint64_t n, iat, exp;
  std::string_view token, topic, label, ref;
  if (!rd.byte(version) || version != 1) return fail(Error::RecordMalformed);
  if (!rd.byte(platform)) return fail(Error::RecordMalformed);
  if (platform != 1 && platform != 2) return fail(Error::UnknownPlatform);
  if (!rd.byte(env) || env > 2) return fail(Error::RecordMalformed);
  if (!rd.be(2, n) || !rd.take(n, token)) return fail(Error::RecordMalformed);
  if (!rd.byte(len8) || !rd.take(len8, topic)) return fail(Error::RecordMalformed);
  if (!rd.byte(len8) || !rd.take(len8, label)) return fail(Error::RecordMalformed);
  if (!rd.take(16, ref) || !rd.byte(via) || via < 1 || via > 3) return fail(Error::RecordMalformed);
  if (via == 2) {
    std::string_view name;
    if (!rd.byte(len8) || !rd.take(len8, name)) return fail(Error::RecordMalformed);
    auto k = KeyName::parse(name);
    if (!k) return fail(Error::RecordMalformed);
    r.via = {Via::Kind::assert_, *k};
  } else {
    r.via.kind = via == 1 ? Via::Kind::attest : Via::Kind::pi;
  }
  if (!rd.be(8, iat) || !rd.be(8, exp) || !rd.done()) return fail(Error::RecordMalformed);
  // A stored value of 2^63 or more turns negative in the cast and is refused by the sign checks
  // below.
  r.iat_s = static_cast<std::int64_t>(iat);
  r.exp_s = static_cast<std::int64_t>(exp);
  r.platform = platform == 1 ? push_devices::Platform::apns : push_devices::Platform::fcm;
  r.apns_env = static_cast<ApnsEnv>(env);
  bool apns = r.platform == push_devices::Platform::apns;
  if (r.iat_s < 0 || r.exp_s < 0 || r.exp_s < r.iat_s || !printableToken(token, 1024) ||
      !printableToken(topic, 255) || (apns ? r.apns_env == ApnsEnv::none : r.apns_env != ApnsEnv::none) ||
      label.size() > 96 || !labelSanitized(label)) {
    return fail(Error::RecordMalformed);
  }
  // The views point into the plaintext, which open wipes as soon as this function returns, so the
  // text must be copied.
  r.token = std::string(token);
  r.topic = std::string(topic);
  r.label = std::string(label);
  std::memcpy(r.ref.data(), ref.data(), 16);
  return r;
}

// The caller must never use a nonce twice with the same key; a repeat would break the cipher's
// secrecy and its authentication.
Result<std::string> seal(const KeyRing& ring, const Record& record, const std::array<std::uint8_t, 24>& nonce) {
  std::string plain = KEL_TRY(encodeRecord(record));
  std::string ad = associatedData(ring.active.name.view());
  // Nonce, ciphertext and tag lie back to back: a record of 100 bytes gives 24 + 100 + 16 = 140.
  std::vector<std::uint8_t> sealed(24 + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  std::memcpy(sealed.data(), nonce.data(), 24);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + 24, &clen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce.data(), ring.active.bytes.data());
  sodium_memzero(plain.data(), plain.size());
  return std::string(kPrefix) + std::string(ring.active.name.view()) + "." +
         simd::base64::encode(sealed, simd::base64::Alphabet::url, false);
}

Result<Record> open(const KeyRing& ring, const Served& served, std::int64_t now_s, std::string_view text) {
  if (text.size() > kTextMax) return fail(Error::CapabilityTooLong);
  if (!text.starts_with(kPrefix)) return fail(Error::CapabilityMalformed);
  std::string_view rest = text.substr(kPrefix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || !validKeyName(rest.substr(0, dot))) return fail(Error::CapabilityMalformed);
  std::string_view name = rest.substr(0, dot);
  auto sealed = simd::base64::decodeUrlStrict(rest.substr(dot + 1));
  // 40 is a nonce and a tag around an empty record, 740 the same around kRecordMax bytes. The
  // upper bound makes the plaintext fit the fixed array below; the lower one keeps size() - 24
  // from wrapping.
  if (!sealed || sealed->size() < 40 || sealed->size() > 740) return fail(Error::CapabilityMalformed);
  const Key* key = findKey(ring.active, ring.retiring, name);
  if (!key) return fail(Error::UnknownKid);
  std::string ad = associatedData(name);
  std::array<unsigned char, kRecordMax> plain;
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, sealed->data() + 24,
                                                 sealed->size() - 24, reinterpret_cast<const unsigned char*>(ad.data()),
                                                 ad.size(), sealed->data(), key->bytes.data()) != 0) {
    return fail(Error::CapabilityInvalid);
  }
  auto record = decodeRecord({reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(plen)});
  // Wiped before the error test, so the plaintext is cleared whether or not the record decoded.
  sodium_memzero(plain.data(), plain.size());
  if (!record) return fail(record.error());
  if (record->platform == push_devices::Platform::fcm) {
    if (record->topic != served.fcm_package) return fail(Error::TopicNotServed);
  } else {
    if (record->topic != served.apns_topic) return fail(Error::TopicNotServed);
    if (record->apns_env != served.apns_env) return fail(Error::ApnsEnvMismatch);
  }
  if (revoked(ring, record->via)) return fail(Error::ViaRevoked);
  // Expiry comes last, so capability_expired is reported only for a capability that passed the
  // other checks. One whose exp_s equals now_s still opens.
  if (record->exp_s < now_s) return fail(Error::CapabilityExpired);
  return record;
}

}  // namespace kel::push_capability
