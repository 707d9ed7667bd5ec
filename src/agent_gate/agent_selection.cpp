#include "agent_gate/agent_selection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/account_home.h"
#include "base/env_vars.h"
#include "base/errno_error.h"
#include "base/io_ctx.h"
#include "base/log.h"
#include "base/net_compat.h"
#include "base/posix_compat.h"

namespace kel::agent_selection {

namespace {

constexpr std::size_t kSocketPathMax = 107;
constexpr std::uint32_t kAnswerLenMin = 5;
constexpr std::uint32_t kAnswerLenMax = 262'144;
constexpr std::uint8_t kIdentitiesAnswer = 12;


// A closed-on-every-path socket descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} << 24 | std::uint32_t{u[1]} << 16 | std::uint32_t{u[2]} << 8 | u[3];
}

// now + phase_ms, lowered to the deadline; none when no time is left.
std::optional<std::int64_t> phaseLimit(const ProbeBudget& budget) {
  if (budget.phase_ms == 0) return std::nullopt;
  const std::int64_t now = io_ctx::systemClock().monotonicMs();
  if (budget.deadline_ms && now >= *budget.deadline_ms) return std::nullopt;
  std::int64_t limit = io_ctx::MonotonicMs(now).plus(budget.phase_ms).value();
  if (budget.deadline_ms) limit = std::min(limit, *budget.deadline_ms);
  return limit;
}

// Connect within the limit. ENOENT is SocketMissing, every other failure
// ConnectFailed.
Result<void> connectWithin(int fd, const sockaddr_un& addr, socklen_t len, std::int64_t limit) {
  const int e = net_compat::connectUnixPatiently(fd, reinterpret_cast<const sockaddr*>(&addr), len, limit);
  if (e == 0) return {};
  return fail(errno_error::fromErrno(e, {{ENOENT, Error::SocketMissing}}, Error::ConnectFailed));
}

}  // namespace

Policy policyFromEnv() {
  auto v = env_vars::get(env_vars::Var::KEL_AGENT);
  if (v && *v == "none") return Policy::disabled;
  if (v && *v == "discover") return Policy::discover;
  return Policy::ordinary;
}

bool disabled() { return policyFromEnv() == Policy::disabled; }

std::uint32_t probeMsFromEnv() {
  auto v = env_vars::get(env_vars::Var::KEL_AGENT_PROBE_MS);
  if (!v || v->empty()) return kProbeMsDefault;
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 50 || n > 10'000) return kProbeMsDefault;
  return n;
}

namespace {
std::string joinHome(std::string_view home, std::string_view relative) {
  std::string p(home);
  if (!p.empty() && p.back() != '/') p += '/';
  p += relative;
  return p;
}
}  // namespace

Result<std::vector<std::string>> wellKnownCandidatesAlloc(std::string_view home) {
  std::vector<std::string> out;
  out.reserve(kWellKnown.size());
  for (const auto& row : kWellKnown) out.push_back(joinHome(home, row.relative));
  return out;
}

std::optional<WellKnownRow> wellKnownFor(std::string_view target, std::string_view home) {
  for (const auto& row : kWellKnown) {
    if (joinHome(home, row.relative) == target) return row;
  }
  return std::nullopt;
}

Result<void> readExactWithin(int fd, std::span<char> buffer, std::optional<ProbeBudget> budget) {
  std::size_t got = 0;
  if (budget) {
    auto limit = phaseLimit(*budget);
    if (!limit) return fail(Error::IoFailed);
    while (got < buffer.size()) {
      auto n = KEL_TRY(posix_compat::recvUntil(fd, buffer.subspan(got), *limit));
      if (n == 0) return fail(Error::EndOfStream);
      got += n;
    }
    return {};
  }
  while (got < buffer.size()) {
    auto n = posix_compat::read(fd, buffer.subspan(got));
    if (!n) {
      if (n.error() == Error::Interrupted) continue;
      return fail(n.error() == Error::WouldBlock ? Error::Timeout : n.error());
    }
    if (*n == 0) return fail(Error::EndOfStream);
    got += *n;
  }
  return {};
}

Result<std::uint32_t> probeIdentityCountWithBudget(std::string_view path, ProbeBudget budget) {
  if (path.empty() || path.size() > kSocketPathMax) return fail(Error::SocketMissing);
  auto connect_limit = phaseLimit(budget);
  if (!connect_limit) return fail(Error::IoFailed);
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return fail(Error::ConnectFailed);
  const int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(Error::ConnectFailed);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  KEL_TRY_VOID(connectWithin(s.fd, addr, len, *connect_limit));
  if (::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::ConnectFailed);
  // An agent socket is the user's own: one that another account serves
  // could answer anything and would see every signing request.
  auto uid = posix_compat::peerUid(s.fd);
  if (!uid || *uid != posix_compat::geteuid()) return fail(Error::ConnectFailed);

  auto exchange_limit = phaseLimit(budget);
  if (!exchange_limit) return fail(Error::IoFailed);
  constexpr std::string_view kRequest("\x00\x00\x00\x01\x0b", 5);
  std::size_t sent = 0;
  while (sent < kRequest.size()) {
    auto n = posix_compat::sendUntil(s.fd, kRequest.substr(sent), *exchange_limit);
    if (!n || *n == 0) return fail(Error::IoFailed);
    sent += *n;
  }
  std::array<char, 5> head{};
  if (!readExactWithin(s.fd, head, budget)) return fail(Error::IoFailed);
  const std::uint32_t length = be32(head.data());
  if (length < kAnswerLenMin || length > kAnswerLenMax || static_cast<std::uint8_t>(head[4]) != kIdentitiesAnswer) {
    return fail(Error::ProtocolError);
  }
  std::array<char, 4> count{};
  if (!readExactWithin(s.fd, count, budget)) return fail(Error::IoFailed);
  return be32(count.data());
}

Result<Report> selectWithBudget(const Request& request, std::span<const std::string> candidates,
                                ProbeBudget budget) {
  Report r;
  if (request.policy == Policy::disabled) {
    r.outcome = Report::Outcome::none;
    r.none_reason = NoneReason::disabled;
    return r;
  }
  switch (request.inherited.kind) {
    case Inherited::Kind::declared:
      r.outcome = Report::Outcome::selected;
      r.selection = {request.inherited.path, std::nullopt, Source::inherited, std::nullopt};
      return r;
    case Inherited::Kind::none:
      r.outcome = Report::Outcome::none;
      r.none_reason = NoneReason::inherited_none;
      return r;
    case Inherited::Kind::unresolved:
      r.outcome = Report::Outcome::failed;
      r.failed = FailedReason::inherited_route_unresolved;
      return r;
    case Inherited::Kind::not_kel:
      break;
  }

  // The environment result E.
  if (!request.env_sock) {
    r.outcome = Report::Outcome::none;
    r.none_reason = NoneReason::env_unset;
  } else if (request.env_sock->empty()) {
    r.outcome = Report::Outcome::none;
    r.none_reason = NoneReason::env_empty;
  } else {
    r.candidates_probed = 1;
    auto count = probeIdentityCountWithBudget(*request.env_sock, budget);
    if (!count) {
      r.outcome = Report::Outcome::failed;
      r.failed = FailedReason::env_unreachable;
      r.env_verdict = EnvVerdict::unreachable;
    } else {
      r.outcome = Report::Outcome::selected;
      r.selection = {*request.env_sock, *count, Source::env, std::nullopt};
      if (*count > 0) {
        r.env_verdict = EnvVerdict::keyed;
        return r;
      }
      r.env_verdict = EnvVerdict::empty_agent;
    }
  }
  if (request.policy != Policy::discover && request.mode != Mode::app_launchd) return r;

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& c = candidates[i];
    if (c.empty()) continue;
    if (request.env_sock && c == *request.env_sock) continue;
    if (std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i), c) !=
        candidates.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    r.candidates_probed += 1;
    auto count = probeIdentityCountWithBudget(c, budget);
    if (!count || *count == 0) continue;
    Substitution sub = Substitution::zero_keys;
    if (r.outcome == Report::Outcome::failed) {
      sub = Substitution::env_unreachable;
    } else if (r.outcome == Report::Outcome::none) {
      sub = r.none_reason == NoneReason::env_unset ? Substitution::env_unset : Substitution::env_empty;
    }
    r.outcome = Report::Outcome::selected;
    r.selection = {c, *count, Source::well_known, sub};
    return r;
  }
  return r;
}

Result<void> dropInheritedForDaemon() {
  constexpr auto var = env_vars::Var::SSH_AUTH_SOCK;
  if (!env_vars::get(var)) return {};
  const std::string_view names[] = {env_vars::name(var)};
  KEL_TRY_VOID(io_ctx::dropEnvironNames(names));
  if (env_vars::get(var)) return fail(Error::Unexpected);
  constexpr auto log = log::scoped("agent_socket");
  log.info("inherited SSH_AUTH_SOCK dropped at daemon start");
  return {};
}

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool allAlnum(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!alnum(c)) return false;
  return true;
}
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool temporaryShape(std::string_view p) {
  return p.size() >= 27 && p.substr(0, 9) == "/tmp/ssh-" && allAlnum(p.substr(9, 10), 10) &&
         p.substr(19, 7) == "/agent." && allDigits(p.substr(26));
}

// The effective user's home from the account database, never from HOME.
Result<std::string> accountHome() {
  auto home = KEL_TRY(account_home::lookup(::geteuid()));
  if (home.empty()) return fail(Error::NoHomeDirectory);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(home.c_str(), nullptr), &::free);
  if (!real) return fail(errno_error::fromErrno(errno_error::Family::open, errno));
  return std::string(real.get());
}

Result<bool> accountShape(std::string_view p) {
  auto home = KEL_TRY(accountHome());
  const std::string prefix = home + "/.ssh/agent/s.";
  if (p.substr(0, prefix.size()) != prefix) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = p.substr(prefix.size());
  while (true) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  auto pidOk = [](std::string_view s) {
    if (!allDigits(s) || s.size() > 10) return false;
    const unsigned long long v = std::strtoull(std::string(s).c_str(), nullptr, 10);
    return v != 0 && v <= 2147483647ULL;
  };
  if (parts.size() == 3) return allAlnum(parts[0], 10) && parts[1] == "sshd" && allAlnum(parts[2], 10);
  if (parts.size() == 4)
    return allAlnum(parts[0], 10) && parts[1] == "sshd" && pidOk(parts[2]) && allAlnum(parts[3], 10);
  return false;
}

}  // namespace

Result<SocketShape> socketShape(std::string_view real_path) {
  if (temporaryShape(real_path)) return SocketShape::temporary;
  if (KEL_TRY(accountShape(real_path))) return SocketShape::account;
  return SocketShape::console;
}

}  // namespace kel::agent_selection
