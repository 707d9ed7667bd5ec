/*
 * Produces the authorization values for the two push services. For APNs, apnsToken signs a short
 * JWT with a P-256 key and that token is used directly; for FCM, a service account signs an RSA
 * assertion, which FcmMinter exchanges through transport_ for an access token. Both minters keep
 * the finished value in cached_ and renew it by the caller's clock. The view they return points
 * into cached_, so it holds until the next renewal or the end of the minter. Several buffers that
 * hold keys or tokens are overwritten once they are done with.
 */
#include "push/push_jwt.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include "base/private_file.h"
#include "base/strict_json.h"
#include "base/observability.h"
#include "base/sha256.h"
#include "crypto/tls_init.h"
#include "simd/base64.h"

namespace kel::push_jwt {
namespace {

// The array also holds a terminating zero; the seed calls pass 13 to leave it out.
constexpr unsigned char kPersonalisation[] = "kelpushsigner";  // 13 bytes

// Overwrites the characters but keeps the length. A cached string must also be cleared, since the
// minters take a string that is not empty for a usable value.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

// A string member present exactly once (the tree refuses repeats).
const strict_json::Value* stringMember(const strict_json::Value& obj, std::string_view name) {
  const auto* v = obj.find(name);
  return v && v->kind == strict_json::Value::Kind::String ? v : nullptr;
}

bool projectIdChars(std::string_view s) {
  if (s.empty() || s.size() > 4096) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// sodium_memzero is used because the compiler may drop a plain memset on an object about to end.
Key::~Key() { sodium_memzero(secret.data(), secret.size()); }

// Initialising in the constructor makes the free in the destructor valid even when no key was ever
// parsed into the context.
struct FcmServiceAccount::Signer {
  mbedtls_pk_context key;
  Signer() { mbedtls_pk_init(&key); }
  ~Signer() { mbedtls_pk_free(&key); }
};

FcmServiceAccount::FcmServiceAccount() : signer_(std::make_unique<Signer>()) {}
// Defined here, where Signer is complete, because unique_ptr needs the full type to delete it.
FcmServiceAccount::~FcmServiceAccount() = default;

Result<std::unique_ptr<FcmServiceAccount>> FcmServiceAccount::loadFile(std::string_view path) {
  std::string bytes = KEL_TRY(private_file::readAlloc(path, 65'536));
  // Declared after the string it refers to, so it is destroyed first and overwrites the contents
  // on each way out, early returns included.
  struct Wipe {
    std::string& s;
    ~Wipe() { wipe(s); }
  } wipe_file{bytes};
  auto tree = strict_json::parseTree(bytes);
  if (!tree || tree->root().kind != strict_json::Value::Kind::Object) return fail(Error::InvalidServiceAccount);
  const auto& root = tree->root();
  const auto *type = stringMember(root, "type"), *project = stringMember(root, "project_id"),
             *key = stringMember(root, "private_key"), *email = stringMember(root, "client_email"),
             *uri = stringMember(root, "token_uri");
  if (!type || !project || !key || !email || !uri) return fail(Error::InvalidServiceAccount);
  if (type->text != "service_account") return fail(Error::UnsupportedServiceAccount);
  // The address has to equal the constant, because assertion() names that constant as the audience
  // and does not use the file's own value.
  if (uri->text != kTokenUri) return fail(Error::UnexpectedTokenUri);
  if (!projectIdChars(project->text)) return fail(Error::InvalidProjectId);
  if (email->text.empty() || email->text.size() > 4096) return fail(Error::InvalidServiceAccount);
  if (key->text.empty() || key->text.size() > 16'384) return fail(Error::InvalidPrivateKey);
  std::string pem(key->text);
  // For PEM input mbedtls_pk_parse_key wants a terminating zero that is counted in the length.
  pem.push_back('\0');
  struct Wipe wipe_pem{pem};
  // The tree holds an unescaped copy of the key: overwrite it too.
  sodium_memzero(const_cast<char*>(key->text.data()), key->text.size());
  if (tls_init::kel_mbedtls_init() != 0) return fail(Error::RandomUnavailable);
  std::unique_ptr<FcmServiceAccount> out(new FcmServiceAccount());
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  struct Free {
    mbedtls_entropy_context& e;
    mbedtls_ctr_drbg_context& d;
    // The generator goes first because it keeps a pointer to the entropy context it was seeded
    // from.
    ~Free() {
      mbedtls_ctr_drbg_free(&d);
      mbedtls_entropy_free(&e);
    }
  } free_rng{entropy, drbg};
  if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonalisation, 13) != 0) {
    return fail(Error::RandomUnavailable);
  }
  // No password is passed, so an encrypted key is refused. A key that parses but is not RSA, such
  // as an EC key, gets the same error.
  if (mbedtls_pk_parse_key(&out->signer_->key, reinterpret_cast<const unsigned char*>(pem.data()), pem.size(),
                           nullptr, 0) != 0 ||
      mbedtls_pk_get_type(&out->signer_->key) != MBEDTLS_PK_RSA) {
    return fail(Error::InvalidPrivateKey);
  }
  if (mbedtls_pk_get_bitlen(&out->signer_->key) < 2048) return fail(Error::RsaKeyTooSmall);
  out->project_id_ = std::string(project->text);
  out->client_email_ = std::string(email->text);
  return out;
}

namespace {
// JWT parts use the URL alphabet without padding.
std::string url(std::string_view s) {
  return simd::base64::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()},
                              simd::base64::Alphabet::url, false);
}
}  // namespace

Result<std::string> apnsToken(const Key& key, std::int64_t iat_s) {
  std::string header = "{\"alg\":\"ES256\",\"kid\":\"" + key.id + "\",\"typ\":\"JWT\"}";
  std::string claims = "{\"iss\":\"" + key.team_id + "\",\"iat\":" + std::to_string(iat_s) + "}";
  if (header.size() > 256 || claims.size() > 256) return fail(Error::NoSpaceLeft);
  std::string input = url(header) + "." + url(claims);
  // The signature covers the encoded text with its dot, not the JSON itself.
  auto digest = sha256::digest(input);
  if (tls_init::kel_mbedtls_init() != 0) return fail(Error::SigningFailed);
  mbedtls_ecp_group grp;
  mbedtls_mpi d, r, s;
  mbedtls_ecp_group_init(&grp);
  mbedtls_mpi_init(&d);
  mbedtls_mpi_init(&r);
  mbedtls_mpi_init(&s);
  unsigned char sig[64];
  // Each step runs only if the ones before it succeeded, and the result is looked at after the
  // frees, so a failure still releases everything.
  int rc = mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
  if (rc == 0) rc = mbedtls_mpi_read_binary(&d, key.secret.data(), key.secret.size());
  // Deterministic nonce (RFC 6979 style): no random generator needed.
  if (rc == 0) rc = mbedtls_ecdsa_sign_det_ext(&grp, &r, &s, &d, digest.data(), digest.size(), MBEDTLS_MD_SHA256,
                                               nullptr, nullptr);
  // ES256 wants r and s as two 32-byte big-endian numbers, not the DER form. The write pads a
  // short number with leading zeros, which keeps s at offset 32.
  if (rc == 0) rc = mbedtls_mpi_write_binary(&r, sig, 32);
  if (rc == 0) rc = mbedtls_mpi_write_binary(&s, sig + 32, 32);
  mbedtls_mpi_free(&d);
  mbedtls_mpi_free(&r);
  mbedtls_mpi_free(&s);
  mbedtls_ecp_group_free(&grp);
  if (rc != 0) return fail(Error::SigningFailed);
  return input + "." + url({reinterpret_cast<const char*>(sig), sizeof sig});
}

ApnsMinter::~ApnsMinter() { wipe(cached_); }

// A token is reused for 2400 seconds: one issued at 1000 is still returned at 3399 and replaced at
// 3400. If the clock has moved back before the time of issue, a new one is made.
Result<std::string_view> ApnsMinter::authorization(std::int64_t now_s) {
  if (!cached_.empty() && issued_at_s_ <= now_s && now_s - issued_at_s_ < 2400) return std::string_view(cached_);
  // Emptied before signing, so a failure leaves no old token behind and the next call tries again.
  wipe(cached_);
  cached_.clear();
  std::string token = KEL_TRY(apnsToken(key_, now_s));
  cached_ = "bearer " + token;
  issued_at_s_ = now_s;
  if (cached_.size() > 4096) {
    wipe(cached_);
    // Without this the next call would find the oversized value in the cache and return it.
    cached_.clear();
    return fail(Error::NoSpaceLeft);
  }
  return std::string_view(cached_);
}

// Builds a JWT that lives for one hour and signs it with the account's RSA key. It changes no
// member; the random generator is set up and released within each call.
Result<std::string> FcmServiceAccount::assertion(std::string_view scope, std::int64_t now_s) const {
  // Keeps now_s + 3600 from overflowing.
  if (now_s > INT64_MAX - 3600) return fail(Error::InvalidTimestamp);
  std::string claims = "{\"iss\":";
  log::writeJsonString(claims, client_email_);
  claims += ",\"scope\":";
  log::writeJsonString(claims, scope);
  claims += ",\"aud\":";
  log::writeJsonString(claims, kTokenUri);
  claims += ",\"iat\":" + std::to_string(now_s) + ",\"exp\":" + std::to_string(now_s + 3600) + "}";
  std::string input = url("{\"alg\":\"RS256\",\"typ\":\"JWT\"}") + "." + url(claims);
  auto digest = sha256::digest(input);
  if (tls_init::kel_mbedtls_init() != 0) return fail(Error::RandomUnavailable);
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  // An RSA signature is as long as the modulus: 256 bytes for the 2048-bit minimum, and 1024 bytes
  // hold one of 8192 bits.
  unsigned char sig[1024];
  size_t sig_len = 0;
  int seeded = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonalisation, 13);
  int rc = seeded == 0 ? mbedtls_pk_sign(&signer_->key, MBEDTLS_MD_SHA256, digest.data(), digest.size(), sig, &sig_len,
                                         mbedtls_ctr_drbg_random, &drbg)
                       : -1;
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  // Tested before rc, which is also set to -1 when seeding fails, so that a lack of randomness
  // gets its own error.
  if (seeded != 0) return fail(Error::RandomUnavailable);
  if (rc != 0 || sig_len > sizeof sig) return fail(Error::SigningFailed);
  std::string out = input + "." + url({reinterpret_cast<const char*>(sig), sig_len});
  if (out.empty() || out.size() > 16'384) return fail(Error::InvalidAssertion);
  // FcmMinter puts the assertion into a form body without percent-encoding, which works because
  // these characters need none.
  for (char c : out) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return fail(Error::InvalidAssertion);
  }
  return out;
}

FcmMinter::~FcmMinter() { wipe(cached_); }

Result<std::string_view> FcmMinter::authorization(std::int64_t now_s) {
  // Renews 300 seconds before expiry. A one-hour token fetched at 1000 expires at 4600 and is
  // reused up to 4299; one that lasts 300 seconds or less is fetched again on each call.
  if (!cached_.empty() && issued_at_s_ <= now_s && now_s < expires_at_s_ - 300) return std::string_view(cached_);
  std::string assertion = KEL_TRY(account_->assertion(scope_, now_s));
  std::string body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion;
  auto reply = transport_(body);
  // Done before the reply is looked at, so a failed request leaves neither copy behind.
  wipe(body);
  wipe(assertion);
  if (!reply) return fail(reply.error());
  struct WipeReply {
    std::string& s;
    ~WipeReply() { wipe(s); }
  } wipe_reply{reply->body};
  if (reply->status < 200 || reply->status > 299) return fail(Error::InvalidResponse);
  auto tree = strict_json::parseTree(reply->body);
  if (!tree || tree->root().kind != strict_json::Value::Kind::Object) return fail(Error::InvalidResponse);
  const auto& root = tree->root();
  const auto* token = stringMember(root, "access_token");
  const auto* type = stringMember(root, "token_type");
  const auto* expires = root.find("expires_in");
  std::int64_t expires_in = 0;
  if (!token || !type || !expires || expires->kind != strict_json::Value::Kind::Number ||
      !strict_json::detail::integerFrom(expires->text, expires_in)) {
    return fail(Error::InvalidResponse);
  }
  if (type->text != "Bearer") return fail(Error::UnsupportedTokenType);
  if (token->text.empty() || token->text.size() > 16'384) return fail(Error::AccessTokenTooLong);
  if (expires_in < 1 || expires_in > 86'400) return fail(Error::InvalidExpiry);
  // The old value is replaced after all the checks on the reply, so a refused reply leaves the
  // cache and its times as they were.
  wipe(cached_);
  cached_ = "Bearer " + std::string(token->text);
  // The copy in the tree is overwritten as well; wipe_reply covers the reply body.
  sodium_memzero(const_cast<char*>(token->text.data()), token->text.size());
  issued_at_s_ = now_s;
  // A longer lifetime is cut to an hour: a reply of 7200 counts as 3600.
  expires_at_s_ = now_s + std::min<std::int64_t>(expires_in, 3600);
  return std::string_view(cached_);
}

#if defined(KEL_TEST_SEAMS)
const FcmServiceAccount& FcmMinter::account() const { return *account_; }
#endif

}  // namespace kel::push_jwt
