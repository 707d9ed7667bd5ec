/*
 * Decides whether a Unix socket may serve as a shell's agent and pins the accepted one by real
 * path, device, inode and owner. qualify() takes the path from the route, turns away the program's
 * own sockets through kelOwned(), tests ownership, directory and, for some shapes, the peer
 * process, and ends with check(). reprove() puts a stored pin through the tests again, going back
 * through qualify() for creator grants. An answer holds only for the moment of the call, so
 * identity is read again after the slower steps. The last functions turn errors into refusal names
 * and messages.
 */
#include "agent/agent_grant.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "agent/agent_path.h"
#include "agent/agent_route.h"
#include "agent_gate/agent_selection.h"
#include "base/account_home.h"
#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"
#include "base/utf8.h"

namespace kel::agent_grant {

namespace {

// Failures of realpath, stat and rename-like calls share the table for open; check() depends on
// absence arriving as FileNotFound.
Error fileError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// The length is tested before and after resolving, because following links can turn a short path
// into a long one. realpath() allocates its result, so free() is the matching deleter.
Result<std::string> realPath(std::string_view path) {
  if (path.size() > kPathMax) return fail(Error::NameTooLong);
  std::string p(path);
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  if (!r) return fail(fileError(errno));
  std::string out(r.get());
  if (out.size() > kPathMax) return fail(Error::NameTooLong);
  return out;
}

// With `follow` false a link is described itself, not its target; the owner and type tests need
// that, the identity tests need the target.
Result<struct stat> statOf(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return fail(fileError(errno));
  return st;
}


// Purely textual: "/x/agent/h.sock" gives "/x/agent", "/h" gives "/" and "h" gives ".".
std::string parentOf(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}
// "/usr/sbin/sshd" gives "sshd". The result is a view into `p`, so the storage behind `p` must
// outlive it.
std::string_view lastOf(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// True when `path` names the same file, or when its identity cannot be
// read for any reason but absence.
bool sameOrDoubt(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT;
  // Inode numbers are unique only within one file system, so the device has to match as well.
  return st.st_dev == dev && st.st_ino == ino;
}

}  // namespace

// These words are also what the retained key record stores and what originNamed() reads back, so
// changing a spelling makes existing records unreadable.
std::string_view originName(Origin o) {
  switch (o) {
    case Origin::direct: return "direct";
    case Origin::flattened_client: return "flattened_client";
    case Origin::flattened_grant: return "flattened_grant";
  }
  return "direct";
}
std::string_view modeName(Mode m) { return m == Mode::auto_ ? "auto" : "none"; }
// The reverse lookup walks an explicit list, so a new enumerator needs a place here as well as a
// word in modeName(). The match is exact and case-sensitive.
std::optional<Mode> modeNamed(std::string_view n) {
  for (Mode m : {Mode::none, Mode::auto_})
    if (modeName(m) == n) return m;
  return std::nullopt;
}
// Two-way choices like this one give a new enumerator the last word silently, without a compiler
// warning.
std::string_view anchorName(Anchor a) { return a == Anchor::sshd ? "sshd" : "vouched"; }
std::string_view sourceName(KeySource s) { return s == KeySource::creator_grant ? "creator_grant" : "declared_client"; }
std::optional<Origin> originNamed(std::string_view n) {
  for (Origin o : {Origin::direct, Origin::flattened_client, Origin::flattened_grant})
    if (originName(o) == n) return o;
  return std::nullopt;
}
std::optional<Anchor> anchorNamed(std::string_view n) {
  for (Anchor a : {Anchor::sshd, Anchor::vouched})
    if (anchorName(a) == n) return a;
  return std::nullopt;
}
std::optional<KeySource> sourceNamed(std::string_view n) {
  for (KeySource s : {KeySource::creator_grant, KeySource::declared_client})
    if (sourceName(s) == n) return s;
  return std::nullopt;
}

// Looks at the gate socket first, then at the entries of the agent directory, comparing file
// identity and not names, so a link to one of those sockets is recognised too.
bool servedByKelHome(std::string_view home_in, std::uint64_t dev, std::uint64_t ino) {
  std::string home(home_in);
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  const std::string route = home_dirs::kGate.at(home) + "/r.sock";
  // A route path of 109 bytes or more counts as served without being looked up.
  if (route.size() > 108 || sameOrDoubt(route, dev, ino)) return true;
  const std::string agent_dir = home_dirs::kAgent.at(home);
  DIR* d = ::opendir(agent_dir.c_str());
  // A home without an agent directory serves nothing from it; a directory that exists but cannot
  // be opened counts as serving.
  if (!d) return errno != ENOENT;
  bool served = false;
  std::size_t seen = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // "." and ".." are not counted, so 4096 entries are compared and the 4097th ends the scan with
    // the answer true.
    if (++seen > 4096 || sameOrDoubt(agent_dir + "/" + std::string(name), dev, ino)) {
      served = true;
      break;
    }
  }
  ::closedir(d);
  return served;
}

namespace {

// Every ".kel*" directory of the account home (or link to one) is a home
// whose sockets are this system's, whatever KEL_HOME says now. Doubt of any
// kind counts as owned: a socket is granted only when the scan finished.
bool servedByAccountHomes(std::uint64_t dev, std::uint64_t ino) {
  // The home comes from the account database by effective uid. A missing, empty or relative one
  // leaves nothing to scan and so counts as owned.
  auto home = account_home::lookup(::geteuid());
  if (!home || home->empty() || home->front() != '/') return true;
  std::string base = *home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // For a home of "/" the base becomes empty, so joining gives "/.kel" and not "//.kel".
  if (base == "/") base.clear();
  DIR* d = ::opendir(home->c_str());
  if (!d) return true;
  // Closes the directory on each of the many returns below.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::size_t seen = 0;
  while (true) {
    // readdir() returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, since the stat calls in the loop body may have left a
    // value behind.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) return errno != 0;
    // Counts every entry, including "." and "..", so the 65536th one ends the scan as owned even
    // if it is unrelated.
    if (++seen >= kAccountScanMax) return true;
    const std::string_view name = ent->d_name;
    // A prefix test: ".kel" and ".kel-dev" both match, and so does ".kelp".
    if (!name.starts_with(".kel")) continue;
    const std::string path = base + "/" + std::string(name);
    if (path.size() > kPathMax) return true;
    unsigned char type = ent->d_type;
    // Some file systems do not report the entry type, so lstat() supplies it. DT_REG here only
    // means "neither directory nor link" and is skipped just below.
    if (type == DT_UNKNOWN) {
      struct stat own {};
      if (::lstat(path.c_str(), &own) != 0) {
        // The entry vanished between readdir() and lstat(), so there is no home left to compare.
        if (errno == ENOENT) continue;
        return true;
      }
      type = S_ISDIR(own.st_mode) ? DT_DIR : S_ISLNK(own.st_mode) ? DT_LNK : DT_REG;
    }
    if (type != DT_DIR && type != DT_LNK) continue;
    struct stat st {};
    // Follows a link to its target. A dangling link gives ENOENT and is skipped; any other failure
    // leaves doubt and counts as owned.
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return true;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (servedByKelHome(path, dev, ino)) return true;
  }
}

}  // namespace

// Runs the tests that need only the path or the identity first and the account-home scan last. The
// first match decides, and false means that all of them finished without a match.
bool kelOwned(std::string_view real_path, std::uint64_t dev, std::uint64_t ino, const KelEndpoints& kel) {
  if (agent_route::perHandleLocation(real_path)) return true;
  std::string alias;
  if (agent_route::sessionAlias(alias, posix_compat::FileIdentity{dev, ino})) return true;
  const std::string parent = parentOf(real_path);
  // For "/x/agent/h.sock" the parent is "/x/agent", and the directory looked for is the "dod" one
  // of "/x". This recognises a home that is neither the session's nor under the account home. A
  // failed stat is not a match here; the later tests still run.
  if (lastOf(parent) == home_dirs::kAgent.name) {
    struct stat st {};
    const std::string dod = home_dirs::kDod.at(parentOf(parent));
    if (::stat(dod.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  // An empty listener or home, or an absent policy socket, means there is none to compare, so its
  // test is skipped.
  if (!kel.own_listener.empty() && sameOrDoubt(kel.own_listener, dev, ino)) return true;
  if (kel.host_policy_socket && sameOrDoubt(*kel.host_policy_socket, dev, ino)) return true;
  if (!kel.home.empty() && servedByKelHome(kel.home, dev, ino)) return true;
  return servedByAccountHomes(dev, ino);
}

namespace {

using PeerProof = posix_compat::LinuxPeerProof<posix_compat::LinuxPeerProbe>;

// When the peer's executable cannot be read (sshd's session process is not
// dumpable once it runs as the user), its process titles stand in, but only
// for a process the kernel attested through the socket itself.
Result<void> qualifyTitles(const PeerProof& proof) {
  // A process can choose its own titles, so they count only when the proof's process handle came
  // from the socket.
  if (proof.handle() != PeerProof::Handle::socket_attested) return fail(Error::SocketAttestationRequired);
  const std::string proc = "/proc/" + std::to_string(proof.identity().pid);
  std::array<char, 32> comm_buf{};
  auto comm_len = posix_compat::readProcFile(proc + "/comm", comm_buf);
  if (!comm_len) return fail(Error::PeerIdentityUnavailable);
  std::string_view comm(comm_buf.data(), *comm_len);
  // The kernel ends "comm" with a newline; at least one character must stand before it.
  if (comm.size() < 2 || comm.back() != '\n') return fail(Error::PeerIdentityUnavailable);
  comm.remove_suffix(1);
  // Only printable ASCII, 0x20 to 0x7E, can go on to the name comparison.
  for (char c : comm)
    if (c < 0x20 || c > 0x7E) return fail(Error::PeerIdentityUnavailable);
  std::string_view prefix;
  if (comm == "sshd") {
    prefix = "sshd: ";
  } else if (comm == "sshd-session") {
    prefix = "sshd-session: ";
  } else {
    return fail(Error::WrongPeer);
  }
  std::array<char, kPathMax> cmd_buf{};
  auto cmd_len = posix_compat::readProcFile(proc + "/cmdline", cmd_buf);
  if (!cmd_len) return fail(Error::PeerIdentityUnavailable);
  const std::string_view cmd(cmd_buf.data(), *cmd_len);
  const auto zero = cmd.find('\0');
  // Without a terminating zero the title may be cut off, and a zero at the start means it is
  // empty, as for a process with no command line.
  if (zero == std::string_view::npos || zero == 0) return fail(Error::PeerIdentityUnavailable);
  const std::string_view title = cmd.substr(0, zero);
  // Control characters and malformed UTF-8 are refused. ASCII advances one byte, a longer sequence
  // by its own length, so a two-byte character moves `i` by 2.
  for (std::size_t i = 0; i < title.size();) {
    const auto c = static_cast<unsigned char>(title[i]);
    if (c < 0x20 || c == 0x7F) return fail(Error::PeerIdentityUnavailable);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequenceAt(title, i);
    if (n == 0) return fail(Error::PeerIdentityUnavailable);
    i += n;
  }
  // A rewritten title leaves only zero padding behind it. "sshd: user" followed by zeros passes,
  // while "sshd: user", a zero and "-D" is an ordinary argument list and is refused.
  for (char c : cmd.substr(zero))
    if (c != '\0') return fail(Error::PeerIdentityUnavailable);
  // The bare prefix is not enough: "sshd: " is 6 bytes long and equals the prefix length, so it is
  // refused.
  if (title.size() <= prefix.size() || !title.starts_with(prefix)) return fail(Error::WrongPeer);
  // Still the attested process, not exited meanwhile.
  if (!proof.check()) return fail(Error::PeerIdentityUnavailable);
  return {};
}

}  // namespace

// Keeps the three errors that name a distinct cause, turns a denied attestation into the
// requirement it failed, and folds all others into PeerIdentityUnavailable.
Error grantPeerError(Error e) {
  switch (e) {
    case Error::PeerForeignNamespace:
    case Error::PeerIdentityUnsupported:
    case Error::PeerIdentityChanged: return e;
    case Error::PeerSocketAttestationDenied: return Error::SocketAttestationRequired;
    default: return Error::PeerIdentityUnavailable;
  }
}

// Makes a real connection to the socket, because the kernel names the peer only for a connected
// one. The order is connection, process proof, owner, program, then the proof once more.
Result<void> verifySshdPeer(std::string_view path, std::uint32_t uid) {
  // Leaves one byte of sun_path for the terminator, which the zeroed address below supplies.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return fail(Error::NameTooLong);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::socket, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  // The socket is non-blocking and the deadline is 500 ms from now, so a listener that accepts
  // nothing cannot hold up the caller for long. EAGAIN is reported as Timeout, other errors as
  // connect errors.
  if (const int e = net_compat::connectUnixPatiently(fd, reinterpret_cast<sockaddr*>(&a), sizeof a,
                                                     posix_compat::monotonicMs() + 500);
      e != 0) {
    return fail(
        errno_error::fromErrno(e, {{EAGAIN, Error::Timeout}}, errno_error::fromErrno(errno_error::Family::connect, e)));
  }
  auto proof = PeerProof::open(fd);
  if (!proof) return fail(grantPeerError(proof.error()));
  // For a listening socket these are the credentials recorded when the peer called listen(), not
  // those of whoever accepts.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return fail(Error::PeerIdentityUnavailable);
  if (cred.uid != uid) return fail(Error::WrongOwner);
  std::array<char, kPathMax + 1> exe{};
  const std::string link = "/proc/" + std::to_string(proof->identity().pid) + "/exe";
  // readlink() adds no terminator and cuts silently, so the length is used to build the name and a
  // result of kPathMax bytes is treated as cut off.
  const ssize_t n = ::readlink(link.c_str(), exe.data(), kPathMax);
  // Only a denied read falls back to the titles. Other failures are refused, and an executable
  // that can be read is judged by its file name alone.
  if (n < 0 && errno == EACCES) {
    KEL_TRY_VOID(qualifyTitles(*proof));
  } else {
    if (n < 0 || static_cast<std::size_t>(n) >= kPathMax) return fail(Error::PeerIdentityUnavailable);
    const std::string_view name = lastOf(std::string_view(exe.data(), static_cast<std::size_t>(n)));
    if (name != "sshd" && name != "sshd-session") return fail(Error::WrongPeer);
  }
  // The /proc entries were looked up by pid, and a pid can be reused. They describe the peer only
  // if the proof still holds after they were read.
  if (auto again = proof->check(); !again) return fail(grantPeerError(again.error()));
  return {};
}

// Compares the path, then the owner, then the file identity. An engaged inner value is a
// revocation, an empty one means unchanged, and a failed Result means the question could not be
// answered.
Result<std::optional<Revocation>> check(const Endpoint& e) {
  // Absence at any of the three lookups is an answer, not a failure.
  auto gone = [](Error err) -> Result<std::optional<Revocation>> {
    if (err == Error::FileNotFound) return std::optional<Revocation>(Revocation::gone);
    return fail(err);
  };
  auto real = realPath(e.path);
  if (!real) return gone(real.error());
  // The pinned path was fully resolved, so a different result means a component has since become a
  // link.
  if (*real != e.path) return std::optional<Revocation>(Revocation::replaced);
  auto own = statOf(*real, false);
  if (!own) return gone(own.error());
  if (own->st_uid != e.uid) return std::optional<Revocation>(Revocation::wrong_owner);
  auto st = statOf(*real, true);
  if (!st) return gone(st.error());
  if (st->st_dev != e.dev || st->st_ino != e.ino) return std::optional<Revocation>(Revocation::replaced);
  return std::nullopt;
}

// The route decides which path is examined and whether it is vouched for; `offered` itself is used
// only for a socket that is not one of the program's own.
Result<Endpoint> qualify(const Route& route, std::string_view offered, const KelEndpoints& kel) {
  std::string_view path = offered;
  Origin origin = Origin::direct;
  bool vouched = false;
  switch (route.tag) {
    case Route::Tag::not_kel: break;
    case Route::Tag::declared:
      path = route.path;
      origin = Origin::flattened_client;
      vouched = true;
      break;
    case Route::Tag::granted:
      path = route.path;
      origin = Origin::flattened_grant;
      // A grant passes on only the trust it had: a donor anchored by sshd does not make a console
      // socket acceptable.
      vouched = route.anchor == Anchor::vouched;
      break;
    case Route::Tag::standing: return fail(Error::AgentGrantHostPolicy);
    case Route::Tag::no_attached_agent: return fail(Error::AgentGrantNoAttachedAgent);
    case Route::Tag::unresolved: return fail(Error::AgentGrantUnresolved);
  }
  auto real = KEL_TRY(realPath(path));
  auto ident = KEL_TRY(statOf(real, true));
  // Comes before the shape and ownership tests, so one of the program's own sockets is reported as
  // such and not under a more general cause.
  if (kelOwned(real, ident.st_dev, ident.st_ino, kel)) return fail(Error::AgentGrantKelEndpoint);

  using Shape = agent_selection::SocketShape;
  const Shape shape = KEL_TRY(agent_selection::socketShape(real));
  // A console socket has no sshd behind it to verify, so somebody must have vouched for it.
  if (shape == Shape::console && !vouched) return fail(Error::NotForwarded);

  const uid_t me = ::geteuid();
  auto own = KEL_TRY(statOf(real, false));
  if (own.st_uid != me) return fail(Error::WrongOwner);
  if (!S_ISSOCK(own.st_mode)) return fail(Error::NotForwarded);
  // Whoever can write to the directory can swap the socket, so its owner and mode matter as much
  // as the socket's own. Mode 0755 passes here and 0775 does not.
  auto dir = KEL_TRY(statOf(parentOf(real), false));
  if (dir.st_uid != me) return fail(Error::WrongOwner);
  if (!S_ISDIR(dir.st_mode) || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(Error::InsecureDirectory);
  // The mask includes the setuid, setgid and sticky bits, so a temporary socket's directory must
  // be exactly 0700; 0750 and 01700 are both refused.
  if (shape == Shape::temporary && (dir.st_mode & 07777) != 0700) return fail(Error::InsecureDirectory);

  // The identity is pinned from a stat taken after the directory tests. It may differ from
  // `ident`, which is why kelOwned() is asked again about the new values.
  auto again = KEL_TRY(statOf(real, true));
  Endpoint e;
  e.dev = again.st_dev;
  e.ino = again.st_ino;
  e.uid = me;
  e.path = real;
  e.origin = origin;
  // The anchor follows the socket's shape and not the route, so a vouched grant of a temporary
  // socket comes out as sshd. reprove() compares it with the pinned one for this reason.
  e.anchor = shape == Shape::console ? Anchor::vouched : Anchor::sshd;
  e.source = KeySource::creator_grant;
  if (kelOwned(real, e.dev, e.ino, kel)) return fail(Error::AgentGrantKelEndpoint);
  // An account socket has its peer verified for every origin, a temporary one only when a client
  // declared it. Other temporary sockets rest on the private directory tested above.
  if (shape == Shape::account || (shape == Shape::temporary && origin == Origin::flattened_client))
    KEL_TRY_VOID(verifySshdPeer(real, me));
  // Proving the peer takes time and works by path, so the pin is compared once more before it is
  // handed out. Any revocation becomes EndpointChanged.
  if (KEL_TRY(check(e))) return fail(Error::EndpointChanged);
  return e;
}

// A pin from a declared client is tested here directly for path, owner, type and identity; any
// other is rebuilt by qualify(). Both must end with the same path, device and inode.
Result<Endpoint> reprove(const Endpoint& pinned, const KelEndpoints& kel) {
  if (pinned.path.size() > kPathMax) return fail(Error::EndpointReplaced);
  Endpoint e;
  if (pinned.source == KeySource::declared_client) {
    // qualify() sets only creator_grant as source, so a declared_client pin is made elsewhere and
    // must carry exactly this origin and anchor.
    if (pinned.origin != Origin::flattened_client || pinned.anchor != Anchor::vouched) return fail(Error::EndpointReplaced);
    auto real = KEL_TRY(realPath(pinned.path));
    if (real != pinned.path) return fail(Error::EndpointReplaced);
    auto own = KEL_TRY(statOf(real, false));
    if (::geteuid() != pinned.uid || own.st_uid != pinned.uid) return fail(Error::WrongOwner);
    if (!S_ISSOCK(own.st_mode)) return fail(Error::NotForwarded);
    auto ident = KEL_TRY(statOf(real, true));
    e = pinned;
    e.dev = ident.st_dev;
    e.ino = ident.st_ino;
    e.path = real;
    if (kelOwned(real, e.dev, e.ino, kel)) return fail(Error::AgentGrantKelEndpoint);
  } else {
    // The pinned anchor travels in the route, so a console socket that was vouched for still
    // counts as vouched.
    Route donor{Route::Tag::granted, pinned.path, pinned.anchor, {}};
    e = KEL_TRY(qualify(donor, pinned.path, kel));
    if (e.anchor != pinned.anchor) return fail(Error::EndpointReplaced);
  }
  if (e.dev != pinned.dev || e.ino != pinned.ino || e.path != pinned.path) return fail(Error::EndpointReplaced);
  // qualify() saw a granted route and set flattened_grant, so the pinned origin is put back;
  // otherwise the result would not equal the pin.
  e.origin = pinned.origin;
  e.anchor = pinned.anchor;
  e.source = pinned.source;
  e.uid = pinned.uid;
  if (KEL_TRY(check(e))) return fail(Error::EndpointChanged);
  return e;
}

// Several errors can share one cause. Those without a case, such as file errors or NameTooLong,
// are reported as unresolved.
Refusal refusalOf(Error e) {
  switch (e) {
    case Error::NotForwarded: return Refusal::not_forwarded;
    case Error::WrongOwner: return Refusal::wrong_owner;
    case Error::WrongPeer: return Refusal::not_sshd;
    case Error::InsecureDirectory: return Refusal::insecure_directory;
    case Error::EndpointChanged: return Refusal::endpoint_changed;
    case Error::SocketAttestationRequired:
    case Error::PeerIdentityUnavailable:
      return Refusal::peer_unavailable;
    case Error::AgentGrantHostPolicy: return Refusal::host_policy;
    case Error::AgentGrantSelf: return Refusal::self;
    case Error::AgentGrantLoop: return Refusal::loop;
    case Error::AgentGrantNoAttachedAgent: return Refusal::no_attached_agent;
    case Error::AgentGrantKelEndpoint: return Refusal::kel_endpoint;
    default: return Refusal::unresolved;
  }
}

namespace {
// The message of each refusal, in the order of its values.
constexpr std::string_view kRefusalMessages[] = {
    "the offered agent is not an sshd-forwarded socket, and a console agent is granted only when an attached Kel "
    "client declared it",
    "the agent socket or its directory is not owned by this user",
    "the peer behind the forwarded socket is not sshd",
    "the agent socket's directory is writable by others or not private",
    "the agent socket changed while it was being qualified",
    "Kel could not verify a live sshd peer for the forwarded socket; qualifying it with unreadable executable "
    "identity requires socket-attested SO_PEERPIDFD support (Linux 6.5+ or a backport)",
    "the donor shell is served by host policy or the home agent route, which is standing authority and not a "
    "client's agent",
    "the offered agent is this shell's own socket",
    "the offered agent routes back to this shell",
    "the donor shell has no agent",
    "the offered agent is a Kel socket, not an external agent",
    "Kel could not resolve the offered agent",
};
// Compares only the two lengths. The order is not checked, so a new refusal needs its name and
// message at the index of its value.
static_assert(std::size(kRefusalMessages) == std::size(shell_birth::kAgentRefusalNames));
}  // namespace

std::string_view refusalName(Refusal r) { return shell_birth::kAgentRefusalNames[static_cast<std::size_t>(r)]; }

// The message is picked by the enumerator's value without a range test, so `r` must be a declared
// refusal.
std::string refusalLine(Refusal r) {
  std::string out = "agent grant refused: ";
  out += refusalName(r);
  out += ": ";
  out += kRefusalMessages[static_cast<std::size_t>(r)];
  out += "; ";
  // A donor without an agent is the one case with a remedy on the donor's side.
  out += r == Refusal::no_attached_agent
             ? "attach the donor shell with an agent or create with --no-grant-agent"
             : "use explicit host signing (kel help ssh-agent) or --no-grant-agent to create without a grant";
  return out;
}

}  // namespace kel::agent_grant
