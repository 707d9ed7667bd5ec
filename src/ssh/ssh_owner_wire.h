// The wire of the home daemon's SSH owner service, as far as the client
// side of this library needs it yet: the failure text a pool records when it
// could not obtain a master from the service.
//
// Not built yet: the request and reply documents (contexts, leases,
// binding requests, acquire results) and their codec, the owner client's
// connection with agent selection, `call`, `verifyCreator`, `acquire`,
// `registerHint`, the release request and the lease set.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/ssh.h"

namespace kel::ssh_owner_wire {

struct FailureText {
  std::string text;  // at most 2,048 bytes
  ssh::FailureKind kind = ssh::FailureKind::unknown;
  std::optional<ssh_failure::Failure> ssh_error;

  // The text of an error met while talking to the owner service: the
  // error's name, except OwnerUnsupported, whose text tells how to upgrade
  // the daemon of `home` (the path quoted as one shell word; left out when
  // it cannot be quoted).
  static FailureText connectionError(std::string_view home, Error err);
};

}  // namespace kel::ssh_owner_wire
