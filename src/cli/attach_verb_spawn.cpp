// The daemon's word on starting a backing and the refusals that withhold it.
#include "cli/attach_verb.h"

#include <string>

#include "agent/agent_path.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/owning_daemon.h"
#include "cli/io_bridge.h"
#include "session_host/socket.h"
#include "session_host/util.h"
#include "ssh/exec_command.h"
#include "state/shell_identity.h"

namespace kel::attach_verb {

using owning_daemon::isThisBuild;
using owning_daemon::terminalSafe;

namespace {

using std::string_view;
using spawn_authority::Refusal;
using session_state::ShellDisposition;

// Milliseconds, applied to the connect, its read budget and the read timeout of the question that
// follows.
constexpr std::uint32_t kAskMs = 5000;

// What the daemon is asked: a name to look up and, if the caller can give one, the exact backing
// that must be behind it.
struct Question {
  std::string name;
  std::optional<std::string> expect_backing;
};

// A backing id is asked under its handle with itself as the expectation; a
// plain handle with the request's expectation; anything else as it stands.
std::optional<Question> questionOf(const SpawnRequest& r) {
  if (auto split = shell_identity::parseSplitBackingId(r.backing_id)) {
    return Question{std::string(split->handle), r.backing_id};
  }
  // An id with a dot that did not parse as a split backing id is malformed. It yields no question,
  // and grantSpawnAuthority refuses it as an invalid identity without contacting the daemon.
  if (r.backing_id.find('.') != std::string::npos) return std::nullopt;
  Question q{r.backing_id, std::nullopt};
  if (r.expected_backing) q.expect_backing = *r.expected_backing;
  return q;
}

// Everything decide needs from the daemon. The default is an unanswered peer with no disposition,
// so an exchange cut short grants nothing. The commit is set only for a foreign peer.
struct Answer {
  enum class Peer : std::uint8_t { unanswered, busy, this_build, foreign };
  Peer peer = Peer::unanswered;
  shell_rpc::RefusalToken commit;
  std::optional<std::string> backing_id;
  shell_rpc::RefusalToken reason;
  std::optional<ShellDisposition> disposition;
  session_state::ReleaseTokenVerdict token = session_state::ReleaseTokenVerdict::absent;
};

Answer askDaemon(string_view home, const Question& q, const release_authority::ReleaseAuthority* token) {
  Answer a;
  std::string sock = std::string(home) + "/kel.sock";
  // An overlong path is refused before connecting. The suffix adds 9 characters, so a home of 4086
  // is still tried and one of 4087 is not.
  if (sock.size() >= 4096) {
    a.reason.set(errorName(Error::NameTooLong));
    return a;
  }
  auto client = rpc_client::RpcClient::connectUnixAnswered(sock, kAskMs, kAskMs, rpc_client::ReadBudget::millis(kAskMs));
  if (!client) {
    // Busy is recorded as a peer state and not as a reason, because it gets its own message and
    // must not be told as a daemon that is down.
    if (client.error() == Error::ServerBusy) a.peer = Answer::Peer::busy;
    else a.reason.set(errorName(client.error()));
    return a;
  }
  (void)client->setReadTimeout(kAskMs);
  auto reply = shell_rpc::shellResolveDisposition(
      *client, q.name, q.expect_backing ? std::optional<string_view>(*q.expect_backing) : std::nullopt, token,
      &a.reason);
  // A reason already written during the resolve is kept, as it is more exact than the general
  // error name.
  if (!reply && !a.reason.present()) a.reason.set(errorName(reply.error()));
  // The peer is recorded even when the resolve failed. That makes the difference between a daemon
  // of this build that refused, whose reason is told, and no answer at all.
  if (client->handshake_answered) {
    if (isThisBuild(client->peerGitSha())) {
      a.peer = Answer::Peer::this_build;
    } else {
      a.peer = Answer::Peer::foreign;
      a.commit.set(client->peerGitSha());
    }
  }
  if (reply) {
    a.disposition = reply->disposition;
    a.token = reply->token;
    a.backing_id = reply->backing_id;
  }
  client->close();
  return a;
}

// The resolution asked the same daemon for the same slot moments ago. For a
// materialized slot it found live or cold, asking again under the backing's
// own expectation reaches that slot again, and the decision below reads
// nothing but the disposition for those; the answer is reused so the attach
// costs one daemon round trip, not two.
std::optional<Answer> answerOfResolution(const SpawnRequest& r, const Question& q) {
  const AttachDisposition* p = r.resolution;
  if (!p || p->peer != AttachResolvePeer::this_build || !p->disposition || !p->backing_id) return std::nullopt;
  // Only these two lead to a reconnect, which starts nothing. Every other disposition can lead to
  // a spawn or a refusal and has to be asked afresh.
  if (*p->disposition != ShellDisposition::live && *p->disposition != ShellDisposition::cold) return std::nullopt;
  // A cold successor is about to be started by this attach, so an answer from before cannot serve
  // it; nor can an answer about another backing.
  if (r.cold_successor || *p->backing_id != r.backing_id) return std::nullopt;
  // The question must carry the backing itself as its expectation. A plain handle asked without
  // one could by now reach another generation.
  if (!q.expect_backing || *q.expect_backing != r.backing_id) return std::nullopt;
  Answer a;
  a.peer = Answer::Peer::this_build;
  a.backing_id = p->backing_id;
  a.disposition = p->disposition;
  a.token = p->token;
  return a;
}

bool spellsShellId(string_view s) {
  if (shell_identity::parseSplitBackingId(s)) return true;
  return shell_identity::parseDurableShellOrdinal(s).has_value();
}

// Judges request, question and answer without asking anything further. The order matters: who
// answered, then whether it is the same backing, then its disposition, and only for a slot not yet
// started the conditions for a spawn.
std::variant<spawn_authority::Route, spawn_authority::Reconnect, Refusal> decide(const SpawnRequest& r,
                                                                                 const Question& q, const Answer& a) {
  auto refused = [](Refusal::Kind k, string_view text = {}) { return Refusal{k, std::string(text)}; };
  switch (a.peer) {
    case Answer::Peer::unanswered: return refused(Refusal::Kind::unanswered, a.reason.slice());
    case Answer::Peer::busy: return refused(Refusal::Kind::daemon_busy);
    case Answer::Peer::foreign: return refused(Refusal::Kind::foreign_build, a.commit.slice());
    case Answer::Peer::this_build: break;
  }
  // The refusal carries no text here, so fatalSpawnRefusal falls back to the name the user
  // attached.
  if (a.backing_id && q.expect_backing && *a.backing_id != *q.expect_backing) return refused(Refusal::Kind::identity_moved);
  // The backing the caller expects must be the one the daemon answers for
  // too: a resolution that followed the expected backing's lineage to its
  // successor reaches another generation than the caller named. The text is
  // the expected backing, the identity that moved.
  if (a.backing_id && r.expected_backing && *a.backing_id != *r.expected_backing) {
    return refused(Refusal::Kind::identity_moved, *r.expected_backing);
  }
  if (!a.disposition) {
    if (a.reason.present()) return refused(Refusal::Kind::daemon_refused, a.reason.slice());
    return refused(Refusal::Kind::no_disposition);
  }
  // A shell that already runs or can be reached needs no authority to spawn and becomes a
  // reconnect. Only the last three dispositions leave the switch and go on to the spawn checks.
  switch (*a.disposition) {
    case ShellDisposition::live:
    case ShellDisposition::cold: return spawn_authority::Reconnect::roster;
    case ShellDisposition::unowned_socket: return spawn_authority::Reconnect::socket_only;
    case ShellDisposition::retired: return refused(Refusal::Kind::retired);
    case ShellDisposition::released: return refused(Refusal::Kind::released);
    case ShellDisposition::stale: return refused(Refusal::Kind::stale);
    case ShellDisposition::unknown: return refused(Refusal::Kind::unknown);
    case ShellDisposition::reserved:
    case ShellDisposition::reserved_successor:
    case ShellDisposition::legacy_unmanaged: break;
  }
  const bool legacy = *a.disposition == ShellDisposition::legacy_unmanaged;
  // A legacy session may be answered without a backing id, and its name then stands for it. For a
  // reservation a missing id becomes an empty string, which does not match the requested backing
  // and ends as identity_moved.
  std::string answered = a.backing_id ? *a.backing_id : legacy ? q.name : std::string();
  if (answered != r.backing_id) return refused(Refusal::Kind::identity_moved);
  if (!r.session_prefix.empty()) {
    // A session prefix is accepted only for legacy names, and only while prefix and name together
    // do not read as a shell id; otherwise the session started could pass for a shell it is not.
    if (!legacy || spellsShellId(r.session_prefix + q.name)) return refused(Refusal::Kind::session_rewritten);
  }
  // This precedes every route, so a wrong token blocks the legacy one too. An absent token passes.
  if (a.token == session_state::ReleaseTokenVerdict::mismatch) return refused(Refusal::Kind::token_mismatch);
  if (legacy) return spawn_authority::Route::legacy_unmanaged;
  if (*a.disposition == ShellDisposition::reserved_successor) {
    return r.cold_successor ? spawn_authority::Route::cold_successor : spawn_authority::Route::successor_completion;
  }
  // An ordinary reservation is started only by the attach that brings its create argv; any other
  // attach would start it with the wrong command.
  if (r.create_argv) return spawn_authority::Route::ordinary_create;
  return refused(Refusal::Kind::ordinary_reservation);
}

}  // namespace

// Combines question, answer and decision into one grant. Only a route produces a payload; a
// reconnect or a refusal is stored as a plain value, so holding a payload means that a spawn was
// allowed.
spawn_authority::Grant grantSpawnAuthority(const SpawnRequest& request) {
  spawn_authority::Grant g;
  auto q = questionOf(request);
  if (!q) {
    g.value = Refusal{Refusal::Kind::invalid_identity, {}};
    return g;
  }
  auto reused = answerOfResolution(request, *q);
  Answer a = reused ? std::move(*reused) : askDaemon(request.home, *q, request.release_token);
  auto d = decide(request, *q, a);
  if (auto* route = std::get_if<spawn_authority::Route>(&d)) {
    // The payload goes to the grant as a raw pointer. It copies the strings and retains its own
    // hold on the release token, so it does not depend on the request staying alive.
    auto* p = new spawn_authority::Payload;
    p->backing_id = request.backing_id;
    p->home = std::string(request.home);
    p->session_name = request.backing_id;
    p->release_token = request.release_token ? request.release_token->retain() : nullptr;
    p->route = *route;
    p->token = static_cast<std::uint8_t>(a.token);
    g.value = p;
  } else if (auto* rc = std::get_if<spawn_authority::Reconnect>(&d)) {
    g.value = *rc;
  } else {
    g.value = std::get<Refusal>(d);
  }
  return g;
}

std::optional<StaleSpawnTarget> staleSpawnTarget(string_view home, string_view name) {
  // The name is checked before the state is read, so a name that is no backing id costs no file
  // access.
  if (!shell_identity::handleForBackingId(name)) return std::nullopt;
  return staleSpawnTarget(name_refusal::dropPath(session_state::readDaemonState(home)), name);
}

// Gives the present occupant only when the name's handle now belongs to a different backing. An
// empty result proves nothing: the state may be unreadable, the slot missing, or the name still
// current.
std::optional<StaleSpawnTarget> staleSpawnTarget(const Result<session_state::SessionState>& state, string_view name) {
  auto handle = shell_identity::handleForBackingId(name);
  if (!handle) return std::nullopt;
  if (!state) return std::nullopt;
  auto slot = session_state::findShellSlotByHandle(state->shell_slots, *handle);
  if (!slot || slot->backing_id == name) return std::nullopt;
  return StaleSpawnTarget{std::string(*handle), slot->backing_id};
}

std::string staleGenerationSentence(string_view name, const StaleSpawnTarget& occupant) {
  return "stale generation: shell '" + terminalSafe(name) + "' is no longer the backing behind handle " +
         occupant.handle + "; that handle now holds " + occupant.backing_id + ". Attach it with: kel attach " +
         occupant.handle;
}

void fatalStaleGeneration(string_view name, const StaleSpawnTarget& occupant) {
  command::fatal(staleGenerationSentence(name, occupant));
}

// Each refusal ends the process with its own message. The refusal's text means different things by
// kind: an error name when unanswered or refused, a commit for a foreign build, a backing id for a
// moved identity.
void fatalSpawnRefusal(string_view home, string_view name, const Refusal& refusal,
                       const attach_refusal::Report& report, const owning_daemon::DaemonThere& there) {
  const std::string n = terminalSafe(name), h(home);
  std::string text = terminalSafe(refusal.text);
  switch (refusal.kind) {
    case Refusal::Kind::unanswered:
      command::fatal(creatorUnansweredSentence(home, text));
    case Refusal::Kind::foreign_build: fatalCreateBuildSkew(home, name, text, there);
    case Refusal::Kind::daemon_busy: fatalCreateDaemonBusy(home, name);
    case Refusal::Kind::no_disposition:
      command::fatal("this home's daemon is this build but answered '" + n + "' without a disposition; nothing was started");
    case Refusal::Kind::daemon_refused:
      command::fatal("this home's daemon refused to answer for '" + n + "' (" + text + "); nothing was started");
    case Refusal::Kind::invalid_identity:
      command::fatal("'" + n + "' is not a shell id this attach can create; nothing was started");
    case Refusal::Kind::identity_moved:
      command::fatal("shell '" + (text.empty() ? n : text) +
                     "' is no longer the backing its daemon answers for; nothing was started. Attach it again");
    case Refusal::Kind::session_rewritten:
      command::fatal("DOD_SESSION_PREFIX '" + terminalSafe(socket::getSeshPrefix()) + "' would rename the session for '" +
                     n + "'; a Kel shell id is never rewritten by a session prefix. Unset DOD_SESSION_PREFIX and "
                     "attach again; nothing was started");
    case Refusal::Kind::token_mismatch:
      command::fatal("release token mismatch: shell '" + n +
                     "' is reserved, and the presented release token is another reservation's; nothing was started");
    case Refusal::Kind::ordinary_reservation:
      command::fatal("shell '" + n + "' is an ordinary reservation whose create has not completed; only the create "
                     "attach that carries its argv starts it, so nothing was started");
    case Refusal::Kind::retired: report.lineageRetiredAtSpawn(n);
    case Refusal::Kind::released: fatalReleasedReservation(name);
    case Refusal::Kind::stale:
      // The state is read again here to name the backing that took the handle. If that finds no
      // different occupant, the general sentence follows.
      if (auto occupant = staleSpawnTarget(home, name)) fatalStaleGeneration(name, *occupant);
      command::fatal("stale generation: shell '" + n + "' is no longer the backing behind its handle; nothing was started");
    case Refusal::Kind::unknown: {
      // On another host's behalf the shell is named as a verb there takes it.
      cli_verbs::RefusalTelling telling;
      telling.host = std::string(there.host);
      telling.through = std::string(there.through);
      command::fatal(cli_verbs::toldThere(cli_verbs::noShellOnThisHostSentence(name), telling));
    }
  }
  command::fatal("spawn refused");
}

std::string unexportableHomeSentence(std::string_view home) {
  return "agent export home '" + terminalSafe(home) +
         "' must contain only letters, digits, ~, /, ., _ and - without traversal";
}

// Gives the command the new session runs: a shell line for an encoded exec request, a login shell
// for a successor, or the caller's argv unchanged. An empty result means no plan.
std::optional<std::vector<std::string>> attachSpawnPlan(std::string_view home, std::string_view name,
                                                        std::span<const std::string_view> create_argv,
                                                        spawn_authority::Route route, std::string_view cwd) {
  const std::string n = terminalSafe(name);
  auto handle = shell_identity::handleForBackingId(name);
  // Built on demand, because a failure ends the process. A plain argv, which never uses the
  // prefix, must not fail over a home that cannot be exported.
  auto exportPrefix = [&](std::string_view what) -> std::string {
    auto prefix = handle ? agent_path::agentExportPrefix(home, *handle) : Result<std::string>(fail(handle.error()));
    if (!prefix) {
      if (prefix.error() == Error::InvalidRemoteHome) {
        command::fatal("could not build " + std::string(what) + " spawn for '" + n + "': " +
                       unexportableHomeSentence(home));
      }
      command::fatalWithError("attach could not build the spawn for '" + n + "'", prefix.error());
    }
    return std::move(*prefix);
  };

  // An argv that does not decode is not an error; it falls through and is used as it stands.
  if (auto intent = exec_command::decode(create_argv)) {
    const std::string user_home(io_bridge::env(env_vars::Var::HOME).value_or(""));
    std::string dir;
    if (intent->cwd.starts_with("~") || intent->cwd.starts_with("/")) {
      auto expanded = spawn_cwd::expandFallback(intent->cwd, user_home);
      if (!expanded) {
        command::fatalWithError("attach could not build the spawn for '" + n + "'", expanded.error());
      }
      dir = std::move(*expanded);
    } else {
      // A relative directory is joined to the attach's own: "sub" under /srv/app gives
      // /srv/app/sub. Parts such as ".." are left for the shell's cd to resolve.
      dir = std::string(cwd) + "/" + std::string(intent->cwd);
    }
    if (dir.size() > exec_command::kPathMax) {
      command::fatalWithError("attach could not build the spawn for '" + n + "'", Error::NameTooLong);
    }
    const std::string_view program = intent->argv.front();
    // The program is looked up now, with this process's PATH, so a missing one is reported to the
    // user here and not by a session that dies at once.
    auto resolved = exec_command::resolvePath(
        program, io_bridge::env(env_vars::Var::PATH).value_or(exec_command::kDefaultSearchPath), cwd);
    if (!resolved) {
      command::fatal("could not resolve exec program '" + terminalSafe(program) + "' for '" + n +
                     "': " + std::string(errorName(resolved.error())));
    }
    std::vector<std::string_view> words(intent->argv.begin(), intent->argv.end());
    // The words are views, so the resolved path and the decoded request must stay alive until the
    // command has been joined.
    words.front() = *resolved;
    const std::string prefix = exportPrefix("exec");
    auto joined = exec_command::joinArgv(words);
    const std::string quoted_dir = exec_command::quoteWord(dir);
    // The limit applies after quoting, which can make the directory longer. If the join succeeded,
    // it was the directory that did not fit, hence BufferTooSmall.
    if (!joined || quoted_dir.size() > 8192) {
      command::fatal("attach could not build the spawn for '" + n + "': " +
                     std::string(errorName(joined ? Error::BufferTooSmall : joined.error())));
    }
    // The && keeps the program from running in the wrong directory when cd fails, and exec
    // replaces the shell, so the session's process is the program itself.
    return std::vector<std::string>{"/bin/sh", "-c", prefix + "cd -- " + quoted_dir + " && exec " + *joined};
  }
  // A successor, reserved earlier or revived by this attach, runs the login
  // command its resurrect request named; the host's fallback shell is for
  // hosts started without any plan.
  if (create_argv.empty() && (route == spawn_authority::Route::successor_completion ||
                              route == spawn_authority::Route::cold_successor)) {
    return std::vector<std::string>{"bash", "-c", exportPrefix("successor") + std::string(kLoginCommand)};
  }
  // No argv and no successor route: the caller gets no plan, which differs from a plan with an
  // empty argv.
  if (create_argv.empty()) return std::nullopt;
  return std::vector<std::string>(create_argv.begin(), create_argv.end());
}

std::string creatorUnansweredSentence(std::string_view home, std::string_view reason) {
  return daemonUnansweredSentence(home, reason, "a shell is created only on its word, so nothing was started");
}

}  // namespace kel::attach_verb
