// Provider credentials of the push gateway: the APNs signing key and the
// Firebase service account.
//
// Not built yet: the ES256 and RS256 token minters and the OAuth exchange;
// so far this module holds the key records and the service-account loader.
// The command's thread, at start.
#pragma once

#include <array>
#include <cstdint>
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

// The Google OAuth 2.0 token endpoint that service accounts must name.
inline constexpr std::string_view kTokenUri = "https://oauth2.googleapis.com/token";

class FcmServiceAccount {
 public:
  // The private file (absolute, regular, 0600, at most 65,536 bytes), then
  // its JSON: InvalidServiceAccount, UnsupportedServiceAccount,
  // UnexpectedTokenUri, InvalidProjectId, InvalidPrivateKey, RsaKeyTooSmall,
  // RandomUnavailable, or the private file's error. Every copy of the file
  // and of the key text is overwritten with zeros before it is freed.
  static Result<std::unique_ptr<FcmServiceAccount>> loadFile(std::string_view path);
  ~FcmServiceAccount();
  const std::string& projectId() const { return project_id_; }
  const std::string& clientEmail() const { return client_email_; }

 private:
  FcmServiceAccount();
  struct Signer;
  std::string project_id_;
  std::string client_email_;
  std::unique_ptr<Signer> signer_;
};

}  // namespace kel::push_jwt
