// Provider credentials of the push gateway: the APNs signing key and the
// Firebase service account.
//
// APNs provider tokens: a JWT {"alg":"ES256","kid":<key id>,"typ":"JWT"}.
// {"iss":<team id>,"iat":<now>} signed with ECDSA P-256 / SHA-256 (r || s,
// deterministic nonce), reused for 2,400 seconds, sent as "bearer <jwt>".
//
// Google access tokens: an RS256 assertion {"iss","scope","aud","iat","exp"}
// of the service account posted as a JWT bearer grant through an
// OAuthTransport; "Bearer <access token>" is reused until 300 seconds before
// it expires and for at most 3,300 seconds.
//
// The transport of the exchange is the caller's: the gateway hands in
// push_transport::GoogleOAuth, which posts the grant to the token endpoint
// over the providers' pinned TLS links.
// The command's thread, at start.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kel::push_jwt {

// The APNs signing key: key id, Apple team id and the P-256 secret scalar.
struct Key {
  std::string id;
  std::string team_id;
  std::array<std::uint8_t, 32> secret{};
  ~Key();
};

// Mints and caches the APNs authorization value. One caller at a time (the
// APNs sender holds its mutex).
class ApnsMinter {
 public:
  explicit ApnsMinter(Key key) : key_(std::move(key)) {}
  ~ApnsMinter();
  // "bearer " + the token for `now_s`, valid until the next call.
  // NoSpaceLeft (a key id or team id too long for the token), SigningFailed.
  Result<std::string_view> authorization(std::int64_t now_s);

 private:
  Key key_;
  std::string cached_;
  std::int64_t issued_at_s_ = 0;
};

// The compact ES256 token for the key at `iat_s` (no caching).
Result<std::string> apnsToken(const Key& key, std::int64_t iat_s);

// The Google OAuth 2.0 token endpoint that service accounts must name.
inline constexpr std::string_view kTokenUri = "https://oauth2.googleapis.com/token";

class FcmServiceAccount {
 public:
  // The assertion for `scope` at `now_s`: InvalidTimestamp, RandomUnavailable,
  // SigningFailed, InvalidAssertion.
  Result<std::string> assertion(std::string_view scope, std::int64_t now_s) const;
  // The private file (absolute, regular, 0600, at most 65,536 bytes), then
  // its JSON: InvalidServiceAccount, UnsupportedServiceAccount,
  // UnexpectedTokenUri, InvalidProjectId, InvalidPrivateKey, RsaKeyTooSmall,
  // RandomUnavailable, or the private file's error. Every copy of the file
  // and of the key text is overwritten with zeros before it is freed.
  static Result<std::unique_ptr<FcmServiceAccount>> loadFile(std::string_view path);
  ~FcmServiceAccount();
  const std::string& projectId() const { return project_id_; }

 private:
  FcmServiceAccount();
  struct Signer;
  std::string project_id_;
  std::string client_email_;
  std::unique_ptr<Signer> signer_;
};

struct OAuthResponse {
  std::uint16_t status = 0;
  std::string body;
};
// Posts the form body to the token endpoint.
using OAuthTransport = std::function<Result<OAuthResponse>(std::string_view body)>;

inline constexpr std::string_view kFirebaseScope = "https://www.googleapis.com/auth/firebase.messaging";
inline constexpr std::string_view kPlayIntegrityScope = "https://www.googleapis.com/auth/playintegrity";

// Mints and caches a Google bearer. One caller at a time.
class FcmMinter {
 public:
  FcmMinter(std::unique_ptr<FcmServiceAccount> account, OAuthTransport transport, std::string scope)
      : account_(std::move(account)), transport_(std::move(transport)), scope_(std::move(scope)) {}
  ~FcmMinter();
  // "Bearer <token>": the assertion's errors, the transport's error,
  // InvalidResponse (also a status outside 200..299), UnsupportedTokenType,
  // AccessTokenTooLong, InvalidExpiry.
  Result<std::string_view> authorization(std::int64_t now_s);
  // Defined in test builds only, where tests read it.
  const FcmServiceAccount& account() const;

 private:
  std::unique_ptr<FcmServiceAccount> account_;
  OAuthTransport transport_;
  std::string scope_;
  std::string cached_;
  std::int64_t issued_at_s_ = 0;
  std::int64_t expires_at_s_ = 0;
};

}  // namespace kel::push_jwt
