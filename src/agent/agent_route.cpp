#include "agent/agent_route.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "agent/agent_path.h"
#include "agent/agent_state.h"
#include "base/env_vars.h"
#include "base/home_dirs.h"
#include "base/log.h"
#include "base/text_sanitize.h"
#include "state/shell_identity.h"

namespace kel::agent_route {

namespace {

constexpr auto log = log::scoped("agent_route");
using Tag = agent_grant::Route::Tag;

std::optional<posix_compat::FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return posix_compat::FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real || std::string_view(real.get()).size() >= kPathBuffer) return std::nullopt;
  return std::string(real.get());
}

// The handle a name in the dod directory carries: the handle part of a
// backing id, the name itself when it holds no ".", else none.
std::optional<std::string_view> handleOfName(std::string_view name) {
  if (auto split = shell_identity::parseSplitBackingId(name)) return split->handle;
  if (name.find('.') != std::string_view::npos) return std::nullopt;
  return name;
}

Resolved unresolved() { return {Tag::unresolved, {}, {}, {}}; }

}  // namespace

std::optional<Location> perHandleLocation(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view last = path.substr(slash + 1);
  if (!last.ends_with(".sock")) return std::nullopt;
  std::string_view dir = path.substr(0, slash);
  auto dslash = dir.rfind('/');
  if (dslash == std::string_view::npos || dir.substr(dslash + 1) != home_dirs::kAgent.name) return std::nullopt;
  Location loc{dir.substr(0, dslash), last.substr(0, last.size() - 5)};
  // A home of "/" is written as the empty text before "/agent".
  auto canonical = agent_path::agentSockPath(loc.home.empty() ? std::string_view("/") : loc.home, loc.handle);
  if (!canonical || *canonical != path) return std::nullopt;
  return loc;
}

std::optional<Location> sessionAlias(std::string& buffer, posix_compat::FileIdentity identity) {
  auto session = env_vars::get(env_vars::Var::DOD_SESSION);
  auto dod = env_vars::get(env_vars::Var::DOD_DIR);
  if (!session || !dod) return std::nullopt;
  std::string_view d = *dod;
  const auto slash = d.rfind('/');
  if (slash == std::string_view::npos || d.substr(slash + 1) != home_dirs::kDod.name || slash == 0) return std::nullopt;
  const std::string_view home = d.substr(0, slash);
  std::string_view handle = *session;
  if (auto split = shell_identity::parseSplitBackingId(*session)) {
    handle = split->handle;
  } else if (handle.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  auto canonical = agent_path::agentSockPath(home, handle);
  if (!canonical || canonical->size() >= kPathBuffer) return std::nullopt;
  buffer = std::move(*canonical);
  if (identityOf(buffer) != std::optional(identity)) return std::nullopt;
  return perHandleLocation(buffer);
}

bool namesPerHandle(std::string_view path) {
  if (perHandleLocation(path)) return true;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string parent = slash == 0 ? "/" : std::string(path.substr(0, slash));
  auto real = realPath(parent);
  if (!real) return false;
  std::string joined = *real == "/" ? "" : *real;
  joined += "/";
  joined += path.substr(slash + 1);
  return joined.size() < kPathBuffer && perHandleLocation(joined).has_value();
}

Resolved unavailable(std::string_view path) {
  if (namesPerHandle(path)) {
    log.info("agent route unresolved path={} reason=socket_unavailable", text_sanitize::escapeControlsForLog(path));
    return unresolved();
  }
  if (path.empty() || path.front() != '/') return {};
  std::array<char, kPathBuffer> target{};
  const std::string p(path);
  const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return {};
  std::string t(target.data(), static_cast<std::size_t>(n));
  if (t.empty() || t.front() != '/') {
    const auto slash = path.rfind('/');
    std::string parent = slash == 0 ? "" : std::string(path.substr(0, slash));
    t = parent + "/" + t;
    if (t.size() >= kPathBuffer) return {};
  }
  if (namesPerHandle(t)) {
    log.info("agent route unresolved path={} target={} reason=socket_unavailable",
             text_sanitize::escapeControlsForLog(path), text_sanitize::escapeControlsForLog(t));
    return unresolved();
  }
  return {};
}

Result<Resolved> resolveAlloc(std::string_view path_view, std::uint32_t timeout_ms) {
  if (path_view.empty()) return Resolved{};
  const std::string path(path_view);
  auto identity = identityOf(path);
  if (!identity) return unavailable(path);
  auto real = realPath(path);
  if (!real) return unavailable(path);
  std::string alias;
  auto loc = perHandleLocation(*real);
  if (!loc) loc = sessionAlias(alias, *identity);
  if (!loc) return Resolved{};
  const std::string home(loc->home.empty() ? "" : loc->home);
  const std::string handle(loc->handle);
  // A home that is not absolute (a relative DOD_DIR) has no directory to ask.
  if (!loc->home.empty() && loc->home.front() != '/') return unresolved();
  const std::string dod = home_dirs::kDod.at(home);
  if (dod.size() >= kPathBuffer) return unresolved();
  DIR* dir = ::opendir(dod.c_str());
  if (!dir) return unresolved();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::size_t entries = 0, queried = 0;
  // A host that refused the question as crowded, or let its time run out,
  // is alive and would have answered: the first such host goes back with
  // the route, so the user reads what it did, not a missing daemon.
  std::optional<agent_selection::Unasked> unasked;
  while (entries < kEntriesMax && queried < kQueriesMax) {
    errno = 0;
    dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) return unresolved();
      break;
    }
    ++entries;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) type = DT_SOCK;
    }
    if (type != DT_SOCK) continue;
    auto h = handleOfName(ent->d_name);
    if (!h || *h != handle) continue;
    ++queried;
    const std::string socket = dod + "/" + ent->d_name;
    if (socket.size() >= kPathBuffer) continue;
    auto asked = agent_state::queryDaemon(socket, timeout_ms);
    if (!asked && (asked.error() == Error::HostCrowded || asked.error() == Error::Timeout)) {
      using Why = agent_selection::Unasked::Why;
      if (!unasked) {
        unasked = agent_selection::Unasked{asked.error() == Error::HostCrowded ? Why::crowded : Why::timed_out, home,
                                           ent->d_name, timeout_ms};
      }
      continue;
    }
    auto answer = KEL_TRY(std::move(asked));
    if (!answer) continue;
    // The answer concerns this socket only if the socket it serves is the
    // very file being resolved.
    if (identityOf(answer->path) != identity) continue;
    switch (answer->capability.source) {
      case agent_state::Source::declared_client:
        return Resolved{Tag::declared, answer->upstream.value_or(""), {}, {}};
      case agent_state::Source::creator_grant:
        return Resolved{Tag::granted, answer->admission_path.value_or(""),
                        answer->capability.creator_grant ? answer->capability.creator_grant->anchor : std::nullopt, {}};
      case agent_state::Source::grant_blocked:
        return unresolved();
      case agent_state::Source::home_daemon:
      case agent_state::Source::host_policy:
        return Resolved{Tag::standing, {}, {}, {}};
      case agent_state::Source::none:
        return Resolved{Tag::no_attached_agent, {}, {}, {}};
    }
  }
  using Why = agent_selection::Unasked::Why;
  log.info("agent route unresolved handle={} reason={}", text_sanitize::escapeControlsForLog(handle),
           !unasked ? "no_answering_daemon" : unasked->why == Why::crowded ? "crowded" : "timed_out");
  Resolved out = unresolved();
  out.unasked = std::move(unasked);
  return out;
}

agent_selection::Inherited inheritedFor(std::string_view path, std::uint32_t timeout_ms) {
  using K = agent_selection::Inherited::Kind;
  auto r = resolveAlloc(path, timeout_ms);
  if (!r) return {K::unresolved, {}, {}};
  switch (r->tag) {
    case Tag::not_kel: return {K::not_kel, {}, {}};
    case Tag::declared:
    case Tag::granted: return {K::declared, r->path, {}};
    case Tag::standing:
    case Tag::no_attached_agent: return {K::none, {}, {}};
    case Tag::unresolved: return {K::unresolved, {}, std::move(r->unasked)};
  }
  return {K::unresolved, {}, {}};
}

agent_grant::Route resolve(std::string_view path, int timeout_ms) {
  auto r = resolveAlloc(path, static_cast<std::uint32_t>(std::max(timeout_ms, 0)));
  return r ? std::move(*r) : unresolved();
}

}  // namespace kel::agent_route
