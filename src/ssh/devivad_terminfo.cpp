/*
 * Installs the embedded xterm-devivad terminal description under ~/.terminfo by running a
 * generated shell script. prepare limits the time, builds the script, looks for tic, takes a lock,
 * makes a staging directory and then runs the script, which compiles and checks the entry there
 * before moving it into place. A digest of the source, kept in a sidecar file, lets later runs end
 * early. Failures are logged and control returns to the caller, but a cancellation ends the
 * process.
 */
#include "ssh/devivad_terminfo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/sha256.h"
#include "session_host/term_process.h"

namespace kel::devivad_terminfo {
namespace {

#include "ssh/devivad_terminfo_source.inc"

constexpr auto log = log::default_log;
constexpr std::string_view kAdvice = "; install the entry manually or choose another TERM";

// The home as one shell word: a leading "~/" stays expandable, everything
// else is single-quoted.
std::string homeWord(std::string_view home) {
  std::string out;
  std::string_view rest = home;
  // Quotes would stop the shell's tilde expansion, so "~/a b" becomes ~/'a b'.
  if (rest.starts_with("~/")) {
    out = "~/";
    rest.remove_prefix(2);
  }
  out += '\'';
  for (char c : rest) {
    // Nothing can be escaped inside single quotes: this closes them, adds an escaped quote and
    // reopens them.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// home_word goes in verbatim and must already be quoted by homeWord; tag lands between single
// quotes and so must contain none.
std::string script(std::string_view home_word, std::string_view tag) {
  std::string t(tag);
  std::string s;
  s += "umask 077\n";
  s += "kel_home=" + std::string(home_word) + "\n";
  s += "kel_sidecar=\"$kel_home/terminfo-xterm-devivad.version\"\n";
  // Status 4, which tput gives for a capability name it does not know, leaves the decision to
  // infocmp, as does a missing tput; other non-zero statuses mean the entry is unusable.
  s += "kel_usable() { if command -v tput >/dev/null 2>&1; then TERM=xterm-devivad tput longname >/dev/null 2>&1; "
       "kel_rc=$?; case $kel_rc in 0) return 0;; 4) :;; *) return 1;; esac; fi; if command -v infocmp >/dev/null "
       "2>&1; then infocmp xterm-devivad >/dev/null 2>&1; else return 1; fi; }\n";
  // The tag alone is not enough, since the entry may have been deleted while the sidecar stayed.
  s += "if [ \"$(cat \"$kel_sidecar\" 2>/dev/null)\" = '" + t +
       "' ] && TERMINFO=\"$HOME/.terminfo\" TERMINFO_DIRS= kel_usable; then printf 'Devivad terminfo preparation: "
       "usable digest match\\n'; exit 0; fi\n";
  s += "command -v tic >/dev/null 2>&1 || { printf 'Devivad terminfo preparation: tic unavailable; existing entries "
       "remain usable\\n'; exit 1; }\n";
  s += "mkdir -p \"$HOME/.terminfo\" || exit 1\n";
  s += "kel_stage=${KEL_TERM_STAGING:-$(mktemp -d \"$HOME/.terminfo/.kel-stage.XXXXXXXX\")}\n";
  s += "[ -d \"$kel_stage\" ] || exit 1\n";
  s += "kel_cleanup() { rm -rf -- \"$kel_stage\"; }\n";
  // The signal traps turn HUP, INT and TERM into a normal exit so that the EXIT trap still removes
  // the staging directory.
  s += "trap kel_cleanup EXIT\n";
  s += "trap 'exit 1' HUP INT TERM\n";
  // tic reads the description from standard input, the here-document prepare attaches to the whole
  // script; an earlier command that read standard input would consume it.
  s += "TERMINFO=\"$kel_stage\" tic -x -o \"$kel_stage\" - >/dev/null 2>&1 || exit 1\n";
  // The subdirectory is named by the entry's first letter or by its hex code (x is 78), depending
  // on how ncurses was built.
  s += "[ -f \"$kel_stage/x/xterm-devivad\" ] || [ -f \"$kel_stage/78/xterm-devivad\" ] || exit 1\n";
  s += "TERMINFO=\"$kel_stage\" TERMINFO_DIRS=\"$kel_stage\" kel_usable || exit 1\n";
  s += "command -v infocmp >/dev/null 2>&1 || { printf 'Devivad terminfo preparation: staging database cannot be "
       "verified\\n'; exit 1; }\n";
  s += "infocmp -A \"$kel_stage\" xterm-devivad >/dev/null 2>&1 || exit 1\n";
  s += "for kel_dir in x g G 78 67 47; do for kel_name in xterm-devivad devivad Devivad; do "
       "kel_entry=\"$kel_stage/$kel_dir/$kel_name\"; [ -f \"$kel_entry\" ] || continue; mkdir -p "
       "\"$HOME/.terminfo/$kel_dir\" || exit 1; mv -f -- \"$kel_entry\" \"$HOME/.terminfo/$kel_dir/$kel_name\" || "
       "exit 1; done; done\n";
  s += "mkdir -p \"$kel_home\" || exit 1\n";
  // Written last: a run that breaks off before this leaves the old tag, so the next one installs
  // again.
  s += "printf '%s\\n' '" + t + "' > \"$kel_stage/version\" && mv -f -- \"$kel_stage/version\" \"$kel_sidecar\" || exit 1\n";
  s += "printf 'Devivad terminfo preparation: installed\\n'\n";
  return s;
}

std::string trimmedOutput(std::string_view out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.remove_suffix(1);
  return std::string(out);
}

// Follows the shell's convention for a raw wait status: exit code 1 gives 1, death by signal 9
// gives 137.
int exitStatus(std::uint32_t raw) {
  int st = static_cast<int>(raw);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

// The codes are 128 plus the signal number: 130 for INT, 143 for TERM, and 129 (HUP) for anything
// else, so call it only after isCancel.
[[noreturn]] void exitForCancel(Error e) {
  ::_exit(e == Error::CancelledInt ? 130 : e == Error::CancelledTerm ? 143 : 129);
}

bool isCancel(Error e) { return e == Error::CancelledInt || e == Error::CancelledTerm || e == Error::CancelledHup; }

}  // namespace

// nullopt means that the PATH does not settle the question and a shell must be asked.
std::optional<bool> compilerOnPath(std::string_view path) {
  // Entries are searched in order, as the shell does. The first regular file
  // named tic that may be executed is found by any sh (dash takes the first
  // regular file, bash the first executable one), and a PATH none of whose
  // directories holds anything of that name finds nothing in either.
  // Relative and empty entries (the working directory), dash's "%" entries,
  // other kinds of file and failed look-ups are the shell's to judge.
  for (std::size_t at = 0; at <= path.size();) {
    // With the loop's <=, a trailing colon still yields an empty entry: "/bin:" gives "/bin", then
    // "" at 5, hence nullopt. An empty path does the same.
    std::size_t end = std::min(path.find(':', at), path.size());
    std::string_view dir = path.substr(at, end - at);
    at = end + 1;
    if (!dir.starts_with('/') || dir.find('%') != std::string_view::npos) return std::nullopt;
    std::string file = std::string(dir) + (dir.ends_with('/') ? "tic" : "/tic");
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      // Only these two errors show that the directory offers no such file; after a permission
      // error, for example, the search can't go on to a false answer.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return std::nullopt;
    }
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || ::access(file.c_str(), X_OK) != 0) return std::nullopt;
    return true;
  }
  return false;
}

std::string_view source() { return kDevivadSource; }

std::string versionTag() {
  auto hex = sha256::hex(sha256::digest(kDevivadSource));
  return std::string(hex.data(), hex.size());
}

void prepare(std::string_view home, std::int64_t deadline_ms) {
  std::int64_t begun = posix_compat::monotonicMs();
  // The lookup and the script share this one limit. With begun 10000, a deadline of 20000 gives
  // 12000, while 10150 leaves 150 ms and skips the work.
  std::int64_t window = std::min(deadline_ms, begun + 2000);
  if (window - begun < 201) {
    log.warn("Devivad terminfo preparation skipped: no ensure budget remaining");
    return;
  }
  std::string word = homeWord(home);
  std::string tag = versionTag();
  std::string body = script(word, tag);
  if (word.size() > 8192 || body.size() > 16384) {
    log.warn("Devivad terminfo preparation unavailable: {}", errorName(Error::BufferTooSmall));
    return;
  }
  // The parentheses make the here-document the input of the whole script, and the quoted delimiter
  // keeps the shell from expanding $ or backslashes in the source.
  std::string command = "(" + body + ") <<'KEL_DEVIVAD_TERMINFO'\n" + std::string(kDevivadSource) +
                        "\nKEL_DEVIVAD_TERMINFO\n";
  io_ctx::EnvMap env;
  for (auto var : {env_vars::Var::HOME, env_vars::Var::PATH, env_vars::Var::USER, env_vars::Var::TMPDIR}) {
    if (auto v = env_vars::get(var)) env[std::string(env_vars::name(var))] = std::string(*v);
  }
  if (!env.contains("HOME")) {
    log.warn("Devivad terminfo preparation advisory: HOME unavailable");
    return;
  }
  // The compiler's presence is read from the PATH when that settles it,
  // sparing a shell on every start.
  std::optional<bool> compiler;
  if (auto path = env.find("PATH"); path != env.end()) compiler = compilerOnPath(path->second);
  if (!compiler) {
    auto lookup = term_process::runWith("command -v tic >/dev/null 2>&1", env, window);
    if (!lookup) {
      if (isCancel(lookup.error())) exitForCancel(lookup.error());
      log.warn("Devivad terminfo preparation advisory: compiler lookup {}", errorName(lookup.error()));
      return;
    }
    compiler = exitStatus(lookup->status) == 0;
  }
  if (!*compiler) {
    log.warn("Devivad terminfo preparation: tic unavailable; existing entries remain usable");
    return;
  }
  std::string db = env["HOME"] + "/.terminfo";
  std::error_code ec;
  std::filesystem::create_directories(db, ec);
  if (ec) {
    log.warn("Devivad terminfo preparation advisory: {}",
             errorName(errno_error::fromErrno(errno_error::Family::open, ec.value())));
    return;
  }
  std::string lock_path = db + "/.kel-publish-lock";
  auto locked = private_file::openOwnedAt(AT_FDCWD, lock_path.c_str(), O_RDWR | O_CREAT);
  if (!locked) {
    log.warn("Devivad terminfo preparation advisory: {}", errorName(locked.error()));
    return;
  }
  const int lock = *locked;
  // Does not wait for another process that is publishing, which would use up the time limit.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    log.warn("Devivad terminfo preparation advisory: publication {}",
             errorName(errno_error::fromErrno(errno, {{EWOULDBLOCK, Error::WouldBlock}}, Error::Unexpected)));
    ::close(lock);
    return;
  }
  std::string stage = db + "/.kel-stage.XXXXXXXX";
  if (!::mkdtemp(stage.data())) {
    log.warn("Devivad terminfo preparation advisory: staging unavailable");
    ::close(lock);
    return;
  }
  // Having made the directory itself, prepare can remove it even when the script is killed before
  // its trap runs.
  env["KEL_TERM_STAGING"] = stage;
  auto ran = term_process::runWith(command, env, window);
  // Usually the script's trap has already removed it; a missing path is no error here.
  std::filesystem::remove_all(stage, ec);
  if (ec) {
    log.warn("Devivad terminfo preparation cleanup stage={} error={}", stage,
             errorName(errno_error::fromErrno(errno_error::Family::open, ec.value())));
  }
  ::close(lock);
  if (!ran) {
    // Comes after the removal and the unlock, because _exit runs no destructors or later cleanup.
    if (isCancel(ran.error())) exitForCancel(ran.error());
    if (ran.error() == Error::Deadline) {
      log.warn("Devivad terminfo preparation exceeded the limit; future automatic attempts use the same limit. "
               "Install the entry manually or choose another TERM.");
    } else {
      log.warn("Devivad terminfo preparation advisory: {}{}", errorName(ran.error()), kAdvice);
    }
    return;
  }
  int status = exitStatus(ran->status);
  std::string out = trimmedOutput(ran->output());
  // Zero covers both a fresh installation and a digest match; the script's output tells which.
  if (status == 0) {
    log.info("terminfo preparation elapsed_ms={}: {}", posix_compat::monotonicMs() - begun, out);
  } else {
    log.warn("Devivad terminfo preparation advisory status={}: {}{}", status, out, kAdvice);
  }
}

}  // namespace kel::devivad_terminfo
