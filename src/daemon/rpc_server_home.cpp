// The socket home and the home's two identity records (source-uuid,
// host-name), settled on the daemon's main thread while the server is built.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/errno_error.h"
#include "base/fs_compat.h"
#include "base/hex.h"
#include "base/home_dirs.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/posix_compat.h"
#include "daemon/rpc_server.h"
#include "relay/operator_beacon.h"

namespace kel::rpc_server {

namespace {

constexpr auto rpc_log = log::scoped("rpc");

Error pathErrno() { return errno_error::fromErrno(errno_error::Family::open, errno); }

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(pathErrno());
  return std::string(buf);
}

// Lexical join with "." and ".." applied.
std::string joinLexical(const std::string& base, std::string_view component) {
  if (component == ".") return base;
  if (component == "..") {
    auto slash = base.find_last_of('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return base.substr(0, slash);
  }
  return base == "/" ? "/" + std::string(component) : base + "/" + std::string(component);
}

Result<void> mkdirParents(const std::string& path) {
  // Parents with the default mode; the home itself private.
  std::size_t pos = 1;
  while (true) {
    auto slash = path.find('/', pos);
    std::string part = path.substr(0, slash);
    bool last = slash == std::string::npos;
    if (::mkdir(part.c_str(), last ? 0700 : 0777) != 0 && errno != EEXIST) return fail(pathErrno());
    if (last) return {};
    pos = slash + 1;
  }
}

}  // namespace

Result<std::string> prospectiveHome(std::string_view home) {
  if (home.size() > 4096) return fail(Error::NameTooLong);
  std::string current;
  if (home.starts_with('/')) {
    current = "/";
  } else {
    current = KEL_TRY(realPath("."));
  }
  std::size_t pos = 0;
  while (pos <= home.size()) {
    auto slash = home.find('/', pos);
    std::string_view comp = home.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    pos = slash == std::string_view::npos ? home.size() + 1 : slash + 1;
    if (comp.empty()) continue;
    std::string candidate = joinLexical(current, comp);
    auto real = realPath(candidate);
    if (real) {
      current = *real;
      continue;
    }
    if (real.error() != Error::FileNotFound) return fail(real.error());
    char buf[4096];
    ssize_t n = ::readlink(candidate.c_str(), buf, sizeof buf);
    if (n >= 0) return fail(Error::FileNotFound);  // a dangling link
    if (errno != ENOENT && errno != EINVAL) return fail(pathErrno());
    current = candidate;
  }
  return current;
}

Result<void> validateSocketHome(std::string_view socket_home) {
  std::string hub = home_dirs::kWatch.at(socket_home) + "/hub.sock";
  if (hub.size() >= 108) {
    rpc_log.warn(
        "Unix socket path is {} bytes; maximum is 107 bytes (sun_path includes a NUL): {}; set KEL_HOME to a "
        "shorter resolved path",
        hub.size(), hub);
    return fail(Error::SocketPathTooLong);
  }
  return {};
}

Result<std::string> resolveSocketHome(std::string_view home) {
  std::string h(home);
  auto real = realPath(h);
  if (real) {
    KEL_TRY_VOID(validateSocketHome(*real));
    return *real;
  }
  if (real.error() != Error::FileNotFound) return fail(real.error());
  auto p = KEL_TRY(prospectiveHome(home));
  KEL_TRY_VOID(validateSocketHome(p));
  KEL_TRY_VOID(mkdirParents(p));
  auto again = KEL_TRY(realPath(h));
  KEL_TRY_VOID(validateSocketHome(again));
  return again;
}

name_refusal::Refused<std::string> sourceIdentity(std::string_view home) {
  return operator_beacon::sourceIdForCanonicalHome(home);
}

// The name is established once, by the machine-name module, for every caller.
Result<machine_name::Observed> recordMachineName(std::string_view home_view) {
  return machine_name::establish(home_view);
}

}  // namespace kel::rpc_server
