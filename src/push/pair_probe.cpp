#include "push/pair_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/posix_compat.h"
#include "push/push_config.h"

namespace kel::pair_probe {

namespace {

constexpr int kExitWritten = 0, kExitUnresolved = 2, kExitTooMany = 3, kExitNoScope = 4, kExitBadArguments = 5;

bool linkLocal(const net_compat::Address& a) {
  return a.ip && a.ip->family == net_compat::Ip::Family::v6 && a.ip->bytes[0] == 0xFE &&
         (a.ip->bytes[1] & 0xC0) == 0x80;
}

std::int64_t remainingMs(std::int64_t deadline) {
  std::int64_t left = deadline - posix_compat::monotonicMs();
  return left < 0 ? 0 : (left > kProbeBudgetMs ? kProbeBudgetMs : left);
}

// One target text: an address, and after an optional "%" a scope id that
// only IPv6 may carry and an IPv6 link-local address must.
std::optional<Target> targetOf(std::string_view line, std::uint16_t port) {
  if (line.empty() || line.size() > kTargetTextMax) return std::nullopt;
  auto pct = line.find('%');
  std::string addr(line.substr(0, pct));
  net_compat::Ip ip;
  ip.port = port;
  if (::inet_pton(AF_INET, addr.c_str(), ip.bytes.data()) == 1) {
    if (pct != std::string_view::npos) return std::nullopt;
    ip.family = net_compat::Ip::Family::v4;
  } else if (::inet_pton(AF_INET6, addr.c_str(), ip.bytes.data()) == 1) {
    ip.family = net_compat::Ip::Family::v6;
    if (pct != std::string_view::npos) {
      auto scope = line.substr(pct + 1);
      if (scope.empty() || scope.size() > 10) return std::nullopt;
      std::uint64_t v = 0;
      for (char c : scope) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (v == 0 || v > 0xFFFFFFFFull) return std::nullopt;
      ip.scope_id = static_cast<std::uint32_t>(v);
    }
  } else {
    return std::nullopt;
  }
  auto address = net_compat::addressFromIp(ip);
  if (linkLocal(address) && ip.scope_id == 0) return std::nullopt;
  return Target::fromAddress(address);
}

}  // namespace

std::string_view stateName(State s) {
  switch (s) {
    case State::not_attempted: return "not_attempted";
    case State::observed: return "observed";
    case State::cannot_connect: return "cannot_connect";
    case State::incomplete: return "incomplete";
    case State::failed: return "failed";
  }
  return "failed";
}

std::string_view causeName(Cause c) {
  switch (c) {
    case Cause::resolution_failed: return "resolution_failed";
    case Cause::resolution_timeout: return "resolution_timeout";
    case Cause::connections_failed: return "connections_failed";
  }
  return "connections_failed";
}

Result<Targets> parseResolverOutput(std::string_view out, std::uint16_t port) {
  if (out.empty() || out.size() > kOutputMax || out.back() != '\n') return fail(Error::MalformedResolverOutput);
  Targets targets;
  auto nl = out.find('\n');
  std::string_view head = out.substr(0, nl);
  if (head == "scope_skipped") {
    targets.skipped_scope = true;
  } else if (head != "ok") {
    return fail(Error::MalformedResolverOutput);
  }
  std::string_view rest = out.substr(nl + 1);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (line.empty()) continue;
    auto target = targetOf(line, port);
    if (!target || !targets.add(std::move(*target))) return fail(Error::MalformedResolverOutput);
  }
  if (targets.items.empty()) return fail(Error::MalformedResolverOutput);
  return targets;
}

Result<Outcome> run(const Runner& runner, std::span<const std::string> resolver, std::string_view scanner,
                    std::string_view host, std::uint16_t port, Record& record) {
  record.state = State::failed;
  const std::int64_t start = posix_compat::monotonicMs();
  const std::int64_t deadline = start + kProbeBudgetMs;
  struct Elapsed {
    Record& r;
    std::int64_t start;
    ~Elapsed() { r.elapsed_ms = posix_compat::monotonicMs() - start; }
  } elapsed{record, start};
  auto cannot = [&](Cause cause) {
    record.state = State::cannot_connect;
    record.cause = std::string(causeName(cause));
    return Outcome{Outcome::Kind::cannot_connect, {}, cause};
  };

  const std::string port_text = std::to_string(port);
  std::vector<std::string> resolver_argv(resolver.begin(), resolver.end());
  resolver_argv.push_back(std::string(host));
  resolver_argv.push_back(port_text);
  const auto resolve_ms = static_cast<std::uint32_t>(std::min(remainingMs(deadline), kResolveLimitMs));
  auto resolved = runner(resolver_argv, resolve_ms, kOutputMax);
  if (!resolved) {
    if (resolved.error() == Error::ExecTimeout) return cannot(Cause::resolution_timeout);
    return fail(resolved.error());
  }
  const auto& term = resolved->term;
  if (term.kind != process_compat::Term::Kind::exited) return fail(Error::ResolverFailed);
  switch (term.value) {
    case kExitWritten: break;
    case kExitUnresolved: return cannot(Cause::resolution_failed);
    case kExitTooMany: return fail(Error::TooManyProbeTargets);
    case kExitNoScope: return fail(Error::MissingIpv6Scope);
    default: return fail(Error::ResolverFailed);
  }
  Targets targets = KEL_TRY(parseResolverOutput(resolved->out, port));
  record.scope_skipped = targets.skipped_scope;

  for (std::size_t i = 0; i < targets.items.size(); ++i) {
    const Target& target = targets.items[i];
    std::int64_t remaining = remainingMs(deadline);
    if (remaining <= 0) {
      record.state = State::incomplete;
      for (std::size_t j = i; j < targets.items.size(); ++j) record.untried.push_back(targets.items[j].text);
      return fail(Error::IncompleteReachability);
    }
    auto connected = net_compat::tcpConnectToAddressUntil(
        target.address, posix_compat::monotonicMs() + std::min(remaining, kConnectLimitMs));
    if (!connected) {
      Error e = connected.error();
      if (e == Error::ConnectionRefused || e == Error::ConnectionTimedOut || e == Error::NetworkUnreachable) {
        record.tried.push_back({target.text, std::string(errorName(e))});
        continue;
      }
      return fail(e);
    }
    connected->close();
    record.tried.push_back({target.text, "connected"});
    remaining = remainingMs(deadline);
    if (remaining <= 0) return fail(Error::ReachableProbeTimeout);
    const std::string scan_argv[] = {std::string(scanner), "-T", "5", "-p", port_text, "-t", "ecdsa,rsa", "--",
                                     target.text};
    auto scanned = runner(scan_argv, static_cast<std::uint32_t>(remaining), kScanOutputMax);
    if (!scanned) return fail(scanned.error());
    if (scanned->term.kind != process_compat::Term::Kind::exited || scanned->term.value != 0)
      return fail(Error::ScannerFailed);
    record.state = State::observed;
    return Outcome{Outcome::Kind::observed, std::move(scanned->out), Cause::connections_failed};
  }
  if (targets.skipped_scope) return fail(Error::MissingIpv6Scope);
  return cannot(Cause::connections_failed);
}

Target Target::fromAddress(const net_compat::Address& address) {
  Target t{address, {}};
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.ip && address.ip->family == net_compat::Ip::Family::v4) {
    ::inet_ntop(AF_INET, address.ip->bytes.data(), buf, sizeof buf);
    t.text = buf;
  } else if (address.ip) {
    ::inet_ntop(AF_INET6, address.ip->bytes.data(), buf, sizeof buf);
    t.text = buf;
    if (address.ip->scope_id != 0) t.text += "%" + std::to_string(address.ip->scope_id);
  }
  return t;
}

bool Targets::add(Target target) {
  for (const auto& t : items) {
    if (t.text == target.text) return true;
  }
  if (items.size() == kMaxTargets) return false;
  items.push_back(std::move(target));
  return true;
}

int dispatchPrivate(std::span<const std::string_view> args) {
  if (args.size() != 3) return kExitBadArguments;
  std::string_view host = args[1];
  if (host.empty() || host.size() > 255 || host.find('\0') != std::string_view::npos) return kExitBadArguments;
  auto port = push_gateway::parsePort(args[2]);
  if (!port) return kExitBadArguments;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string host_z(host), port_z = std::to_string(*port);
  if (::getaddrinfo(host_z.c_str(), port_z.c_str(), &hints, &found) != 0) return kExitUnresolved;
  Targets targets;
  int code = kExitWritten;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (!ai->ai_addr || ai->ai_addrlen > 128) continue;
    auto address = net_compat::addressFromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!address || !address->ip) continue;
    if (linkLocal(*address) && address->ip->scope_id == 0) {
      targets.skipped_scope = true;
      continue;
    }
    if (!targets.add(Target::fromAddress(*address))) {
      code = kExitTooMany;
      break;
    }
  }
  ::freeaddrinfo(found);
  if (code != kExitWritten) return code;
  if (targets.items.empty()) return targets.skipped_scope ? kExitNoScope : kExitUnresolved;
  std::string out = targets.skipped_scope ? "scope_skipped\n" : "ok\n";
  for (const auto& t : targets.items) out += t.text + "\n";
  if (out.size() > kOutputMax) return kExitBadArguments;
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return kExitBadArguments;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return kExitWritten;
}

}  // namespace kel::pair_probe
