// The pair verb: works out the identity to publish, chooses the host key the
// phone pins, binds the consume port, mints the token and payload, shows
// them as a QR code and a line, and serves the consume port until a phone
// authorises its key or the token expires.
//
// Not built yet: the tailnet name as the default dial host, the terminfo
// preparation for the phone's shells, the host-key discovery beyond the
// trusted local files (see push/pair_identity.h) and the --json inspection
// report, which refuses for now.
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/account_home.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "push/pair.h"
#include "push/pair_identity.h"
#include "ssh/machine_name.h"

namespace kel::cli_verbs {

namespace {

// A failed uname or an empty node name gives "localhost", so the dial host built from this is
// never empty. Longer names are cut to 256 bytes.
std::string nodeName() {
  utsname u{};
  if (::uname(&u) != 0 || u.nodename[0] == '\0') return "localhost";
  std::string n(u.nodename);
  return n.substr(0, 256);
}

// Zero stands for an unknown width: standard output is no terminal, or the size could not be read.
// It reaches formatCeremony as the column count.
std::size_t terminalColumns() {
  winsize ws{};
  if (!::isatty(STDOUT_FILENO) || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace

// The order of the steps is the contract: the home, the host key and the authorized_keys path are
// settled before the port is bound, and the port is bound before the token is minted. A refusal at
// any step therefore leaves no token that nobody listens for.
void runPair(const command::PairArgs& a) {
  auto fatal = [](const std::string& text) { command::fatal("pair: " + text); };
  std::string home = resolveKelHomeOrFatal();
  if (a.json) fatal("--json inspection is not available in this build.");
  auto machine = machine_name::ofHome(home);
  if (!machine) fatal("out of memory");
  std::string dial;
  std::string_view label;
  if (a.hostname) {
    dial = std::string(*a.hostname);
    label = "--hostname";
  } else {
    dial = nodeName();
    label = "nodename";
  }
  // `machine` has two layers. A failed outer one has already ended the run; an empty inner one
  // only means that no machine name is set, and the dial host serves as the name.
  std::string name = a.name ? std::string(*a.name) : (*machine ? **machine : dial);
  std::string user;
  if (a.user) {
    // An explicit user wins, then a non-empty USER, then the account lookup. If all of these give
    // nothing, pairing goes on with the literal "unknown" and does not stop.
    user = std::string(*a.user);
  } else if (auto env = env_vars::get(env_vars::Var::USER); env && !env->empty()) {
    user = std::string(*env);
  } else if (auto login = account_home::username()) {
    user = std::string(*login);
  } else {
    user = "unknown";
  }
  auto published = kel_home::pairEmbeddedHome(a.remote_kel_home, home);
  if (!published) {
    // This error alone has a remedy on the command line, so it gets its own sentence; the others
    // share the one below, which carries the error's name.
    if (published.error() == Error::PairHomeNotLoginDefault) {
      auto def = kel_home::defaultHome();
      if (!def) fatal("out of memory resolving the login home");
      fatal("refusing to enroll KEL_HOME '" + home + "' -- it is not this login's default (" + *def +
            "). Re-run with --kel-home <path> to name the home the phone should address.");
    }
    fatal("non-release Kel refuses this home: use an absolute isolated KEL_HOME outside the account's .kel, or "
          "use the release app (" + std::string(errorName(published.error())) + ")");
  }
  const std::uint16_t ssh_port = a.port.value_or(22);
  auto keys = pair_identity::localKeys(a.host_key_pub);
  auto key = pair_identity::select(keys, a.expect_fingerprint);
  if (!key) {
    io_bridge::writeAll(STDERR_FILENO, "pair: " + std::string(errorName(key.error())) + " for " + dial + ":" +
                                           std::to_string(ssh_port) +
                                           "; identity selection refused before listener/token creation.\n");
    // Ends without flushing stdio or running exit handlers.
    std::_Exit(1);
  }
  std::string account;
  // A non-empty HOME wins over the account lookup, so it decides which authorized_keys file the
  // phone's key goes to.
  if (auto h = env_vars::get(env_vars::Var::HOME); h && !h->empty()) {
    account = std::string(*h);
  } else if (auto h2 = account_home::alloc()) {
    account = std::move(*h2);
  } else {
    fatal("cannot resolve authorized_keys: " +
          std::string(errorName(h2.error() == Error::NoHomeDirectory ? Error::HomeUnavailable : h2.error())));
  }
  pair::Paths paths{home, account + "/.ssh/authorized_keys"};
  auto listener = pair::bindListener(a.listen_port);
  if (!listener) fatal("listen failed: ListenFailed");
  // Read after binding, because without an advertised port the payload must carry the port the
  // listener really has.
  const std::uint16_t advertised = a.advertise_port.value_or(listener->port());
  // One instant serves the mint, the rendering and the wait, so that all three reckon the token's
  // expiry from the same clock reading.
  const std::int64_t now = io_ctx::milliTimestamp();
  pair::Identity identity{name, dial, user, *published, advertised, ssh_port};
  auto minted = pair::mint(home, key->line, identity, a.ttl_s, now);
  if (!minted) command::fatalFailed("pair: mint", minted.error());
  auto text = pair::formatCeremony(key->fingerprint, *published, minted->expires_at_ms, now, minted->text,
                                   terminalColumns());
  if (!text) command::fatalFailed("pair: render", text.error());
  std::string out = "Phone dials " + dial + " (" + std::string(label) + ")\n";
  out += "Endpoint " + dial + ":" + std::to_string(ssh_port) + "; local anchor " + key->source + " (" +
         key->algorithm + ", " + key->fingerprint + ")\n";
  out += *text;
  // Must come before the wait below, which blocks until a phone has used what is shown here.
  io_bridge::writeAll(STDOUT_FILENO, out);
  auto served = pair::waitAndConsume(paths, *minted, *listener, advertised, now);
  if (served) {
    printLine("authorized the phone's public key. Token is spent.");
    return;
  }
  // Expiry ends with status 1 and no further sentence from here; other errors are named.
  if (served.error() == Error::TokenExpired) std::_Exit(1);
  command::fatalFailed("pair: consume", served.error());
}

}  // namespace kel::cli_verbs
