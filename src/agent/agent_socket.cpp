#include "agent/agent_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent/host_signing_policy.h"
#include "base/account_home.h"
#include "base/env_vars.h"
#include "base/test_seams.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"

namespace kel::agent_socket {

Standing standing() {
  return env_vars::get(env_vars::Var::KEL_AGENT) == std::optional<std::string_view>("none") ? Standing::denied
                                                                                             : Standing::allowed;
}

std::optional<std::string> attachUpstream() {
  if (standing() == Standing::denied) return std::nullopt;
  auto sock = env_vars::get(env_vars::Var::SSH_AUTH_SOCK);
  if (!sock) return std::nullopt;
  return std::string(*sock);
}

namespace {

constexpr std::size_t kSocketPathMax = 108;

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  return std::string(buf);
}

}  // namespace

Result<HomeSource> HomeSource::select() {
#if defined(KEL_TEST_SEAMS)
  if (auto named = env_vars::getTestSeam(env_vars::TestSeam::agent_provider_socket); named && !named->empty()) {
    if (named->size() >= kSocketPathMax) return fail(Error::SocketPathTooLong);
    return HomeSource(std::string(*named));
  }
#endif
  auto home = account_home::lookup(::geteuid());
  if (!home) return fail(Error::AccountUnavailable);
  auto canonical = realPath(*home);
  if (!canonical) return fail(Error::AccountUnavailable);
  std::string path = *canonical == "/" ? std::string(kProviderSuffix) : *canonical + std::string(kProviderSuffix);
  if (path.size() >= kSocketPathMax) return fail(Error::SocketPathTooLong);
  return HomeSource(std::move(path));
}

Result<net_compat::Stream> HomeSource::dial() const {
  const std::string real = KEL_TRY(realPath(path_));
  if (!host_signing_policy::validPath(real) || real.size() >= kSocketPathMax) return fail(Error::InvalidSocket);
  if (real != path_ && host_signing_policy::recursive(real)) return fail(Error::RecursiveSocket);
  struct stat st {};
  if (::lstat(real.c_str(), &st) != 0) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  // A provider socket planted by another account is never dialled.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return fail(Error::InvalidSocket);
  return net_compat::dialUnixSocketTo(real, io_ctx::systemClock().monotonicMs() + kProviderDialMs);
}

}  // namespace kel::agent_socket
