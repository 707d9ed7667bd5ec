#include "push/pair_probe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "push/push_config.h"

namespace kel::pair_probe {

namespace {

constexpr int kExitWritten = 0, kExitUnresolved = 2, kExitTooMany = 3, kExitNoScope = 4, kExitBadArguments = 5;

bool linkLocal(const net_compat::Address& a) {
  return a.ip && a.ip->family == net_compat::Ip::Family::v6 && a.ip->bytes[0] == 0xFE &&
         (a.ip->bytes[1] & 0xC0) == 0x80;
}

}  // namespace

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
