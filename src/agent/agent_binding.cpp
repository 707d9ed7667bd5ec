/*
 * Sets up a shell's agent socket before its host is forked, then decides inside the host where
 * connections on that socket go. The creating side binds the listener, may prove an upstream for
 * it, and packs the outcome into a byte string; adopt unpacks those bytes into a Binding over the
 * same listener. From then on attaching and leaving clients, probe verdicts and the home route
 * change two pieces of shared state, the declaration list and the grant's state. A choice is
 * computed from both on demand, and the key record and the state answers follow that choice.
 * Methods that change the declarations for a client finish with the same steps in the same order:
 * start probes, log the active upstream, reconcile the grant, mirror the key.
 */
#include "agent/agent_binding.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <utility>

#include "agent/agent_forward.h"
#include "agent/agent_path.h"
#include "agent/agent_retained.h"
#include "agent/agent_route.h"
#include "agent/agent_socket.h"
#include "agent/agent_state.h"
#include "agent/login_session.h"
#include "agent/responsible.h"
#include "agent_gate/agent_selection.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/posix_compat.h"
#include "base/socket_name.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/strict_json.h"
#include "base/text_sanitize.h"
#include "state/epoch.h"

namespace kel::agent_binding {

namespace {

// Reads errno at the moment of the call, so it has to come straight after the failed system call,
// before a close or an unlink can overwrite it.
Error lastError(errno_error::Family f) { return errno_error::fromErrno(f, errno); }

constexpr auto blog = log::scoped("agent_binding");

void jsonString(std::string& out, std::string_view s) {
  strict_json::writeString(out, s, strict_json::string_policy::kNumeric);
}

}  // namespace

namespace {

constexpr int kRouteBudgetMs = 1500;

// Asks the kernel for the name the listener is bound to. A length no larger than the family field
// means an unnamed socket, and gives the same empty string as a failed call. The name is measured
// with strnlen because a path that fills sun_path has no terminating zero.
std::string listenerPath(int fd) {
  sockaddr_un a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || len <= sizeof(sa_family_t)) return {};
  return std::string(a.sun_path, ::strnlen(a.sun_path, sizeof a.sun_path));
}

// Compares device and inode after following links, so two spellings of one socket, or a symbolic
// link to it, count as the same file. If either path cannot be examined the answer is false: "not
// the same" here also covers "could not tell".
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The last field stays unset here; keepDepartingAgent fills in the host policy's socket itself,
// since a start has no policy snapshot to take it from.
agent_grant::KelEndpoints kelEndpoints(std::string_view home, const std::string& own) {
  return agent_grant::KelEndpoints{std::string(home), own, std::nullopt};
}

// The refusing errors of a recovery: the record is withdrawn for them.
bool refusesRecord(Error e) {
  // An error outside this list, such as the InvalidSocketPath that probeBeforeServing returns for
  // an unnamed listener, says nothing against the recorded key, so recoverKey leaves the record
  // where it is.
  switch (e) {
    case Error::AgentGrantSelf:
    case Error::AgentGrantKelEndpoint:
    case Error::NotForwarded:
    case Error::WrongOwner:
    case Error::InsecureDirectory:
    case Error::EndpointChanged:
    case Error::AgentGrantLoop:
    case Error::WrongPeer:
    case Error::EndpointReplaced:
    case Error::FileNotFound:
      return true;
    default:
      return false;
  }
}

Result<agent_grant::Ready> grantFromOffer(int listener_fd, std::string_view home, std::string_view handle,
                                          const std::string& own, const std::string& offered) {
  // An offer that is the new listener itself would relay the shell's agent to itself. It is turned
  // away by file identity first, before time is spent on resolving its route.
  if (sameFile(offered, own)) return fail(Error::AgentGrantSelf);
  const auto route = agent_route::resolve(offered, kRouteBudgetMs);
  auto endpoint = KEL_TRY(agent_grant::qualify(route, offered, kelEndpoints(home, own)));
  return probeBeforeServing(listener_fd, home, handle, endpoint);
}

}  // namespace

Result<agent_grant::Ready> probeBeforeServing(int listener_fd, std::string_view home, std::string_view handle,
                                              const agent_grant::Endpoint& endpoint) {
  const std::string own = listenerPath(listener_fd);
  // The path is what the temporary binding goes by as its own name, so a listener whose name
  // cannot be read is refused before any probe.
  if (own.empty()) return fail(Error::InvalidSocketPath);
  // A temporary binding on the shell's listener: it answers what arrives
  // there meanwhile as probe-only relays and sees its own probe come back,
  // and leaves the listener to the birth when it goes.
  host_signing_policy::Snapshot policy;
  policy.home = std::string(home);
  Binding b(listener_fd, std::string(home), std::string(handle), own, Birth{.standing = Standing::allowed},
            std::move(policy));
  b.beginBootstrap();
  // The result is held rather than unwrapped, so that releaseListener runs after a failed probe as
  // well. Returning early would destroy the binding while it still held a listener that the caller
  // goes on to use or to close itself.
  auto ready = b.probeBeforeServing(endpoint);
  b.releaseListener();
  return ready;
}

// Tries to give a new shell the key its predecessor had. An absent record, another predecessor's
// record and a failed proof all come back as nullopt, so the caller can still turn to an offered
// agent; just the log and the fate of the record tell the cases apart.
std::optional<agent_grant::Ready> recoverKey(int listener_fd, std::string_view home, std::string_view handle,
                                             const Predecessor& predecessor) {
  auto text = agent_retained::read(home, handle);
  if (!text) {
    log::default_log.warn("agent key record unreadable handle={} err={}", handle, errorName(text.error()));
    return std::nullopt;
  }
  // Two layers: the outer result failed above if the record could not be read, while an empty
  // inner value means there is no record, which is ordinary and not logged.
  if (!*text) return std::nullopt;
  auto record = agent_retained::parse(**text);
  if (!record) {
    log::default_log.warn("agent key record unreadable handle={} err={}", handle, errorName(record.error()));
    return std::nullopt;
  }
  // A record written by some other shell is left untouched: it is neither used nor withdrawn,
  // since it says nothing about this predecessor.
  if (!agent_retained::writtenBy(*record, predecessor)) return std::nullopt;
  const std::string own = listenerPath(listener_fd);
  if (own.empty()) {
    log::default_log.warn("agent key recovery unavailable handle={} err={}", handle, errorName(Error::InvalidSocketPath));
    return std::nullopt;
  }
  const auto source = agent_grant::sourceName(record->pin.source);
  auto proven = agent_grant::reprove(record->pin, kelEndpoints(home, own));
  // Three gates in order: the pinned endpoint must still prove to be the one recorded, it must not
  // be this shell's own listener, and a probe through the listener must not come back. The first
  // failure supplies the error that decides below whether the record is kept.
  Result<agent_grant::Ready> ready =
      proven ? (sameFile(proven->path, own) ? fail(Error::AgentGrantSelf)
                                            : probeBeforeServing(listener_fd, home, handle, *proven))
             : fail(proven.error());
  if (ready) {
    log::default_log.info("agent key recovered handle={} predecessor={} source={}", handle, predecessor.backing,
                          source);
    return *ready;
  }
  if (refusesRecord(ready.error())) {
    log::default_log.info("agent key refused handle={} predecessor={} source={} err={}", handle, predecessor.backing,
                          source, errorName(ready.error()));
    // Withdrawing keeps a refused key from being tried again from the same record. A failed
    // withdrawal is logged and changes nothing else: the shell goes without the key either way.
    if (auto w = agent_retained::withdraw(home, handle); !w)
      log::default_log.warn("agent key withdraw failed handle={} err={}", handle, errorName(w.error()));
  } else {
    log::default_log.warn("agent key not recovered handle={} predecessor={} err={}", handle, predecessor.backing,
                          errorName(ready.error()));
  }
  return std::nullopt;
}

// Layout: a head byte, a length byte with the restored backing's text after it, and, if there is a
// grant, an activation byte followed by the encoded record up to the end. Nothing marks the
// grant's presence but the bytes being there. A standing of value 1 with the agent forwarded and
// not refused gives a head of 1 | 4 = 5.
std::string encodeBirth(const Birth& b) {
  std::string out;
  // The first byte: the standing, and above it whether the start refused
  // the agent (2) and whether it forwarded it (4).
  out.push_back(static_cast<char>(static_cast<unsigned>(b.standing) | (b.agent_refused ? 2u : 0u) |
                                  (b.agent_forwarded ? 4u : 0u)));
  const std::string restored = b.restored_from.value_or("");
  // The length is stored plus one, so 0 means no backing and 1 means a present but empty one; a
  // text of 7 bytes is written as 8. The sum has to fit one byte, so the text may hold at most 254
  // bytes. prepareStart leaves out a backing longer than kBackingTextMax.
  out.push_back(static_cast<char>(b.restored_from ? restored.size() + 1 : 0));
  out += restored;
  if (b.grant) {
    out.push_back(static_cast<char>(b.grant->activation));
    // The record serves as a container for the pin here: its backing and epoch keep their
    // defaults, and decodeBirth takes nothing but the pin back out.
    agent_retained::Record r;
    r.pin = b.grant->endpoint;
    out += agent_retained::encode(r);
  }
  return out;
}

// Reads what encodeBirth wrote. Input may end after the head byte or after the restored text, and
// what has not been read keeps its default; empty input is a default Birth. Input that stops
// inside the restored text is an InvalidArgument.
Result<Birth> decodeBirth(std::string_view bytes) {
  Birth b;
  if (bytes.empty()) return b;
  const auto head = static_cast<unsigned char>(bytes[0]);
  // Three bits are defined, so 7 is the largest head. A head of 6 reads as standing 0, refused and
  // forwarded; 8 has a bit with no meaning here and is rejected rather than masked away.
  if (head > 7) return fail(Error::InvalidArgument);
  b.standing = static_cast<Standing>(head & 1u);
  b.agent_refused = (head & 2u) != 0;
  b.agent_forwarded = (head & 4u) != 0;
  bytes.remove_prefix(1);
  if (bytes.empty()) return b;
  const std::size_t tag = static_cast<unsigned char>(bytes[0]);
  bytes.remove_prefix(1);
  if (tag > 0) {
    // The tag is one more than the length, so a tag of 8 needs 7 more bytes. Both limits are
    // checked before the text is cut, because remove_prefix past the end of a view is undefined.
    if (tag - 1 > kBackingTextMax || bytes.size() < tag - 1) return fail(Error::InvalidArgument);
    b.restored_from = std::string(bytes.substr(0, tag - 1));
    bytes.remove_prefix(tag - 1);
  }
  if (bytes.empty()) return b;
  const auto activation = static_cast<unsigned char>(bytes[0]);
  // Checked before the cast, so that no value outside the four activations conclude can assign
  // gets into the enum.
  if (activation > 3) return fail(Error::InvalidArgument);
  auto record = agent_retained::parse(bytes.substr(1));
  if (!record) return fail(Error::InvalidArgument);
  b.grant = agent_grant::Ready{record->pin, static_cast<agent_grant::Activation>(activation)};
  return b;
}

// Leaves a bound, listening socket and the encoded birth, or an error with the descriptor closed
// and the socket file it made removed. The order matters: the directory is checked before anything
// in it, a foreign file is refused before the unlink, and the socket must listen before a grant is
// probed, since the probe goes through it. A null request gives a shell with standing denied.
name_refusal::Refused<spawn_hooks::AgentStart> prepareStart(std::string_view home, std::string_view handle,
                                             const BirthRequest* request) {
  auto path = KEL_TRY(agent_path::agentSockPath(home, handle));
  // Checked before anything on disk is touched, and before the memcpy into sun_path below, which
  // does no length check of its own.
  if (path.size() > agent_path::kSocketPathMax) return std::unexpected(Error::NameTooLong);
  const std::string dir = home_dirs::kAgent.at(home);
  // The socket's directory must be ours and private: another account could
  // otherwise put its own socket where the shell looks for its agent.
  if (auto private_dir = fs_compat::privateDir(dir, {.not_dir = Error::AccessDenied, .foreign = Error::AccessDenied});
      !private_dir)
    return std::unexpected(private_dir.error());
  // A socket of this account is a stale one of this handle's ended host,
  // kel's own to replace; anything else there stays and is named.
  KEL_TRY_VOID(socket_name::refuseForeign(path));
  // ENOENT is the usual case, a handle with no socket left over. Any other failure stops the
  // start, because bind cannot take a name that is still in use.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(lastError(errno_error::Family::open));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(lastError(errno_error::Family::socket));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  const int bound = posix_compat::bindPrivate(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) ? 0 : -1;
  const int bind_errno = errno;
  if (bound != 0 || ::listen(fd, 128) != 0) {
    // The error is settled before close and unlink, either of which may change errno.
    Error e = errno_error::fromErrno(errno_error::Family::connect, bound != 0 ? bind_errno : errno);
    ::close(fd);
    // Just a successful bind has created the file. After a failed bind, whatever has that name is
    // not this call's to remove.
    if (bound == 0) (void)::unlink(path.c_str());
    return std::unexpected(e);
  }
  spawn_hooks::AgentStart start;
  start.listener_fd = fd;
  start.path = std::move(path);

  Birth birth;
  birth.standing = request ? request->standing : Standing::denied;
  birth.agent_refused = request && request->agent_refused;
  // A refusal outweighs forwarding, so a birth made here does not carry both flags, and a refused
  // agent cannot later count as forwarded in keepDepartingAgent.
  birth.agent_forwarded = request && request->agent_forwarded && !birth.agent_refused;
  // Standing is allowed here just when a request said so, which is why the request can be
  // dereferenced below without another null check.
  if (birth.standing == Standing::allowed && !birth.agent_refused) {
    if (request->lineage) {
      // The predecessor's key is tried first, and the environment's agent is looked at just when
      // that gave nothing. A shell that recovers its key therefore keeps it even if the creator
      // now offers a different agent.
      birth.grant = recoverKey(fd, home, handle, *request->lineage);
      // The grant stands even when the backing's name is too long to encode; the birth then just
      // does not say where it was restored from.
      if (birth.grant && request->lineage->backing.size() <= kBackingTextMax)
        birth.restored_from = request->lineage->backing;
    }
    if (!birth.grant && request->mode == Mode::auto_) {
      // No offer, or a failed lookup of one, lets the start go on without a grant. An offer that
      // exists but is refused fails the whole start, so the creator learns why instead of getting
      // a shell that silently has no agent.
      if (auto offered = agent_socket::attachUpstream(); offered && !offered->empty()) {
        auto ready = grantFromOffer(fd, home, handle, start.path, *offered);
        if (!ready) {
          ::close(fd);
          (void)::unlink(start.path.c_str());
          return fail(ready.error());
        }
        birth.grant = std::move(*ready);
      }
    }
  }
  start.birth = encodeBirth(birth);
  return start;
}

std::string_view routeName(Route r) {
  switch (r) {
    case Route::none: return "none";
    case Route::declared_client: return "declared_client";
    case Route::creator_grant: return "creator_grant";
    case Route::host_policy: return "host_policy";
    case Route::home_daemon: return "home_daemon";
    case Route::failed: return "failed";
    case Route::probe_only: return "probe_only";
    case Route::probe_forward: return "probe_forward";
  }
  return "none";
}

// Takes effect once: a second call succeeds and changes nothing. The backing must map to this
// binding's own handle.
Result<void> Binding::enableHomeRoute(std::string_view backing, std::string_view creation_epoch) {
  if (home_support_ != HomeSupport::unmanaged) return {};
  auto handle = KEL_TRY(spawn_hooks::handleOf(backing));
  if (handle != handle_) return fail(Error::BackingMismatch);
  // Without an epoch the home route still becomes managed, but no identity is stored, and
  // mirrorKey then writes no key record.
  if (!creation_epoch.empty()) {
    if (backing.empty() || backing.size() > kBackingTextMax || creation_epoch.size() > 128)
      return fail(Error::InvalidBacking);
    home_identity_ = std::make_pair(std::string(backing), std::string(creation_epoch));
  }
  // Set before the two calls below because both depend on it: reconcileGrant takes its managed
  // branch, and select starts to treat the home as applying until an observation says otherwise.
  home_support_ = HomeSupport::managed;
  reconcileGrant();
  mirrorKey();
  return {};
}

bool Binding::isOwnListener(std::string_view path) const {
  // stat reads a path up to its first zero byte, so "x\0y" would be judged as "x". A path with one
  // inside is no match for the listener.
  if (path.find('\0') != std::string_view::npos) return false;
  struct stat a {}, b {};
  return ::stat(std::string(path).c_str(), &a) == 0 && ::stat(path_.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The first match is enough: admit displaces the active declaration before it makes another one
// active, so at most one holds that state.
std::optional<std::string> Binding::activeUpstream() const {
  for (const auto& d : decls_)
    if (d.state == DeclarationState::active) return d.upstream;
  return std::nullopt;
}

// Replaces whatever this client declared before, so a client holds at most one declaration.
// Refusals are logged, and a self or loop refusal is also kept for the state answer; the call
// itself reports success for them too. An empty path withdraws.
Result<void> Binding::declare(int client_fd, std::string_view path) {
  // conclude sets this flag when the old key record could not be released, and startWaitingProbes
  // does nothing while it is set. A new declaration lets both the grant and the waiting
  // declarations try again.
  release_refused_ = false;
  if (!path.empty() && birth_.agent_refused) {
    // The shell's start refused the agent, and no attach gives it one,
    // whichever name of this host it dialed and whichever home it came
    // from: its connections are answered as a shell without an agent's.
    blog.info("agent declaration refused handle={} reason=start_refused upstream={}", handle_,
              text_sanitize::escapeControlsForLog(path));
    path = {};
  }
  // A client that changes or withdraws its declaration stays: it leaves
  // no agent behind.
  if (path.empty()) {
    forget(client_fd, false);
  } else {
    // A declared agent must be a socket of this user; a final symbolic link
    // is followed, since SSH_AUTH_SOCK often names one.
    struct stat st {};
    const bool owned = path.find('\0') == std::string_view::npos && ::stat(std::string(path).c_str(), &st) == 0 &&
                       S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
    // The client's earlier declaration goes even though the new one is refused: the client has
    // moved away from it, and serving the old socket would not be what it asked for.
    if (!owned || isOwnListener(path)) {
      forget(client_fd, false);
      startWaitingProbes();
      if (owned) {
        refuse(RefusalReason::self, path);
      } else {
        blog.warn("agent declaration refused handle={} reason=wrong_owner upstream={}", handle_,
                  text_sanitize::escapeControlsForLog(path));
      }
      noteActiveChange();
      reconcileGrant();
      mirrorKey();
      return {};
    }
    forget(client_fd, false);
    // The sequence number, not the position in the list, names a declaration to its probes, and
    // admit compares these numbers to see which declaration is newer.
    decls_.push_back(Declaration{next_seq_++, std::string(path), client_fd, DeclarationState::waiting});
  }
  // The order is needed. Starting probes turns waiting entries into probing ones and may displace
  // the grant; the log then counts what is pending. mirrorKey goes last because it works from the
  // declarations and the grant state the earlier steps leave.
  startWaitingProbes();
  noteActiveChange();
  reconcileGrant();
  mirrorKey();
  return {};
}

void Binding::forget(int client_fd, bool leaving) {
  // Walks from the end, so an erase shifts just entries already visited: with three entries,
  // removing index 1 moves the old index 2 down, and index 0 is still next.
  for (std::size_t i = decls_.size(); i-- > 0;)
    if (i < decls_.size() && decls_[i].client_fd == client_fd) {
      if (leaving) keepDepartingAgent(decls_[i]);
      removeDeclaration(i);
    }
}

// Drops the declarations of clients that are no longer connected, given the descriptors that are.
// Unlike a withdrawal through declare, each one first gets the chance to leave its agent to the
// shell. If nobody left, no probe is started and nothing is logged.
void Binding::retainClients(std::span<const int> live) {
  bool removed = false;
  for (std::size_t i = decls_.size(); i-- > 0;) {
    if (i >= decls_.size()) continue;
    if (std::find(live.begin(), live.end(), decls_[i].client_fd) != live.end()) continue;
    // Must come before the removal: it reads the declaration's upstream and asks whether it was
    // the active one, and both are lost with the entry.
    keepDepartingAgent(decls_[i]);
    removeDeclaration(i);
    removed = true;
  }
  if (!removed) return;
  startWaitingProbes();
  noteActiveChange();
  reconcileGrant();
  mirrorKey();
}

// May turn the agent of a leaving active client into the shell's own grant. It takes over an
// earlier grant that is gone, so a shell that had none gains none here.
void Binding::keepDepartingAgent(const Declaration& d) {
  if (bootstrap_ || d.state != DeclarationState::active || !grant_ready_ || grant_state_ == GrantState::absent) return;
  if (birth_.standing == Standing::denied || birth_.agent_refused) return;
  // Only a shell whose start forwarded the agent over a connection kel
  // keeps for it takes the leaving client's: its own went with that
  // connection, and the attach that leaves forwarded over the one kept for
  // it now. Any other shell keeps its creation grant or has no agent.
  if (!birth_.agent_forwarded) return;
  if (grant_state_ != GrantState::revoked) {
    // A start's agent that still answers is the one the shell goes back to.
    auto checked = agent_grant::check(grant_ready_->endpoint);
    // Returns both when the check itself failed, which proves nothing, and when it found no reason
    // to revoke. Just a definite reason goes on to revokeGrant.
    if (!checked || !*checked) return;
    revokeGrant(**checked);
  }
  // An agent found replaced, under a wrong owner or looping does not make room for the client's;
  // the grant then stays revoked.
  if (grant_revocation_ != agent_grant::Revocation::gone) return;
  auto kel = kelEndpoints(home_, path_);
  // Names the host policy's socket to qualify as one of kel's own endpoints, next to the home and
  // the shell's listener.
  if (auto socket = host_policy_.socket()) kel.host_policy_socket = std::string(*socket);
  auto endpoint = agent_grant::qualify(agent_grant::Route{}, d.upstream, kel);
  if (!endpoint) {
    blog.info("agent grant not renewed handle={} err={} upstream={}", handle_, errorName(endpoint.error()),
              text_sanitize::escapeControlsForLog(d.upstream));
    return;
  }
  // Displaced: it serves once no declaration is left and its own loop
  // probe has passed, as a grant coming back from an attach does.
  grant_ready_ = agent_grant::Ready{std::move(*endpoint), agent_grant::Activation::no_loop};
  grant_state_ = GrantState::displaced;
  grant_revocation_.reset();
  // The new agent came from a client, so the grant no longer descends from a predecessor's key and
  // the state answer must stop saying so.
  birth_.restored_from.reset();
  blog.info("agent grant renewed handle={} upstream={}", handle_,
            text_sanitize::escapeControlsForLog(grant_ready_->endpoint.path));
}

// Erases one entry and drops its probes by sequence number, which is copied first because the
// entry is gone by then. If the active one went, displaced entries are just marked waiting; a
// later startWaitingProbes has to probe them.
void Binding::removeDeclaration(std::size_t index) {
  const bool was_active = decls_[index].state == DeclarationState::active;
  const std::uint64_t seq = decls_[index].seq;
  decls_.erase(decls_.begin() + static_cast<std::ptrdiff_t>(index));
  dropProbesFor(seq);
  // With nothing declared a displaced grant may resume: look at the home
  // route at once.
  if (decls_.empty()) home_check_due_ms_ = 0;
  if (!was_active) return;
  // The newest of the others that passes its probe again takes over.
  for (auto& d : decls_)
    if (d.state == DeclarationState::displaced) d.state = DeclarationState::waiting;
}

// The newest declaration wins, whatever order the probes finish in. If 3 is active and 5 passes, 3
// becomes displaced and 5 active; if 5 is already active when 3 passes late, 3 goes straight to
// displaced.
void Binding::admit(std::size_t index) {
  Declaration& d = decls_[index];
  for (const auto& o : decls_) {
    if (o.state == DeclarationState::active && o.seq > d.seq) {
      d.state = DeclarationState::displaced;
      return;
    }
  }
  for (auto& o : decls_)
    if (o.state == DeclarationState::active) o.state = DeclarationState::displaced;
  d.state = DeclarationState::active;
}

// Remembers just the latest refusal, which the state answer reports. It does not touch the
// declaration list; the caller removes the entry.
void Binding::refuse(RefusalReason reason, std::string_view upstream) {
  blog.warn("agent declaration refused handle={} reason={} upstream={}", handle_,
            reason == RefusalReason::self ? "self" : "loop", text_sanitize::escapeControlsForLog(upstream));
  refusal_ = std::make_pair(std::string(upstream), reason);
}

// Compares with what was logged last, so repeated calls without a change stay silent. Losing the
// active upstream is logged as pending while another declaration may still pass its probe.
void Binding::noteActiveChange() {
  const auto active = activeUpstream();
  if (active == logged_active_) return;
  if (active) {
    logged_active_ = active;
    blog.info("agent upstream handle={} winner={} declarers={}", handle_, text_sanitize::escapeControlsForLog(*active),
              decls_.size());
    logged_no_client_ = false;
    return;
  }
  logged_active_.reset();
  const auto pending = std::count_if(decls_.begin(), decls_.end(), [](const Declaration& d) {
    return d.state == DeclarationState::waiting || d.state == DeclarationState::probing;
  });
  if (pending > 0) {
    blog.info("agent upstream pending handle={} pending={}", handle_, pending);
  } else {
    logNoClient("last declarer detached");
  }
}

// Stays silent while a grant in any state, a managed home or a host policy socket exists. The flag
// makes it one line per stretch without a client; noteActiveChange clears it when an upstream
// becomes active.
void Binding::logNoClient(std::string_view reason) {
  if (grant_state_ != GrantState::absent || home_support_ != HomeSupport::unmanaged || host_policy_.socket() ||
      logged_no_client_)
    return;
  logged_no_client_ = true;
  blog.info("agent no_client handle={} reason={}", handle_, reason);
}

// True just when there are two revisions to compare and they differ. With no revision noted for
// the grant, or a home that was not inspected, the answer is false.
bool Binding::enrollmentChanged(const HomeSeen& home) const {
  return home.kind == HomeSeen::Kind::inspected && grant_home_revision_ &&
         *grant_home_revision_ != home.status.enrollment_revision;
}

// A managed home counts as applying until an inspection says not_applicable. A home that cannot be
// reached therefore keeps the grant blocked rather than letting it serve in the home's place.
bool Binding::homeApplies(const HomeSeen& home) const {
  if (home_support_ != HomeSupport::managed) return false;
  return !(home.kind == HomeSeen::Kind::inspected &&
           home.status.outcome == home_route_status::Outcome::not_applicable);
}

// First match wins: an active declaration, then nothing for a denied shell, then the home, the
// grant and the host policy. A denied shell can thus still use an attached client's agent.
Choice Binding::select(const HomeSeen& home) const {
  if (auto active = activeUpstream()) return Choice{Choice::Kind::declared_client, *active};
  if (birth_.standing == Standing::denied) return Choice{};
  if (homeApplies(home)) return Choice{Choice::Kind::home_daemon, {}};
  if (grant_state_ != GrantState::absent) {
    // A grant that exists but may not serve ends the search as blocked instead of falling through
    // to the host policy, so a revoked grant is not quietly replaced by another agent.
    if (grant_state_ == GrantState::revoked || !decls_.empty() || grant_state_ != GrantState::active ||
        enrollmentChanged(home))
      return Choice{Choice::Kind::grant_blocked, {}};
    return Choice{Choice::Kind::creator_grant, grant_ready_->endpoint.path};
  }
  // A declaration still waiting for its verdict also holds the host policy back: with one entry
  // probing and a policy socket present, the choice is none.
  if (auto socket = host_policy_.socket(); socket && decls_.empty())
    return Choice{Choice::Kind::host_policy, std::string(*socket)};
  return Choice{};
}

void Binding::reconcileGrant() {
  if (grant_state_ == GrantState::absent || grant_state_ == GrantState::revoked) return;
  if (home_support_ == HomeSupport::unmanaged) {
    reconcileGrantWith(false);
    return;
  }
  // A managed shell's grant resumes only when the home route says it does
  // not apply; that is left to the route's observations.
  if (birth_.standing == Standing::denied || !decls_.empty()) displaceGrant();
}

// Moves the grant to match what stands in front of it. A displaced grant does not go straight back
// to active: it becomes waiting and has to pass a new probe.
void Binding::reconcileGrantWith(bool home_applies) {
  if (grant_state_ == GrantState::absent || grant_state_ == GrantState::revoked) return;
  if (birth_.standing == Standing::denied || home_applies || !decls_.empty()) {
    displaceGrant();
    return;
  }
  if (grant_state_ == GrantState::displaced) {
    grant_state_ = GrantState::waiting;
    startWaitingProbes();
  }
}

void Binding::displaceGrant() {
  if (grant_state_ != GrantState::active && grant_state_ != GrantState::waiting &&
      grant_state_ != GrantState::probing)
    return;
  grant_state_ = GrantState::displaced;
  // Sequence 0 stands for the grant among the probes. Dropping its probes keeps an old verdict
  // from activating a grant that has been set aside.
  dropProbesFor(0);
}

// The endpoint is kept, since the state answer still shows a revoked grant's path and reason. No
// reconcile step leads out of this state; keepDepartingAgent can put a new grant in its place.
void Binding::revokeGrant(agent_grant::Revocation reason) {
  grant_state_ = GrantState::revoked;
  grant_revocation_ = reason;
  dropProbesFor(0);
  static constexpr std::string_view kNames[] = {"gone", "replaced", "wrong_owner", "loop"};
  blog.info("agent grant revoked handle={} reason={}", handle_, kNames[static_cast<std::size_t>(reason)]);
}

// Gives the path to dial just when the grant checks out at this moment. A check that fails to run
// is noted as a dial failure and leaves the grant as it is, while a check that finds a reason
// revokes it.
std::optional<std::string> Binding::checkedGrantEndpoint() {
  if (!grant_ready_ || grant_state_ == GrantState::absent || grant_state_ == GrantState::revoked) return std::nullopt;
  auto checked = agent_grant::check(grant_ready_->endpoint);
  if (!checked) {
    noteDialFailure(grant_ready_->endpoint.path, checked.error());
    return std::nullopt;
  }
  if (*checked) {
    revokeGrant(**checked);
    return std::nullopt;
  }
  return grant_ready_->endpoint.path;
}

void Binding::startWaitingProbes() {
  if (release_refused_) return;
  if (grant_state_ == GrantState::waiting) {
    // Things may have changed since the grant began to wait, so the conditions for serving are
    // tested again here. A grant that now stands behind something is displaced without using up a
    // probe slot.
    const bool aside = birth_.standing == Standing::denied || !decls_.empty() ||
                       (home_support_ == HomeSupport::managed && homeApplies(home_seen_));
    if (aside) {
      displaceGrant();
    } else if (probes_.size() < kProbesMax) {
      (void)startProbe(0, ProbePurpose::activation);
    }
  }
  bool again = true;
  while (again) {
    again = false;
    for (std::size_t i = 0; i < decls_.size() && probes_.size() < kProbesMax; ++i) {
      if (decls_[i].state != DeclarationState::waiting) continue;
      // Marked before the probe starts because conclude admits a declaration just from the probing
      // state. The mark also makes the restarted scan pass this entry by, so the outer loop does
      // not keep picking it.
      decls_[i].state = DeclarationState::probing;
      if (!startProbe(decls_[i].seq, ProbePurpose::activation)) {
        again = true;
        break;
      }
    }
  }
}

// Applies a probe's verdict. Sequence 0 is the grant, anything else a declaration, which may have
// been removed while the probe ran; its verdict is then dropped.
void Binding::conclude(std::uint64_t seq, ProbePurpose purpose, Verdict v) {
  static constexpr std::string_view kCauses[] = {"eof", "timeout", "malformed"};
  if (seq != 0) {
    auto it = std::find_if(decls_.begin(), decls_.end(), [&](const Declaration& d) { return d.seq == seq; });
    if (it == decls_.end()) return;
    const auto index = static_cast<std::size_t>(it - decls_.begin());
    if (v.kind == Verdict::Kind::loop) {
      // refuse copies the upstream, so it has to run before the removal that destroys the entry
      // the iterator points to.
      refuse(RefusalReason::loop, it->upstream);
      removeDeclaration(index);
    } else if (purpose == ProbePurpose::activation && it->state == DeclarationState::probing) {
      // An agent that does not answer the probe is trusted: only a proven
      // loop refuses.
      if (v.kind == Verdict::Kind::indeterminate)
        blog.info("agent probe_indeterminate handle={} cause={} upstream={}", handle_,
                  kCauses[static_cast<std::size_t>(v.cause)], text_sanitize::escapeControlsForLog(it->upstream));
      admit(index);
    }
    noteActiveChange();
    return;
  }
  // A reprobe looks at a grant that may already be serving, so just a proven loop counts. A
  // missing answer changes nothing.
  if (purpose == ProbePurpose::reprobe) {
    if (v.kind == Verdict::Kind::loop && grant_state_ != GrantState::revoked && grant_state_ != GrantState::absent)
      revokeGrant(agent_grant::Revocation::loop);
    return;
  }
  if (grant_state_ != GrantState::probing) return;
  // A client may have attached, or the home may have begun to apply, while the probe ran. The
  // grant is then displaced, but the verdict is still read: a proven loop revokes it even so, and
  // any other verdict ends at the state check that follows.
  if (birth_.standing == Standing::denied || !decls_.empty() ||
      (home_support_ == HomeSupport::managed && homeApplies(home_seen_)))
    displaceGrant();
  if (v.kind == Verdict::Kind::loop) {
    revokeGrant(agent_grant::Revocation::loop);
    return;
  }
  if (grant_state_ != GrantState::probing) return;
  // The record must stop naming another key before the grant serves; while
  // it cannot, the grant waits for the next turn.
  if (home_identity_ && !key_.holds(grant_ready_->endpoint, std::nullopt) && !releaseKey()) {
    grant_state_ = GrantState::waiting;
    // Keeps startWaitingProbes from probing again at once, which would end in the same failed
    // release.
    release_refused_ = true;
    return;
  }
  using A = agent_grant::Activation;
  // A probe without a clear answer still activates the grant and is recorded as such: a timeout
  // gives an active grant marked indeterminate_timeout.
  A a = A::no_loop;
  if (v.kind == Verdict::Kind::indeterminate)
    a = v.cause == Verdict::Cause::eof ? A::indeterminate_eof
        : v.cause == Verdict::Cause::timeout ? A::indeterminate_timeout : A::indeterminate_malformed;
  grant_state_ = GrantState::active;
  grant_ready_->activation = a;
}

// The word the state answer uses for the grant. Absent and revoked are returned at once and
// nothing overrides them; the other states may be overridden below. An active grant behind a
// managed home that has not been inspected reads as displaced, not active.
std::optional<std::string_view> Binding::capturedGrant(const HomeSeen& home) const {
  std::optional<std::string_view> captured;
  switch (grant_state_) {
    case GrantState::absent: return std::nullopt;
    case GrantState::active: captured = "active"; break;
    case GrantState::displaced: captured = activeUpstream() ? "displaced" : "pending"; break;
    case GrantState::waiting:
    case GrantState::probing: captured = "pending"; break;
    case GrantState::revoked: return "revoked";
  }
  // What stands in front of the grant reports it displaced; a home whose
  // enrollment changed leaves it pending its next check.
  if (activeUpstream() || (birth_.standing == Standing::allowed && homeApplies(home))) captured = "displaced";
  else if (enrollmentChanged(home)) captured = "pending";
  return captured;
}

// The unversioned and version 2 answers cannot describe the home route. They are given just when
// it plays no part: the shell is denied or unmanaged, or the home says not_applicable and no relay
// to it is retained.
bool Binding::legacySafeFor(const HomeSeen& home) const {
  if (birth_.standing == Standing::denied || home_support_ == HomeSupport::unmanaged) return true;
  return retainedCount(Route::home_daemon) == 0 && home.kind == HomeSeen::Kind::inspected &&
         home.status.outcome == home_route_status::Outcome::not_applicable;
}

// Answers a state query, with an empty string as the one sign of refusal: a malformed query, a
// version not served and an answer too long all look alike to the caller. An empty query asks for
// the oldest form.
std::string Binding::stateResponse(std::string_view query, std::uint32_t clients) {
  if (query.empty()) {
    // The oldest form has no field for a grant or a host policy, so it is withheld rather than
    // sent without mentioning them.
    if (grant_state_ != GrantState::absent || routeCount(Route::creator_grant) > 0 ||
        host_policy_.status == host_signing_policy::Snapshot::Status::enabled)
      return {};
    if (!legacySafeFor(homeStateBy(io_ctx::systemClock().monotonicMs() + kDialMs))) return {};
    std::string out = R"({"handle":)";
    jsonString(out, handle_);
    out += R"(,"path":)";
    jsonString(out, path_);
    out += R"(,"upstream":)";
    if (auto active = activeUpstream()) {
      jsonString(out, *active);
    } else {
      out += "null";
    }
    out += fmt::format(R"(,"declarers":{},"clients":{},"relays":{}}})", decls_.size(), clients, relayCount());
    return out.size() > agent_state::kAnswerMax ? std::string{} : out;
  }
  if (query.size() > kStateQueryMax || !strict_json::validUtf8(query) || !strict_json::bounded(query, 4)) return {};
  auto tree = strict_json::parseTree(query);
  if (!tree || tree->root().kind != strict_json::Value::Kind::Object) return {};
  const auto& root = tree->root();
  std::optional<std::uint32_t> version;
  bool combined = false;
  for (std::size_t i = 0; i < root.count; ++i) {
    const auto& m = root.members[i];
    if (m.name == "version") {
      std::uint32_t v = 0;
      const auto t = m.value.text;
      // The number must be used up to its last character and fit 32 bits: 3 passes, while 3.0, 3e0
      // and -3 are refused, though all three are valid JSON numbers.
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (m.value.kind != strict_json::Value::Kind::Number || ec != std::errc{} || end != t.data() + t.size())
        return {};
      version = v;
    } else if (m.name == "authority") {
      if (m.value.kind != strict_json::Value::Kind::String || m.value.text != "home-and-grant-v1") return {};
      combined = true;
    } else {
      return {};
    }
  }
  // A query without a version matches neither comparison and is refused. A client that did not
  // name the authority gets no version 3 answer while a grant or a relay of one exists, so it
  // cannot overlook it.
  if (version == 3u) {
    if (!combined && (grant_state_ != GrantState::absent || routeCount(Route::creator_grant) > 0)) return {};
    return stateVersion(clients, 3, combined);
  }
  if (version == 2u && !combined) return stateVersion(clients, 2, false);
  return {};
}

std::string Binding::stateVersion(std::uint32_t clients, std::uint32_t version, bool combined) {
  // The home is observed once and the same observation feeds the choice, the grant's state and the
  // home fields, so one answer cannot contradict itself.
  const HomeSeen home = homeStateBy(io_ctx::systemClock().monotonicMs() + kDialMs);
  if (version == 2 && !legacySafeFor(home)) return {};
  const Choice choice = select(home);
  const bool v3 = version == 3;
  auto text = [](std::string& out, const std::optional<std::string>& s) {
    if (s) jsonString(out, *s);
    else out += "null";
  };
  // The version 2 answer keeps these members but sends null, so a client can tell "not reported"
  // from a count of 0.
  auto count = [&](std::size_t n) { return v3 ? std::to_string(n) : std::string("null"); };
  std::string out = R"({"authority":)";
  out += combined ? R"("home-and-grant-v1")" : "null";
  out += R"(,"creator_grant":)";
  if (auto captured = capturedGrant(home); captured && grant_ready_) {
    const auto& e = grant_ready_->endpoint;
    out += R"({"state":")";
    out += *captured;
    out += R"(","path":)";
    jsonString(out, e.path);
    out += R"(,"origin":")";
    out += agent_grant::originName(e.origin);
    out += R"(","lifetime":"selected_upstream","revocation_scope":"new_admissions","reason":)";
    // Indexed by the value of the revocation reason, as is the list in revokeGrant; both must keep
    // the enum's order.
    static constexpr std::string_view kReasons[] = {"gone", "replaced", "wrong_owner", "loop"};
    if (grant_state_ == GrantState::revoked && grant_revocation_) {
      out += '"';
      out += kReasons[static_cast<std::size_t>(*grant_revocation_)];
      out += '"';
    } else {
      out += "null";
    }
    out += R"(,"anchor":")";
    out += agent_grant::anchorName(e.anchor);
    out += R"(","restored_from":)";
    text(out, birth_.restored_from);
    out += "}";
  } else {
    out += "null";
  }
  out += fmt::format(R"(,"retained_grant_relays":{},"path":)", routeCount(Route::creator_grant));
  jsonString(out, path_);
  out += R"(,"upstream":)";
  text(out, activeUpstream());
  out += fmt::format(R"(,"declarers":{},"clients":{},"version":{},"handle":)", decls_.size(), clients, version);
  jsonString(out, handle_);
  // Indexed by the choice's kind, so a new kind needs its name here at the same position.
  static constexpr std::string_view kSources[] = {"none", "declared_client", "home_daemon",
                                                  "creator_grant", "grant_blocked", "host_policy"};
  out += fmt::format(R"(,"relays":{},"admission":{{"source":"{}","path":)", relayCount(),
                     kSources[static_cast<std::size_t>(choice.kind)]);
  // The home daemon, a blocked grant and no source at all have no path to show and report null.
  const bool has_path = choice.kind == Choice::Kind::declared_client || choice.kind == Choice::Kind::creator_grant ||
                        choice.kind == Choice::Kind::host_policy;
  text(out, has_path ? std::optional<std::string>(choice.path) : std::nullopt);
  out += R"(},"host_policy":{"state":")";
  out += host_signing_policy::statusName(host_policy_.status);
  out += R"(","error":)";
  if (auto f = host_policy_.failed()) {
    out += '"';
    out += host_signing_policy::failureName(*f);
    out += '"';
  } else {
    out += "null";
  }
  out += R"(,"home":)";
  jsonString(out, host_policy_.home);
  out += R"(,"socket":)";
  if (auto socket = host_policy_.socket()) {
    jsonString(out, *socket);
    out += R"(,"consent":")";
    out += host_signing_policy::kConsent;
    out += R"("})";
  } else {
    out += R"(null,"consent":null})";
  }
  out += fmt::format(R"(,"retained_host_relays":{},"retained_declared_relays":{},"retained_home_relays":{})",
                     retainedCount(Route::host_policy), count(retainedCount(Route::declared_client)),
                     count(retainedCount(Route::home_daemon)));
  const auto pending = std::count_if(decls_.begin(), decls_.end(), [](const Declaration& d) {
    return d.state == DeclarationState::waiting || d.state == DeclarationState::probing;
  });
  out += fmt::format(R"(,"pending_declarations":{},"home_agent":)", pending);
  if (!v3) {
    out += "null";
  } else if (home.kind == HomeSeen::Kind::unsupported) {
    out += R"({"unsupported":{}})";
  } else if (home.kind == HomeSeen::Kind::inspected) {
    out += R"({"inspected":)";
    out += home_agent_route::encodeStatus(home.status);
    out += "}";
  } else {
    out += R"({"unavailable":{}})";
  }
  out += R"(,"opted_out":)";
  out += v3 ? (birth_.standing == Standing::denied ? "true" : "false") : "null";
  // Present only for a shell whose start refused the agent: a client asks
  // before it chooses the connection of an attach.
  if (birth_.agent_refused) out += R"(,"start_refused":true)";
  // The home agent's keys come from its source's provider, which is
  // always 1Password; a route that names no source has no provider.
  const bool provider = v3 && home.kind == HomeSeen::Kind::inspected && home.status.source.has_value();
  out += R"(,"provider":)";
  out += provider ? R"("1password")" : "null";
  out += R"(,"provider_path":null,"refused":)";
  if (refusal_) {
    out += R"({"reason":")";
    out += refusal_->second == RefusalReason::self ? "self" : "loop";
    out += R"(","upstream":)";
    jsonString(out, refusal_->first);
    out += "}";
  } else {
    out += "null";
  }
  out += R"(,"key_record":)";
  if (v3 && key_.published) {
    // Logging is off so that a client asking for the state does not fill the log. The published
    // record is stale when it differs from what the present choice calls for, for example after a
    // failed withdrawal.
    const KeyWanted wanted = keyWanted(choice, false);
    out += key_.holds(wanted.endpoint, wanted.declared_seq) ? R"("published")" : R"("stale")";
  } else {
    out += "null";
  }
  out += "}";
  return out.size() > agent_state::kAnswerMax ? std::string{} : out;
}

// The endpoint the key record should name for this choice, with the declaration it came from. An
// empty result means there should be no record, which covers the home daemon, the host policy and
// a blocked grant.
Binding::KeyWanted Binding::keyWanted(const Choice& choice, bool log) {
  if (choice.kind == Choice::Kind::creator_grant) {
    if (grant_state_ == GrantState::active && grant_ready_) return {grant_ready_->endpoint, std::nullopt};
    return {};
  }
  if (choice.kind != Choice::Kind::declared_client) return {};
  const auto active = std::find_if(decls_.begin(), decls_.end(),
                                   [](const Declaration& d) { return d.state == DeclarationState::active; });
  if (active == decls_.end()) return {};
  // A declaration already published keeps the pin it was published with. Pinning again would cost
  // file system calls each time and could yield another file's identity under the same
  // declaration.
  if (key_.published && key_.declared_seq == active->seq) return {key_.published, active->seq};
  // The declared socket pinned as it is now: its real path, the owner and
  // file identity of that very file.
  auto pinned = [&]() -> Result<agent_grant::Endpoint> {
    // realpath allocates its result with malloc, so it is released with free.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(active->upstream.c_str(), nullptr), &::free);
    if (!real) return fail(lastError(errno_error::Family::open));
    agent_grant::Endpoint e;
    e.path = real.get();
    if (e.path.size() > agent_grant::kPathMax) return fail(Error::NameTooLong);
    struct stat st {};
    // The path has been resolved, so lstat is enough, and a link put in its place since then is
    // seen as a link and fails the socket test instead of being followed.
    if (::lstat(e.path.c_str(), &st) != 0) return fail(lastError(errno_error::Family::open));
    if (!S_ISSOCK(st.st_mode)) return fail(Error::NotForwarded);
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.uid = st.st_uid;
    e.origin = agent_grant::Origin::flattened_client;
    e.anchor = agent_grant::Anchor::vouched;
    e.source = agent_grant::KeySource::declared_client;
    return e;
  }();
  if (!pinned) {
    if (log) blog.info("agent key not mirrored handle={} err={}", handle_, errorName(pinned.error()));
    return {};
  }
  return {std::move(*pinned), active->seq};
}

// True means the record is out of the way; false tells the caller to keep its state and try later.
// A repeated failure is logged once.
bool Binding::releaseKey() {
  auto released = key_.release(home_, handle_);
  if (!released) {
    if (!std::exchange(key_release_logged_, true))
      blog.warn("agent key release failed handle={} err={}", handle_, errorName(released.error()));
    return false;
  }
  return *released;
}

void Binding::mirrorKey() {
  // Only a shell that knows its own backing and creation epoch can name
  // the incarnation a record belongs to.
  if (!home_identity_ || home_identity_->second.empty() || key_.frozen) return;
  const Choice choice = select(home_seen_);
  // The mark sums up what the record depends on: the kind of choice, the active declaration's
  // number and the grant's state. While it is unchanged the call ends without touching a file,
  // which is why this can be called after each change.
  KeyMark mark{choice.kind, 0, grant_state_};
  for (const auto& d : decls_)
    if (d.state == DeclarationState::active) mark.seq = d.seq;
  if (mirrored_ == mark) return;
  const KeyWanted wanted = keyWanted(choice, true);
  if (key_.holds(wanted.endpoint, wanted.declared_seq)) {
    mirrored_ = mark;
    return;
  }
  // A record that cannot be withdrawn is tried again on the next call.
  if (!releaseKey()) return;
  // The old record is withdrawn before a new one is written, so in between there is no record
  // rather than a wrong one. The mark is set before publishing: a failed publish is tried again
  // when the mark changes, not on the next call.
  mirrored_ = mark;
  if (!wanted.endpoint) return;
  agent_retained::Record record;
  record.backing = home_identity_->first;
  record.boot_epoch = home_identity_->second;
  record.pin = *wanted.endpoint;
  if (auto published = key_.publish(home_, handle_, record, wanted.declared_seq); !published) {
    if (!std::exchange(key_publish_logged_, true))
      blog.warn("agent key publish failed handle={} err={}", handle_, errorName(published.error()));
  }
}

// The host's side of prepareStart: it works out the same path from the session's handle and takes
// over the listener already bound there. Bad birth bytes or a path too long fail the adoption;
// trouble with the home route is just logged.
Result<std::unique_ptr<host_loop::AgentBinding>> adopt(int listener_fd, std::string_view birth,
                                                         std::string_view home, std::string_view session) {
  auto handle = KEL_TRY(spawn_hooks::handleOf(session));
  auto path = KEL_TRY(agent_path::agentSockPath(home, handle));
  if (path.size() > agent_path::kSocketPathMax) return std::unexpected(Error::NameTooLong);
  auto b = KEL_TRY(decodeBirth(birth));
  // The handle is copied rather than moved because the warnings below still print it.
  auto binding = std::make_unique<Binding>(listener_fd, std::string(home), handle, std::move(path), std::move(b));
  // The home agent route is managed for a shell with a backing id. Without
  // the home's epoch the shell keeps its agent socket and serves without
  // the home route rather than with no agent at all.
  if (session.find('.') != std::string_view::npos) {
    if (auto stamp = epoch::readStamp(home); !stamp) {
      blog.warn("agent home route unmanaged handle={} err={}", handle, errorName(stamp.error()));
    } else if (auto on = binding->enableHomeRoute(session, *stamp); !on) {
      blog.warn("agent home route unmanaged handle={} err={}", handle, errorName(on.error()));
    }
  }
  return std::unique_ptr<host_loop::AgentBinding>(std::move(binding));
}

// Fills in the hooks through which the spawning code and the host loop reach this module without
// naming it.
void install(spawn_hooks::Services& spawn, host_loop::Services& loop) {
  spawn.prepareAgent = [](std::string_view home, std::string_view handle, void* data) {
    // The pointer must be null or a BirthRequest, since nothing checks its type. The request is
    // also an output: a refused grant writes its cause there for the creator to read.
    auto* request = static_cast<BirthRequest*>(data);
    auto start = prepareStart(home, handle, request);
    // The creator reports a refused grant by its cause; a name in the way
    // is told as itself, not as a grant refused.
    if (!start && start.error().path.empty() && request && request->mode == Mode::auto_)
      request->refusal = agent_grant::refusalOf(start.error().error);
    return start;
  };
  spawn.discardAgentKey = [](std::string_view home, std::string_view handle) { agent_retained::discard(home, handle); };
  spawn.dropInheritedAgent = &agent_selection::dropInheritedForDaemon;
  loop.adoptAgentBinding = adopt;
  loop.wrappedUserCommand = [](std::string_view command) -> std::optional<std::string> {
    // The result is copied into a string of its own, so it does not depend on how long the
    // command's text lives.
    if (auto user = agent_forward::wrappedUserCommand(command)) return std::string(*user);
    return std::nullopt;
  };
  // Installed in the process that creates the host, before the fork: that
  // process is the one the host records as responsible for its login,
  // unless the creator recorded the birth itself.
  const auto creator = responsible::recorded(static_cast<std::int32_t>(::getpid()), responsible::commandName(::getpid()));
  // The creator is captured by value before the fork, because getpid would name a different
  // process in the host. A recorded birth is looked up when the answer is asked for and takes
  // precedence.
  loop.loginSessionAnswer = [creator] {
    return login_session::encodeAnswer(responsible::recordedBirth().value_or(creator));
  };
}

#if defined(KEL_TEST_SEAMS)
GrantState Binding::grantState() const { return grant_state_; }
std::size_t Binding::declarationCount() const { return decls_.size(); }
std::size_t Binding::probeCount() const { return probes_.size(); }
#endif

}  // namespace kel::agent_binding
