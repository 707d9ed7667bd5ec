// The zsh start-up wrapper every attach writes: "<home>/zdot/.zshenv", the
// ZDOTDIR a session host gives zsh shells, which keeps the per-shell agent
// socket in SSH_AUTH_SOCK whatever the user's own start-up files do to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "agent/agent_zdot.h"
#include "base/errno_error.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "base/private_file.h"
#include "base/text_sanitize.h"
#include "cli/attach_verb.h"

namespace kel::attach_verb {

namespace {

using std::string_view;

// Whether `path` is our regular file holding exactly the wrapper text, with
// no mode bit beyond the 0644 a write gives it (less the umask).
bool holdsWrapper(const std::string& path) {
  auto opened = private_file::openOwnedAt(AT_FDCWD, path.c_str(), O_RDONLY);
  if (!opened) return false;
  const int fd = *opened;
  const string_view text = agent_zdot::zshenvText();
  struct stat st{};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 07777 & ~mode_t{0644}) == 0 && (st.st_mode & S_IRUSR) != 0 &&
              st.st_size == static_cast<off_t>(text.size());
  if (same) {
    std::string got(text.size() + 1, '\0');
    const std::size_t have = posix_compat::readUpTo(fd, got).count;
    same = string_view(got.data(), have) == text;
  }
  ::close(fd);
  return same;
}

Result<void> writeWrapper(string_view home) {
  const std::string dir = KEL_TRY(agent_zdot::zdotPath(home));
  if (::mkdir(dir.c_str(), home_dirs::kZdot.mode) != 0 && errno != EEXIST) {
    return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  }
  // An existing directory must be ours alone: the shell sources what is in it.
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error::NotDir);
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return fail(Error::AccessDenied);

  // A wrapper that already holds these bytes with this mode is left as it
  // is: the directory is ours alone, so nobody else wrote it, and replacing
  // an identical file costs a create and a rename on every attach.
  const std::string path = dir + "/.zshenv";
  if (holdsWrapper(path)) return {};
  // A fresh file at a fresh name, renamed over the wrapper.
  KEL_TRY_VOID(private_file::writeOwnedAt(AT_FDCWD, path.c_str(), agent_zdot::zshenvText(), 0644));
  return {};
}

}  // namespace

void writeZdotWrapper(string_view home) {
  if (auto r = writeWrapper(home); !r) {
    log::default_log.warn("agent zdot write failed home={} err={}", text_sanitize::escapeControlsForLog(home), errorName(r.error()));
  }
}

}  // namespace kel::attach_verb
