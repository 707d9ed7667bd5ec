// The per-backing client-metadata endpoint of a session host: a Unix socket
// "<home>/c/<16 hex>" through which local readers of this account learn who
// is attached to the shell and what each client declared, or (for the
// desktop presentation) which client shows the shell in which view.
//
// Frames are session-host IPC frames: tag u8, length u32 little-endian, 3
// bytes written as zero and ignored on input, then the body (at most 512
// bytes from a reader). A connection goes:
//   Info (6)        reader -> any body; server -> the 552-byte Info payload
//   then one of
//   query (138)     {"version":1,"backing_id":B,"cursor":0,"snapshot_token":null}
//                   -> the first page of one snapshot of the clients; each
//                   later page is asked with the previous page's
//                   "next_cursor" and "snapshot_token"; a failure envelope
//                   ("state":"capacity") ends the connection
//   membership (141) -> one reply, then the connection ends
// A peer of another uid (SO_PEERCRED) is closed at accept. Every connection
// lives at most 1 s; at most 4 at a time, a bounded table
// (base/place_table.h): at a full table a newcomer takes the place of the
// reader silent the longest (nothing read from it and nothing owed to it),
// a reader owed an answer never gives way, and only when all four are owed
// one is the newcomer closed at accept; anything malformed closes a
// connection without an answer. Listen backlog 128. All
// pages are planned (sized) before the first is sent, at most 16 pages of
// at most 16 records and 64 KiB each, 512 KiB in all.
//
// The membership answer is presentation_membership's: the query is checked
// against the backing, the server's incarnation and the terminal's device,
// and the reply lists the interactive clients with their bound views.
//
// Driven from the session host's loop thread only: it adds the descriptors
// to its poll, calls `service` every turn (a connection preparing pages asks
// for no events), and destroys the server before its end sequence.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/place_table.h"
#include "base/refusal_fold.h"
#include "relay/client_metadata_storage.h"
#include "session_host/client_metadata.h"
#include "session_host/host_loop_services.h"
#include "session_host/ipc.h"

namespace kel::client_metadata_server {

inline constexpr std::uint8_t kQueryTag = 138;
inline constexpr std::size_t kPeers = 4;
inline constexpr std::size_t kBodyMax = 512;
inline constexpr std::size_t kPageFrameMax = 65536;
inline constexpr std::size_t kRecordsPerPage = 16;
inline constexpr std::size_t kPagesMax = 16;
inline constexpr std::size_t kAggregateMax = 524288;
inline constexpr std::int64_t kPeerLifeMs = 1000;

// What the session host lends the server (declared below the relay, where
// the host's loop can fill them).
using MembershipCapture = client_metadata::MembershipCapture;
using Source = client_metadata::Source;

// A query frame's body: a JSON object within the query's limits of version
// 1, a backing id with its generation, a cursor of at most 128 and a
// snapshot token (null, or 1 to 64 bytes of UTF-8 without NUL).
// InvalidMetadata, or the JSON reader's refusal.
struct Query {
  std::string backing;
  std::uint32_t cursor = 0;
  std::optional<std::string> token;
};
Result<Query> parseQuery(std::string_view body);

class Server {
 public:
  // Binds the endpoint of `backing` under the root: InvalidBacking,
  // PathTooLong, EndpointConflict (something is already there),
  // NameTooLong, StorageConflict, or a socket error.
  static Result<std::unique_ptr<Server>> init(client_metadata_storage::Root root, std::string_view backing);
  // Closes every connection and the listener, and removes the endpoint
  // while it is still the socket this server bound.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void appendPollFds(std::vector<pollfd>& fds) const;
  // Until the earliest connection deadline; 0 while a connection prepares
  // or is about to send its first page.
  std::optional<std::int64_t> pollTimeoutMs() const;
  // Accepts at most one connection, then serves the connections within a
  // turn's budget (16 KiB of I/O, about 2 ms). Never fails. The caller says
  // whether its poll saw the listener readable: an accept that would block
  // still costs the kernel a socket and a file, on every turn of a busy host.
  void service(const Source& source, bool listener_ready = true);
  // Closes the first connection; false when there is none.
  bool refuseOne();

  std::string_view path() const { return path_; }
  std::string_view incarnation() const { return {incarnation_.data(), incarnation_.size()}; }

  struct Peer;

 private:
  Server() = default;
  void acceptOne();
  // At a full table: the place a newcomer takes, a wait, or a refusal.
  place_table::Admission room(std::int64_t now_ms) const;
  void closePeer(std::size_t slot);
  // False when the peer was closed.
  bool servePeer(std::size_t slot, const Source& source, std::size_t& budget);
  bool handleFrame(Peer& p, const Source& source);
  bool query(Peer& p, const Source& source, std::string_view body);
  bool planPage(Peer& p);
  bool page(Peer& p);
  void failure(Peer& p, std::string_view error);
  void answerMembership(Peer& p, const Source& source, std::string_view body);

  client_metadata_storage::Root root_;
  std::string path_;
  std::string backing_;
  client_metadata_storage::SocketIdentity socket_identity_;
  std::array<std::unique_ptr<Peer>, kPeers> peers_;
  std::size_t rotation_ = 0;
  place_table::Returns returns_;
  // While set, no place may give way yet: the newcomer waits in the backlog
  // (the listener is not polled) until then, monotonic ms.
  std::optional<std::int64_t> wait_until_ms_;
  // Peers refused for their uid, one line per second with its count.
  refusal_fold::Fold refusals_{&refusal_fold::warnDefaultLog};
  int listener_ = -1;
  std::array<char, 17> name_{};
  std::array<char, 32> incarnation_{};
};

// Sets the loop's metadata-endpoint service: a Server for every shell with a
// backing id, under the home's storage root.
void install(host_loop::Services& services);

}  // namespace kel::client_metadata_server
