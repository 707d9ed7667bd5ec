// The launch admission exchange: the tiny request/reply protocol over a
// private Unix stream socket by which a launch executor (the process that
// runs `ssh` for a prepared launch) learns from the process holding its gate
// ticket how the gate classified the launch and until when the admission
// holds, and where the evidence file is that `ssh` creates once it has
// authenticated. A gate serves one server on its tick thread; an exec holder
// serves the one it took over on its single thread; the launch executor is
// the client.
//
// Endpoint: "/tmp/kl-launch-<32 lowercase hex of 16 random bytes>" (mode
// 0700, made with one exclusive mkdir and checked: a directory of the
// effective uid, no group or other bits), holding "lock" (0600, created
// exclusively, flock'ed exclusively for the server's life) and the listening
// socket "gate" (backlog 32). The server reads a request only from a peer
// whose SO_PEERCRED uid is the effective uid; the client refuses a server of
// another uid.
//
// Wire (integers big-endian). One connection carries one request and one
// reply; end of stream is part of both.
//   request, exactly 64 bytes, then the client shuts down its writing side:
//     0  4  "SPL2"
//     4  1  operation: 0 metadata, 1 evidence
//     5  3  zero
//     8  16 metadata id (the launch locator's identifier)
//     24 32 metadata manifest (the launch manifest digest)
//     56 8  ticket, u64, never 0
//   metadata reply, exactly 16 bytes:
//     0 4 "SPM3" | 4 1 kind (0 authenticating, 1 upload_mux_only,
//     2 upload_independent) | 5 3 zero | 8 8 deadline, i64 wall-clock ms
//   evidence reply, 8 + n bytes:
//     0 4 "SPE2" | 4 4 n, u32, 1..8192 | 8 8 the ticket | 16 n-8 the
//     evidence path, no terminator
// A request the server does not answer is closed without any byte.
//
// Server: driven by one thread; every socket is non-blocking and a pass
// never waits. Its 32 places follow the bounded table rule
// (base/place_table.h): at a full table a newcomer takes the place of the
// connection silent the longest (its request not whole, nothing read from
// it for the floor); one whose request is whole never gives way, and while
// none may the newcomer waits in the backlog. Client: any thread, every wait bounded by its deadline.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/place_table.h"
#include "base/posix_compat.h"

namespace kel::admission_exchange {

enum class Operation : std::uint8_t { metadata = 0, evidence = 1 };
enum class Kind : std::uint8_t { authenticating = 0, upload_mux_only = 1, upload_independent = 2 };

struct Metadata {
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 32> manifest{};
  bool operator==(const Metadata&) const = default;
};

struct Request {
  std::uint64_t ticket = 0;
  Metadata metadata;
  Operation operation = Operation::metadata;
};

struct BeginMetadata {
  std::int64_t deadline_ms = 0;  // wall clock
  Kind kind = Kind::authenticating;
};

inline constexpr std::size_t kRequestLen = 64;
inline constexpr std::size_t kHeadLen = 8;
inline constexpr std::size_t kMetadataReplyLen = 16;
inline constexpr std::size_t kEvidenceBodyMax = 8192;
inline constexpr std::size_t kEvidencePathMax = kEvidenceBodyMax - 8;
inline constexpr std::size_t kReplyMax = kHeadLen + kEvidenceBodyMax;
inline constexpr std::size_t kConnections = 32;
inline constexpr std::int64_t kConnectionMs = 1000;
inline constexpr std::size_t kSocketPathMax = 107;
inline constexpr std::int64_t kClientSliceMs = 50;
static_assert(kReplyMax == 8200);

std::array<char, kRequestLen> encodeRequest(const Request& request);
// The one decoder of a request: magic, operation 0 or 1, zero padding and a
// non-zero ticket, else nothing.
std::optional<Request> decodeRequest(std::span<const char, kRequestLen> bytes);

std::array<char, kMetadataReplyLen> encodeMetadataReply(BeginMetadata m);
// "SPE2" with the ticket and the path; nothing when the path is longer than
// 8,184 bytes.
std::optional<std::string> encodeEvidenceReply(std::uint64_t ticket, std::string_view evidence_path);

// What an offer answer gives for one request: the reply bytes and the
// offer's deadline (wall clock), to which the connection's is lowered.
struct Answer {
  std::string reply;
  std::int64_t deadline_ms = 0;
};
using OfferAnswer = std::function<std::optional<Answer>(const Request& request, std::int64_t now_ms)>;

// One accepted connection of a server: a 64-byte request buffer and an
// 8,200-byte reply buffer, its deadline in wall-clock ms.
struct Connection {
  std::int64_t deadline_ms = 0;
  std::int64_t heard_ms = 0;  // its accept, or the last bytes read from it
  pid_t holder = 0;           // the process at its other end, 0 when unknown
  std::size_t received = 0;
  std::size_t response_len = 0;
  std::size_t sent = 0;
  int fd = -1;
  bool answered = false;
  std::array<char, kRequestLen> request{};
  std::array<char, kReplyMax> response{};
};

// At most this many entries of /tmp are read by one sweep; an endpoint
// whose lock is free is stale only once its lock is this old.
inline constexpr std::size_t kSweepEntriesMax = 65536;
inline constexpr std::int64_t kStaleAfterMs = 60000;

// Removes this account's endpoints that no process serves: a private
// directory of the effective uid named as above whose lock is free and was
// made at least kStaleAfterMs before `now_ms` (wall clock). Its socket and
// lock go, then the directory while the name still means the one opened.
// How many went. Server::init runs it first, so a launch clears what a
// killed process left behind.
std::size_t sweepStale(std::int64_t now_ms);

class Server {
 public:
  // Makes the endpoint; on failure nothing is left behind. AccessDenied (the
  // directory is not private to us), NameTooLong, ListenFailed, or the error
  // of creating the directory, lock file or socket.
  static Result<std::unique_ptr<Server>> init();
  // Closes every connection and the listening socket; unlinks the socket
  // and the lock file only while their paths still name the recorded files;
  // removes the directory only while it is still the recorded one.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes this process's descriptors and leaves the endpoint's files to the
  // exec holder that took it over through fork; the destructor then removes
  // nothing.
  void leaveToHolder();

  std::string_view path() const { return {pathname_.data(), pathname_len_}; }
  std::string_view directory() const { return {directory_.data(), directory_len_}; }
  // One non-blocking service pass at wall-clock `now_ms`.
  void tick(std::int64_t now_ms, const OfferAnswer& answer);
  // Live connections. Defined in test builds only, where tests read it.
  std::size_t activeConnections() const;

 private:
  Server() = default;
  void close(Connection& c);
  // At a full table: the place a newcomer takes, a wait, or none.
  place_table::Admission room(std::int64_t now_ms) const;

  posix_compat::FileIdentity lock_identity_{};
  posix_compat::FileIdentity directory_identity_{};
  posix_compat::FileIdentity socket_identity_{};
  std::size_t directory_len_ = 0;
  std::size_t pathname_len_ = 0;
  std::array<std::optional<Connection>, kConnections> connections_;
  // The processes whose places gave way, until a request of theirs is
  // answered: a connection that stalls in its request never is.
  place_table::Returns returns_;
  // While set, no place may give way yet: the newcomer waits in the backlog.
  std::optional<std::int64_t> wait_until_;
  int fd_ = -1;
  int lock_fd_ = -1;
  std::array<char, 64> directory_{};
  std::array<char, 80> pathname_{};
};

// The client: one request, the reply checked to the wire's rules, end of
// stream required. PreparedLaunchAdmissionRefused for every refusal,
// violation, early end or missed deadline (wall clock, polled in slices of
// at most 50 ms); NameTooLong for a path past 107 bytes. The metadata
// deadline must be later than now, and lowers the client's own.
Result<BeginMetadata> receiveMetadata(std::string_view socket_path, const Request& request, std::int64_t deadline_ms);
// The evidence reply's n body bytes into `buffer` (n no larger than it).
Result<std::size_t> receiveEvidence(std::string_view socket_path, const Request& request, std::int64_t deadline_ms,
                                    std::span<char> buffer);

}  // namespace kel::admission_exchange
