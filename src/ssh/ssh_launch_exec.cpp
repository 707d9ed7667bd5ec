// Running a decoded prepared launch: the ticket and internal variables,
// the hold deadline, the creator proven again (file and owner service), the
// master named by the record's proof, the child's agent environment, the
// final `ssh` words, and the exec that replaces this process.
//
// The gate's exchanges (admission metadata, then exec evidence for a
// launch that authenticates), the upload status acknowledgement of an
// image upload, and release staging over the stage's master under its
// channel lock all run before the final words are assembled.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "agent_gate/admission_exchange.h"
#include "agent_gate/agent_gate.h"
#include "base/hex.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/text_sanitize.h"
#include "session_host/release_authority.h"
#include "ssh/ssh_launch.h"
#include "ssh/ssh_owner_client.h"
#include "ssh/ssh_pool.h"

namespace kel::ssh_launch {
namespace {

// Takes the form setStart writes: 16 lower-case hex digits, zero padded, so 42 must arrive as
// 000000000000002a. Zero is refused, which leaves it free to stand for "no ticket" in execute.
bool isTicket(std::string_view v) {
  return v.size() == 16 && hex::isLowerHex(v) && v != "0000000000000000";
}

// Only the remaining span crosses from one clock to the other: a deadline 5,000 ms ahead on the
// wall clock becomes monotonic now plus 5,000. Later steps of the wall clock therefore don't move
// a hold already computed. A wall time in the past gives a negative span.
io_ctx::MonotonicMs monotonicFromWall(std::int64_t wall_ms) {
  const std::int64_t left = wall_ms - io_ctx::systemClock().wallMs();
  return io_ctx::MonotonicMs::now().plus(left);
}

constexpr auto log = kel::log::scoped("ssh_pool");
// Upper bound on one release stage, applied on top of the hold: with 45,000 ms left the stage gets
// 30,000, with 12,000 left it gets 12,000.
constexpr std::int64_t kStageMaxMs = 30000;
constexpr std::int64_t kSliceMs = 50;
// Bounds the memcpy into sun_path and leaves room for the closing NUL.
constexpr std::size_t kUploadPathMax = 103;
// 4 bytes of tag, 16 of nonce, 1 of phase and 3 of zeros.
constexpr std::size_t kFrameLen = 24;

// "SUI1", the 16-byte nonce, the phase (0 riding the master, 1 on a
// connection of its own, 2 the peer's answer), three zero bytes.
std::array<char, kFrameLen> uploadFrame(const std::array<std::uint8_t, 16>& nonce, std::uint8_t phase) {
  // Zero-filled first, so bytes 21 to 23 need no write of their own. acknowledgeUploadStatus
  // compares whole frames, so these bytes count too.
  std::array<char, kFrameLen> f{};
  std::memcpy(f.data(), "SUI1", 4);
  std::memcpy(f.data() + 4, nonce.data(), nonce.size());
  f[20] = static_cast<char>(phase);
  return f;
}

// Waits for `events` on fd in slices of at most 50 ms until the hold:
// false once the hold passed.
bool waitFor(int fd, short events, io_ctx::MonotonicMs hold) {
  // The clock is read again on each pass, so a slice that times out or is interrupted comes back
  // to the deadline test: 120 ms left is waited as about 50, 50 and 20. A true result may also
  // mean an error or hang-up on fd, which the caller's send or recv then finds.
  for (;;) {
    const auto left = io_ctx::MonotonicMs::now().msUntil(hold);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, kSliceMs)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next call reports it
  }
}

// The upload status peer is told how the upload runs and must answer the
// same frame with phase 2, then end its stream.
Result<void> acknowledgeUploadStatus(std::string_view value, bool mux_only, io_ctx::MonotonicMs hold) {
  // Splits at the last colon, so the path may hold colons itself: "/run/a:b:<32 hex>" gives the
  // path "/run/a:b". The value is fully checked before a socket is opened.
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return fail(Error::InvalidUploadStatus);
  const std::string_view path = value.substr(0, colon);
  const std::string_view hex_nonce = value.substr(colon + 1);
  std::array<std::uint8_t, 16> nonce{};
  // These tests must come before the copies below: the length limit protects sun_path, and 32
  // digits fill the 16-byte nonce exactly. A NUL inside the path would make the kernel see a
  // shorter path than the one checked here.
  if (path.empty() || path.size() > kUploadPathMax || path[0] != '/' ||
      path.find('\0') != std::string_view::npos || hex_nonce.size() != 32 ||
      !hex::decode(hex_nonce, nonce.data(), true)) {
    return fail(Error::InvalidUploadStatus);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  // Closes the descriptor on every return below, early failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The zero fill supplies the NUL after the path, since memcpy copies only the path's own bytes.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (net_compat::connectUnixPatiently(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr, hold.value()) != 0) {
    return fail(Error::InvalidUploadStatus);
  }
  const auto frame = uploadFrame(nonce, mux_only ? 0 : 1);
  std::size_t sent = 0;
  // The peer is checked once, after the first wait and before the first byte, so a peer that fails
  // the check never receives the nonce.
  bool peer_checked = false;
  while (sent < frame.size()) {
    if (!waitFor(fd, POLLOUT, hold)) return fail(Error::PreparedLaunchAdmissionRefused);
    if (!peer_checked) {
      // The peer must be this account's, like every socket of a home.
      if (!net_compat::requireOwnPeer(fd)) return fail(Error::InvalidUploadStatus);
      peer_checked = true;
    }
    // MSG_NOSIGNAL turns a peer that has closed into an error return; without it SIGPIPE could end
    // the process. The send may be partial, so `sent` carries the position into the next pass.
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      // These are not failures; the loop goes back through waitFor, which keeps the hold in force.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (errno == ENOTCONN || errno == ECONNREFUSED || errno == ENOENT) return fail(Error::InvalidUploadStatus);
      return fail(Error::ConnectionFailed);
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The spare byte exposes an answer that is too long: a 25th byte makes `have` exceed 24 and is
  // refused. With exactly 24 bytes of room, the next recv would ask for zero bytes and its 0 would
  // look like the end of the stream.
  std::array<char, kFrameLen + 1> got{};
  std::size_t have = 0;
  for (;;) {
    if (!waitFor(fd, POLLIN, hold)) return fail(Error::PreparedLaunchAdmissionRefused);
    const ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return fail(Error::PreparedLaunchAdmissionRefused);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
    if (have > kFrameLen) return fail(Error::InvalidUploadStatus);
  }
  // Runs only after the peer has ended its stream. A short answer, another nonce or another phase
  // is refused, so an echo of the frame sent, phase 0 or 1, doesn't count as an acknowledgement.
  if (have != kFrameLen || std::memcmp(got.data(), uploadFrame(nonce, 2).data(), kFrameLen) != 0) {
    return fail(Error::InvalidUploadStatus);
  }
  return {};
}

// Unlike the socket requireSocket mints for a receipt check, this one also carries the creator,
// because commands are built to ride it.
Result<ssh::ControlSocket> socketOf(const Proof& proof, const ssh_executable::Binding& creator) {
  auto s = KEL_TRY(ssh::ControlSocket::mint(proof.socket, proof.digest));
  s.creator = creator;
  return s;
}

}  // namespace

Result<void> requireSocket(const Proof& proof) {
  auto s = KEL_TRY(ssh::ControlSocket::mint(proof.socket, proof.digest));
  auto seen = s.check();
  switch (seen.kind) {
    // A master still being established counts as absent: only a finished, verified receipt will
    // do.
    case ssh::control_receipt::Outcome::Kind::absent:
    case ssh::control_receipt::Outcome::Kind::establishing: return fail(Error::ControlMasterAbsent);
    case ssh::control_receipt::Outcome::Kind::unverified: return fail(Error::ControlSocketUnverified);
    case ssh::control_receipt::Outcome::Kind::verified:
      // A proof without an instance accepts whichever verified master holds the socket. With one,
      // a different master at the same path is refused even though its receipt is verified.
      if (proof.instance && *proof.instance != seen.instance) return fail(Error::ControlSocketUnverified);
      return {};
  }
  // Reached only by a kind the switch doesn't name, and refuses it.
  return fail(Error::ControlSocketUnverified);
}

// The image is checked on both sides of the owner service exchange, so a file that changes while
// the service is answering is still caught. execute calls this again after each step that may
// wait.
Result<void> verifyUntil(const PreparedSshLaunch& record, io_ctx::MonotonicMs hold) {
  auto now = io_ctx::MonotonicMs::now();
  if (now.reached(hold)) return fail(Error::PreparedLaunchAdmissionRefused);
  KEL_TRY_VOID(record.creator.image.check());
  // The owner exchange gets at most one second, or less when the hold is nearer: 400 ms left means
  // 400 ms.
  auto until = io_ctx::MonotonicMs::min(hold, now.plus(1000));
  auto client = KEL_TRY(ssh_owner_client::Client::connectWithSelection(record.home, until.value()));
  // The service is told the full hold as wall time, not the shorter `until`, which only limits
  // this exchange. It is computed after connecting, from both clocks read together.
  const std::int64_t stated_wall = io_ctx::systemClock().wallMs() + io_ctx::MonotonicMs::now().msUntil(hold);
  KEL_TRY_VOID(client.verifyCreator(record.creator, until.value(), stated_wall));
  return record.creator.image.check();
}

// Erasing comes first and happens even without a ticket, so values inherited from an outer launch
// can't reach the new process. The buffer holds 16 digits and the NUL; ticket 255 becomes
// 00000000000000ff.
Result<void> setStart(io_ctx::EnvMap& environment, std::optional<std::uint64_t> ticket) {
  environment.erase(std::string(env_vars::name(env_vars::Var::KEL_INTERNAL_SSH_START_V1)));
  environment.erase(std::string(env_vars::name(env_vars::Var::KEL_INTERNAL_UPLOAD_STATUS_V1)));
  if (ticket) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(*ticket));
    environment[std::string(env_vars::name(env_vars::Var::KEL_INTERNAL_SSH_START_V1))] = hex;
  }
  return {};
}

// Each step that can wait is bounded by the hold and followed by fresh checks, so that what was
// proved early still stands at the exec. Keep that pattern when adding a step. Every return is an
// error, since success replaces the process.
name_refusal::Refused<void> execute(const Decoded& decoded) {
  const PreparedSshLaunch& record = decoded.parsed;
  // An opt-out in this process's own environment overrides the record: SSH_AUTH_SOCK is then
  // removed whatever record.agent says, and the builders get the same posture.
  const bool agents_disabled = agent_selection::postureFromAgentVar(env_vars::get(env_vars::Var::KEL_AGENT)) ==
                               agent_selection::Posture::opted_out;
  const auto locator = record.locator();
  const bool upload = record.role.kind == Role::Kind::image_upload;
  std::uint64_t ticket = 0;
  if (locator) {
    auto v = env_vars::get(env_vars::Var::KEL_INTERNAL_SSH_START_V1);
    if (!v || !isTicket(*v)) return fail(Error::PreparedLaunchAdmissionRefused);
    std::array<std::uint8_t, 8> bytes{};
    (void)hex::decode(*v, bytes.data(), true);  // isTicket checked the digits
    // The first byte ends up highest, so the digits read as one big-endian number:
    // 0000000000000102 gives 258.
    for (std::uint8_t b : bytes) ticket = ticket << 8 | b;
  }
  std::optional<std::string> upload_status;
  if (upload) {
    auto v = env_vars::get(env_vars::Var::KEL_INTERNAL_UPLOAD_STATUS_V1);
    if (!v) return fail(Error::InvalidUploadStatus);
    // An owned copy, taken before the variable is dropped from the environment below.
    upload_status = std::string(*v);
  }
  const std::string_view internal[] = {env_vars::name(env_vars::Var::KEL_INTERNAL_SSH_START_V1),
                                       env_vars::name(env_vars::Var::KEL_INTERNAL_UPLOAD_STATUS_V1)};
  // Must follow both reads above and precede getEnvMap, so that the environment handed to ssh is
  // captured without these names.
  KEL_TRY_VOID(io_ctx::dropEnvironNames(internal));

  const auto budgets = ssh_budgets::loadFromEnv();
  const std::int64_t backstop_wall = io_ctx::systemClock().wallMs() + budgets.auth_backstop_ms;
  std::int64_t hold_wall = backstop_wall;
  io_ctx::MonotonicMs hold = monotonicFromWall(hold_wall);
  // Captures `hold` by reference, so it follows the tighter value set after admission.
  auto checkHold = [&]() -> Result<void> {
    if (io_ctx::MonotonicMs::now().reached(hold)) return fail(Error::PreparedLaunchAdmissionRefused);
    return {};
  };

  // The gate's word on this launch: how it was admitted and until when,
  // then (for a launch that authenticates) the evidence file ssh touches.
  std::optional<admission_exchange::Kind> kind;
  // Stays empty for a launch without a locator and for an upload riding the master; no evidence
  // options are added then.
  std::optional<agent_gate::ExecEvidence> evidence;
  admission_exchange::Metadata meta;
  std::int64_t admission_deadline = 0;
  if (locator) {
    meta.id = locator->id;
    meta.manifest = decoded.manifest;
    auto admitted = KEL_TRY(admission_exchange::receiveMetadata(
        locator->endpoint, {ticket, meta, admission_exchange::Operation::metadata}, backstop_wall));
    if (admitted.deadline_ms <= io_ctx::systemClock().wallMs()) return fail(Error::PreparedLaunchAdmissionRefused);
    admission_deadline = admitted.deadline_ms;
    // Admission can only shorten the hold. With the backstop at 60,000, a deadline of 45,000 gives
    // 45,000, while 90,000 leaves 60,000. admission_deadline keeps the unclipped value, because
    // the evidence exchange takes both.
    hold_wall = std::min(backstop_wall, admitted.deadline_ms);
    hold = monotonicFromWall(hold_wall);
    KEL_TRY_VOID(checkHold());
    const bool upload_kind = admitted.kind == admission_exchange::Kind::upload_mux_only ||
                             admitted.kind == admission_exchange::Kind::upload_independent;
    // Role and admitted kind must agree in both directions: an upload admitted as an ordinary
    // launch is refused, and so is the reverse.
    if (upload != upload_kind) return fail(Error::PreparedLaunchAdmissionRefused);
    kind = admitted.kind;
    if (!upload) {
      evidence = KEL_TRY(agent_gate::ExecEvidence::receive(locator->endpoint, meta, ticket, hold_wall,
                                                           admission_deadline));
    }
  }
  // An empty `kind` compares unequal, so this is false for a launch without a locator.
  const bool upload_mux = kind == admission_exchange::Kind::upload_mux_only;

  KEL_TRY_VOID(checkHold());
  KEL_TRY_VOID(verifyUntil(record, hold));

  auto env = KEL_TRY(io_ctx::getEnvMap());
  const std::string auth_sock(env_vars::name(env_vars::Var::SSH_AUTH_SOCK));
  if (agents_disabled) {
    env.erase(auth_sock);
  } else {
    switch (record.agent.kind) {
      case ssh_command::AgentEnv::Kind::inherit: break;
      case ssh_command::AgentEnv::Kind::set: env[auth_sock] = record.agent.path; break;
      case ssh_command::AgentEnv::Kind::remove: env.erase(auth_sock); break;
    }
  }

  if (upload) {
    if (upload_mux) {
      KEL_TRY_VOID(requireSocket(record.role.proof));
    } else if (auto s = ssh::ControlSocket::mint(record.role.proof.socket, record.role.proof.digest)) {
      // An independent upload makes its own connection, so an unverified master is only logged,
      // and a proof that can't be minted is passed over.
      if (s->check().kind == ssh::control_receipt::Outcome::Kind::unverified) {
        log.warn("master destination unverified host={} sock={}; leaving existing master untouched hint={}",
                 text_sanitize::escapeControlsForLog(record.options.host),
                 text_sanitize::escapeControlsForLog(s->path), ssh_command::exitHint(s->path, record.options.host));
      }
    }
    // The peer hears "riding the master" only after requireSocket has confirmed one. Evidence for
    // an independent upload is fetched only once the peer has answered.
    KEL_TRY_VOID(acknowledgeUploadStatus(*upload_status, upload_mux, hold));
    KEL_TRY_VOID(checkHold());
    if (!upload_mux) {
      evidence = KEL_TRY(agent_gate::ExecEvidence::receive(locator->endpoint, meta, ticket, hold_wall,
                                                           admission_deadline));
    }
    KEL_TRY_VOID(checkHold());
    // The peer may have used much of the hold to answer, so the creator, and the master if ridden,
    // are proved again.
    KEL_TRY_VOID(verifyUntil(record, hold));
    if (upload_mux) KEL_TRY_VOID(requireSocket(record.role.proof));
  }

  // Shared by the stage and the main command. The agent environment is set to inherited because
  // the record's choice has already been applied to `env`, which both commands receive.
  auto builderFor = [&](const Options& o, std::string remote) {
    ssh_command::SshCommandBuilder b;
    b.executable = record.creator.image;
    b.host = o.host;
    b.ssh_config = o.ssh_config;
    b.connect_timeout = o.connect_timeout;
    b.session_log_path = o.session_log_path;
    b.mux_target = o.mux_target;
    b.refuse_pty = o.refuse_pty;
    b.clear_forwardings = o.clear_forwardings;
    b.allocate_pty = o.allocate_pty;
    b.forward_agent = o.forward_agent;
    b.key_only_auth = o.key_only_auth;
    b.remote_command = std::move(remote);
    b.invocation = ssh_command::Invocation::final_exec;
    b.purpose = ssh_command::Purpose::foreground;
    b.agent_env = ssh_command::AgentEnv::inherited();
    b.agent_posture = agents_disabled ? agent_selection::Posture::opted_out : agent_selection::Posture::ordinary;
    return b;
  };

  // Release staging: the token goes to the remote host over the stage's
  // master, under its channel lock, before the main command names it.
  std::optional<release_authority::Reference> staged;
  if (record.stage) {
    const Stage& st = *record.stage;
    KEL_TRY_VOID(checkHold());
    release_authority::Binding binding{record.home, st.target, std::nullopt};
    auto* authority = KEL_TRY(release_authority::consume(binding, st.reference, io_ctx::systemClock().wallMs()));
    // Drops the consumed authority on every way out of this block, failures included.
    struct Drop {
      release_authority::ReleaseAuthority* a;
      ~Drop() { a->drop(); }
    } drop{authority};
    auto socket = KEL_TRY(socketOf(st.proof, record.creator));
    auto b = builderFor(st.options, st.remote_command);
    // The stage runs as a child and control returns here; only the main command replaces the
    // process.
    b.invocation = ssh_command::Invocation::child;
    auto riding = KEL_TRY(b.buildRiding({&socket, ssh_command::Role::mux_only}));
    riding.deadline = hold.value();
    constexpr std::string_view kSock = ".sock";
    if (!socket.path.ends_with(kSock)) return fail(Error::InvalidControlPath);
    // The lock sits beside the socket: /x/a.sock gives /x/a.channel.lock.
    const std::string lock_path = socket.path.substr(0, socket.path.size() - kSock.size()) + ".channel.lock";
    const auto lock_deadline = io_ctx::MonotonicMs::min(io_ctx::MonotonicMs::now().plus(budgets.channel_lock_ms), hold);
    auto channel = KEL_TRY(ssh::acquireChannelGate(lock_path, lock_deadline));
    // Checked only once the lock is held, since waiting for it may have taken a while.
    KEL_TRY_VOID(ssh_command::verifyCreator(socket, hold.value()));
    auto argv = KEL_TRY(ssh_command::renderStart(riding.words, riding.control_at, st.options.host, socket,
                                                 riding.riding.role));
    // Measured again after the lock wait. The test for zero or less must precede the cast, which
    // would turn a negative remainder into a huge unsigned timeout.
    const std::int64_t left = io_ctx::MonotonicMs::now().msUntil(hold);
    if (left <= 0) return fail(Error::PreparedLaunchAdmissionRefused);
    const auto timeout = static_cast<std::uint32_t>(std::min<std::int64_t>(left, kStageMaxMs));
    staged = KEL_TRY(ssh::runReleaseTransferStage(argv, *authority, timeout, st.target,
                                                  ssh::StageRefusalSource::caller, &env, riding.caller_env,
                                                  st.options.host));
    // Released before the checks below, so others waiting for the channel aren't held up by the
    // owner exchange.
    channel.release();
    KEL_TRY_VOID(checkHold());
    KEL_TRY_VOID(verifyUntil(record, hold));
  }

  std::string remote;
  if (record.remote.kind == Remote::Kind::complete) {
    remote = record.remote.complete;
  } else {
    // A release slot can only be filled with the reference the stage returned; without a stage
    // there is nothing to put between prefix and suffix.
    if (!staged) return fail(Error::ReleaseTransferStageRefused);
    const auto digits = staged->print();
    remote = record.remote.prefix + std::string(digits.data(), digits.size()) + record.remote.suffix;
  }

  auto b = builderFor(record.options, remote);
  std::vector<std::string> words;
  // For an upload the gate's admission decides, not the role alone: the same record connects on
  // its own or rides the master.
  const bool independent = record.role.kind == Role::Kind::independent_pty || (upload && !upload_mux);
  if (independent) {
    auto built = KEL_TRY(b.buildWithEnv());
    words = std::move(built.argv);
  } else {
    const ssh_command::Role riding_role = record.role.kind == Role::Kind::control_request
                                              ? ssh_command::Role::control_request
                                          : record.role.kind == Role::Kind::riding_session
                                              ? ssh_command::Role::session
                                              : ssh_command::Role::mux_only;
    auto socket = KEL_TRY(socketOf(record.role.proof, record.creator));
    auto riding = KEL_TRY(b.buildRiding({&socket, riding_role}));
    riding.deadline = hold.value();
    words = KEL_TRY(riding.start(ssh_command::CopyStarter{}));
  }
  // Guards words.front() and argv[0] below.
  if (words.empty()) return fail(Error::InvalidPreparedSshLaunch);
  if (evidence) {
    // The evidence options follow the executable, before every other word.
    std::vector<std::string> final_words{words.front()};
    KEL_TRY_VOID(evidence->appendFinalOptions(final_words));
    // Starts at the second word because the executable is already in place: {ssh, -t, host}
    // becomes {ssh, evidence options, -t, host}.
    final_words.insert(final_words.end(), std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
    words = std::move(final_words);
  }

  KEL_TRY_VOID(checkHold());
  KEL_TRY_VOID(verifyUntil(record, hold));

  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> block;
  block.reserve(env.size());
  for (auto& [k, v] : env) block.push_back(k + "=" + v);
  // Pointers are taken in a second pass, once `block` is complete, because growing the vector
  // could move its strings. `words` and `block` must stay unchanged until execve.
  std::vector<char*> envp;
  for (auto& e : block) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The master is looked at as late as possible, and the hold is tested after it because that
  // check takes time as well.
  if (upload_mux) KEL_TRY_VOID(requireSocket(record.role.proof));
  KEL_TRY_VOID(checkHold());
  ::execve(argv[0], argv.data(), envp.data());
  return fail(errno_error::fromErrno(errno_error::Family::exec, errno));
}

VerbFailure runVerb(std::span<const std::string_view> chunks, std::optional<std::string_view> view) {
  auto decoded = decode(chunks, view);
  if (!decoded) return {VerbFailure::Stage::refused, decoded.error()};
  auto ran = execute(*decoded);
  // execute has no successful return, so this branch only makes sure that a launch which somehow
  // came back is still reported as a failure.
  if (ran) return {VerbFailure::Stage::ran_nothing, Error::Unexpected};
  return {VerbFailure::Stage::ran_nothing, ran.error()};
}

}  // namespace kel::ssh_launch
