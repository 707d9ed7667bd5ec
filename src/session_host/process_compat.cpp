/*
 * Starts child processes with vfork and exec, keeps them in killable process groups and reaps
 * them. Child::spawn gathers program path, environment, streams and group in the parent, then
 * execPlanned applies that plan in the child and reports a failed step as an errno over a pipe. A
 * group is led by a forked helper that waits on a lifeline pipe; it belongs to one Child or is
 * borrowed from a slot of the installed ChildScope. However a child ends, its streams are closed
 * and its group finished once. PATH clean-up and an argument size check stand apart from this.
 */
#include "session_host/process_compat.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/assert.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/posix_compat.h"

namespace kel::process_compat {

// Null while no scope is installed. Child::spawn loads it on every start unless ignore_scope is
// set.
std::atomic<ChildScope*> child_scope{nullptr};

namespace {

// Callers need both ends above 2, because the supervisor closes 0 to 2 and a spawned child rebinds
// them.
Result<std::pair<int, int>> pipeAboveStdio() {
  auto p = KEL_TRY(posix_compat::pipeAboveStdio());
  return std::pair{p.read, p.write};
}

// A candidate of the PATH search that cannot be examined: anything but the
// three failures that stop the search moves on to the next directory.
Error statError(int e) { return errno_error::fromErrno(errno_error::Family::open, e); }

// Lexical "." and ".." folding of an absolute path.
std::string foldLexically(std::string_view path) {
  // Works on the text alone and never looks at symbolic links. "/a/./b/../c" becomes "/a/c", and a
  // ".." at the root is dropped.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes path.size(): the last part ends there, and i then moves one past it to end
  // the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

Result<std::string> resolveExecutable(const std::string& arg0, const io_ctx::EnvMap& env,
                                      const std::string& cwd) {
  if (arg0.empty()) return fail(Error::FileNotFound);
  // A name with a slash is not searched or examined, so a missing file shows up only when exec
  // fails.
  if (arg0.find('/') != std::string::npos) return arg0;
  std::string_view path =
      env_vars::getFromMap(env, env_vars::Var::PATH).value_or("/usr/local/bin:/bin:/usr/bin");
  // Remembers that a match was found but could not be run. The search goes on, and only if no
  // later directory helps does the result become AccessDenied instead of FileNotFound.
  bool denied = false;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string entry(path.substr(i, j - i));
    // Advanced before the checks, since several of them continue with the next entry.
    i = j + 1;
    if (entry.empty()) continue;
    std::string dir;
    if (entry[0] == '/') {
      dir = entry;
    } else if (!cwd.empty() && cwd[0] == '/') {
      // The child changes directory before exec, so a relative entry counts from its cwd: "bin"
      // with cwd "/srv" means "/srv/bin".
      dir = foldLexically(cwd + "/" + entry);
    } else {
      // A relative or empty cwd is first anchored at the parent's own directory: with "/home", cwd
      // "x" and entry "../bin", the result is "/home/bin".
      char here[4096];
      std::string base = ::getcwd(here, sizeof here) ? here : "/";
      base += "/" + (cwd.empty() ? std::string(".") : cwd) + "/" + entry;
      dir = foldLexically(base);
    }
    std::string cand = dir + "/" + arg0;
    struct stat st{};
    if (::stat(cand.c_str(), &st) != 0) {
      Error e = statError(errno);
      if (e == Error::SystemResources || e == Error::SymLinkLoop || e == Error::NameTooLong) return fail(e);
      if (e == Error::PermissionDenied || e == Error::AccessDenied) denied = true;
      continue;
    }
    // A directory or device with the command's name does not end the search.
    if (!S_ISREG(st.st_mode)) {
      denied = true;
      continue;
    }
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    if (errno == EPERM || errno == EACCES) {
      denied = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return fail(Error::ChildSetupFailed);
    }
  }
  return fail(denied ? Error::AccessDenied : Error::FileNotFound);
}

// How one standard stream is set up. source is what the child copies onto the slot, child_owned a
// descriptor both sides close once it is in place, and parent_owned the pipe end the parent keeps.
// Inherit sets only source; Close leaves all three at -1. After a successful spawn parent_owned
// passes to the Child, so deinit is for the failure paths.
struct StdioBinding {
  int source = -1;
  int child_owned = -1;
  int parent_owned = -1;
  void deinit() {
    if (child_owned >= 0) ::close(child_owned);
    if (parent_owned >= 0) ::close(parent_owned);
    child_owned = parent_owned = -1;
  }
};

Result<int> dupAbove2(int fd) {
  // The lowest number allowed is 3. The slots are filled in order, so a stderr source sitting at 1
  // would be overwritten by the stdout step before its turn.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return fail(Error::DescriptorDupFailed);
  return d;
}

// What the child does between vfork and exec, all of it read from memory the
// parent prepared. The child shares the parent's memory until it executes, so
// it runs in a frame of its own below the parent's (nothing it stores lands in
// a slot the parent reads afterwards) and makes only async-signal-safe calls.
struct ExecPlan {
  int err_rd = -1;
  int err_wr = -1;
  // -1 keeps the parent's group, 0 makes the child lead a group of its own, and any other value is
  // the group to join.
  pid_t want_pgid = -1;
  int lifeline = -1;
  int death_signal = 0;
  // Taken before the vfork, so the child can tell whether its parent is still the process that
  // started it.
  pid_t spawner = 0;
  const char* cwd_z = nullptr;
  std::array<StdioBinding, 3>* bind = nullptr;
  const std::vector<int>* inherited_fds = nullptr;
  const sigset_t* none = nullptr;
  const char* exe_z = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] __attribute__((noinline)) void execPlanned(const ExecPlan& p) {
  // A handler of the parent's must never run here, on the parent's memory:
  // every caught signal goes back to its default before the mask (all
  // blocked since the vfork) is opened. exec resets caught signals to their
  // defaults anyway, and ignored ones stay ignored across it, as before.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    // The C library refuses the few signal numbers it reserves for itself; those are passed over.
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    if (now.sa_handler == SIG_DFL || now.sa_handler == SIG_IGN) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  ::close(p.err_rd);
  if (p.death_signal != 0) {
    // Linux ties this request to the thread that spawned the child, so the signal also comes when
    // that thread alone ends.
    if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) Child::childFailed(p.err_wr);
    // A spawner that died before the request took effect sends nothing.
    if (::getppid() != p.spawner) ::_exit(127);
  }
  // Done before exec, so the new program never runs a single instruction outside its group.
  if (p.want_pgid >= 0 && ::setpgid(0, p.want_pgid) != 0) Child::childFailed(p.err_wr);
  // A copy of the write end kept by the child would hold the lifeline open, and the supervisor
  // would not notice the parent's death.
  if (p.lifeline >= 0) ::close(p.lifeline);
  if (p.cwd_z && ::chdir(p.cwd_z) != 0) Child::childFailed(p.err_wr);
  for (int n = 0; n < 3; ++n) {
    StdioBinding& b = (*p.bind)[static_cast<std::size_t>(n)];
    if (b.source >= 0) {
      // dup2 clears close-on-exec on the copy, so the slot survives exec. An inherited stream is
      // already in place and needs nothing.
      if (b.source != n && ::dup2(b.source, n) < 0) Child::childFailed(p.err_wr);
    } else {
      ::close(n);
    }
    // The child shares the parent's memory but has its own descriptor table, so these closes do
    // not touch the parent's descriptors. The binding itself must stay unchanged, because the
    // parent reads it afterwards.
    if (b.child_owned >= 0) ::close(b.child_owned);
    if (b.parent_owned >= 0) ::close(b.parent_owned);
  }
  // The flag is cleared in the child's table only; in the parent these descriptors remain
  // close-on-exec for other spawns.
  for (int fd : *p.inherited_fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) Child::childFailed(p.err_wr);
  }
  ::sigprocmask(SIG_SETMASK, p.none, nullptr);
  ::execve(p.exe_z, p.argv, p.envp);
  // Reached only when execve failed, with its errno still in place for the report.
  Child::childFailed(p.err_wr);
}

}  // namespace

// ---- group supervision ------------------------------------------------------

Result<GroupSupervisor> GroupSupervisor::start() {
  // The write end is the lifeline. When finish closes it, or the parent dies, the helper's read
  // returns and it kills its group.
  auto [rd, wr] = KEL_TRY(pipeAboveStdio());
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(rd);
    ::close(wr);
    return fail(errno_error::fromErrno(e, {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::SystemResources}}, Error::Unexpected));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::close(wr);
    // The helper may live long, and any other descriptor it kept, such as the write end of some
    // pipe, would keep a reader from seeing end of file.
    const int keep[] = {rd};
    posix_compat::closeInheritedFdsExcept(keep);
    ::close(0);
    ::close(1);
    ::close(2);
    char b;
    while (::read(rd, &b, 1) < 0 && errno == EINTR) {
    }
    // The group is killed only if the helper really leads it. The signal reaches the helper too,
    // so the exit below serves the other case.
    if (::getpid() == ::getpgrp()) ::kill(-::getpid(), SIGKILL);
    ::_exit(126);
  }
  // Parent and helper both make this call, so the group exists before start returns, whichever
  // runs first. A failure here is fine if the helper is already in its group.
  if (::setpgid(pid, pid) != 0 && ::getpgid(pid) != pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(rd);
    ::close(wr);
    return fail(Error::ChildSetupFailed);
  }
  ::close(rd);
  return GroupSupervisor{pid, wr};
}

void GroupSupervisor::stop() const {
  // With pid 0 the target would be the caller's own process group, hence the check.
  if (pid > 0) ::kill(-pid, SIGKILL);
}

void GroupSupervisor::finish() {
  // The helper is reaped last: while it is unreaped, its pid, which is also the group number,
  // cannot be given to anyone else. Clearing pid and lifeline makes a second call on the same
  // object do nothing.
  stop();
  if (lifeline >= 0) ::close(lifeline);
  lifeline = -1;
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid = 0;
}

Result<std::pair<std::size_t, std::uint64_t>> ChildScope::startSlot() {
  // The mutex is held over the fork, so two spawns cannot take the same slot. If start fails, the
  // slot stays empty and its generation unchanged.
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < kScopeSlots; ++i) {
    if (groups_[i].group) continue;
    groups_[i].group = KEL_TRY(GroupSupervisor::start());
    groups_[i].generation += 1;
    return std::pair{i, groups_[i].generation};
  }
  return fail(Error::ProcessGroupCapacity);
}

std::optional<GroupSupervisor> ChildScope::group(std::size_t index, std::uint64_t generation, bool release) {
  KEL_ASSERT(index < kScopeSlots);
  std::lock_guard lock(mutex_);
  Slot& s = groups_[index];
  // Guards against a reused slot: a child that borrowed generation 5 gets nothing once the slot
  // has been handed out again as 6, instead of another child's group.
  if (s.generation != generation) return std::nullopt;
  auto g = s.group;
  // The copy already taken is the caller's to finish, and a second release finds the slot empty.
  if (release) s.group.reset();
  return g;
}

bool ChildScope::install() {
  ChildScope* expected = nullptr;
  // Only one scope can be installed; with another in place this returns false and leaves it alone.
  return child_scope.compare_exchange_strong(expected, this);
}

void ChildScope::remove() {
  ChildScope* was = child_scope.exchange(nullptr);
  KEL_ASSERT(was == this);
  // The groups are taken out under the lock but finished after it, because finish waits for a
  // process. Children that still borrow from a slot then get nullopt, and they go on using their
  // pointer to this scope, so the object must outlive them.
  std::array<std::optional<GroupSupervisor>, kScopeSlots> held;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kScopeSlots; ++i) {
      held[i] = groups_[i].group;
      groups_[i].group.reset();
    }
  }
  for (auto& g : held) {
    if (g) g->finish();
  }
}

// Gives a copy of the handle and leaves custody where it is. It is empty when a borrowed slot has
// been released or reused.
std::optional<GroupSupervisor> custodySupervisor(const GroupCustody& c) {
  if (auto* owned = std::get_if<GroupSupervisor>(&c)) return *owned;
  const auto& b = std::get<Borrowed>(c);
  return b.owner->group(b.index, b.generation, false);
}

// ---- child records ----------------------------------------------------------

Term termFromStatus(int st) {
  // Status 0x300 gives exited with 3, and 0x09 gives signal with 9.
  if (WIFEXITED(st)) return {Term::Kind::exited, static_cast<std::uint32_t>(WEXITSTATUS(st))};
  if (WIFSIGNALED(st)) return {Term::Kind::signal, static_cast<std::uint32_t>(WTERMSIG(st))};
  if (WIFSTOPPED(st)) return {Term::Kind::stopped, static_cast<std::uint32_t>(WSTOPSIG(st))};
  return {Term::Kind::unknown, static_cast<std::uint32_t>(st)};
}

Child::~Child() {
  // Destroying a running child ends it and may block for about half a second, the grace period in
  // kill.
  if (spawned_) {
    kill();
  } else {
    finishGroup();
  }
}

std::optional<Error> Child::readExecFailure(int fd) {
  std::uint32_t e = 0;
  // Blocks until the child reports or the pipe closes. Fewer than four bytes means no step
  // reported a failure.
  if (posix_compat::readUpTo(fd, {reinterpret_cast<char*>(&e), sizeof e}).count < sizeof e) return std::nullopt;
  // The child's errno from its failed set-up or exec; a number the exec table
  // does not name is a set-up step that failed.
  Error named = errno_error::fromErrno(errno_error::Family::exec, static_cast<int>(e));
  return named == Error::Unexpected ? Error::ChildSetupFailed : named;
}

void Child::childFailed(int fd) {
  // Read first, while errno still belongs to the failed call. The exit is _exit because exit would
  // run the parent's handlers and flush its buffers in shared memory.
  std::uint32_t e = static_cast<std::uint32_t>(errno);
  while (::write(fd, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void Child::reapFailedSpawn(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Child::finishGroup() {
  // Safe to repeat, since custody is reset at the end. A borrowed group is released from its slot
  // before it is finished, so the slot can be used again. pgid goes too, as its number may be
  // reused after the reaping.
  if (group_supervisor) {
    if (auto* owned = std::get_if<GroupSupervisor>(&*group_supervisor)) {
      owned->finish();
    } else {
      auto& b = std::get<Borrowed>(*group_supervisor);
      if (auto g = b.owner->group(b.index, b.generation, true)) g->finish();
    }
    group_supervisor.reset();
    pgid.reset();
  }
}

void Child::signalGroup() {
  if (!group_supervisor) return;
  // Signals only: the helper stays unreaped and the group number reserved until finishGroup.
  if (auto g = custodySupervisor(*group_supervisor)) g->stop();
}

void Child::closeStdin() {
  // With the write end gone, a child that reads its input to the end sees end of file.
  if (stdin_fd) ::close(*stdin_fd);
  stdin_fd.reset();
}

void Child::closeStreams() {
  for (auto* f : {&stdin_fd, &stdout_fd, &stderr_fd}) {
    if (*f) ::close(**f);
    f->reset();
  }
}

Result<void> Child::spawn() {
  KEL_ASSERT(!spawned_);
  if (argv.empty()) return fail(Error::MissingExecutable);

  // The environment.
  io_ctx::EnvMap env;
  // A declared environment is used whole and excludes the override map and the removal list;
  // otherwise the parent's environment is the base.
  if (env_declared) {
    KEL_ASSERT(env_map == nullptr && env_remove.empty());
    env = *env_declared;
  } else {
    env = KEL_TRY(io_ctx::getEnvMap());
    // Adds the default only when PATH is missing altogether; an empty value is kept.
    env.try_emplace(std::string(env_vars::name(env_vars::Var::PATH)), "/usr/bin:/bin:/usr/sbin:/sbin");
  }
  if (env_map) {
    for (const auto& [k, v] : *env_map) env[k] = v;
  }
  // Removals follow the overrides, so a name found in both ends up absent.
  for (const auto& n : env_remove) env.erase(n);
  env.erase(std::string(io_ctx::kOscResumeToken));
  if (!env_declared) {
    auto agent = env_vars::getFromMap(env, env_vars::Var::KEL_AGENT);
    std::string_view a0 = argv[0];
    auto slash = a0.rfind('/');
    std::string_view last = slash == std::string_view::npos ? a0 : a0.substr(slash + 1);
    // The last path component decides, so "/usr/bin/ssh" counts as "ssh". KEL_AGENT is read from
    // the finished environment, overrides included.
    if (agent == "none" && last == "ssh") env.erase(std::string(env_vars::name(env_vars::Var::SSH_AUTH_SOCK)));
  }

  // Resolved before any group or descriptor is taken, so a failure up to here has nothing to undo.
  std::string exe = KEL_TRY(resolveExecutable(argv[0], env, cwd));

  // Supervision.
  ChildScope* scope = ignore_scope ? nullptr : child_scope.load();
  if (scope != nullptr || supervise_group) {
    // The child has to join its supervisor's group, so a caller may not name a different one.
    KEL_ASSERT(!pgid || *pgid == 0);
    if (scope) {
      auto [index, gen] = KEL_TRY(scope->startSlot());
      group_supervisor = Borrowed{scope, index, gen};
    } else {
      group_supervisor = KEL_TRY(GroupSupervisor::start());
    }
    pgid = custodySupervisor(*group_supervisor)->pid;
  }
  // From here on a group may be held, so failures must leave through this to finish it.
  auto failWith = [&](Error e) -> Result<void> {
    finishGroup();
    return fail(e);
  };

  if (inherited_fds.size() > kMaxInheritedFds) return failWith(Error::TooManyInheritedDescriptors);
  for (std::size_t i = 0; i < inherited_fds.size(); ++i) {
    int fd = inherited_fds[i];
    int flags = fd >= 3 ? ::fcntl(fd, F_GETFD) : -1;
    // 0 to 2 belong to the stream bindings. Close-on-exec is required in the parent so that an
    // unrelated spawn does not inherit the descriptor; the child clears the flag for itself.
    if (fd < 3 || flags < 0 || !(flags & FD_CLOEXEC)) return failWith(Error::InvalidInheritedDescriptor);
    for (std::size_t j = 0; j < i; ++j) {
      if (inherited_fds[j] == fd) return failWith(Error::RepeatedInheritedDescriptor);
    }
  }

  // Everything the child needs, prepared before the fork.
  std::vector<std::string> args = argv;
  // Changes only what the program sees as its name, for instance "git" to "/usr/bin/git"; execve
  // gets the resolved path either way.
  if (expand_arg0 == ArgExpansion::expand && argv[0].find('/') == std::string::npos) args[0] = exe;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> env_strs;
  env_strs.reserve(env.size());
  for (const auto& [k, v] : env) env_strs.push_back(k + "=" + v);
  std::vector<char*> env_ptrs;
  // Collected only after env_strs is complete, and neither list may change from here to exec,
  // because these pointers lead into its strings.
  for (auto& e : env_strs) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  // Standard streams.
  std::array<StdioBinding, 3> bind;
  auto releaseBindings = [&] {
    for (auto& b : bind) b.deinit();
  };
  const StdIo behaviors[3] = {stdin_behavior, stdout_behavior, stderr_behavior};
  for (int n = 0; n < 3; ++n) {
    StdioBinding& b = bind[n];
    // A terminal takes all three slots and wins over the files, and a file wins over the slot's
    // behaviour.
    std::optional<int> file = terminal ? terminal : (n == 0 ? stdin_file : n == 2 ? stderr_file : std::nullopt);
    Result<void> made{};
    if (file) {
      // Binds a duplicate, so closing child_owned later leaves the caller's descriptor open.
      auto d = dupAbove2(*file);
      if (d) b.source = b.child_owned = *d;
      else made = fail(d.error());
    } else {
      switch (behaviors[n]) {
        case StdIo::Inherit: b.source = n; break;
        case StdIo::Ignore: {
          int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (null < 0) {
            made = fail(Error::FileNotFound);
            break;
          }
          // open returns the lowest free number, which is below 3 when the parent runs with a
          // standard stream closed; it is moved up so that the child's rebinding cannot overwrite
          // it.
          if (null <= 2) {
            auto d = dupAbove2(null);
            ::close(null);
            if (!d) {
              made = fail(d.error());
              break;
            }
            null = *d;
          }
          b.source = b.child_owned = null;
          break;
        }
        case StdIo::Pipe: {
          auto p = pipeAboveStdio();
          if (!p) {
            made = fail(p.error());
            break;
          }
          // The child reads its stdin and writes the other two, so the pipe ends swap roles.
          if (n == 0) {
            b.source = b.child_owned = p->first;
            b.parent_owned = p->second;
          } else {
            b.source = b.child_owned = p->second;
            b.parent_owned = p->first;
          }
          break;
        }
        case StdIo::Close: break;
      }
    }
    if (!made) {
      // Slots not reached yet still hold -1, so this works at whichever stream the failure came.
      releaseBindings();
      return failWith(made.error());
    }
  }
  if (pinned_image) {
    releaseBindings();
    return failWith(Error::UnsupportedPlatform);
  }
  auto err_pipe = pipeAboveStdio();
  if (!err_pipe) {
    releaseBindings();
    return failWith(err_pipe.error());
  }
  auto [err_rd, err_wr] = *err_pipe;
  int lifeline = -1;
  if (group_supervisor) lifeline = custodySupervisor(*group_supervisor)->lifeline;
  sigset_t none;
  sigemptyset(&none);
  const ExecPlan plan{.err_rd = err_rd,
                      .err_wr = err_wr,
                      .want_pgid = pgid ? *pgid : -1,
                      .lifeline = lifeline,
                      .death_signal = parent_death_signal.value_or(0),
                      .spawner = ::getpid(),
                      .cwd_z = cwd.empty() ? nullptr : cwd.c_str(),
                      .bind = &bind,
                      .inherited_fds = &inherited_fds,
                      .none = &none,
                      .exe_z = exe.c_str(),
                      .argv = arg_ptrs.data(),
                      .envp = env_ptrs.data()};

  // vfork: the child borrows this process's memory until it executes, so a
  // spawn never copies the parent's page tables (a daemon or a client with a
  // large image paid for that on every start, and more under load). Every
  // signal stays blocked on this thread until the child has executed or
  // failed, so none is taken in the child before it has put back the
  // defaults.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // The parent thread stands still until the child executes or exits, which keeps everything the
  // plan points to alive and unchanged.
  pid_t pid = ::vfork();
  // execPlanned must never return: leaving this frame in the child would wreck the stack the
  // parent is about to resume on.
  if (pid == 0) execPlanned(plan);
  // Saved before the mask is restored, as handlers for pending signals may then run and change
  // errno.
  const int spawn_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    int e = spawn_errno;
    ::close(err_rd);
    ::close(err_wr);
    releaseBindings();
    return failWith(errno_error::fromErrno(e, {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::SystemResources}}, Error::Unexpected));
  }
  ::close(err_wr);
  auto failure = readExecFailure(err_rd);
  ::close(err_rd);
  if (failure) {
    reapFailedSpawn(pid);
    releaseBindings();
    return failWith(*failure);
  }
  for (int n = 0; n < 3; ++n) {
    // If the parent kept the write end of a stdout pipe, its own reads would never reach end of
    // file.
    if (bind[n].child_owned >= 0) ::close(bind[n].child_owned);
    if (bind[n].parent_owned >= 0) {
      (n == 0 ? stdin_fd : n == 1 ? stdout_fd : stderr_fd) = bind[n].parent_owned;
    }
  }
  // Set only once the exec has gone through; from here the destructor treats the process as
  // running.
  id = pid;
  spawned_ = true;
  return {};
}

void Child::forgetReaped() {
  // For a pid reaped elsewhere: it is neither waited for nor signalled, since the number may
  // already belong to another process. The group is still finished.
  closeStreams();
  spawned_ = false;
  finishGroup();
}

// Hands over the duty to reap, and returns 0 if nothing is running. Custody of a supervised group
// stays with this object.
pid_t Child::release() {
  if (!spawned_) return 0;
  closeStreams();
  spawned_ = false;
  return id;
}

Result<Term> Child::wait() {
  if (!spawned_) {
    finishGroup();
    return fail(Error::ProcessNotStarted);
  }
  int st = 0;
  pid_t r;
  // Waits without limit while the stream pipes are still open, so a child that reads its stdin to
  // the end needs closeStdin first.
  while ((r = ::waitpid(id, &st, 0)) < 0 && errno == EINTR) {
  }
  closeStreams();
  spawned_ = false;
  if (r < 0) {
    finishGroup();
    return fail(errno_error::fromErrno(errno, {{ECHILD, Error::ChildNotOwned}}, Error::ChildWaitFailed));
  }
  term = termFromStatus(st);
  // Finishing the group also kills descendants that outlived the child and stayed in its group.
  finishGroup();
  return *term;
}

Result<Term> Child::waitUntil(io_ctx::MonotonicMs deadline) {
  if (!spawned_) return wait();
  // Polled without blocking: a child that neither ends nor dies (a stopped
  // one, an ssh whose proxy never answers) must not outlast the deadline.
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(id, &st, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Kept before the clean-up, whose system calls may overwrite errno.
      const int code = errno;
      closeStreams();
      spawned_ = false;
      finishGroup();
      return fail(errno_error::fromErrno(code, {{ECHILD, Error::ChildNotOwned}}, Error::ChildWaitFailed));
    }
    if (r == id) {
      closeStreams();
      spawned_ = false;
      term = termFromStatus(st);
      finishGroup();
      return *term;
    }
    const auto now = io_ctx::MonotonicMs::now();
    // Checked after waitpid, so a child that has already ended is collected even when the deadline
    // has passed.
    if (now.reached(deadline)) break;
    // Sleeps 10 ms at most and never past the deadline: with 4 ms left it sleeps 4.
    io_ctx::sleepMs(static_cast<std::uint64_t>(std::min<io_ctx::MonotonicMs::Rep>(now.msUntil(deadline), 10)));
  }
  if (group_supervisor) {
    if (auto g = custodySupervisor(*group_supervisor)) g->stop();
  }
  // pgid 0 means the child leads its own group, numbered by its pid, so its descendants there are
  // killed with it.
  if (pgid && *pgid == 0) ::kill(-id, SIGKILL);
  ::kill(id, SIGKILL);
  // SIGKILL ends even a stopped child, so this wait is short.
  while (::waitpid(id, nullptr, 0) < 0 && errno == EINTR) {
  }
  closeStreams();
  spawned_ = false;
  finishGroup();
  return fail(Error::Timeout);
}

Term Child::kill() {
  // A supervised group gets SIGKILL at once; the gentler SIGTERM below matters for a child without
  // a supervisor.
  if (group_supervisor) {
    if (auto g = custodySupervisor(*group_supervisor)) g->stop();
  }
  if (spawned_) {
    ::kill(id, SIGTERM);
    // A bounded wait for SIGTERM to work, then SIGKILL: a child that ignores
    // SIGTERM never blocks its killer.
    bool reaped = false;
    // 250 rounds of 2 ms give the child about 500 ms.
    for (int i = 0; i < 250 && !reaped; ++i) {
      pid_t r = ::waitpid(id, nullptr, WNOHANG);
      // An error other than EINTR means there is no child left to wait for, so it counts as reaped
      // and no SIGKILL goes to that pid.
      if (r == id || (r < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      io_ctx::sleepMs(2);
    }
    if (!reaped) {
      ::kill(id, SIGKILL);
      while (::waitpid(id, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    closeStreams();
    spawned_ = false;
  }
  finishGroup();
  // The exit status is not collected on this path, so the result is the same however the child
  // ended.
  return Term{Term::Kind::unknown, 0};
}

// ---- PATH canonicalisation --------------------------------------------------

CanonicalPath canonicalizePathEntriesAlloc(std::string_view raw, std::optional<std::string_view> cwd,
                                           std::size_t limit) {
  CanonicalPath out;
  std::optional<std::string_view> dir;
  // The directory becomes part of a colon-separated list, where a colon inside it would split it
  // in two. Without a usable one, relative entries are dropped and counted.
  if (cwd && !cwd->empty() && (*cwd)[0] == '/' && cwd->find('\0') == std::string_view::npos &&
      cwd->find(':') == std::string_view::npos) {
    dir = cwd;
  }
  std::vector<std::string_view> entries;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = raw.find(':', i);
    // Empty pieces are kept because they carry meaning: "/a::/b" gives three entries, and an empty
    // string gives one.
    entries.push_back(raw.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    std::string_view e = entries[k];
    std::string cand;
    if (e.find('\0') != std::string_view::npos) {
      ++out.dropped_unrepresentable;
      continue;
    }
    if (!e.empty() && e[0] == '/') {
      cand = std::string(e);
    } else {
      if (!dir) {
        ++out.dropped_unrepresentable;
        continue;
      }
      while (e.size() >= 2 && e.starts_with("./")) e.remove_prefix(2);
      // By PATH convention an empty entry is the current directory. With "/w" as dir, both "" and
      // "." give "/w", and "./bin" gives "/w/bin"; ".." is not folded.
      if (e.empty() || e == ".") {
        cand = std::string(*dir);
      } else {
        cand = std::string(*dir);
        if (cand.back() != '/') cand += '/';
        cand += e;
      }
    }
    // Counts the joining colon: "/a/b" followed by "/c/d" needs 4 + 1 + 4 = 9 bytes, and a limit
    // of 9 still accepts it.
    std::size_t need = out.value.size() + (out.value.empty() ? 0 : 1) + cand.size();
    if (need > limit) {
      // Stops at the first entry that does not fit, even if a later one would, so search order is
      // kept without gaps. With 5 entries and k at 3, 2 are counted as dropped.
      out.dropped_overflow += entries.size() - k;
      break;
    }
    if (!out.value.empty()) out.value += ':';
    out.value += cand;
  }
  // Reached when every entry was dropped, so that the result is never an empty PATH.
  if (out.value.empty()) out.value = "/usr/bin:/bin:/usr/sbin:/sbin";
  out.differs_from_raw = out.value != raw;
  return out;
}

Result<void> checkExecArgv(std::span<const std::string> argv) {
  const long limit = ::sysconf(_SC_ARG_MAX);
  // sysconf gives -1 when it has no fixed limit to report; 128 KiB is assumed then.
  const std::size_t most = limit > 0 ? static_cast<std::size_t>(limit) : std::size_t{128 * 1024};
  std::size_t total = sizeof(char*);  // the list's terminating null pointer
  for (const std::string& word : argv) {
    // One word has a ceiling of its own, with its terminating zero byte counted, however small the
    // whole list is.
    if (word.size() + 1 > kExecWordMax) return fail(Error::SpawnArgvTooLarge);
    // Each word costs its bytes, a zero byte and a pointer: "ls" takes 2 + 1 + 8 = 11 with 8-byte
    // pointers.
    total += word.size() + 1 + sizeof(char*);
    if (total > most) return fail(Error::SpawnArgvTooLarge);
  }
  return {};
}

}  // namespace kel::process_compat
