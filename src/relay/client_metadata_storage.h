// Where the client-metadata endpoints of one home live, and how that place is
// made the first time.
//
// Under the canonical home H:
//   H/c                          the root: a directory of ours, mode 0700
//   H/c/owner                    0600: "kel-clients-v1\n" + canonical H/dod
//                                (no terminator)
//   H/c/<16 hex>                 one session host's endpoint socket (0600),
//                                named by its backing's generation
//   H/.clients-v1-provision.lock 0600, empty; locked while provisioning
// The root is made once and afterwards only verified, never repaired: any
// wrong type, owner, mode, inode, size or marker is StorageConflict. A root
// that provisioning made and could not finish is removed again (by inode).
//
// Callers: the attach verb provisions before it makes sure a session host
// runs; each session host opens (verifies) the root and builds its endpoint
// path; a reader of a shell's clients builds the same path. Reentrant, any
// thread; provisioning serialises processes through the lock file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_compat.h"

namespace kel::client_metadata_storage {

inline constexpr std::string_view kOwnerMagic = "kel-clients-v1\n";
inline constexpr std::size_t kMaxEndpointPath = 107;

// The canonical home, the canonical socket directory ("source", which must
// be "<home>/dod") and the root "<home>/c".
struct Selection {
  std::string home;
  std::string source;
  std::string root;

  // `declared` is the snapshot namespace the session host declared. Fails
  // with SourceRedirected, NamespaceOverlap or a resolution error.
  static Result<Selection> init(std::string_view home, std::string_view source, std::string_view declared);
};

// The device and inode of the socket file a server bound.
struct SocketIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const SocketIdentity&) const = default;
};

// A verified selection with its root directory held open.
class Root {
 public:
  Selection selection;

  // Selection::init, then verify.
  static Result<Root> open(std::string_view home, std::string_view source, std::string_view declared);
  // FileNotFound when the root or the lock is missing, StorageConflict for
  // anything not exactly as provisioning leaves it.
  static Result<Root> verify(Selection selection);

  int fd() const { return dir_.fd(); }
  void close() { dir_.close(); }

 private:
  fs_compat::Dir dir_;
};

// Creates the root when it is missing, then verifies it; as Root::open plus
// ProvisionTimeout when another provisioner holds the lock for 500 ms.
Result<Root> provision(std::string_view home, std::string_view source, std::string_view declared);

// The generation of a backing id "s<N>.g<G>"; none for any other text.
std::optional<std::uint64_t> backingGeneration(std::string_view backing);

// "<home>/c/<generation as 16 lowercase hex digits>": InvalidBacking when
// `backing` is not "s<N>.g<G>", PathTooLong at 108 bytes or more.
Result<std::string> endpointPath(std::string_view home, std::string_view backing);

}  // namespace kel::client_metadata_storage
