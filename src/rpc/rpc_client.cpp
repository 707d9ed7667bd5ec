/*
 * Speaks a framed JSON protocol to the daemon over one stream socket, reading one reply for each
 * request. Typed calls build their JSON and go through sendRequest, which on a fresh connection
 * sends a version frame ahead of the first call and reads both replies in that order. The version
 * reply sets the capability flags that later calls consult. Bytes move through writeAllBounded and
 * readExactBounded, which apply the exchange deadline, the read budget and cancellation. A failed
 * exchange closes the socket, since the position in the stream is then unknown, and a busy daemon
 * is dialled again through the stored endpoint.
 */
#include "rpc/rpc_client.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "base/ascii.h"
#include "base/build_order_marker.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/name_refusal.h"
#include "base/net_compat.h"
#include "base/observability.h"
#include "base/posix_compat.h"
#include "base/strict_json.h"
#include "rpc/rpc_wire.h"
#include "session_host/spawn_hooks.h"

namespace kel::rpc_client {
namespace {

constexpr auto log = log::scoped("rpc_client");
using Kind = strict_json::Value::Kind;

constexpr std::uint8_t kVersion = 7;
constexpr std::uint8_t kPresence = 43;
// readResponseHeader compares this byte for byte, so a refusal with different spacing does not
// match.
constexpr std::string_view kUnknownMethodRefusal = "{\"error\":\"UnknownMethod\"}";

// explicit_bzero is not optimised away the way a plain memset before destruction can be. Only the
// current buffer is cleared: blocks left behind by earlier growth are not, so reserve room before
// appending a token.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

// Wipes a buffer that may hold a release token when the call leaves.
struct Wiped {
  // Held by reference, so declare the guard after its string: destruction runs in reverse order,
  // and the bytes are cleared before the string frees them, on early returns too.
  std::string& s;
  ~Wiped() { wipe(s); }
};

Result<void> installTimeout(int fd, std::uint32_t ms) { return posix_compat::setReadTimeout(fd, ms); }

// A machine name: 1..63 letters, digits and '-', no '-' at either end, and
// none of the loopback names.
bool machineName(std::string_view t) {
  if (t.empty() || t.size() > 63 || t.front() == '-' || t.back() == '-') return false;
  for (char c : t) {
    // Explicit ranges keep the test independent of the locale. A dot is refused as well, so
    // "build-01" passes and "build.lan" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return !ascii::equalsIgnoringCase(t, "localhost") && !ascii::equalsIgnoringCase(t, "local");
}

// acceptVersionReply copies the accepted text into a 32-byte array; the exact length is what keeps
// that copy in bounds.
bool lowerHex32(std::string_view t) { return t.size() == 32 && hex::isLowerHex(t); }

// A missing member, a false one and one of another kind all read as false, so a capability counts
// only when the daemon sends a real JSON true; the string "true" is not enough.
bool isTrue(const strict_json::Value* v) { return v && v->kind == Kind::Bool && v->boolean; }


// A send that never raises SIGPIPE; errno kept for the caller.
ssize_t sendNoSignal(int fd, const char* p, std::size_t n, int flags) {
  ssize_t r = ::send(fd, p, n, flags | MSG_NOSIGNAL);
  // send works on sockets only, so another descriptor, such as a pipe, falls back to write. With
  // MSG_DONTWAIT there is no fallback: write has no such flag for a single call and could block
  // past the deadline.
  if (r < 0 && errno == ENOTSOCK && (flags & MSG_DONTWAIT) == 0) r = ::write(fd, p, n);
  return r;
}

}  // namespace

std::uint32_t shellRpcMsFrom(std::optional<std::string_view> text) { return spawn_hooks::resolveShellRpcMs(text); }

bool knownMethodByte(std::uint8_t byte) { return rpc_wire::methodFromByte(byte).has_value(); }

// The size is narrowed to 32 bits for the header, so callers compare the payload with
// kMaxPayloadLen before framing it. One reserve for the whole frame keeps payload bytes from being
// left in an outgrown block.
std::string frameOf(std::uint8_t method, std::string_view payload) {
  auto header = rpc_wire::encodeHeader(method, static_cast<std::uint32_t>(payload.size()));
  std::string frame;
  frame.reserve(payload.size() + rpc_wire::kHeaderLen);
  frame.append(reinterpret_cast<const char*>(header.data()), header.size());
  frame.append(payload);
  return frame;
}

// Narrows what a waiter reports to a short set that callers can match on. The two spellings of
// cancellation become Canceled, and an error outside the set is logged by name here because the
// caller sees only Unexpected.
Error waitError(Error err) {
  switch (err) {
    case Error::SystemResources:
    case Error::BrokenPipe:
    case Error::EndOfStream:
    case Error::OutOfMemory:
    case Error::Timeout:
    case Error::ConnectionResetByPeer: return err;
    case Error::Cancelled: return Error::Canceled;
    default:
      log.warn("socket wait failed: {}", errorName(err));
      return Error::Unexpected;
  }
}

// Writes the body only; the surrounding quotes are the caller's. The text a"b is appended as a\"b.
void appendJsonEscaped(std::string& out, std::string_view text) {
  strict_json::writeStringBody(out, text, strict_json::string_policy::kBytes);
}

namespace {
// A reply that does not parse, a member of another kind and an empty string all give nullopt. The
// result is a copy because the parsed tree dies on return.
std::optional<std::string> stringMember(std::string_view reply, std::string_view name) {
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Kind::Object) return std::nullopt;
  const auto* v = tree->root().find(name);
  if (!v || v->kind != Kind::String || v->text.empty()) return std::nullopt;
  return std::string(v->text);
}
}  // namespace

std::optional<std::string> parseBuildHashFromVersion(std::string_view reply) {
  return stringMember(reply, "build_hash");
}
std::optional<std::string> parseDaemonVersion(std::string_view reply) { return stringMember(reply, "version"); }

// Only the two descriptor quota refusals keep their identity, matched against the error's own
// name. Other wording from the daemon becomes the general RpcError.
Error refusalError(std::string_view text) {
  for (Error named : {Error::ProcessFdQuotaExceeded, Error::SystemFdQuotaExceeded}) {
    if (text == errorName(named)) return named;
  }
  return Error::RpcError;
}

Result<void> ensureOkResponse(std::string_view reply) {
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Kind::Object) return fail(Error::RpcError);
  // `error` is looked at before `ok`, so {"ok":true,"error":"x"} still fails. Without an error the
  // reply must say ok outright: {} is refused below.
  if (const auto* e = tree->root().find("error")) {
    return fail(e->kind == Kind::String ? refusalError(e->text) : Error::RpcError);
  }
  if (!isTrue(tree->root().find("ok"))) return fail(Error::RpcError);
  return {};
}

// Presence alone decides: {"error":null} counts as an error, and so does a reply that is not a
// JSON object. {} does not, although ensureOkResponse would refuse it.
bool responseHasError(std::string_view reply) {
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Kind::Object) return true;
  return tree->root().find("error") != nullptr;
}

// Needs both a string `error` and a `refusal` member. A reply with only an error gives nullopt,
// which means "no structured refusal", not "no error".
std::optional<name_refusal::Refusal> replyRefusal(std::string_view reply) {
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Kind::Object) return std::nullopt;
  const auto* e = tree->root().find("error");
  const auto* fields = tree->root().find("refusal");
  if (e == nullptr || e->kind != Kind::String || fields == nullptr) return std::nullopt;
  return name_refusal::fromFields(*fields);
}

std::optional<std::string> namedRefusal(std::string_view reply) {
  auto named = replyRefusal(reply);
  if (!named) return std::nullopt;
  return named->sentence();
}

// ---- birth envelopes and claims ------------------------------------------------

namespace {

// named() turns an index in this table straight into the enum, so the order has to follow State's
// numbering. "degraded_reserved" at index 1 becomes State value 1; reordering would change
// meanings without a compile error.
constexpr std::string_view kStateNames[] = {"reserved", "degraded_reserved", "unavailable", "materializing",
                                            "adopted"};
constexpr std::string_view kHomeAgentNames[] = {"ready", "unavailable", "not_applicable"};

// A name that is not in the table gives nullopt, so callers refuse a document with an unknown name
// instead of mapping it to some default. The cast does not check that E covers N values; the table
// must fit the enum.
template <class E, std::size_t N>
std::optional<E> named(const strict_json::Value* v, const std::string_view (&names)[N]) {
  if (!v || v->kind != Kind::String) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == v->text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The whole number text has to be consumed, so only plain decimal integers in range pass: "7"
// gives 7, while "7.0", "1e3", "-1" and "4294967296" give nullopt.
std::optional<std::uint32_t> u32(const strict_json::Value* v) {
  if (!v || v->kind != Kind::Number) return std::nullopt;
  std::uint32_t out = 0;
  auto [end, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), out);
  if (ec != std::errc{} || end != v->text.data() + v->text.size()) return std::nullopt;
  return out;
}

// An object holding exactly the named members.
bool exactly(const strict_json::Value& v, std::initializer_list<std::string_view> names) {
  // With equal counts, finding each name leaves no room for an extra member. A repeated key fails
  // as well: for the names a and b, an object holding a twice has the right count but lacks b.
  if (v.kind != Kind::Object || v.count != names.size()) return false;
  for (auto n : names) {
    if (!v.find(n)) return false;
  }
  return true;
}

// 16 bytes as a string of exactly 16 bytes or an array of 16 integers 0..255.
std::optional<std::array<std::uint8_t, 16>> bytes16(const strict_json::Value& v) {
  std::array<std::uint8_t, 16> out{};
  if (v.kind == Kind::String) {
    if (v.text.size() != 16) return std::nullopt;
    std::copy(v.text.begin(), v.text.end(), out.begin());
    return out;
  }
  // The count check keeps items[i] inside the array. An element such as 256, -1 or 1.5 refuses the
  // whole value; nothing is truncated to a byte.
  if (v.kind != Kind::Array || v.count != 16) return std::nullopt;
  for (std::size_t i = 0; i < 16; ++i) {
    auto b = u32(&v.items[i]);
    if (!b || *b > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*b);
  }
  return out;
}

// Both members go out as JSON strings, the epoch included: backing "b1" and epoch "7" give
// {"backing":"b1","creation_epoch":"7"}.
void writeIdentity(std::string& out, const shell_birth::ClaimIdentity& id) {
  out += "{\"backing\":\"";
  appendJsonEscaped(out, id.backing);
  out += "\",\"creation_epoch\":\"";
  appendJsonEscaped(out, id.creation_epoch);
  out += "\"}";
}

}  // namespace

// Checks the shape only: member sets, number ranges and known names. An envelope with version 2 or
// with contradictory fields can pass here; checkBirthEnvelope refuses those with more specific
// errors.
Result<shell_birth_protocol::Envelope> readBirthEnvelope(const strict_json::Value& v) {
  using namespace shell_birth_protocol;
  // After this check each name is known to be present, which is what allows the find results below
  // to be dereferenced without a null test.
  if (!exactly(v, {"version", "policy", "state", "home_agent", "reason"})) return fail(Error::InvalidDocument);
  const auto& policy = *v.find("policy");
  if (!exactly(policy, {"version", "mode"})) return fail(Error::InvalidDocument);
  Envelope e;
  auto version = u32(v.find("version"));
  auto policy_version = u32(policy.find("version"));
  auto mode = named<Mode>(policy.find("mode"), kModeNames);
  auto state = named<State>(v.find("state"), kStateNames);
  auto agent = named<HomeAgent>(v.find("home_agent"), kHomeAgentNames);
  if (!version || !policy_version || !mode || !state || !agent) return fail(Error::InvalidDocument);
  // `reason` must be present even when there is none: null leaves the optional empty, and an
  // unknown name refuses the envelope.
  const auto* reason = v.find("reason");
  if (reason->kind != Kind::Null) {
    auto r = named<Reason>(reason, kReasonNames);
    if (!r) return fail(Error::InvalidDocument);
    e.reason = *r;
  }
  e.version = *version;
  e.policy = Policy{*policy_version, *mode};
  e.state = *state;
  e.home_agent = *agent;
  return e;
}

Result<void> checkBirthEnvelope(const shell_birth_protocol::Envelope& e) {
  using namespace shell_birth_protocol;
  // The policy version is tested first, so an envelope with both versions unsupported reports
  // UnsupportedBirthPolicy.
  if (e.policy.version != 1) return fail(Error::UnsupportedBirthPolicy);
  if (e.version != 1) return fail(Error::UnsupportedBirthResult);
  bool best_effort = e.policy.mode == Mode::best_effort;
  // A reason and an unavailable home agent come together or not at all. A reason beside `ready`
  // compares true with false and is refused, and so is `unavailable` without a reason.
  if (e.reason.has_value() != (e.home_agent == HomeAgent::unavailable)) return fail(Error::InvalidBirthResult);
  if (e.home_agent == HomeAgent::not_applicable && !best_effort) return fail(Error::InvalidBirthResult);
  bool ok = true;
  // Each state allows certain agent and mode pairs. With an unavailable agent, best effort goes
  // with degraded_reserved and the other mode with unavailable; swapping the two is refused. Once
  // materializing or adopted, any agent value the checks above let through is accepted under best
  // effort, but otherwise only `ready`.
  switch (e.state) {
    case State::reserved: ok = e.home_agent == HomeAgent::ready; break;
    case State::degraded_reserved: ok = e.home_agent != HomeAgent::ready && best_effort; break;
    case State::unavailable: ok = e.home_agent == HomeAgent::unavailable && !best_effort; break;
    case State::materializing:
    case State::adopted: ok = e.home_agent == HomeAgent::ready || best_effort; break;
  }
  if (!ok) return fail(Error::InvalidBirthResult);
  return {};
}

// Builds one object such as {"version":1,"command":{"observe":{...}}}. A token passed by pointer
// takes precedence over the one in the command, and only a claim writes either. The returned
// string can hold the token in clear, so the caller has to wipe it.
std::string writeClaimRequest(const shell_birth::ClaimCommand& command,
                              const release_authority::ReleaseAuthority* token) {
  using K = shell_birth::ClaimCommand::Kind;
  std::string out;
  out.reserve(256);
  out += "{\"version\":1,\"command\":{";
  switch (command.kind) {
    case K::claim:
      out += "\"claim\":{\"identity\":";
      writeIdentity(out, command.identity);
      out += command.agent_opt_out ? ",\"agent_opt_out\":true" : ",\"agent_opt_out\":false";
      // The token goes last, and only when there is one.
      if (token) {
        out += ",\"release_token\":\"";
        token->appendJsonString(out);
        out += '"';
      } else if (command.release_token) {
        out += ",\"release_token\":\"";
        appendJsonEscaped(out, *command.release_token);
        out += '"';
      }
      out += '}';
      break;
    case K::no_effect:
      out += "\"no_effect\":{\"identity\":";
      writeIdentity(out, command.identity);
      // The claim's raw bytes may be any value; as 16 integers they stay
      // valid UTF-8 for the strict reader at the other end.
      out += ",\"claim\":[";
      // Each byte is written as a decimal number: 0x00 and 0xff become 0,255. bytes16 reads this
      // form back.
      for (std::size_t i = 0; i < command.claim.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(command.claim[i]);
      }
      out += ']';
      if (command.refusal) {
        out += ",\"refusal\":\"";
        // The enum value indexes the same table that readClaimReply searches for a refused
        // outcome, so writing and reading agree only while its order matches the enum.
        out += shell_birth::kAgentRefusalNames[static_cast<std::size_t>(*command.refusal)];
        out += '"';
      }
      out += '}';
      break;
    case K::observe:
      out += "\"observe\":";
      writeIdentity(out, command.identity);
      break;
    case K::refusal:
      out += "\"refusal\":";
      writeIdentity(out, command.identity);
      break;
  }
  // These close `command` and the root; each case has already closed its own object, with observe
  // and refusal leaving that to writeIdentity.
  out += "}}";
  return out;
}

Result<shell_birth::ClaimReply> readClaimReply(std::string_view text) {
  // The limits and the UTF-8 check run on the raw text, before any tree is built from the daemon's
  // bytes.
  if (!strict_json::bounded(text, 16) || !strict_json::validUtf8(text)) return fail(Error::InvalidDocument);
  auto tree = KEL_TRY(strict_json::parseTree(text));
  const auto& root = tree.root();
  if (!exactly(root, {"version", "outcome"})) return fail(Error::InvalidDocument);
  auto version = u32(root.find("version"));
  const auto& outcome = *root.find("outcome");
  // `outcome` is a tagged union: exactly one member, whose name picks the variant. The count of 1
  // is also what makes members[0] below valid.
  if (!version || outcome.kind != Kind::Object || outcome.count != 1) return fail(Error::InvalidDocument);
  shell_birth::ClaimReply reply;
  // The version is passed on unchecked; birthClaimExchange compares it with 1.
  reply.version = *version;
  // For example, {"failed":"x"} becomes Failed{"x"}. Each branch checks its own value's shape, and
  // an unknown tag refuses the reply.
  const auto& m = outcome.members[0];
  if (m.name == "claimed") {
    auto b = bytes16(m.value);
    if (!b) return fail(Error::InvalidDocument);
    reply.outcome = shell_birth::ClaimReply::Claimed{*b};
  } else if (m.name == "observed") {
    reply.outcome = shell_birth::ClaimReply::Observed{KEL_TRY(readBirthEnvelope(m.value))};
  } else if (m.name == "failed") {
    if (m.value.kind != Kind::String) return fail(Error::InvalidDocument);
    reply.outcome = shell_birth::ClaimReply::Failed{std::string(m.value.text)};
  } else if (m.name == "refused") {
    auto r = named<shell_birth::AgentRefusal>(&m.value, shell_birth::kAgentRefusalNames);
    if (!r) return fail(Error::InvalidDocument);
    reply.outcome = shell_birth::ClaimReply::Refused{*r};
  } else {
    return fail(Error::InvalidDocument);
  }
  return reply;
}

// ---- construction -----------------------------------------------------------

RpcClient::RpcClient(RpcClient&& o) noexcept { *this = std::move(o); }

// The move constructor also comes through here. Members are moved by hand, so a new field has to
// be added to this list, or it will not travel with the client.
RpcClient& RpcClient::operator=(RpcClient&& o) noexcept {
  if (this == &o) return *this;
  // Has to come before the copies: besides releasing this client's own socket it resets several of
  // the fields that are filled below.
  close();
  stream = o.stream;
  o.stream = -1;
  read_budget = std::move(o.read_budget);
  read_timeout_ms = o.read_timeout_ms;
  read_budget_applied = o.read_budget_applied;
  exchange_deadline_ms = o.exchange_deadline_ms;
  waiter = o.waiter;
  shell_rpc_ms = o.shell_rpc_ms;
  expected_version = std::move(o.expected_version);
  expected_build_hash = std::move(o.expected_build_hash);
  handshake_answered = o.handshake_answered;
  detached_agent_grant = o.detached_agent_grant;
  presence_supported = o.presence_supported;
  program_attention_read_supported = o.program_attention_read_supported;
  program_dismiss_supported = o.program_dismiss_supported;
  program_status_supported = o.program_status_supported;
  lifecycle_restore_supported = o.lifecycle_restore_supported;
  birth_refusal_supported = o.birth_refusal_supported;
  shell_birth_supported = o.shell_birth_supported;
  presentation_instance = o.presentation_instance;
  peer_host_name = std::move(o.peer_host_name);
  peer_git_sha_buf = o.peer_git_sha_buf;
  peer_git_sha_len = o.peer_git_sha_len;
  peer_source_id_buf = o.peer_source_id_buf;
  peer_source_id_len = o.peer_source_id_len;
  redial = std::move(o.redial);
  first_request_pending = o.first_request_pending;
  response_received_for_last_call = o.response_received_for_last_call;
  method_unavailable_for_last_call = o.method_unavailable_for_last_call;
  inspect_method_refusal = o.inspect_method_refusal;
  // o.stream is already -1, so this only resets the source's flags and expectations and leaves the
  // moved descriptor open.
  o.close();
  return *this;
}

// Takes ownership of the descriptor at once: `refuse` closes it on each failure, so the caller
// must not close it again. Unix sockets come through here as well as TCP ones.
Result<RpcClient> RpcClient::fromTcpStream(int fd, ReadBudget budget) {
  auto refuse = [fd](Error e) {
    ::close(fd);
    return fail(e);
  };
  if (budget.kind == ReadBudget::Kind::ms) {
    if (budget.ms == 0) return refuse(Error::InvalidArgument);
    if (auto r = installTimeout(fd, budget.ms); !r) return refuse(r.error());
  } else if (budget.reason.empty()) {
    return refuse(Error::InvalidArgument);
  }
  RpcClient c;
  c.stream = fd;
  c.read_budget = std::move(budget);
  c.expected_version = std::string(build_order_marker::ownBuild().versionText());
  c.first_request_pending = true;
  // True for both kinds: a millisecond budget was installed on the socket above, and a
  // caller-controlled one has nothing to install.
  c.read_budget_applied = true;
  c.shell_rpc_ms = shellRpcMsFrom(env_vars::get(env_vars::Var::KEL_SHELL_RPC_MS));
  return c;
}

Result<RpcClient> RpcClient::connectUnix(std::string_view path, ReadBudget budget) {
  // An empty path gets the same NameTooLong as one that is too long.
  if (path.empty() || path.size() > net_compat::kUnixPathMax) return fail(Error::NameTooLong);
  // A listener whose accept queue stays full (a stopped daemon) must not
  // hold the connect forever: a budgeted client waits for room no longer
  // than it would wait for one read, one that bounds its own reads no
  // longer than kConnectWaitMs.
  auto s = KEL_TRY(net_compat::connectUnixSocketWithin(
      path, budget.kind == ReadBudget::Kind::ms && budget.ms > 0 ? budget.ms : kConnectWaitMs));
  auto client = KEL_TRY(fromTcpStream(s.release(), std::move(budget)));
  // The stored endpoint is what lets askedAgainWhileBusy dial again. A client made by
  // fromTcpStream alone has none, and returns ServerBusy after the first attempt.
  client.redial = Endpoint::unixPath(path);
  return client;
}

Result<RpcClient> RpcClient::connectEndpointWithin(const Endpoint& endpoint, std::uint32_t timeout_ms,
                                                   ReadBudget budget) {
  // timeout_ms bounds the connect only. Later exchanges follow the read budget unless the caller
  // also sets exchange_deadline_ms.
  std::int64_t deadline = io_ctx::systemClock().monotonicMs() + timeout_ms;
  std::optional<net_compat::Stream> s;
  if (const auto* path = std::get_if<std::string>(&endpoint.value)) {
    s = KEL_TRY(net_compat::dialUnixSocketTo(*path, deadline));
  } else {
    // A numeric endpoint is a port on the loopback address; there is no way to name another host
    // here.
    auto address = net_compat::Address::initIp4({127, 0, 0, 1}, std::get<std::uint16_t>(endpoint.value));
    s = KEL_TRY(net_compat::tcpConnectToAddressUntil(address, deadline));
  }
  auto client = KEL_TRY(fromTcpStream(s->release(), std::move(budget)));
  client.redial = endpoint;
  return client;
}

// Returns a client whose version exchange has already succeeded, dialling anew while the daemon
// reports itself busy. Both limits count from the same start: beginning at 100 with answer_ms 2000
// and exchange_ms 5000, the answer is due by 2100 and later exchanges by 5100, however long the
// handshake took.
Result<RpcClient> RpcClient::connectUnixAnswered(std::string_view path, std::uint32_t answer_ms,
                                                 std::uint32_t exchange_ms, ReadBudget budget, const io_ctx::Clock& clock) {
  std::int64_t start = clock.monotonicMs();
  std::int64_t answer_deadline = start + answer_ms;
  std::int64_t exchange_deadline = start + exchange_ms;
  std::uint64_t backoff = 10;
  for (;;) {
    if (answer_deadline - clock.monotonicMs() <= 0) return fail(Error::ServerBusy);
    auto s = KEL_TRY(net_compat::dialUnixSocketTo(path, answer_deadline));
    // The budget is copied, not moved, because a busy reply makes the next round need it again.
    auto client = KEL_TRY(fromTcpStream(s.release(), budget));
    client.redial = Endpoint::unixPath(path);
    client.waiter = nullptr;
    // The handshake runs against the answer deadline; the exchange deadline replaces it only after
    // an accepted reply.
    client.exchange_deadline_ms = answer_deadline;
    // This loop is the busy wait, paced by its own clock.
    auto reply = client.versionOnce();
    if (reply) {
      client.exchange_deadline_ms = exchange_deadline;
      return client;
    }
    client.close();
    // Only a busy daemon is worth another round. A version mismatch or a broken connection would
    // not change by waiting, so it is returned as it is.
    if (reply.error() != Error::ServerBusy) return fail(reply.error());
    // A pause that would reach the deadline is not started: with 30 ms left and a backoff of 40
    // the caller gets ServerBusy now.
    if (clock.monotonicMs() + static_cast<std::int64_t>(backoff) >= answer_deadline) return fail(Error::ServerBusy);
    clock.sleepMs(backoff);
    // The pauses run 10, 20, 40, 80, 160 and then stay at 250.
    backoff = std::min<std::uint64_t>(backoff * 2, 250);
  }
}

// Can be called repeatedly; with stream at -1 only the fields are reset. The endpoint, read
// budget, read timeout and exchange deadline survive for dialAgain, but the expected version and
// build hash do not, so a retry has to save them beforehand.
void RpcClient::close() {
  detached_agent_grant = DetachedAgentGrant::unsupported;
  presence_supported = false;
  lifecycle_restore_supported = false;
  expected_version.reset();
  expected_build_hash.reset();
  if (stream != -1) {
    int fd = stream;
    stream = -1;
    (void)kel_socket_shutdown_both(fd);
    ::close(fd);
  }
}

// ---- time control -------------------------------------------------------------

Result<std::uint32_t> RpcClient::readWindow() const {
  // Gives the wait allowed for a read in milliseconds, where 0 means no limit. Under a millisecond
  // budget 0 cannot come out: an unset or zero timeout yields the budget itself. Only a client
  // that bounds its own reads can get 0.
  if (read_budget.kind == ReadBudget::Kind::ms) {
    if (read_budget.ms == 0) return fail(Error::InvalidArgument);
    if (read_timeout_ms && *read_timeout_ms != 0) return std::min(read_budget.ms, *read_timeout_ms);
    return read_budget.ms;
  }
  if (read_budget.reason.empty()) return fail(Error::InvalidArgument);
  return read_timeout_ms.value_or(0);
}

// The budget is a ceiling that a caller can lower but not raise: with a budget of 5000, asking for
// 2000 gives 2000, while 9000, 0 or nothing gives 5000. A caller-controlled client gets what it
// asks for, with nothing meaning 0.
Result<void> RpcClient::setReadTimeout(std::optional<std::uint32_t> timeout_ms) {
  if (stream == -1) return fail(Error::EndOfStream);
  std::uint32_t e = 0;
  if (read_budget.kind == ReadBudget::Kind::ms) {
    if (read_budget.ms == 0) return fail(Error::InvalidArgument);
    e = (timeout_ms && *timeout_ms != 0) ? std::min(read_budget.ms, *timeout_ms) : read_budget.ms;
  } else {
    if (read_budget.reason.empty()) return fail(Error::InvalidArgument);
    e = timeout_ms.value_or(0);
  }
  KEL_TRY_VOID(installTimeout(stream, e));
  // Recorded only after the socket took it, so a failed install leaves the old value. dialAgain
  // puts this value on the replacement socket.
  read_timeout_ms = e;
  read_budget_applied = true;
  return {};
}

Result<void> RpcClient::ensureReadBudget() {
  if (read_budget_applied) return {};
  auto w = KEL_TRY(readWindow());
  // A window of 0 leaves the socket's timeout untouched.
  if (w != 0 && !installTimeout(stream, w)) return fail(Error::InputOutput);
  read_budget_applied = true;
  return {};
}

// ---- bytes --------------------------------------------------------------------

Result<void> RpcClient::writeAllBounded(std::string_view bytes) {
  if (stream == -1) return fail(Error::EndOfStream);
  std::size_t done = 0;
  // There are three ways to write, and each one advances `done` over partial writes: blocking
  // sends without an exchange deadline, the waiter's operation when a deadline and a waiter are
  // both set, and poll with non-blocking sends for a deadline alone.
  if (!exchange_deadline_ms) {
    while (done < bytes.size()) {
      ssize_t n = sendNoSignal(stream, bytes.data() + done, bytes.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error::fromErrno(errno_error::Family::write, errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  std::int64_t deadline = *exchange_deadline_ms;
  if (waiter) {
    auto op = waiter->untilMilliseconds(deadline);
    std::int64_t deadline_ns = op.targetNs();
    while (done < bytes.size()) {
      if (waiter->cancelled()) return fail(Error::Canceled);
      if (io_ctx::systemClock().monotonicNs() >= deadline_ns) return fail(Error::Timeout);
      if (auto w = op.waitDescriptor(stream, POLLOUT); !w) return fail(waitError(w.error()));
      // Checked again after the wait: cancellation or the deadline may have arrived while the
      // descriptor was becoming writable, and no further bytes should go out then.
      if (waiter->cancelled()) return fail(Error::Canceled);
      if (io_ctx::systemClock().monotonicNs() >= deadline_ns) return fail(Error::Timeout);
      auto n = op.writeDescriptor(stream, bytes.substr(done));
      if (!n) {
        if (n.error() == Error::WouldBlock || n.error() == Error::Interrupted) continue;
        return fail(waitError(n.error()));
      }
      // A write of zero bytes makes no progress; treating it as a broken pipe ends the loop
      // instead of spinning.
      if (*n == 0) return fail(Error::BrokenPipe);
      done += *n;
    }
    return {};
  }
  while (done < bytes.size()) {
    // Tested on each round, so a peer that drains a few bytes at a time cannot stretch the
    // absolute deadline.
    if (deadline - io_ctx::systemClock().monotonicMs() <= 0) return fail(Error::Timeout);
    auto ready = posix_compat::pollUntil(stream, POLLOUT, deadline);
    if (!ready) {
      if (ready.error() == Error::Interrupted) continue;
      return fail(ready.error() == Error::Timeout ? Error::Timeout : Error::Unexpected);
    }
    if (!*ready) continue;
    // POLLOUT promises some room, not room for everything left. A blocking send of the rest could
    // wait past the deadline, so a full buffer returns to poll instead.
    ssize_t n = sendNoSignal(stream, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(errno_error::fromErrno(errno_error::Family::write, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Fills the whole buffer or fails. Bytes already taken off the socket are lost to the next read
// after a failure, which is why the request methods close the client then.
Result<void> RpcClient::readExactBounded(std::span<char> buffer) {
  if (buffer.empty()) return {};
  if (stream == -1) return fail(Error::EndOfStream);
  KEL_TRY_VOID(ensureReadBudget());
  std::uint32_t w = KEL_TRY(readWindow());
  std::size_t done = 0;
  // Relies on the receive timeout installed on the socket: EAGAIN here means that timeout ran out.
  // It starts anew with each recv, so it limits each wait and not the time for the whole buffer.
  auto blocking = [&]() -> Result<void> {
    while (done < buffer.size()) {
      ssize_t n = ::recv(stream, buffer.data() + done, buffer.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return fail(Error::Timeout);
        return fail(errno_error::fromErrno(errno_error::Family::read, errno));
      }
      if (n == 0) return fail(Error::EndOfStream);
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  if (!waiter && !exchange_deadline_ms) return blocking();
  std::int64_t deadline = 0;
  if (exchange_deadline_ms) {
    deadline = *exchange_deadline_ms;
    // The earlier limit wins: at clock 1000 with a window of 300, a deadline of 5000 gives 1300
    // and a deadline of 1100 stays 1100. Here the window covers this entire call, not each recv.
    if (w > 0) deadline = std::min(deadline, io_ctx::systemClock().monotonicMs() + static_cast<std::int64_t>(w));
  } else {
    // With neither a window nor an exchange deadline there is nothing to count down to, so the
    // blocking loop runs even when a waiter is set.
    if (w == 0) return blocking();
    deadline = io_ctx::systemClock().monotonicMs() + w;
  }
  if (waiter) {
    auto op = waiter->untilMilliseconds(deadline);
    std::int64_t deadline_ns = op.targetNs();
    while (done < buffer.size()) {
      if (waiter->cancelled()) return fail(Error::Canceled);
      if (io_ctx::systemClock().monotonicNs() >= deadline_ns) return fail(Error::Timeout);
      if (auto r = op.waitDescriptor(stream, POLLIN); !r) return fail(waitError(r.error()));
      if (waiter->cancelled()) return fail(Error::Canceled);
      auto n = op.readDescriptor(stream, buffer.subspan(done));
      if (!n) {
        if (n.error() == Error::WouldBlock || n.error() == Error::Interrupted) continue;
        return fail(waitError(n.error()));
      }
      // Zero means that the peer closed; since the buffer is not full yet, the message was cut
      // short.
      if (*n == 0) return fail(Error::EndOfStream);
      done += *n;
    }
    return {};
  }
  while (done < buffer.size()) {
    if (deadline - io_ctx::systemClock().monotonicMs() <= 0) return fail(Error::Timeout);
    auto ready = posix_compat::pollUntil(stream, POLLIN, deadline);
    if (!ready) {
      if (ready.error() == Error::Interrupted) continue;
      return fail(ready.error() == Error::Timeout ? Error::Timeout : Error::Unexpected);
    }
    if (!*ready) continue;
    // Readiness can be stale by the time of the read. Without MSG_DONTWAIT such a recv would block
    // beyond the deadline; with it the loop polls again.
    ssize_t n = ::recv(stream, buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(errno_error::fromErrno(errno_error::Family::read, errno));
    }
    if (n == 0) return fail(Error::EndOfStream);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Gives the payload length still to be read. The length on the wire counts the method byte too: 00
// 00 00 0A 07 is n = 10 for method 7, so 9 payload bytes follow.
Result<std::uint32_t> RpcClient::readResponseHeader(std::uint8_t expected_method) {
  std::array<char, rpc_wire::kHeaderLen> h{};
  KEL_TRY_VOID(readExactBounded(h));
  // Each char goes through uint8_t first: where char is signed, 0x80 would otherwise widen to
  // 0xFFFFFF80 and spoil the higher bytes.
  std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                    (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
  auto method = static_cast<std::uint8_t>(h[4]);
  // Runs before a caller allocates from this length. Refusing 0 also keeps n - 1 from wrapping to
  // 4294967295.
  if (n < 1 || n > rpc_wire::kMaxFrameLen || !knownMethodByte(method)) return fail(Error::ResponseMalformed);
  // Set once a well-formed header is in, even if its method turns out to be the wrong one: the
  // daemon did answer something.
  response_received_for_last_call = true;
  if (method == expected_method) return n - 1;
  // A refusal of an unknown method arrives under the version method's byte. The payload is read
  // only if the client asked for this inspection; the flag then tells an unsupported method from a
  // stray reply, but the call still ends in MethodMismatch.
  if (method == kVersion && inspect_method_refusal && expected_method != kVersion) {
    std::string payload(n - 1, '\0');
    KEL_TRY_VOID(readExactBounded(payload));
    method_unavailable_for_last_call = payload == kUnknownMethodRefusal;
  }
  return fail(Error::MethodMismatch);
}

Result<std::string> RpcClient::readResponsePayload(std::uint8_t expected_method) {
  std::uint32_t len = KEL_TRY(readResponseHeader(expected_method));
  std::string payload;
  if (len == 0) return payload;
  payload.resize(len);
  KEL_TRY_VOID(readExactBounded(payload));
  return payload;
}

// ---- requests -----------------------------------------------------------------

std::string RpcClient::versionRequestPayload() const {
  std::string out;
  out.reserve(129);
  out += '{';
  // Decides on the comma. With both expectations set the result is
  // {"expected_version":"1","expected_build_hash":"ab"}, with only the hash there is no leading
  // comma, and with neither it is {}.
  bool any = false;
  if (expected_version && !expected_version->empty()) {
    out += "\"expected_version\":\"";
    appendJsonEscaped(out, *expected_version);
    out += '"';
    any = true;
  }
  if (expected_build_hash && !expected_build_hash->empty()) {
    if (any) out += ',';
    out += "\"expected_build_hash\":\"";
    appendJsonEscaped(out, *expected_build_hash);
    out += '"';
  }
  out += '}';
  return out;
}

// One frame out, one reply in, with no version frame added and no busy retry. Each failure closes
// the client, even an oversized payload of which nothing was sent, so a caller cannot carry on
// with a stream in an unknown state.
Result<std::string> RpcClient::sendRequestSequential(std::uint8_t method, std::string_view payload) {
  if (payload.size() > rpc_wire::kMaxPayloadLen) {
    close();
    return fail(Error::Overflow);
  }
  // Requests may carry a release token: the frame copy is wiped too.
  std::string frame = frameOf(method, payload);
  Wiped wiped{frame};
  if (auto w = writeAllBounded(frame); !w) {
    close();
    return fail(w.error());
  }
  auto reply = readResponsePayload(method);
  if (!reply) {
    close();
    return fail(reply.error());
  }
  return reply;
}

Result<std::string> RpcClient::sendRequestSequentialBounded(std::string_view payload) {
  if (payload.size() > rpc_wire::kMaxPayloadLen) {
    close();
    return fail(Error::Overflow);
  }
  std::string frame = frameOf(kPresence, payload);
  if (auto w = writeAllBounded(frame); !w) {
    close();
    return fail(w.error());
  }
  auto len = readResponseHeader(kPresence);
  if (!len) {
    close();
    return fail(len.error());
  }
  // The limit is applied before the reply is allocated. The refused payload is still in the socket
  // and would be taken for the next header, so the connection cannot be kept.
  if (*len > 4096) {
    close();
    return fail(Error::PayloadTooLarge);
  }
  std::string reply(*len, '\0');
  if (auto r = readExactBounded(reply); !r) {
    close();
    return fail(r.error());
  }
  return reply;
}

Result<std::string> RpcClient::version() {
  return askedAgainWhileBusy([this] { return versionOnce(); });
}

Result<std::string> RpcClient::versionOnce() {
  // Built before the exchange, whose failure paths call close() and drop the expected version and
  // hash.
  std::string payload = versionRequestPayload();
  detached_agent_grant = DetachedAgentGrant::unsupported;
  handshake_answered = false;
  lifecycle_restore_supported = false;
  // Cleared before sending, so the next sendRequest does not put a second version frame in front
  // of its call.
  first_request_pending = false;
  auto reply = KEL_TRY(sendRequestSequential(kVersion, payload));
  KEL_TRY_VOID(acceptVersionReply(reply));
  return reply;
}

Result<void> RpcClient::acceptVersionReply(std::string_view reply) {
  detached_agent_grant = DetachedAgentGrant::unsupported;
  handshake_answered = false;
  auto tree = strict_json::parseTree(reply);
  if (tree && tree->root().kind == Kind::Object) {
    // Only these two refusals fail the handshake, and both close the client. Any other error text
    // counts as an answer and is recorded as a refused grant further down.
    if (const auto* e = tree->root().find("error"); e && e->kind == Kind::String) {
      if (e->text == errorName(Error::VersionMismatch)) {
        close();
        return fail(Error::VersionMismatch);
      }
      if (e->text == "server-busy") {
        close();
        return fail(Error::ServerBusy);
      }
    }
  }
  // From here the daemon has answered, even if the reply is not valid JSON; detached_agent_grant
  // then tells why nothing could be learnt from it.
  handshake_answered = true;
  if (!tree) {
    detached_agent_grant =
        tree.error() == Error::OutOfMemory ? DetachedAgentGrant::allocation_failed : DetachedAgentGrant::invalid;
    return {};
  }
  const auto& root = tree->root();
  if (root.kind != Kind::Object) {
    detached_agent_grant = DetachedAgentGrant::invalid;
    return {};
  }
  if (root.find("error")) {
    detached_agent_grant = DetachedAgentGrant::refused;
    return {};
  }
  // A missing member leaves the `unsupported` set at the top; one that is present but not a
  // boolean is `invalid`, so a malformed answer differs from a plain no.
  if (const auto* g = root.find("detached_agent_grant_v1")) {
    detached_agent_grant = g->kind != Kind::Bool ? DetachedAgentGrant::invalid
                           : g->boolean          ? DetachedAgentGrant::supported
                                                 : DetachedAgentGrant::unsupported;
  }
  shell_birth_supported = isTrue(root.find("shell_birth_v1"));
  birth_refusal_supported = isTrue(root.find("birth_refusal_v1"));
  program_status_supported = isTrue(root.find("program_status_v1"));
  program_attention_read_supported = isTrue(root.find("program_attention_read_v1"));
  program_dismiss_supported = isTrue(root.find("program_dismiss_v1"));
  // Reset first, so that an id from an earlier handshake does not outlive a reply without a valid
  // one.
  presentation_instance.reset();
  if (const auto* p = root.find("presentation_v1"); p && p->kind == Kind::Object) {
    const auto* v = p->find("version");
    const auto* id = p->find("daemon_instance_id");
    // The version is compared as text: 1 matches, 1.0 does not. Anything but a 32-digit lower-case
    // id leaves the instance unset, and the handshake still succeeds.
    if (v && v->kind == Kind::Number && v->text == "1" && id && id->kind == Kind::String && lowerHex32(id->text)) {
      std::array<char, 32> inst{};
      std::copy(id->text.begin(), id->text.end(), inst.begin());
      presentation_instance = inst;
    }
  }
  lifecycle_restore_supported = isTrue(root.find("lifecycle_restore_v1"));
  presence_supported = isTrue(root.find("presence_v1"));
  peer_host_name.reset();
  if (const auto* h = root.find("host_name"); h && h->kind == Kind::String && machineName(h->text)) {
    peer_host_name = std::string(h->text);
  }
  // The text is not null-terminated in the buffer, so peer_source_id_len is the only record of its
  // end. An id over 256 bytes is dropped whole, not shortened, since a cut id could match another.
  if (const auto* s = root.find("source_id"); s && s->kind == Kind::String && s->text.size() <= 256) {
    std::copy(s->text.begin(), s->text.end(), peer_source_id_buf.begin());
    peer_source_id_len = s->text.size();
  } else {
    peer_source_id_len = 0;
  }
  if (const auto* g = root.find("git_sha"); g && g->kind == Kind::String && !g->text.empty() && g->text.size() <= 64) {
    std::copy(g->text.begin(), g->text.end(), peer_git_sha_buf.begin());
    peer_git_sha_len = g->text.size();
  }
  return {};
}

Result<std::string> RpcClient::sendRequest(std::uint8_t method, std::string_view payload) {
  if (stream == -1) return fail(Error::EndOfStream);
  response_received_for_last_call = false;
  method_unavailable_for_last_call = false;
  // An explicit version request serves as the handshake itself, so it clears the pending mark and
  // goes out alone. Any other first call is sent together with a version frame.
  if (method == kVersion || !first_request_pending) {
    first_request_pending = false;
    return sendRequestSequential(method, payload);
  }
  return sendVersionAndFirstCall(method, payload);
}

// A daemon whose workers are all taken answers the version frame
// "server-busy" and closes without reading the call, so sending both again
// on a new connection cannot run the call twice.
Result<std::string> RpcClient::sendVersionAndFirstCall(std::uint8_t method, std::string_view payload) {
  return askedAgainWhileBusy([&] { return sendVersionAndFirstCallOnce(method, payload); });
}

// A daemon whose workers are all taken refuses a version frame and closes:
// the exchange is made again on a new connection, with a doubling pause,
// within the busy window cut to the exchange deadline, so no verb gives up
// on a daemon that is only busy.
Result<std::string> RpcClient::askedAgainWhileBusy(const std::function<Result<std::string>()>& once) {
  const io_ctx::Clock& clock = io_ctx::systemClock();
  std::int64_t until = clock.monotonicMs() + kBusyRetryMs;
  // At clock 1000 the window ends at 1000 + kBusyRetryMs, or at the exchange deadline if that
  // comes earlier.
  if (exchange_deadline_ms) until = std::min(until, *exchange_deadline_ms);
  // A busy reply closes the client, and close() drops both expectations. Without these copies the
  // next attempt would send an empty version request and no longer state what build it expects.
  const auto version = expected_version;
  const auto build_hash = expected_build_hash;
  std::uint64_t backoff = 10;
  for (;;) {
    auto reply = once();
    // A success, any error but ServerBusy, or a client without a stored endpoint ends the loop
    // after this attempt.
    if (reply || reply.error() != Error::ServerBusy || !redial) return reply;
    if (clock.monotonicMs() + static_cast<std::int64_t>(backoff) >= until) return reply;
    clock.sleepMs(backoff);
    backoff = std::min<std::uint64_t>(backoff * 2, 250);
    // A failed dial is reported as ServerBusy, the condition that led to it, and not by its own
    // connect error.
    if (auto again = dialAgain(until); !again) return fail(Error::ServerBusy);
    expected_version = version;
    expected_build_hash = build_hash;
  }
}

// `redial` must be set, and the old socket must already be closed: `stream` is overwritten below,
// not released. Both hold in askedAgainWhileBusy, where a busy reply has gone through close().
Result<void> RpcClient::dialAgain(std::int64_t deadline_ms) {
  std::optional<net_compat::Stream> s;
  if (const auto* path = std::get_if<std::string>(&redial->value)) {
    s = KEL_TRY(net_compat::dialUnixSocketTo(*path, deadline_ms));
  } else {
    auto address = net_compat::Address::initIp4({127, 0, 0, 1}, std::get<std::uint16_t>(redial->value));
    s = KEL_TRY(net_compat::tcpConnectToAddressUntil(address, deadline_ms));
  }
  const int fd = s->release();
  // A new socket starts without a receive timeout. The last one set by setReadTimeout comes first,
  // then the budget: after a timeout of 2000 under a budget of 5000 the new socket gets 2000.
  std::optional<std::uint32_t> timeout = read_timeout_ms;
  if (!timeout && read_budget.kind == ReadBudget::Kind::ms) timeout = read_budget.ms;
  if (timeout && *timeout != 0) {
    if (auto r = installTimeout(fd, *timeout); !r) {
      ::close(fd);
      return fail(r.error());
    }
  }
  stream = fd;
  read_budget_applied = true;
  return {};
}

// Writes both frames before reading anything, which saves a round trip, and then reads the replies
// in the order sent. The call's reply is read only after the version reply was accepted.
Result<std::string> RpcClient::sendVersionAndFirstCallOnce(std::uint8_t method, std::string_view payload) {
  first_request_pending = false;
  auto fails = [this](Error e) {
    close();
    return fail(e);
  };
  std::string version_payload = versionRequestPayload();
  // Both sizes are checked before the first byte goes out, so an oversized call does not leave a
  // lone version frame with the daemon.
  if (version_payload.size() > rpc_wire::kMaxPayloadLen || payload.size() > rpc_wire::kMaxPayloadLen) {
    return fails(Error::Overflow);
  }
  std::string version_frame = frameOf(kVersion, version_payload);
  std::string request_frame = frameOf(method, payload);
  Wiped wiped{request_frame};
  if (auto w = writeAllBounded(version_frame); !w) return fails(w.error());
  if (auto w = writeAllBounded(request_frame); !w) {
    if (w.error() == Error::BrokenPipe || w.error() == Error::ConnectionResetByPeer) {
      // The daemon may have answered the version frame and hung up (a full
      // pool): its refusal says more than the broken pipe.
      if (auto vr = readResponsePayload(kVersion)) {
        if (auto accepted = acceptVersionReply(*vr); !accepted) return fails(accepted.error());
      }
    }
    // Reached when no version reply could be read or when it was an acceptance; in either case the
    // original write error is the one to report.
    return fails(w.error());
  }
  auto version_reply = readResponsePayload(kVersion);
  if (!version_reply) return fails(version_reply.error());
  if (auto accepted = acceptVersionReply(*version_reply); !accepted) return fails(accepted.error());
  // The version reply answered the handshake, not the call: a daemon that
  // drops the call after it gave no answer to it.
  response_received_for_last_call = false;
  auto reply = readResponsePayload(method);
  if (!reply) return fails(reply.error());
  return reply;
}

// ---- typed calls --------------------------------------------------------------

Result<std::string> RpcClient::shellList(std::optional<std::string_view> prefix) {
  // No prefix sends {}, while an empty one sends {"prefix":""}, so the daemon can tell the two
  // apart.
  std::string payload = "{}";
  if (prefix) {
    payload = "{\"prefix\":\"";
    appendJsonEscaped(payload, *prefix);
    payload += "\"}";
    // The limit covers the whole JSON text. {"prefix":""} takes 13 bytes, which leaves 243 for the
    // prefix, and fewer when characters need escaping.
    if (payload.size() > 256) return fail(Error::NameTooLong);
  }
  return sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_list), payload);
}

Result<std::string> RpcClient::shellListOne(std::string_view backing_id) {
  std::string payload = "{\"backing_id\":\"";
  appendJsonEscaped(payload, backing_id);
  payload += "\"}";
  // Here the fixed text takes 17 bytes, leaving 239 for the escaped id.
  if (payload.size() > 256) return fail(Error::NameTooLong);
  return sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_list), payload);
}

// Sorts the daemon's answer into settled outcomes and errors. A slot that has materialized or is
// gone is a settlement, since there is nothing left to release; a token mismatch is an error of
// its own, and the remaining refusals become RpcError.
Result<ReleaseSettlement> RpcClient::shellReleaseUnmaterializedWithOperation(
    std::string_view backing_id, release_authority::ReleaseAuthority& authority, std::string_view operation_id) {
  std::string request;
  Wiped wiped{request};
  request.reserve(150);
  request += "{\"backing_id\":\"";
  appendJsonEscaped(request, backing_id);
  request += "\",\"release_token\":\"";
  authority.appendJsonString(request);
  request += "\",\"operation_id\":\"";
  appendJsonEscaped(request, operation_id);
  request += "\"}";
  auto reply = sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_release_unmaterialized), request);
  // Clears the token as soon as the exchange is over, not only when the guard runs at the end of
  // the function.
  wipe(request);
  if (!reply) return fail(reply.error());
  auto tree = strict_json::parseTree(*reply);
  if (!tree) return fail(Error::RpcError);
  if (tree->root().kind == Kind::Object) {
    if (const auto* e = tree->root().find("error")) {
      if (e->kind != Kind::String) return fail(Error::RpcError);
      // The daemon's wording is matched exactly: a changed phrase would turn a settlement into an
      // RpcError.
      if (e->text == "shell slot materialized") return ReleaseSettlement::materialized;
      if (e->text == "shell slot not found") return ReleaseSettlement::absent;
      if (e->text == "shell slot release token mismatch") return fail(Error::ShellSlotReleaseTokenMismatch);
      return fail(Error::RpcError);
    }
  }
  // Errors in an object were handled above, so this demands ok: true, and it also refuses a reply
  // that is not an object.
  KEL_TRY_VOID(ensureOkResponse(*reply));
  return ReleaseSettlement::released;
}

Result<shell_birth::ClaimReply> RpcClient::shellBirthClaim(const shell_birth::ClaimCommand& command) {
  // Set before the handshake so that the version exchange below runs under the same limit. On a
  // closed client it fails here, before anything is sent.
  KEL_TRY_VOID(setReadTimeout(shell_rpc_ms));
  // The handshake is made on its own, not bundled with the claim: whether the daemon supports
  // claims is known only from its reply, and a claim must not go out before that.
  if (first_request_pending) (void)KEL_TRY(version());
  if (!shell_birth_supported) return fail(Error::UnsupportedShellBirth);
  // A working copy, since the fields below may be dropped or wiped while the caller's command
  // stays as it was.
  shell_birth::ClaimCommand sent = command;
  if (!birth_refusal_supported) {
    // For a daemon without refusal support, a refusal command has nothing left to say and fails,
    // whereas no_effect still makes sense and only loses its optional reason.
    if (sent.kind == shell_birth::ClaimCommand::Kind::refusal) return fail(Error::UnsupportedShellBirth);
    if (sent.kind == shell_birth::ClaimCommand::Kind::no_effect) sent.refusal.reset();
  }
  std::string request = writeClaimRequest(sent);
  Wiped wiped{request};
  // The token now lives in `request`, which the guard clears; this removes the second copy.
  if (sent.release_token) wipe(*sent.release_token);
  return birthClaimExchange(request);
}

Result<shell_birth::ClaimReply> RpcClient::birthClaimExchange(std::string_view request) {
  auto reply = KEL_TRY(sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::shell_birth), request));
  auto parsed = KEL_TRY(readClaimReply(reply));
  if (parsed.version != 1) return fail(Error::UnsupportedShellBirth);
  // Only an observed outcome carries an envelope. Its meaning is checked here, so a caller does
  // not receive a contradictory one.
  if (const auto* observed = std::get_if<shell_birth::ClaimReply::Observed>(&parsed.outcome)) {
    KEL_TRY_VOID(checkBirthEnvelope(observed->envelope));
  }
  return parsed;
}

Result<bool> RpcClient::discoverLifecycleRestore() {
  detached_agent_grant = DetachedAgentGrant::unsupported;
  handshake_answered = false;
  lifecycle_restore_supported = false;
  first_request_pending = false;
  // Sends {} instead of the expectations, so the question can be asked without naming a version.
  // It goes out once, with no busy retry: a busy daemon gives ServerBusy and a closed client.
  auto reply = KEL_TRY(sendRequestSequential(kVersion, "{}"));
  KEL_TRY_VOID(acceptVersionReply(reply));
  return lifecycle_restore_supported;
}

// A refusal by the daemon is a successful Result holding a ResolveProjectRootFailure. A failed
// Result means that the exchange broke or that the reply had the wrong shape.
Result<ResolveResult> RpcClient::resolveProjectRoot(std::string_view raw_project_root) {
  std::string request = "{\"raw_project_root\":\"";
  appendJsonEscaped(request, raw_project_root);
  request += "\"}";
  auto reply = KEL_TRY(sendRequest(static_cast<std::uint8_t>(rpc_wire::MethodId::resolve_project_root), request));
  auto tree = strict_json::parseTree(reply);
  if (!tree || tree->root().kind != Kind::Object) return fail(Error::ProjectRootInvalidResponse);
  const auto& root = tree->root();
  if (const auto* e = root.find("error")) {
    const auto* raw = root.find("raw");
    const auto* resolved = root.find("resolved");
    if (e->kind != Kind::String || !raw || raw->kind != Kind::String) return fail(Error::ProjectRootInvalidResponse);
    ResolveProjectRootFailure f{std::string(e->text), std::string(raw->text), std::nullopt};
    // A missing `resolved` and a null one both mean that no path was reached. For
    // {"error":"x","raw":"/a","resolved":null} the failure holds "x", "/a" and no resolved path.
    if (resolved && resolved->kind != Kind::Null) {
      if (resolved->kind != Kind::String) return fail(Error::ProjectRootInvalidResponse);
      f.resolved = std::string(resolved->text);
    }
    return ResolveResult{std::move(f)};
  }
  const auto* resolved = root.find("resolved");
  if (!resolved || resolved->kind != Kind::String) return fail(Error::ProjectRootInvalidResponse);
  return ResolveResult{std::string(resolved->text)};
}

}  // namespace kel::rpc_client

#if defined(KEL_TEST_SEAMS)
namespace kel::rpc_client {
// The view points into this client's buffer, so it is valid only until the next handshake or the
// end of the client.
auto RpcClient::peerSourceId() const -> std::string_view { return {peer_source_id_buf.data(), peer_source_id_len}; }
}  // namespace kel::rpc_client
#endif
