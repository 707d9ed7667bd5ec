// The release token an attach carries: read from an inherited descriptor
// (--release-token-fd <n>: a pipe, read within one second, at most 512
// bytes, the token alphabet only) or claimed from the home's transfer store
// (--release-token-file <reference>), held as one ReleaseAuthority, with
// the argument list that re-invokes the attach ("attach" + the original
// words) so a process that hands the shell on can replay it. The staging
// verb reads its token from standard input the same way.
//
// The command line maps its parsed attach request onto `Request`; the
// strings it lends stay the command line's. Runs on the attaching process's
// main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/name_refusal.h"
#include "session_host/release_authority.h"

namespace kel::release_token {

enum class SourceKind : std::uint8_t { pipe = 0, stream = 1 };
// pipe: a FIFO; stream: a FIFO or a socket.
bool accepts(SourceKind kind, bool is_fifo, bool is_socket);

// The token bytes; the caller wipes them. Always closes `fd`. Errors:
// ReleaseTokenDescriptorInvalid, ReleaseTokenPipeRequired,
// ReleaseTokenUnreadable, ReleaseTokenEmpty, ReleaseTokenTooLarge,
// ReleaseTokenByteDomainInvalid, ReleaseTokenTimeout, ReleaseTokenReadFailed.
Result<std::string> readSource(int fd, SourceKind kind);
// readSource on standard input as a stream.
Result<std::string> readStream();

struct Source {
  enum class Kind : std::uint8_t { none = 0, fd = 1, file = 2 };
  Kind kind = Kind::none;
  int fd = -1;
  release_authority::Reference file;
};

// What resolve needs of a parsed attach request.
struct Request {
  Source source;
  std::optional<std::string_view> handle;
  std::optional<std::string_view> expect_backing;  // of a named or generated expectation
  std::optional<std::vector<std::string_view>> replay_args;
  std::optional<std::size_t> handle_index;  // within replay_args
  bool no_create = false;
};

class Resolved {
 public:
  Resolved() = default;
  Resolved(Resolved&& other) noexcept;
  Resolved& operator=(Resolved&& other) noexcept;
  Resolved(const Resolved&) = delete;
  Resolved& operator=(const Resolved&) = delete;
  ~Resolved() { deinit(); }

  // Null without a token. The reference belongs to this value.
  release_authority::ReleaseAuthority* authority = nullptr;
  // "attach" and the request's words; none without an authority.
  std::optional<std::vector<std::string>> replay;
  std::optional<std::string> handle;
  bool no_create = false;

  // Aims the attach at a shell of this host named `local_handle` and puts
  // that name in the replay list; MissingAttachReplayHandle for a replayable
  // request without a handle index.
  Result<void> routeLocal(const Request& request, std::string_view local_handle);
  void deinit();
};

// ReleaseTransferBindingInvalid (a transfer without a handle),
// MissingReleaseTokenInvocation (a token but no replay words), and the
// errors of readSource and of the transfer store's consume, what lay at the
// store's name refused naming it.
name_refusal::Refused<Resolved> resolve(const Request& request, std::string_view home);

}  // namespace kel::release_token
