/*
 * The installed hooks run around the birth and death of a session's shell. Before the spawn, the
 * name is checked, the home is bound into the environment, the agent socket is prepared, and the
 * agent and resume records are packed into one fixed-size startup payload. After the fork, the
 * inherited agent is dropped and the moment logged; once the child is reaped, its key is discarded
 * and its death published. The hooks share one immutable set of services, and each service may be
 * absent. The pack and unpack functions are pairs and must change together.
 */
#include "session_host/spawn_hooks.h"

#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "session_host/dod_dir.h"
#include "session_host/host_loop_pane.h"
#include "session_host/host_record.h"

namespace kel::spawn_hooks {

namespace {

// "/a/b//" gives "/a" and "/a" gives "/". The root itself and a name without a slash have no
// parent, which callers must handle.
std::optional<std::string> parentOf(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  auto slash = dir.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return dir.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  return std::string(dir.substr(0, slash));
}

// Low byte first: 258 is stored as 2, 1. Values above 65535 lose their high bits, so callers must
// keep lengths within 16 bits.
void putU16(char* at, std::size_t v) {
  at[0] = static_cast<char>(v & 0xFF);
  at[1] = static_cast<char>((v >> 8) & 0xFF);
}

std::size_t getU16(const char* at) {
  // The casts to unsigned char matter where char is signed: a byte of 0xFF would otherwise widen
  // to a negative number and spoil the length.
  return static_cast<unsigned char>(at[0]) | static_cast<std::size_t>(static_cast<unsigned char>(at[1])) << 8;
}

name_refusal::Refused<embedder::PreSpawnResult> bindAgentBeforeSpawn(const embedder::PreSpawnContext& c, const Services& s) {
  KEL_TRY_VOID(dod_dir::checkSessionName(c.session_name));
  auto home = parentOf(c.cfg.socket_dir);
  if (!home) {
    log::default_log.err("agent socket refused session={} socket_dir={} has no parent", c.session_name,
                         text_sanitize::escapeControlsForLog(c.cfg.socket_dir));
    return std::unexpected(Error::AgentSocketHomeMissing);
  }
  // This changes the environment of the whole process and comes before the services run, so they
  // already see the bound home and search path.
  KEL_TRY_VOID(bindDaemonHome(*home));
  auto handle = KEL_TRY(handleOf(c.session_name));

  embedder::PreSpawnResult r;
  StartupRecord record;
  if (s.prepareAgent) {
    auto agent = s.prepareAgent(*home, handle, c.data);
    if (!agent) {
      // A refusal naming what lay at the name is the start's one sentence
      // to its user; an error line too would say it twice, first.
      if (agent.error().sentence().empty()) {
        log::default_log.err("agent socket bind failed session={} home={} handle={} err={}", c.session_name,
                             text_sanitize::escapeControlsForLog(*home), handle, errorName(agent.error()));
      } else {
        log::default_log.info("agent socket bind refused session={} home={} handle={} err={}", c.session_name,
                              text_sanitize::escapeControlsForLog(*home), handle, errorName(agent.error()));
      }
      return std::unexpected(std::move(agent.error()));
    }
    r.listener_fd = agent->listener_fd;
    if (agent->path.size() < r.unlink_path.size()) {
      std::memcpy(r.unlink_path.data(), agent->path.data(), agent->path.size());
      r.unlink_len = static_cast<std::uint16_t>(agent->path.size());
    }
    record.agent = std::move(agent->birth);
  }
  if (s.decideResume) record.resume = s.decideResume(*home, c.session_name, c.data, r.spawn_argv);
  auto payload = packStartup(record);
  if (!payload) {
    // By now the result may hold the agent's listener and socket path, so this late failure has to
    // abort the result rather than just return.
    r.abort();
    return std::unexpected(payload.error());
  }
  r.payload = *payload;
  r.startup_timeout_ms = resolveShellRpcMs(env_vars::get(env_vars::Var::KEL_SHELL_RPC_MS));
  return r;
}

}  // namespace

Result<embedder::StartupPayload> packStartup(const StartupRecord& record) {
  // The 4 is for the two length fields. An agent record of 3 bytes and a resume record of 2 need 4
  // + 3 + 2 = 9 bytes; a total equal to the payload size still fits.
  if (4 + record.agent.size() + record.resume.size() > kStartupPayloadSize)
    return std::unexpected(Error::InvalidArgument);
  embedder::StartupPayload p;
  char* at = p.bytes.data();
  putU16(at, record.agent.size());
  std::memcpy(at + 2, record.agent.data(), record.agent.size());
  at += 2 + record.agent.size();
  putU16(at, record.resume.size());
  std::memcpy(at + 2, record.resume.data(), record.resume.size());
  // The length is the full size however little was packed. unpackStartup refuses other lengths and
  // finds the records by their own length fields.
  p.len = static_cast<std::uint16_t>(kStartupPayloadSize);
  return p;
}

// Layout: one byte of kind, two of clause length, the clause, then the launch text, which runs to
// the end and needs no length. "No decision" is the empty string, which unpackResume turns back
// into the default value.
std::string packResume(const ResumeStartup& decision) {
  if (decision.kind == ResumeStartup::Kind::none) return {};
  std::string out(3, '\0');
  out[0] = static_cast<char>(decision.kind);
  putU16(out.data() + 1, decision.clause.size());
  out += decision.clause;
  out += decision.launch;
  return out;
}

// Returns nullopt for malformed bytes, which is different from empty input: that is a valid record
// with no decision.
std::optional<ResumeStartup> unpackResume(std::string_view bytes) {
  if (bytes.empty()) return ResumeStartup{};
  if (bytes.size() < 3) return std::nullopt;
  ResumeStartup r;
  const auto kind = static_cast<std::uint8_t>(bytes[0]);
  if (kind < 1 || kind > 3) return std::nullopt;
  r.kind = static_cast<ResumeStartup::Kind>(kind);
  const std::size_t clause = getU16(bytes.data() + 1);
  // The size is known to be at least 3 here, so the subtraction cannot wrap. A clause that fills
  // the rest exactly is allowed and leaves an empty launch text.
  if (clause > bytes.size() - 3) return std::nullopt;
  r.clause.assign(bytes.substr(3, clause));
  r.launch.assign(bytes.substr(3 + clause));
  // The comparison covers both directions: a launch decision must carry launch text, and the other
  // kinds must carry none.
  if ((r.kind == ResumeStartup::Kind::launch) == r.launch.empty()) return std::nullopt;
  if (r.kind == ResumeStartup::Kind::skipped && !r.clause.empty()) return std::nullopt;
  return r;
}

Result<StartupRecord> unpackStartup(const embedder::StartupPayload& p) {
  if (p.len != kStartupPayloadSize) return std::unexpected(Error::InvalidArgument);
  const char* at = p.bytes.data();
  StartupRecord r;
  std::size_t agent = getU16(at);
  // Makes sure the second length field lies inside the payload before it is read; the check after
  // it then covers the resume bytes themselves.
  if (2 + agent + 2 > kStartupPayloadSize) return std::unexpected(Error::InvalidArgument);
  r.agent.assign(at + 2, agent);
  at += 2 + agent;
  std::size_t resume = getU16(at);
  if (4 + agent + resume > kStartupPayloadSize) return std::unexpected(Error::InvalidArgument);
  r.resume.assign(at + 2, resume);
  return r;
}

std::uint32_t resolveShellRpcMs(std::optional<std::string_view> value) {
  constexpr std::uint32_t kDefault = 60000;
  if (!value || value->empty()) return kDefault;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
  // The whole value must be a number: "8000" gives 8000, while "8000ms" and a number too large for
  // 32 bits fall back to 60000. So do values outside 5000 to 600000, which are not clamped to the
  // nearest limit.
  if (ec != std::errc{} || end != value->data() + value->size()) return kDefault;
  return v >= 5000 && v <= 600000 ? v : kDefault;
}

// A name without a dot is its own handle. "s12.g3" gives "s12", so backings of one shell that
// differ only in the number after "g" share a handle; other dotted names are refused.
Result<std::string> handleOf(std::string_view session) {
  KEL_TRY_VOID(dod_dir::checkSessionName(session));
  auto dot = session.find('.');
  if (dot == std::string_view::npos) return std::string(session);
  // A backing id: "s<digits>.g<digits>".
  auto digits = [](std::string_view t) {
    if (t.empty()) return false;
    for (char ch : t)
      if (ch < '0' || ch > '9') return false;
    return true;
  };
  // The order matters: the first character is tested before the substr that starts at 1, so a dot
  // at position 0 is refused before dot - 1 could wrap.
  if (session.size() < 4 || session[0] != 's' || !digits(session.substr(1, dot - 1)) ||
      session.substr(dot, 2) != ".g" || !digits(session.substr(dot + 2)))
    return std::unexpected(Error::InvalidShellIdentity);
  return std::string(session.substr(0, dot));
}

Result<void> bindDaemonHome(std::string_view home) {
  std::string h(home);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(h.c_str(), nullptr), &::free);
  // realpath needs the home to exist, so a missing home fails here before either variable is
  // touched.
  if (!real) return std::unexpected(errno_error::fromErrno(errno_error::Family::open, errno));
  std::string path = std::string(real.get()) + "/cli:";
  auto old = env_vars::get(env_vars::Var::PATH);
  // The old value is copied into path before setenv replaces it. For "/home/u" with no PATH set,
  // the result is "/home/u/cli:/usr/bin:/bin".
  path += old ? std::string(*old) : std::string("/usr/bin:/bin");
  if (::setenv(env_vars::name(env_vars::Var::KEL_HOME).data(), real.get(), 1) != 0 ||
      ::setenv(env_vars::name(env_vars::Var::PATH).data(), path.c_str(), 1) != 0)
    return std::unexpected(Error::EnvironmentBindingFailed);
  return {};
}

// The flag tells a signal from an exit code: on Linux a raw status of 768 is exit code 3, and 9 is
// death by signal 9. A status that is neither gives nullopt.
std::optional<ExitStatus> decodeWaitStatus(std::uint32_t raw) {
  const int st = static_cast<int>(raw);
  if (WIFEXITED(st)) return ExitStatus{false, static_cast<std::uint32_t>(WEXITSTATUS(st))};
  if (WIFSIGNALED(st)) return ExitStatus{true, static_cast<std::uint32_t>(WTERMSIG(st))};
  return std::nullopt;
}

void install(host_record::Record& d, Services services) {
  auto& h = d.embedder_hooks;
  // The hooks outlive this call, so they hold the services jointly through a shared pointer.
  auto s = std::make_shared<const Services>(std::move(services));
  h.pre_spawn = [s](const embedder::PreSpawnContext& c) -> name_refusal::Refused<embedder::PreSpawnResult> {
    // Failures without a sentence are logged here. The hook's caller gets one common error code,
    // so the specific cause is found only in the log or in the sentence carried along.
    auto r = bindAgentBeforeSpawn(c, *s);
    if (!r) {
      if (r.error().sentence().empty()) {
        log::default_log.err("pre-spawn failed session={} err={}", c.session_name, errorName(r.error()));
      }
      // Nothing started; what lay at a name in the way stays named.
      name_refusal::Refusal told = std::move(r.error());
      told.error = Error::ShellBirthNoEffect;
      return std::unexpected(std::move(told));
    }
    return r;
  };
  if (s->captureBirth) h.capture_birth = s->captureBirth;
  if (s->mintChildEnv) h.child_env = s->mintChildEnv;
  // The hook already present is kept and run first; if it fails, the steps added here do not run.
  auto open_log = h.post_fork_log;
  h.post_fork_log = [open_log, s](const embedder::PostForkLogContext& c) -> Result<void> {
    if (open_log) KEL_TRY_VOID(open_log(c));
    if (s->dropInheritedAgent) KEL_TRY_VOID(s->dropInheritedAgent());
    // The log directory is "<home>/dod/logs": the home's daemon log takes
    // the moment this shell's host came to be.
    if (auto dod = parentOf(c.log_dir)) {
      if (auto home = parentOf(*dod)) host_loop::logOpenLatency(*home, c.session_name, host_loop::OpenLatencyPhase::backing_spawned,
                                                           io_ctx::systemClock().wallMs());
    }
    return {};
  };
  h.child_reaped = [s](const embedder::ChildReapedContext& c) {
    // When the socket is to be left in place, neither the key is discarded nor the death
    // published.
    if (!c.unlink_socket_on_teardown) return;
    if (s->discardAgentKey) {
      auto home = parentOf(c.cfg.socket_dir);
      auto handle = handleOf(c.session_name);
      if (home && handle) s->discardAgentKey(*home, *handle);
    }
    // Only a session that was served reports its death. The status stays empty when no wait status
    // was collected or it could not be decoded.
    if (s->publishShellDied && c.served) {
      std::optional<ExitStatus> status;
      if (c.raw_wait_status) status = decodeWaitStatus(*c.raw_wait_status);
      s->publishShellDied(c.cfg.socket_dir, c.session_name, status);
    }
  };
}

}  // namespace kel::spawn_hooks
