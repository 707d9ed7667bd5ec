// The census walk and the termination; the receipts are in
// shell_workload_receipt.cpp.
#include "shell_workload/shell_workload.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <variant>

#include "base/ascii.h"
#include "base/build_order.h"
#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/thread_scratch.h"
#include "rpc/rpc_listener.h"
#include "state/birth_ledger.h"
#include "state/host_image.h"
#include "state/pid_registration.h"
#include "state/process_ancestry.h"

namespace kel::shell_workload {
namespace {

constexpr std::int64_t kWindowMs = 500;
constexpr std::int64_t kStepMs = 10;
constexpr std::int64_t kKillAfterMs = 500;
constexpr std::int64_t kGiveUpAfterMs = 999;
// A process's environment and command line are read this far; a home named
// further on is not looked for.
constexpr std::size_t kProcListBytes = 128 * 1024;
// How long one listener proof may walk the socket table and descriptors.
constexpr std::uint32_t kListenerProofMs = 250;
// A home whose sockets' paths cannot be bound serves nothing.
constexpr std::size_t kMaxHomePath = 107;

// A /proc entry of a process that exited meanwhile reads as ESRCH.
constexpr errno_error::Override kGone[] = {{ESRCH, Error::FileNotFound}};


std::optional<std::int32_t> parsePid(std::string_view s) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Signal 0: true when the pid exists (a permission refusal still means it does).
Result<bool> exists(std::int32_t pid) {
  if (::kill(pid, 0) == 0 || errno == EPERM) return true;
  Error e = errno_error::fromErrno(errno_error::Family::process, errno);
  if (e == Error::ProcessNotFound) return false;
  return fail(e);
}

// Reads a whole small /proc file into `buf`; the count, or an error.
Result<std::size_t> readProcFile(const char* path, std::span<char> buf) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno, kGone));
  const posix_compat::Filled got = posix_compat::readUpTo(fd, buf);
  ::close(fd);
  if (got.error != 0) return fail(errno_error::fromErrno(errno_error::Family::read, got.error, kGone));
  return got.count;
}

enum class ImageKind : std::uint8_t { own, other, unknown };

// The target of an exe link: own image, another image, or an error
// (AccessDenied, FileNotFound, others).
Result<ImageKind> exeLinkKind(const char* path) {
  char target[4096];
  ssize_t n = ::readlink(path, target, sizeof target);
  if (n < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno, kGone));
  if (static_cast<std::size_t>(n) == sizeof target) return fail(Error::NameTooLong);
  std::string_view t(target, static_cast<std::size_t>(n));
  return host_image::fromPath(t) ? ImageKind::own : ImageKind::other;
}

// Which image the threads of a process whose main thread has gone run.
Result<ImageKind> hostImageOfThreads(std::int32_t pid) {
  PidBuffer threads;
  auto list = listProcessThreads(pid, threads);
  if (!list) return ImageKind::unknown;
  bool seen = false;
  for (std::int32_t tid : *list) {
    char path[80];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/exe", pid, tid);
    auto kind = exeLinkKind(path);
    if (kind) {
      if (*kind == ImageKind::own) return ImageKind::own;
      seen = true;
      continue;
    }
    if (kind.error() == Error::FileNotFound) continue;  // the thread vanished
    if (kind.error() == Error::AccessDenied) {
      char comm[64], tcomm[80];
      std::snprintf(comm, sizeof comm, "/proc/%d/comm", pid);
      std::snprintf(tcomm, sizeof tcomm, "/proc/%d/task/%d/comm", pid, tid);
      if (!procCommNonKel(comm) || !procCommNonKel(tcomm)) return ImageKind::unknown;
      seen = true;
      continue;
    }
    return ImageKind::unknown;
  }
  return seen ? ImageKind::other : ImageKind::unknown;
}

ImageKind hostImageOf(std::int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  auto kind = exeLinkKind(path);
  if (kind) return *kind;
  if (kind.error() == Error::AccessDenied) {
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    return procCommNonKel(path) ? ImageKind::other : ImageKind::unknown;
  }
  if (kind.error() == Error::FileNotFound) {
    auto threads = hostImageOfThreads(pid);
    return threads ? *threads : ImageKind::unknown;
  }
  return ImageKind::unknown;
}

bool retryableWalkError(Error e) {
  return e == Error::ProcessIdentityUnknown || e == Error::ShellChildrenUnreadable ||
         e == Error::ShellChildIdentityUnknown;
}

}  // namespace

// ---- /proc readers -----------------------------------------------------------

Result<std::span<std::int32_t>> listProcessThreads(std::int32_t parent, PidBuffer& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", parent);
  DIR* dir = ::opendir(path);
  if (!dir) return fail(Error::ShellChildrenUnreadable);
  std::size_t n = 0;
  bool bad = false;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) bad = true;
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    auto tid = parsePid(name);
    if (!tid) {
      bad = true;
      break;
    }
    if (n == out.size()) {
      ::closedir(dir);
      return fail(Error::ShellProcessLimit);
    }
    out[n++] = *tid;
  }
  ::closedir(dir);
  if (bad || n == 0) return fail(Error::ShellChildrenUnreadable);
  std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  return std::span<std::int32_t>(out.data(), n);
}

Result<std::span<std::int32_t>> readThreadChildren(std::int32_t parent, std::int32_t thread,
                                                   PidBuffer& out) {
  char path[80];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", parent, thread);
  struct ChildrenFile;
  auto* buf = KEL_TRY((thread_scratch::get<std::array<char, kChildrenFileBytes>, ChildrenFile>()));
  auto got = readProcFile(path, *buf);
  // A file that fills the buffer may have been cut: it is not read in full.
  if (!got || *got == buf->size()) return fail(Error::ShellChildrenUnreadable);
  return parseChildren(std::string_view(buf->data(), *got), out);
}

Result<std::span<std::int32_t>> parseChildren(std::string_view text, PidBuffer& out) {
  std::size_t n = 0;
  while (!text.empty()) {
    auto cut = text.find_first_of(" \n");
    std::string_view tok = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    if (tok.empty()) continue;
    auto pid = parsePid(tok);
    if (!pid) return fail(Error::InvalidCharacter);
    if (n == out.size()) return fail(Error::ShellProcessLimit);
    out[n++] = *pid;
  }
  return std::span<std::int32_t>(out.data(), n);
}

Result<std::span<std::int32_t>> childPids(std::int32_t parent, PidBuffer& out) {
  PidBuffer t1, t2, part;
  std::size_t n = 0;
  bool unstable = false;
  auto first = listProcessThreads(parent, t1);
  if (!first) {
    if (first.error() != Error::ShellChildrenUnreadable) return fail(first.error());
    unstable = true;
  }
  if (!unstable) {
    for (std::int32_t tid : *first) {
      auto kids = readThreadChildren(parent, tid, part);
      if (!kids) {
        if (kids.error() != Error::ShellChildrenUnreadable) return fail(kids.error());
        unstable = true;
        break;
      }
      for (std::int32_t pid : *kids) {
        if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), pid) !=
            out.begin() + static_cast<std::ptrdiff_t>(n))
          continue;
        if (n == out.size()) return fail(Error::ShellProcessLimit);
        out[n++] = pid;
      }
    }
  }
  if (!unstable) {
    auto second = listProcessThreads(parent, t2);
    if (!second) {
      if (second.error() != Error::ShellChildrenUnreadable) return fail(second.error());
      unstable = true;
    } else if (!std::ranges::equal(*first, *second)) {
      unstable = true;
    }
  }
  if (!unstable) return std::span<std::int32_t>(out.data(), n);
  bool alive = KEL_TRY(exists(parent));
  if (!alive) return std::span<std::int32_t>(out.data(), 0);
  return fail(Error::ShellChildrenUnreadable);
}

namespace {

// A children file holds at most every pid the kernel can hand out
// (4,194,304), each of at most seven digits and a separator.
constexpr std::size_t kChildrenTextMax = std::size_t{4'194'304} * 8;

// The pids a children file lists, read whole (no number of children is too
// many); none when it cannot be read to its end.
std::optional<std::vector<std::int32_t>> listedWhole(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fs_compat::File file(fd);
  std::string text;
  const posix_compat::Filled got = posix_compat::readToEnd(fd, text, kChildrenTextMax);
  if (got.error != 0 || text.size() > kChildrenTextMax) return std::nullopt;
  std::vector<std::int32_t> pids;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of(" \n");
    const auto pid = parsePid(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (pid) pids.push_back(*pid);
  }
  return pids;
}

// Reaps, without blocking, each pid a children file lists but `leader`, so
// that no number of children is too many to reap. The file is read whole
// first: the kernel walks the child list by position, so reaping during the
// read would shift the rest and pass some over. False when the file cannot
// be read to its end.
bool reapListed(const char* path, std::int32_t leader) {
  auto pids = listedWhole(path);
  if (!pids) return false;
  for (std::int32_t pid : *pids) {
    if (pid == leader) continue;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  return true;
}

// The thread ids of /proc/<pid>/task, however many; none when unreadable.
std::optional<std::vector<std::int32_t>> threadsWhole(std::int32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", pid);
  DIR* dir = ::opendir(path);
  if (!dir) return std::nullopt;
  std::vector<std::int32_t> tids;
  for (dirent* e = ::readdir(dir); e; e = ::readdir(dir)) {
    if (auto tid = parsePid(e->d_name)) tids.push_back(*tid);
  }
  ::closedir(dir);
  return tids;
}

// The distinct children of `pid` over all its threads, however many.
std::vector<std::int32_t> childrenWhole(std::int32_t pid) {
  std::vector<std::int32_t> out;
  for (std::int32_t tid : threadsWhole(pid).value_or(std::vector<std::int32_t>{})) {
    char path[80];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, tid);
    for (std::int32_t child : listedWhole(path).value_or(std::vector<std::int32_t>{})) out.push_back(child);
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

ProcessCount countProcessesBelow(std::int32_t pid) {
  ProcessCount count;
  count.threads = threadsWhole(pid).value_or(std::vector<std::int32_t>{}).size();
  std::vector<std::int32_t> next = childrenWhole(pid);
  count.children = next.size();
  // Each process has one parent, so a walk down the children lists meets
  // each descendant once; the bound only guards against a listing that
  // changes under the walk.
  std::vector<std::int32_t> seen;
  while (!next.empty() && seen.size() < kDescendantsCountMax) {
    const std::int32_t p = next.back();
    next.pop_back();
    seen.push_back(p);
    for (std::int32_t c : childrenWhole(p)) next.push_back(c);
  }
  count.descendants = seen.size();
  return count;
}

Result<void> reapOrphans(std::int32_t leader) {
  // Reaping holds to none of the census's limits: a host that stopped
  // reaping past them would keep every zombie of a large workload for good.
  // A thread that ends meanwhile hands its children to another, so the
  // threads are listed again after a pass and a changed set is passed over
  // once more.
  const std::int32_t self = ::getpid();
  PidBuffer listed, again;
  std::span<std::int32_t> threads = KEL_TRY(listProcessThreads(self, listed));
  for (int pass = 0; pass < 3; ++pass) {
    for (std::int32_t tid : threads) {
      char path[80];
      std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", self, tid);
      // A thread that has ended lists nothing: the next listing tells.
      if (!reapListed(path, leader) && ::access(path, F_OK) == 0) return fail(Error::ShellChildrenUnreadable);
    }
    const std::span<std::int32_t> now = KEL_TRY(listProcessThreads(self, again));
    if (std::ranges::equal(threads, now)) return {};
    std::copy(now.begin(), now.end(), listed.begin());
    threads = std::span<std::int32_t>(listed.data(), now.size());
  }
  return fail(Error::ShellChildrenUnreadable);
}

bool procCommNonKel(std::string_view path) {
  char p[96];
  if (path.size() >= sizeof p) return false;
  std::memcpy(p, path.data(), path.size());
  p[path.size()] = 0;
  std::array<char, 32> buf;
  auto got = readProcFile(p, buf);
  if (!got) return false;
  std::string_view comm(buf.data(), *got);
  while (!comm.empty() && comm.back() == '\n') comm.remove_suffix(1);
  if (comm.empty()) return false;
  return !ascii::startsWithIgnoringCase(comm, "kel");
}

DaemonChildrenStatus linuxDaemonChildrenStatus(std::int32_t allowed, const std::function<bool(std::int32_t)>& apart) {
  if (auto r = reapOrphans(allowed); !r) {
    return r.error() == Error::ShellChildrenUnreadable ? DaemonChildrenStatus::unreadable
                                                       : DaemonChildrenStatus::occupied;
  }
  const std::int32_t self = ::getpid();
  PidBuffer t1, t2, kids;
  auto first = listProcessThreads(self, t1);
  if (!first) return DaemonChildrenStatus::unreadable;
  for (std::int32_t tid : *first) {
    auto list = readThreadChildren(self, tid, kids);
    if (!list) return DaemonChildrenStatus::unreadable;
    for (std::int32_t pid : *list) {
      if (pid != allowed && !(apart && apart(pid))) return DaemonChildrenStatus::occupied;
    }
  }
  auto second = listProcessThreads(self, t2);
  if (!second || !std::ranges::equal(*first, *second)) return DaemonChildrenStatus::unreadable;
  return DaemonChildrenStatus::empty;
}

namespace {

// How much the custody-root proofs of one termination may spend: a real
// root is proved once and kept, so these bounds leave honest workloads far
// below them; only programs that forge records by the hundred reach them.
constexpr std::int64_t kProofBudgetMs = 500;
constexpr std::uint32_t kProofListenerWalks = 32;
// The homes one process is looked at for: its census's own home, and the
// first ones its environment and command line name.
constexpr std::size_t kMaxCandidateHomes = 4;

// One proof's spending: the time it may still take and the budget's walks.
struct Spending {
  const io_ctx::Clock& clock;
  std::int64_t deadline_ms;
  ProofBudget& budget;
  std::int64_t left() const { return deadline_ms - clock.monotonicMs(); }
};

Result<void> spend(const Spending& s) {
  if (s.left() <= 0) return fail(Error::ShellCustodyProofOverBudget);
  return {};
}

// Whether the executable `pid` runs carries a kel build record (the one the
// daemon's start checks in its own image): what a file is, not what it is
// called. The link names the file the kernel runs, a regular file.
Result<bool> runsMarkedBuild(std::int32_t pid, const Spending& s) {
  KEL_TRY_VOID(spend(s));
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  fs_compat::File file(fd);
  auto inspection = build_order::inspectOpenFileUntil(fd, s.clock.wallMs() + std::max<std::int64_t>(s.left(), 1));
  if (!inspection) {
    if (inspection.error() == Error::DaemonReadyTimeout) return fail(Error::ShellCustodyProofOverBudget);
    return false;
  }
  return std::holds_alternative<build_order_marker::Build>(*inspection);
}

// `pid` holds the listening socket bound at `path`: the kernel's table of
// Unix sockets names the listener's inode for that path, and one of the
// process's descriptors is that socket. Neither can be written by another
// process. (The listener's connection credentials would not do: a session
// host listens before its last fork, so they name a process long gone.)
// Each such walk of the table is spent from the budget.
Result<bool> holdsListener(std::int32_t pid, const std::string& path, const Spending& s) {
  KEL_TRY_VOID(spend(s));
  if (s.budget.listener_proofs == 0) return fail(Error::ShellCustodyProofOverBudget);
  --s.budget.listener_proofs;
  const auto timeout = static_cast<std::uint32_t>(std::clamp<std::int64_t>(s.left(), 1, kListenerProofMs));
  auto held = rpc_listener::captureUnix(pid, path, timeout);
  if (!held && held.error() == Error::RpcListenerConfirmationTimeout && timeout < kListenerProofMs)
    return fail(Error::ShellCustodyProofOverBudget);
  return held.has_value();
}

// The home paths a process may serve: the census's own home, its
// environment's KEL_HOME and the "--home" words of its command line (the
// daemon's and the hub's continuation), the first kMaxCandidateHomes of
// them. Only candidates: what proves a root is the home's records and its
// live socket.
std::vector<std::string> candidateHomes(std::int32_t pid, std::string_view own_home) {
  std::vector<std::string> homes;
  auto add = [&](std::string_view h) {
    if (homes.size() == kMaxCandidateHomes) return;
    if (h.empty() || h.front() != '/' || h.size() > kMaxHomePath) return;
    if (std::find(homes.begin(), homes.end(), h) == homes.end()) homes.emplace_back(h);
  };
  add(own_home);
  auto words = [&](const char* file, auto each) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
    std::vector<char> buf(kProcListBytes);
    auto got = readProcFile(path, buf);
    std::string_view rest = got ? std::string_view(buf.data(), *got) : std::string_view{};
    while (!rest.empty() && homes.size() < kMaxCandidateHomes) {
      const auto nul = rest.find('\0');
      each(rest.substr(0, nul));
      rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    }
  };
  words("environ", [&](std::string_view w) {
    if (w.starts_with("KEL_HOME=")) add(w.substr(9));
  });
  bool next_is_home = false;
  words("cmdline", [&](std::string_view w) {
    if (next_is_home) add(w);
    next_is_home = w == "--home";
  });
  return homes;
}

// The directory of a home another process named, opened one component at a
// time from the root without following a link at any step ("." and ".."
// are refused too): what it names is what is read, and nothing it names can
// send an open elsewhere. None when any step fails.
std::optional<fs_compat::File> openNamedHome(std::string_view home) {
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fs_compat::File dir(fd);
  std::string_view rest = home;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    const std::string name(part);
    const int next = ::openat(dir.handle(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    dir = fs_compat::File(next);
  }
  return dir;
}

// The census's own home: the host's own word, opened as it is written.
std::optional<fs_compat::File> openOwnHome(std::string_view home) {
  const std::string path(home);
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return fs_compat::File(fd);
}

// A daemon or watch hub of the home open as `dir`: its registration of this
// boot names the pid and it listens on the socket the home names for it.
Result<bool> registeredListener(const fs_compat::File& dir, std::string_view home, std::string_view name,
                                std::string_view socket_rel, std::int32_t pid, const Spending& s) {
  KEL_TRY_VOID(spend(s));
  auto reg = pid_registration::readThisBootAt(dir.handle(), name);
  if (!reg || !*reg || **reg != pid) return false;
  return holdsListener(pid, std::string(home) + std::string(socket_rel), s);
}

Result<bool> proveRoot(const process_birth::Identity& identity, std::string_view own_home,
                       std::string_view own_backing, const Spending& s) {
  if (!KEL_TRY(runsMarkedBuild(identity.pid, s))) return false;
  const std::vector<std::string> homes = candidateHomes(identity.pid, own_home);
  if (homes.empty()) return false;
  bool proven = false;
  for (const std::string& home : homes) {
    auto dir = home == own_home ? openOwnHome(home) : openNamedHome(home);
    if (!dir) continue;
    if (KEL_TRY(registeredListener(*dir, home, "kel.pid", "/kel.sock", identity.pid, s)) ||
        KEL_TRY(registeredListener(*dir, home, "hub.pid", "/dod/watch/hub.sock", identity.pid, s))) {
      proven = true;
      break;
    }
  }
  if (!proven) {
    // A session host: its root record in this boot's birth ledger names its
    // backing, and it listens on that backing's socket.
    KEL_TRY_VOID(spend(s));
    auto store = birth_ledger::Store::init();
    if (!store) return false;
    // The ledger's shell roots of this very process, in ledger order.
    struct Named {
      birth_ledger::HomeDigest home;
      std::string backing;
    };
    std::vector<Named> named;
    auto walked = store->visitRecords([&](const birth_ledger::Record& record) {
      const auto* root = std::get_if<birth_ledger::Root>(&record);
      if (root && root->role == birth_ledger::Role::shell && !root->backing.empty() &&
          root->identity.pid == identity.pid && root->identity.birth == identity.start) {
        named.push_back({root->home, std::string(root->backing)});
      }
    });
    if (!walked) return false;
    for (const std::string& home : homes) {
      const auto digest = birth_ledger::homeDigest(home);
      for (const auto& root : named) {
        if (root.home != digest) continue;
        if (home == own_home && root.backing == own_backing) continue;
        const bool plain_name =
            root.backing != "." && root.backing != ".." && root.backing.find('/') == std::string::npos;
        if (plain_name && KEL_TRY(holdsListener(identity.pid, home_dirs::kDod.at(home) + "/" + root.backing, s))) {
          proven = true;
          break;
        }
      }
      if (proven) break;
    }
  }
  // The pid must still be the process the records and the socket spoke for.
  auto now = process_birth::Identity::capture(identity.pid);
  return proven && now && *now == identity;
}

// What one walk's proofs of kel's own roots read once.
struct OwnRoots {
  std::optional<rpc_listener::UnixListenerTable> table;  // none: unreadable, nothing is proved this way
  struct Named {
    birth_ledger::Identity identity;
    birth_ledger::HomeDigest home;
    std::string backing;
  };
  std::vector<Named> shells;  // this boot's shell roots, in ledger order
  std::size_t descriptors_left = 0;
};

// The descriptors one walk's proofs of kel's own roots may look at in all,
// and one process at most: kel's daemons and hosts hold far fewer; a
// process that holds more is proved within the budget instead.
constexpr std::size_t kOwnRootDescriptors = 65536;
constexpr std::size_t kOwnRootDescriptorsEach = 4096;

OwnRoots readOwnRoots() {
  OwnRoots view;
  view.descriptors_left = kOwnRootDescriptors;
  auto table = rpc_listener::UnixListenerTable::read(kListenerProofMs);
  if (!table) return view;
  auto store = birth_ledger::Store::init();
  if (!store) return view;
  auto walked = store->visitRecords([&](const birth_ledger::Record& record) {
    const auto* root = std::get_if<birth_ledger::Root>(&record);
    if (root && root->role == birth_ledger::Role::shell && !root->backing.empty())
      view.shells.push_back({root->identity, root->home, std::string(root->backing)});
  });
  if (!walked) return view;
  view.table = std::move(*table);
  return view;
}

// The proof of proveRoot on the kernel's word, for a process that runs this
// very kel image: the home's record of this boot (pid file or ledger root)
// names it, and one of its own descriptors is the listener the socket table
// shows bound at that record's socket. False when it does not show, which
// leaves the budgeted proof to decide.
bool proveOwnRoot(const process_birth::Identity& identity, std::string_view own_home, std::string_view own_backing,
                  OwnRoots& view) {
  if (!view.table || view.descriptors_left == 0) return false;
  std::vector<std::uint64_t> inodes;
  auto listensAt = [&](const std::string& path) {
    for (std::uint64_t inode : view.table->inodesAt(path)) inodes.push_back(inode);
  };
  for (const std::string& home : candidateHomes(identity.pid, own_home)) {
    auto dir = home == own_home ? openOwnHome(home) : openNamedHome(home);
    if (!dir) continue;
    for (const auto& [name, rel] : {std::pair<std::string_view, std::string_view>{"kel.pid", "/kel.sock"},
                                    {"hub.pid", "/dod/watch/hub.sock"}}) {
      auto reg = pid_registration::readThisBootAt(dir->handle(), name);
      if (reg && *reg && **reg == identity.pid) listensAt(home + std::string(rel));
    }
    const auto digest = birth_ledger::homeDigest(home);
    for (const auto& root : view.shells) {
      if (root.identity.pid != identity.pid || root.identity.birth != identity.start || root.home != digest) continue;
      if (home == own_home && root.backing == own_backing) continue;
      if (root.backing == "." || root.backing == ".." || root.backing.find('/') != std::string::npos) continue;
      listensAt(home_dirs::kDod.at(home) + "/" + root.backing);
    }
  }
  if (inodes.empty()) return false;
  std::size_t examined = 0;
  auto held = rpc_listener::heldAmong(identity.pid, inodes, std::min(view.descriptors_left, kOwnRootDescriptorsEach),
                                      kListenerProofMs, &examined);
  view.descriptors_left -= std::min(view.descriptors_left, examined);
  if (!held || !*held) return false;
  auto now = process_birth::Identity::capture(identity.pid);
  return now && *now == identity;
}

}  // namespace

Result<bool> provenCustodyRoot(const process_birth::Identity& identity, std::string_view own_home,
                               std::string_view own_backing, const io_ctx::Clock& clock, ProofBudget& budget) {
  const std::int64_t start = clock.monotonicMs();
  const Spending spending{clock, start + budget.ms_left, budget};
  auto proven = proveRoot(identity, own_home, own_backing, spending);
  budget.ms_left = std::max<std::int64_t>(0, budget.ms_left - (clock.monotonicMs() - start));
  return proven;
}

// ---- the census -------------------------------------------------------------

void Workload::belongsTo(std::string_view socket_dir, std::string_view session) {
  // The home is the socket directory's parent, as the host's birth record
  // names it.
  std::string_view dir = socket_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  const auto slash = dir.rfind('/');
  home_ = slash == std::string_view::npos ? std::string() : std::string(dir.substr(0, slash));
  session_ = std::string(session);
}

struct Workload::OwnRootView {
  OwnRoots roots;
};

void Workload::beginProofs() {
  budget_ = ProofBudget{kProofBudgetMs, kProofListenerWalks};
  own_roots_.reset();
}

bool Workload::provenOwnRoot(const process_birth::Identity& identity) {
  if (hostImageOf(identity.pid) != ImageKind::own) return false;
  if (!own_roots_) own_roots_ = std::make_shared<OwnRootView>(OwnRootView{readOwnRoots()});
  return proveOwnRoot(identity, home_, session_, own_roots_->roots);
}

Result<bool> Workload::apart(const process_birth::Identity& identity) {
  if (isApart(identity)) return true;
  if (provenOwnRoot(identity)) {
    apart_.push_back(identity);
    return true;
  }
  if (!budget_) beginProofs();
  // Only a proof is kept: a root started a moment ago may not listen yet,
  // and is asked about again at the next walk.
  if (!KEL_TRY(provenCustodyRoot(identity, home_, session_, clock_, *budget_))) return false;
  apart_.push_back(identity);
  return true;
}

bool Workload::isApart(const process_birth::Identity& identity) const {
  return std::find(apart_.begin(), apart_.end(), identity) != apart_.end();
}

Result<bool> Workload::apartPid(std::int32_t pid) {
  if (hostImageOf(pid) != ImageKind::own) return false;
  auto identity = process_birth::Identity::capture(pid);
  if (!identity) return false;
  return apart(*identity);
}

std::int32_t Workload::Parent::pid() const { return tracked ? tracked->pid : ::getpid(); }

Workload::Tracked* Workload::find(const process_birth::Identity& identity) {
  for (auto& t : handles_) {
    if (t.process.identity() == identity) return &t;
  }
  return nullptr;
}

Result<void> Workload::add(std::int32_t pid, Parent parent) {
  failed_pid_ = pid;
  auto identity = process_birth::Identity::capture(pid);
  if (!identity) {
    if (identity.error() == Error::ProcessNotFound) return {};
    return fail(identity.error());
  }
  auto handle = process_birth::Handle::open(*identity);
  if (!handle) {
    if (handle.error() == Error::ProcessNotFound || handle.error() == Error::ProcessIdentityMismatch)
      return {};
    return fail(handle.error());
  }
  auto stillAlive = [&]() -> bool {
    auto a = handle->alive();
    return !a || *a;  // a failed check is not proof of absence
  };

  // Ownership: the child must still hang below `parent`.
  if (!stillAlive()) return {};
  if (parent.tracked) {
    process_birth::Handle p(*parent.tracked);
    Tracked* pt = find(*parent.tracked);
    auto pa = pt ? pt->process.alive() : p.alive();
    if (pa && !*pa) return {};
  }
  auto ppid = process_ancestry::parentOf(pid);
  if (!ppid) {
    if (!stillAlive()) return {};
    return fail(Error::ShellChildIdentityUnknown);
  }
  if (*ppid != parent.pid()) return {};  // re-parented meanwhile: found again through its new parent

  bool is_leader = leader_ == LeaderState::born && leader_identity_ && *leader_identity_ == *identity;
  if (!is_leader) {
    ImageKind kind = hostImageOf(pid);
    // A kel process is this shell's like any other (a client, a verb),
    // unless it is proved another custody root: that root, and all below
    // it, is its own custody.
    if (kind == ImageKind::own) {
      auto root = apart(*identity);
      if ((!root || !*root) && std::find(unproved_.begin(), unproved_.end(), pid) == unproved_.end())
        unproved_.push_back(pid);
      if (!root) return fail(root.error());
      if (*root) return {};
    }
    if (kind == ImageKind::unknown) {
      if (!stillAlive()) return {};
      return fail(Error::ShellChildIdentityUnknown);
    }
  }

  std::optional<process_birth::Identity> parent_identity;
  if (parent.tracked) parent_identity = *parent.tracked;
  if (Tracked* existing = find(*identity)) {
    existing->signal_allowed = !existing->protects_root;
    existing->parent_identity = parent_identity;
    return {};
  }
  if (handles_.size() >= kMaxPids) return fail(Error::ShellProcessLimit);
  handles_.push_back(Tracked{std::move(*handle), parent_identity, true, false});
  return {};
}

void Workload::protectAncestors(Parent parent) {
  if (!parent.tracked) return;
  std::optional<process_birth::Identity> current = *parent.tracked;
  for (std::size_t guard = 0; current && guard < kMaxPids; ++guard) {
    Tracked* t = find(*current);
    if (!t) break;
    t->signal_allowed = false;
    t->protects_root = true;
    current = t->parent_identity;
  }
}

Result<void> Workload::children(Parent parent) {
  failed_pid_ = parent.pid();
  if (parent.tracked) {
    Tracked* t = find(*parent.tracked);
    auto a = t ? t->process.alive() : process_birth::Handle(*parent.tracked).alive();
    if (!a) {
      protectAncestors(parent);
      return fail(a.error());
    }
    if (!*a) return {};
  }
  PidBuffer kids;
  auto list = childPids(parent.pid(), kids);
  if (!list) {
    protectAncestors(parent);
    return fail(list.error());
  }
  std::optional<std::pair<Error, std::int32_t>> first;
  for (std::int32_t pid : *list) {
    if (pid <= 0) continue;
    auto r = add(pid, parent);
    if (!r && !first) first = {r.error(), pid};
  }
  if (first) {
    failed_pid_ = first->second;
    protectAncestors(parent);
    return fail(first->first);
  }
  return {};
}

Result<void> Workload::collect() {
  unproved_.clear();
  // Each walk reads the socket table afresh: a root started since the last
  // one may listen now.
  own_roots_.reset();
  // A process that has ended needs no more watching. The workload outlives
  // each kill of its shell: the entries of a census refused at the limit
  // would otherwise fill every later one, so no kill could succeed once
  // some of those processes had ended (and their pidfds would stay open).
  std::erase_if(handles_, [](const Tracked& t) {
    auto a = t.process.alive();
    return a && !*a;
  });
  for (auto& t : handles_) {
    t.signal_allowed = false;
    t.protects_root = false;
  }
  std::optional<std::pair<Error, std::int32_t>> first;
  auto note = [&](Result<void> r) {
    if (!r && !first) first = {r.error(), failed_pid_};
  };
  note(children(Parent{}));
  // Entries appended during the walk are walked too; indices stay valid
  // while the vector grows, references do not.
  for (std::size_t i = 0; i < handles_.size(); ++i) {
    if (!handles_[i].signal_allowed) continue;
    failed_pid_ = handles_[i].process.identity().pid;
    process_birth::Identity id = handles_[i].process.identity();
    note(children(Parent{&id}));
  }
  if (first) {
    failed_pid_ = first->second;
    return fail(first->first);
  }
  return {};
}

Result<void> Workload::observe() {
  const std::int64_t deadline = clock_.monotonicMs() + kWindowMs;
  for (;;) {
    auto r = collect();
    if (r) return {};
    if (!retryableWalkError(r.error()) || clock_.monotonicMs() >= deadline) return r;
    clock_.sleepMs(kStepMs);
  }
}

Result<void> Workload::signal(int sig) {
  for (std::size_t i = handles_.size(); i-- > 0;) {
    const Tracked& t = handles_[i];
    if (!t.signal_allowed) continue;
    // The handle's pidfd (or, without one, its identity check) makes sure the
    // signal reaches the process the census saw and never a pid successor.
    auto r = t.process.signal(sig);
    if (!r && r.error() != Error::ProcessNotFound && r.error() != Error::ProcessIdentityMismatch)
      return r;
  }
  return {};
}

Result<bool> Workload::allExited() {
  for (const auto& t : handles_) {
    if (isApart(t.process.identity())) continue;  // proved a root after it was tracked
    failed_pid_ = t.process.identity().pid;
    auto a = t.process.alive();
    if (!a) {
      if (a.error() == Error::ProcessIdentityMismatch) continue;
      return fail(a.error());
    }
    if (*a) return false;
  }
  return true;
}

void Workload::pauseTurn() {
  // A shell that ends on its hang-up is seen as soon as it has gone, not a
  // whole step later: the wait is on the process descriptors of what still
  // runs (one that has ended would be readable at once).
  std::vector<int> running;
  for (const auto& t : handles_) {
    if (isApart(t.process.identity())) continue;
    const auto fd = t.process.fd();
    if (!fd) continue;
    auto a = t.process.alive();
    if (a && *a) running.push_back(*fd);
  }
  (void)clock_.sleepUntilReadableMs(running, kStepMs);
}

Result<void> Workload::terminate(std::int32_t leader_pid, const Environment& host) {
  termination_started_ = true;
  refusal_receipt_ = RefusalReceipt::none;
  refusal_error_.reset();
  failed_pid_ = leader_pid;
  leader_ = LeaderState::unobserved;
  leader_identity_.reset();
  beginProofs();

  KEL_TRY_VOID(host.validatePtyGroup());
  leader_pid_ = leader_pid;
  leader_identity_ = KEL_TRY(process_birth::Identity::capture(leader_pid));
  leader_ = LeaderState::born;

  KEL_TRY_VOID(observe());
  KEL_TRY_VOID(signal(SIGHUP));
  const std::int64_t start = clock_.monotonicMs();

  for (;;) {
    host.discardPtyOutput();
    bool exited = KEL_TRY(allExited());
    if (exited) {
      // Custody: nothing but the leader may still be our child.
      const std::int64_t window = clock_.monotonicMs() + kWindowMs;
      bool occupied = false;
      for (;;) {
        auto reaped = reapOrphans(leader_pid_);
        Result<std::span<std::int32_t>> kids = fail(Error::Unexpected);
        PidBuffer buf;
        if (reaped) kids = childPids(::getpid(), buf);
        else kids = fail(reaped.error());
        if (!kids) {
          if (kids.error() == Error::ShellChildrenUnreadable && clock_.monotonicMs() < window) {
            clock_.sleepMs(kStepMs);
            continue;
          }
          return fail(kids.error());
        }
        for (std::int32_t pid : *kids) {
          if (pid != leader_pid_ && !KEL_TRY(apartPid(pid))) {
            failed_pid_ = pid;
            occupied = true;
            break;
          }
        }
        break;
      }
      if (!occupied) break;
      KEL_TRY_VOID(observe());
      continue;
    }
    if (clock_.monotonicMs() - start < kKillAfterMs) {
      pauseTurn();
      KEL_TRY_VOID(observe());
      continue;
    }
    KEL_TRY_VOID(signal(SIGKILL));
    if (clock_.monotonicMs() - start > kGiveUpAfterMs) {
      // Name the first tracked process still alive.
      for (const auto& t : handles_) {
        auto a = t.process.alive();
        if (a && *a) {
          failed_pid_ = t.process.identity().pid;
          break;
        }
      }
      return fail(Error::ShellProcessStillRunning);
    }
    pauseTurn();
    KEL_TRY_VOID(observe());
  }

  KEL_TRY_VOID(host.validatePtyGroup());
  bool waitable = KEL_TRY(host.leaderExited());
  if (waitable) host.noteEvent("leader_waitable");
  return {};
}

std::optional<std::int32_t> Workload::leaderCorpse() const {
  if (!leader_identity_) return std::nullopt;
  auto now = process_birth::Identity::capture(leader_identity_->pid);
  if (!now) {
    if (now.error() == Error::ProcessNotFound) return 0;
    return std::nullopt;
  }
  if (!(*now == *leader_identity_)) return std::nullopt;  // reused
  auto handle = process_birth::Handle::open(*leader_identity_);
  if (handle) {
    // A zombie still has its identity; its pidfd reports it exited.
    auto a = handle->alive();
    if (a && !*a) return leader_identity_->pid;
    return std::nullopt;
  }
  if (handle.error() == Error::ProcessIdentityMismatch) return leader_identity_->pid;
  if (handle.error() == Error::ProcessNotFound) return 0;
  return std::nullopt;
}

bool Workload::custodyEmpty(std::int32_t leader) {
  beginProofs();
  const auto apartChild = [this](std::int32_t pid) {
    auto root = apartPid(pid);
    return root && *root;
  };
  return linuxDaemonChildrenStatus(leader, apartChild) == DaemonChildrenStatus::empty;
}

std::optional<Census> Workload::confirmCensus(bool settle_unreadable) {
  std::int32_t allowed = 0;
  switch (leader_) {
    case LeaderState::unobserved: return std::nullopt;
    case LeaderState::exited: allowed = 0; break;
    case LeaderState::born: {
      auto corpse = leaderCorpse();
      if (!corpse) return std::nullopt;
      allowed = *corpse;
      break;
    }
  }
  for (const auto& t : handles_) {
    if (isApart(t.process.identity())) continue;
    auto a = t.process.alive();
    if (!a) {
      if (a.error() == Error::ProcessIdentityMismatch) continue;
      return std::nullopt;
    }
    if (*a) return std::nullopt;
  }
  // A root that cannot be proved within the budget leaves the census open.
  beginProofs();
  const auto apartChild = [this](std::int32_t pid) {
    auto root = apartPid(pid);
    return root && *root;
  };
  if (!settle_unreadable) {
    if (linuxDaemonChildrenStatus(allowed, apartChild) == DaemonChildrenStatus::empty) return Census{};
    return std::nullopt;
  }
  const std::int64_t window = clock_.monotonicMs() + kWindowMs;
  for (;;) {
    auto status = linuxDaemonChildrenStatus(allowed, apartChild);
    if (status == DaemonChildrenStatus::empty) return Census{};
    if (status == DaemonChildrenStatus::occupied || clock_.monotonicMs() >= window) return std::nullopt;
    clock_.sleepMs(kStepMs);
  }
}

}  // namespace kel::shell_workload
