#include "base/fs_compat.h"
#include "base/home_admission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

#include "base/account_home.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/out_of_memory.h"
#include "base/posix_compat.h"
#include "base/text_sanitize.h"

namespace kel::home_admission {
namespace {

// realpath allocates: running out of memory there is the process's, not a
// resource of the file system's.
Error realpathError(int e) {
  static constexpr errno_error::Override kOverrides[] = {{ENOMEM, Error::OutOfMemory}};
  return errno_error::fromErrno(errno_error::Family::open, e, kOverrides);
}

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(realpathError(errno));
  return std::string(buf);
}

// Creates the private fallback, or accepts it only when it is a real
// directory owned by `uid` with no group or other permissions.
Result<void> ensurePrivateFallback(const std::string& path, std::uint32_t uid) {
  // Exactly 0700 whatever the umask: the owner needs all three.
  if (auto made = fs_compat::makePrivateDir(path); !made && made.error() != Error::PathAlreadyExists) {
    return fail(made.error() == Error::AccessDenied || made.error() == Error::NotDir ? Error::AccessDenied
                                                                                     : Error::Unexpected);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::KelHomeStateNotIsolated);
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return fail(Error::KelHomeStateNotIsolated);
  }
  return {};
}

// The base the default home hangs below, when HOME is not usable.
Result<std::optional<std::string>> accountBase() {
  auto home = account_home::alloc();
  if (!home) {
    if (home.error() == Error::OutOfMemory) return fail(Error::OutOfMemory);
    return std::optional<std::string>();
  }
  if (home->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*home));
}

Result<std::string> candidateFor(std::optional<std::string_view> value, std::uint32_t uid) {
  if (value && !value->empty()) {
    if ((*value)[0] == '~') return fail(Error::KelHomeNotAbsolute);
    return std::string(*value);
  }
  auto home = env_vars::get(env_vars::Var::HOME);
  std::string base;
  if (home && !home->empty()) {
    base = *home;
  } else {
    auto account = KEL_TRY(accountBase());
    if (!account) {
      std::string fallback = privateFallbackPath(uid);
      KEL_TRY_VOID(ensurePrivateFallback(fallback, uid));
      return fallback;
    }
    base = std::move(*account);
  }
  std::string candidate = base + "/.kel";
  if (candidate[0] == '~') return fail(Error::KelHomeNotAbsolute);
  return candidate;
}

Result<std::string> homePathFor(std::optional<std::string_view> value, std::uint32_t uid) {
  std::string candidate = KEL_TRY(candidateFor(value, uid));
  if (!candidate.starts_with('/')) {
    auto real = realPath(candidate);
    if (!real) return fail(real.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                               : Error::KelHomeNotAbsolute);
    candidate = std::move(*real);
  } else {
    auto last = candidate.find_last_not_of('/');
    candidate.resize(last == std::string::npos ? 1 : last + 1);
  }
  return candidate;
}

// The status of an existing home owned by another account or writable by
// group or others; none when it is private or does not exist (yet). The
// directory itself is judged, through a link to it.
std::optional<struct stat> notPrivate(const std::string& path, std::uint32_t uid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid == uid && (st.st_mode & 022) == 0) return std::nullopt;
  return st;
}

// A directory above the home (or a link on the way to it) that another
// account may change: whoever may rename, remove or replace an entry of a
// directory on the path can move the home away and put another in its place.
struct Exposed {
  std::string path;
  struct stat st {};
  bool link = false;
};

// Only this account and root may change a directory; one that others may
// write in is still safe when it is sticky and ours or root's (/tmp): there
// others may not rename or remove what is not theirs.
bool trustedAncestor(const struct stat& st, std::uint32_t uid) {
  if (st.st_uid != uid && st.st_uid != 0) return false;
  return (st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The first directory above `path` (or link on it, the last component
// included) that is not trusted, walking the path as written; the existing
// part only.
std::optional<Exposed> exposedOnPath(const std::string& path, std::uint32_t uid) {
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const std::string prefix = i == 0 ? std::string("/") : path.substr(0, i);
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != uid && st.st_uid != 0) return Exposed{prefix, st, true};
      if (::stat(prefix.c_str(), &st) != 0) return std::nullopt;
    }
    // The home itself is judged by notPrivate.
    if (i == path.size()) return std::nullopt;
    if (!trustedAncestor(st, uid)) return Exposed{prefix, st, false};
  }
  return std::nullopt;
}

// The path as written, then the real path of its existing part, which the
// links on the way lead to.
std::optional<Exposed> exposedAbove(const std::string& path, std::uint32_t uid) {
  if (auto e = exposedOnPath(path, uid)) return e;
  std::string existing = path;
  std::string tail;
  while (existing.size() > 1) {
    if (auto real = realPath(existing)) {
      return exposedOnPath(*real + tail, uid);
    }
    const auto slash = existing.find_last_of('/');
    tail = existing.substr(slash) + tail;
    existing.resize(slash == 0 ? 1 : slash);
  }
  return std::nullopt;
}

Result<AdmittedHome> resolveImpl(std::optional<std::string_view> value) {
  io_ctx::ensureInit();
  std::uint32_t uid = posix_compat::getuid();
  std::string candidate = KEL_TRY(homePathFor(value, uid));
  if (notPrivate(candidate, uid) || exposedAbove(candidate, uid)) return fail(Error::KelHomeStateNotIsolated);
  return AdmittedHome(std::move(candidate), uid);
}

std::string octalMode(unsigned mode) {
  std::string out;
  for (int shift = 9; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((mode >> shift) & 7));
  return out;
}

// Lexical join of one component onto an absolute path.
std::string joinLexically(const std::string& current, std::string_view component) {
  if (component == ".") return current;
  if (component == "..") {
    auto slash = current.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : current.substr(0, slash);
  }
  std::string out = current;
  if (out.back() != '/') out += '/';
  out.append(component);
  return out;
}

}  // namespace

Result<void> makeHome(std::string_view home_path) {
  auto made = fs_compat::createDirPathWithPermissions(fs_compat::Dir::cwd(), home_path, 0700);
  if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
  return {};
}

std::string privateFallbackPath(std::uint32_t uid) { return "/tmp/.kel-" + std::to_string(uid); }

Result<AdmittedHome> resolve(std::optional<std::string_view> value) {
  return out_of_memory::attempt([&]() -> Result<AdmittedHome> {
    return resolveImpl(value);
  });
}

std::string notPrivateSentence(std::optional<std::string_view> value) {
  return out_of_memory::attempt([&]() -> std::string {
    const std::uint32_t uid = posix_compat::getuid();
    auto path = homePathFor(value, uid);
    if (!path) return {};
    auto shownOf = [](const std::string& p) {
      std::string shown;
      (void)text_sanitize::writeTerminalSafe(p, [&](std::string_view piece) -> Result<void> {
        shown.append(piece);
        return {};
      });
      return shown;
    };
    const std::string shown = shownOf(*path);
    auto st = notPrivate(*path, uid);
    if (!st) {
      auto above = exposedAbove(*path, uid);
      if (!above) return {};
      const std::string dir = shownOf(above->path);
      const std::string owner = "uid " + std::to_string(above->st.st_uid);
      const std::string risk = ": another account could move the home away and put another in its place. ";
      if (above->link) {
        return "the home " + shown + " is reached through the link " + dir + ", which " + owner + " owns" + risk +
               "Use a home whose path only this account and root can change";
      }
      if (above->st.st_uid != uid && above->st.st_uid != 0) {
        return "the home " + shown + " is inside " + dir + ", which " + owner + " owns (mode " +
               octalMode(above->st.st_mode & 07777) + ")" + risk +
               "Use a home below directories only this account and root own";
      }
      return "the home " + shown + " is inside " + dir + ", which group or others may write (mode " +
             octalMode(above->st.st_mode & 07777) + ", owned by " + owner + ")" + risk + "Make it private with " +
             "'chmod go-w " + dir + "' or use another home, and retry";
    }
    const std::string fix = "'chmod 700 " + shown + "'";
    if (st->st_uid != uid) {
      return "the home " + shown + " is owned by uid " + std::to_string(st->st_uid) + ", not by this account (uid " +
             std::to_string(uid) + "): another account could plant the sockets and state this one trusts. Use a "
             "home this account owns, made private with " + fix;
    }
    return "the home " + shown + " is writable by group or others (mode " + octalMode(st->st_mode & 07777) +
           "): another account could plant the sockets and state this one trusts. Make it private with " + fix +
           " and retry";
  }).value_or(std::string());
}

Result<std::string> canonicalPath(std::string_view path) {
  if (path.size() > posix_compat::kPathMax) return fail(Error::NameTooLong);
  if (path.empty() || path[0] != '/') return fail(Error::KelHomeNotAbsolute);
  return out_of_memory::attempt([&]() -> Result<std::string> {
    std::string current = "/";
    std::size_t i = 0;
    while (i < path.size()) {
      while (i < path.size() && path[i] == '/') ++i;
      if (i >= path.size()) break;
      std::size_t start = i;
      while (i < path.size() && path[i] != '/') ++i;
      std::string joined = joinLexically(current, path.substr(start, i - start));
      auto real = realPath(joined);
      if (real) {
        current = std::move(*real);
        continue;
      }
      if (real.error() != Error::FileNotFound) return fail(real.error());
      char link[posix_compat::kPathMax];
      if (::readlink(joined.c_str(), link, sizeof link) >= 0) return fail(Error::KelHomeUnresolved);
      if (errno != ENOENT && errno != EINVAL) return fail(realpathError(errno));
      current = std::move(joined);
    }
    return current;
  });
}

Result<bool> appBindingPresent(std::string_view home_path) {
  static constexpr std::string_view kName = "/app-binding";
  if (home_path.size() + kName.size() >= posix_compat::kPathMax) return fail(Error::NoSpaceLeft);
  char buf[posix_compat::kPathMax];
  home_path.copy(buf, home_path.size());
  kName.copy(buf + home_path.size(), kName.size());
  auto entry = posix_compat::lstatEntry(std::string_view(buf, home_path.size() + kName.size()));
  if (entry) return true;
  if (entry.error() == Error::FileNotFound) return false;
  return fail(entry.error());
}

Result<bool> appBindingPresent(const AdmittedHome& home) { return appBindingPresent(home.path()); }

}  // namespace kel::home_admission
