// The zsh start-up wrapper every attach rewrites (declared in
// cli/main_attach.h): "<home>/zdot/.zshenv", the ZDOTDIR a session host gives
// zsh shells, which keeps the per-shell agent socket in SSH_AUTH_SOCK
// whatever the user's own start-up files do to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/errno_error.h"
#include "base/log.h"
#include "cli/main_attach.h"

namespace kel::main {

namespace {

using std::string_view;

// Every builtin is quoted so that no alias or function of the user's can
// stand in for it.
constexpr string_view kWrapper =
    "# Kel ZDOTDIR wrapper (REQ-AF-007). Sourced because ZDOTDIR points here.\n"
    "_kel_birth_ssh_auth_sock=\"${SSH_AUTH_SOCK-}\"\n"
    "'builtin' 'unset' ZDOTDIR\n"
    "_kel_file=\"${HOME}/.zshenv\"\n"
    "if [[ -r \"$_kel_file\" ]]; then 'builtin' 'source' '--' \"$_kel_file\"; fi\n"
    "'builtin' 'unset' _kel_file\n"
    "if [[ -z \"$_kel_birth_ssh_auth_sock\" ]]; then\n"
    "  'builtin' 'unset' _kel_birth_ssh_auth_sock\n"
    "elif [[ ! -o login && ! -o interactive ]]; then\n"
    "  'builtin' 'export' SSH_AUTH_SOCK=\"$_kel_birth_ssh_auth_sock\"\n"
    "  'builtin' 'unset' _kel_birth_ssh_auth_sock\n"
    "else\n"
    "  # Re-export after every start-up file, from a DEBUG trap that needs\n"
    "  # debugbeforecmd; the option is handed back as it was found.\n"
    "  if [[ -o debugbeforecmd ]]; then _kel_dbc=00; else _kel_dbc=11; 'builtin' 'setopt' debugbeforecmd; fi\n"
    "  _kel_dbc_frames=''\n"
    "  'builtin' 'trap' '\n"
    "    if (( ${+_kel_dbc_frames} )); then\n"
    "      _kel_depth=0\n"
    "      if [[ ${zsh_eval_context[1]-} == file* ]]; then\n"
    "        _kel_depth=${#${(M)zsh_eval_context:#shfunc}}\n"
    "      fi\n"
    "      while (( ${#_kel_dbc_frames} / 3 > _kel_depth )); do\n"
    "        if [[ ${_kel_dbc_frames[-1]} == 1 ]]; then _kel_dbc=${_kel_dbc_frames[-3,-2]}; fi\n"
    "        _kel_dbc_frames=${_kel_dbc_frames[1,-4]}\n"
    "      done\n"
    "      while (( ${#_kel_dbc_frames} / 3 < _kel_depth )); do _kel_dbc_frames+=\"${_kel_dbc}0\"; done\n"
    "      if (( _kel_depth > 0 )) && [[ -o localoptions ]]; then _kel_dbc_frames[-1]=1; fi\n"
    "      if [[ ! -o debugbeforecmd ]]; then \\builtin \\setopt debugbeforecmd; _kel_dbc=11;\n"
    "      elif [[ ${_kel_dbc[2]} == 0 ]]; then _kel_dbc=00; fi\n"
    "    fi\n"
    "    if [[ ${zsh_eval_context[1]-} == file* ]]; then\n"
    "      _kel_cmd=${${ZSH_DEBUG_CMD:l}//_/}\n"
    "      if [[ $_kel_dbc == 11 && $_kel_cmd == *debugbeforecmd* ]]; then\n"
    "        _kel_dbc=10; \\builtin \\unsetopt debugbeforecmd\n"
    "      fi\n"
    "      \\builtin \\unset _kel_cmd\n"
    "    else\n"
    "      \\builtin \\unset _kel_dbc_frames _kel_depth\n"
    "      if (( ${+_kel_birth_ssh_auth_sock} )); then\n"
    "        \\builtin \\export SSH_AUTH_SOCK=\"$_kel_birth_ssh_auth_sock\"\n"
    "        \\builtin \\unset _kel_birth_ssh_auth_sock\n"
    "      fi\n"
    "      if (( ${#funcstack} == 0 )); then\n"
    "        if [[ ${_kel_dbc[1]} == 1 ]]; then \\builtin \\unsetopt debugbeforecmd; fi\n"
    "        \\builtin \\unset _kel_dbc\n"
    "        \\builtin \\trap - DEBUG\n"
    "      fi\n"
    "    fi' DEBUG\n"
    "fi\n";

// Creates the private directory when needed, writes the whole wrapper to a temporary file and
// renames it over .zshenv. A zsh starting meanwhile reads either the previous wrapper or the
// complete new one. Failures after the temporary file exists unlink it before returning.
Result<void> writeWrapper(string_view home) {
  const std::string dir = std::string(home) + "/zdot";
  if (dir.size() >= 4096) return fail(Error::NameTooLong);
  // EEXIST is the normal case, since the directory stays between attaches. It only says that
  // something has this name, so the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  // An existing directory must be ours alone: the shell sources what is in it.
  struct stat st{};
  // lstat rather than stat, so a symlink named zdot is judged as itself and ends in NotDir, even
  // when it points to a suitable directory.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::NotDir);
  // The mask 077 covers the group and other bits: 0700 passes, while 0755 leaves 055 and is
  // refused. The mode is not repaired here.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return fail(Error::AccessDenied);

  // In the same directory, so the rename stays within one filesystem and replaces atomically. The
  // process id keeps two processes attaching at once from sharing a temporary file.
  const std::string tmp = dir + "/.zshenv.tmp." + std::to_string(::getpid());
  // O_EXCL fails on an existing entry of that name, a symlink included, so the writes below go to
  // a file this call created.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  string_view rest = kWrapper;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A short write is normal and the loop goes on with the rest. A return of 0 could repeat
    // forever, so it counts as NoSpaceLeft. The error is taken before close and unlink, which can
    // change errno.
    if (n <= 0) {
      Error e = n < 0 ? errno_error::fromErrno(errno_error::Family::write, errno) : Error::NoSpaceLeft;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(e);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a delayed write error, so the rename runs only after it succeeds.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), (dir + "/.zshenv").c_str()) != 0) {
    Error e = errno_error::fromErrno(errno_error::Family::open, errno);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  return {};
}

}  // namespace

// A failure is logged and goes no further: the caller gets no result, and a .zshenv already there
// stays in place.
void writeZdotWrapper(string_view home) {
  if (auto r = writeWrapper(home); !r) {
    log::default_log.warn("agent zdot write failed home={} err={}", home, errorName(r.error()));
  }
}

}  // namespace kel::main
