#include "push/push_jwt.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <sodium.h>

#include "base/private_file.h"
#include "base/strict_json.h"
#include "crypto/tls_init.h"

namespace kel::push_jwt {
namespace {

constexpr unsigned char kPersonalisation[] = "kelpushsigner";  // 13 bytes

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

Key::~Key() { sodium_memzero(secret.data(), secret.size()); }

struct FcmServiceAccount::Signer {
  mbedtls_pk_context key;
  Signer() { mbedtls_pk_init(&key); }
  ~Signer() { mbedtls_pk_free(&key); }
};

FcmServiceAccount::FcmServiceAccount() : signer_(std::make_unique<Signer>()) {}
FcmServiceAccount::~FcmServiceAccount() = default;

Result<std::unique_ptr<FcmServiceAccount>> FcmServiceAccount::loadFile(std::string_view path) {
  std::string bytes = KEL_TRY(private_file::readAlloc(path, 65'536));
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
  if (uri->text != kTokenUri) return fail(Error::UnexpectedTokenUri);
  if (!projectIdChars(project->text)) return fail(Error::InvalidProjectId);
  if (email->text.empty() || email->text.size() > 4096) return fail(Error::InvalidServiceAccount);
  if (key->text.empty() || key->text.size() > 16'384) return fail(Error::InvalidPrivateKey);
  std::string pem(key->text);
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
    ~Free() {
      mbedtls_ctr_drbg_free(&d);
      mbedtls_entropy_free(&e);
    }
  } free_rng{entropy, drbg};
  if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonalisation, 13) != 0) {
    return fail(Error::RandomUnavailable);
  }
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

}  // namespace kel::push_jwt
