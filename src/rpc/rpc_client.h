// The client end of one connection to a control-plane daemon: the home socket
// <home>/kel.sock, a loopback TCP port an SSH forward leads to, or a Unix
// socket path a caller hands over. Frames are those of rpc/rpc_wire.h
// (4-byte big-endian N = payload length + 1, one method byte, N - 1 bytes of
// JSON).
//
// Every write and read runs under a bound: the read budget (a per-read
// ceiling, or a caller that bounds its own exchange), an optional absolute
// exchange deadline on the monotonic millisecond clock, and an optional
// cancellable waiter that another thread may cancel. The first ordinary
// request of a connection is pipelined behind a version frame; the version
// reply records the daemon's capabilities on the client. Every request
// operation closes the client on failure, so a caller opens a new one after
// an error.
//
// Used by the command-line verbs, the session manager, doctor and the watch
// consumer, in whichever process and thread opened the client. A client is a
// plain value moved between owners and used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/name_refusal.h"
#include "base/fd_wait.h"
#include "base/io_ctx.h"
#include "attention/presence_lease.h"
#include "base/strict_json.h"
#include "session_host/release_authority.h"
#include "state/shell_birth_claim.h"

namespace kel::rpc_client {

// How the opener bounds the reads of a connection.
struct ReadBudget {
  enum class Kind : std::uint8_t { ms = 0, caller_controlled = 1 };
  Kind kind = Kind::ms;
  std::uint32_t ms = 0;       // per-read ceiling; 0 is refused where used
  std::string reason;         // why the caller bounds its own reads; empty is refused

  static ReadBudget millis(std::uint32_t ms) { return ReadBudget{Kind::ms, ms, {}}; }
  static ReadBudget callerControlled(std::string_view reason) {
    return ReadBudget{Kind::caller_controlled, 0, std::string(reason)};
  }
};

// A TCP port is always dialled on 127.0.0.1.
struct Endpoint {
  std::variant<std::uint16_t, std::string> value;
  static Endpoint unixPath(std::string_view path) { return Endpoint{std::string(path)}; }
};

enum class DetachedAgentGrant : std::uint8_t { unsupported, supported, invalid, refused, allocation_failed };
enum class VersionRefusal : std::uint8_t { version_mismatch, server_busy };
enum class ReleaseSettlement : std::uint8_t { released, materialized, absent };

struct ResolveProjectRootFailure {
  std::string code;
  std::string raw;
  std::optional<std::string> resolved;
};
using ResolveResult = std::variant<std::string, ResolveProjectRootFailure>;

// How long a first request answered "server-busy" is sent again: the answer
// window of a connect that waits for the daemon.
inline constexpr std::uint32_t kBusyRetryMs = 5000;

// KEL_SHELL_RPC_MS as every process reads it (the session host's reading):
// 5000..600000, else 60000.
std::uint32_t shellRpcMsFrom(std::optional<std::string_view> text);

class RpcClient {
 public:
  // How long a client that bounds its own reads waits for room in the
  // accept queue of the socket it dials.
  static constexpr std::uint32_t kConnectWaitMs = 10000;

  RpcClient() = default;
  ~RpcClient() { close(); }
  RpcClient(RpcClient&& other) noexcept;
  RpcClient& operator=(RpcClient&& other) noexcept;
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // ---- construction (the socket is closed on every failure) ----
  // A budget in milliseconds also bounds the wait for room in a full accept
  // queue (ConnectionTimedOut); a caller-controlled one connects blocking.
  static Result<RpcClient> connectUnix(std::string_view path, ReadBudget budget);
  static Result<RpcClient> connectEndpointWithin(const Endpoint& endpoint, std::uint32_t timeout_ms,
                                                 ReadBudget budget);
  // Dials until the daemon answers the version handshake with something other
  // than "server-busy" (backing off 10, 20, 40 … 250 ms) or answer_ms passes.
  // The returned client keeps the exchange deadline now + exchange_ms taken at
  // the start; exchange_ms must not be below answer_ms. `clock` is read and
  // slept on for the dial's pauses (tests record them).
  static Result<RpcClient> connectUnixAnswered(std::string_view path, std::uint32_t answer_ms,
                                               std::uint32_t exchange_ms, ReadBudget budget,
                                               const io_ctx::Clock& clock = io_ctx::systemClock());
  static Result<RpcClient> fromTcpStream(int fd, ReadBudget budget);

  // ---- time control ----
  Result<void> setReadTimeout(std::optional<std::uint32_t> timeout_ms);
  Result<void> ensureReadBudget();

  // ---- bytes and frames ----
  Result<void> writeAllBounded(std::string_view bytes);
  Result<void> readExactBounded(std::span<char> buffer);
  Result<std::uint32_t> readResponseHeader(std::uint8_t expected_method);
  Result<std::string> readResponsePayload(std::uint8_t expected_method);
  // Releases everything; safe to call more than once.
  void close();

  // ---- requests (each closes the client on failure) ----
  // The version exchange; a "server-busy" answer is asked again on a new
  // connection (when this client dialled its own) within the busy window,
  // cut to the exchange deadline.
  Result<std::string> version();
  Result<std::string> sendRequest(std::uint8_t method, std::string_view payload);
  Result<std::string> sendRequestSequential(std::uint8_t method, std::string_view payload);
  Result<std::string> sendRequestSequentialBounded(std::string_view payload);
  std::string versionRequestPayload() const;
  Result<void> acceptVersionReply(std::string_view reply);
  std::string_view peerGitSha() const { return {peer_git_sha_buf.data(), peer_git_sha_len}; }
  // Defined in test builds only, where tests read it.
  std::string_view peerSourceId() const;

  // ---- typed calls ----
  Result<std::string> shellList(std::optional<std::string_view> prefix);
  // The listing of one shell: its slots and its socket alone (a daemon that
  // reads no payload answers with the whole home, which holds the same).
  Result<std::string> shellListOne(std::string_view backing_id);
  Result<ReleaseSettlement> shellReleaseUnmaterializedWithOperation(std::string_view backing_id,
                                                                    release_authority::ReleaseAuthority& authority,
                                                                    std::string_view operation_id);
  Result<shell_birth::ClaimReply> shellBirthClaim(const shell_birth::ClaimCommand& command);
  Result<shell_birth::ClaimReply> birthClaimExchange(std::string_view request);
  Result<bool> discoverLifecycleRestore();
  Result<ResolveResult> resolveProjectRoot(std::string_view raw_project_root);
  // Operator presence (method 43): PresenceUnsupported without presence_v1
  // (rpc_client_exchanges.cpp).
  Result<presence_lease::SetResult> presenceSet(const presence_lease::SetInput& input);
  // One request on the owner socket: the daemon frame, no version exchange.
  Result<std::string> ownerRequest(std::uint8_t method, std::string_view payload);
  // One request to the app broker (25 app_list, 26 app_request) under a hard
  // deadline of at most 5000 ms, behind a version frame on a fresh
  // connection. The socket stays non-blocking afterwards.
  Result<std::string> appExchange(std::uint8_t method, std::string_view payload, std::uint32_t timeout_ms);
  // One program_attention_read (38) on a connection whose version exchange
  // is done, bounded to about a second; the client stays open on failure.
  Result<std::string> programExchange(std::string_view payload);
  // The version exchange and one program_attention_read on a fresh
  // connection, both frames written before either reply is read so the
  // daemon is waited for once. The version reply is accepted first (its
  // refusals fail the call); the program reply is read only when
  // `served(*this)`, asked with the daemon's capabilities recorded, is true,
  // else the answer is none. Client closed on a failed exchange.
  Result<std::optional<std::string>> versionThenProgramExchange(std::string_view payload,
                                                                bool (*served)(const RpcClient&));

  bool isOpen() const { return stream >= 0; }

  // ---- fields (a plain value: callers read and set them) ----
  int stream = -1;
  ReadBudget read_budget;
  std::optional<std::uint32_t> read_timeout_ms;
  bool read_budget_applied = false;
  std::optional<std::int64_t> exchange_deadline_ms;
  fd_wait::Waiter* waiter = nullptr;
  std::uint32_t shell_rpc_ms = 60000;

  std::optional<std::string> expected_version;
  std::optional<std::string> expected_build_hash;

  bool handshake_answered = false;
  DetachedAgentGrant detached_agent_grant = DetachedAgentGrant::unsupported;
  bool presence_supported = false;
  bool program_attention_read_supported = false;
  bool program_dismiss_supported = false;
  bool program_status_supported = false;
  bool lifecycle_restore_supported = false;
  bool birth_refusal_supported = false;
  bool shell_birth_supported = false;
  std::optional<std::array<char, 32>> presentation_instance;
  std::optional<std::string> peer_host_name;
  std::array<char, 64> peer_git_sha_buf{};
  std::size_t peer_git_sha_len = 0;
  std::array<char, 256> peer_source_id_buf{};
  std::size_t peer_source_id_len = 0;

  // Where the connection was dialled, when this client dialled it: a first
  // request answered "server-busy" (the daemon took none of it) is dialled
  // and sent again, with a doubling pause, within the busy window.
  std::optional<Endpoint> redial;

  bool first_request_pending = false;
  bool response_received_for_last_call = false;
  bool method_unavailable_for_last_call = false;
  bool inspect_method_refusal = false;

 private:
  Result<std::uint32_t> readWindow() const;
  Result<std::string> versionOnce();
  // `once` again on a new connection while it is answered "server-busy",
  // within the busy window.
  Result<std::string> askedAgainWhileBusy(const std::function<Result<std::string>()>& once);
  Result<std::string> sendVersionAndFirstCall(std::uint8_t method, std::string_view payload);
  Result<std::string> sendVersionAndFirstCallOnce(std::uint8_t method, std::string_view payload);
  // A fresh connection to `redial` in place of the closed one, with this
  // client's read bounds, by `deadline_ms`.
  Result<void> dialAgain(std::int64_t deadline_ms);
  // The program exchange's deadline (the caller's, else its own, cut to the
  // daemon's window), with the stream made non-blocking for it.
  Result<std::int64_t> prepareProgramRead();
  Result<std::string> readProgramReply(std::int64_t deadline);
};

// A bounded wait's error in the client's vocabulary: Cancelled becomes
// Canceled, the transport names pass, anything else is logged and Unexpected.
Error waitError(Error err);

// Appends `text` as the inside of a JSON string (no quotes).
void appendJsonEscaped(std::string& out, std::string_view text);

// The reply's "build_hash" / "version" string when it is a non-empty string.
std::optional<std::string> parseBuildHashFromVersion(std::string_view reply);
std::optional<std::string> parseDaemonVersion(std::string_view reply);

// A presence set reply, read by presence_lease::decodeReplyCommon (its
// errors: InvalidReply, PayloadTooLarge and the refusals it names).
Result<presence_lease::SetResult> decodePresenceSetReply(std::string_view reply);

// RpcError unless the reply is an object without "error" whose "ok" is true
// (a refusal gives refusalError of its text).
Result<void> ensureOkResponse(std::string_view reply);
// The error a daemon's refusal ("error" member `text`) gives its caller:
// RpcError, except for a daemon out of file descriptors, whose named cause
// (ProcessFdQuotaExceeded, SystemFdQuotaExceeded) is the user's to mend and
// is kept.
Error refusalError(std::string_view text);
// False only for a JSON object without an "error" member.
bool responseHasError(std::string_view reply);
// The sentence for the daemon's refusal when it names what lies at a name
// of its home, worded here from the reply's "refusal" fields; none for any
// other reply.
std::optional<std::string> namedRefusal(std::string_view reply);
// That refusal itself, for a step that keeps it whole.
std::optional<name_refusal::Refusal> replyRefusal(std::string_view reply);

// The birth envelope under a reply member, read with the strict rules: exactly
// "version", "policy" {"version","mode"}, "state", "home_agent" and "reason"
// (null allowed), names for the enumerations; anything else InvalidDocument.
Result<shell_birth_protocol::Envelope> readBirthEnvelope(const strict_json::Value& value);
// UnsupportedBirthPolicy / UnsupportedBirthResult for another version, then
// InvalidBirthResult for a state, home-agent answer and mode that disagree.
Result<void> checkBirthEnvelope(const shell_birth_protocol::Envelope& envelope);

// {"version":1,"command":{...}} for method 42. A claim's release token is
// taken from `token` when one is given (and then from no other place), else
// from the command.
std::string writeClaimRequest(const shell_birth::ClaimCommand& command,
                              const release_authority::ReleaseAuthority* token = nullptr);
// The strict reading of a method-42 reply (InvalidDocument for any fault of shape).
Result<shell_birth::ClaimReply> readClaimReply(std::string_view text);

// The method ids a reply header may carry: 1-29, 36-38, 41-44, 200-207.
bool knownMethodByte(std::uint8_t byte);

// One daemon frame: the header for `payload` (at most the payload limit;
// callers check) and the payload.
std::string frameOf(std::uint8_t method, std::string_view payload);

}  // namespace kel::rpc_client
