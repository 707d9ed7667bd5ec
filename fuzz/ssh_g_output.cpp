// `ssh -G` output as OpenSSH prints it (and anything else). Invariants: a
// parsed target printed back in the same key-value form parses to the same
// record; the connect timeout, when present, is never 0; a parse never
// depends on carriage returns before line feeds.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ssh/ssh_target.h"

namespace {

using fuzz_support::require;

std::string print(const kel::ssh_target::ResolvedTarget& t) {
  std::string out = "hostname " + t.hostname + "\nuser " + t.user + "\nport " + std::to_string(t.port) + "\n";
  for (const auto& f : t.identity_files) out += "identityfile " + f + "\n";
  if (t.identity_agent) out += "identityagent " + *t.identity_agent + "\n";
  if (t.proxy_jump) out += "proxyjump " + *t.proxy_jump + "\n";
  if (t.proxy_command) out += "proxycommand " + *t.proxy_command + "\n";
  out += t.identities_only ? "identitiesonly yes\n" : "identitiesonly no\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = kel::ssh_target::parseSshG(text);
  if (auto timeout = kel::ssh_target::parseConnectTimeoutSec(text)) require(*timeout != 0, "timeout 0 reported");
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto t2 = kel::ssh_target::parseSshG(crlf);
  require(t.has_value() == t2.has_value(), "CRLF changed the outcome");
  if (!t) {
    require(t.error() == t2.error(), "CRLF changed the error");
    return 0;
  }
  require(*t == *t2, "CRLF changed the record");
  auto again = kel::ssh_target::parseSshG(print(*t));
  require(again.has_value() && *again == *t, "printed record reads back");
  return 0;
}
