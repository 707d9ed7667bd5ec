// The pair verb: works out the identity to publish, lets host-key discovery
// and selection choose the key the phone pins (push/pair_identity.h), binds
// the consume port, prepares the terminal description the phone's shells
// use, mints the token and payload, shows them as a QR code and a line, and
// serves the consume port until a phone authorises its key or the token
// expires. With --json it only prints the inspection report: no port, no
// token, no state file.
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/account_home.h"
#include "base/env_vars.h"
#include "base/fs_compat.h"
#include "base/io_ctx.h"
#include "base/kel_home.h"
#include "base/posix_compat.h"
#include "cli/cli_verbs.h"
#include "cli/command.h"
#include "cli/io_bridge.h"
#include "cli/pair_verb.h"
#include "push/pair.h"
#include "push/pair_identity.h"
#include "ssh/devivad_terminfo.h"
#include "ssh/machine_name.h"
#include "ssh/ssh.h"
#include "ssh/ssh_command.h"
#include "ssh/tailnet_name.h"

namespace kel::pair_verb {

using cli_verbs::printLine;
using cli_verbs::resolveKelHomeOrFatal;
using command::terminalSafe;

namespace {

constexpr std::int64_t kTerminfoBudgetMs = 2000;

std::string nodeName() {
  utsname u{};
  if (::uname(&u) != 0 || u.nodename[0] == '\0') return "localhost";
  std::string n(u.nodename);
  return n.substr(0, 256);
}

std::size_t terminalColumns() {
  winsize ws{};
  if (!::isatty(STDOUT_FILENO) || ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// Text made of our lines and the operator's or a peer's words: each line is
// passed through the terminal-safe quoting, the line breaks kept.
std::string safeLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out += terminalSafe(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<void> writeOut(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = KEL_TRY(posix_compat::write(fd, bytes));
    if (n == 0) return fail(Error::BrokenPipe);
    bytes.remove_prefix(n);
  }
  return {};
}

// The re-run commands start with the name this executable was run as.
std::string programName() {
  auto self = fs_compat::selfExePath();
  if (!self) return "kel";
  auto slash = self->rfind('/');
  std::string base = slash == std::string::npos ? *self : self->substr(slash + 1);
  return base.empty() ? std::string("kel") : base;
}

// Discovery's child runs go through the SSH layer's bounded runner, the
// child left in this process group with the environment unchanged.
Result<pair_probe::RunOutput> runBounded(std::span<const std::string> argv, std::uint32_t time_limit_ms,
                                         std::size_t max_output) {
  auto r = ssh::runBoundedInScope(argv, ssh_command::CallerEnv{}, time_limit_ms, max_output, ssh::ChildScope::child);
  if (!r) return fail(r.error());
  return pair_probe::RunOutput{std::move(r->stdout_bytes), r->term};
}

}  // namespace

void runPair(const command::PairArgs& a) {
  auto fatal = [](const std::string& text) { command::fatal("pair: " + text); };
  std::string home = resolveKelHomeOrFatal();
  auto machine = machine_name::ofHome(home);
  if (!machine) fatal("out of memory");
  std::optional<std::string> tailnet;
  if (!a.hostname) {
    auto found = tailnet_name::probe(tailnet_name::Candidates::fromEnvironment());
    if (!found) fatal("out of memory");
    tailnet = std::move(*found);
  }
  pair_identity::Invocation inv;
  if (a.hostname) {
    inv.hostname = std::string(*a.hostname);
    inv.hostname_source = pair_identity::DialSource::hostname_flag;
  } else if (tailnet) {
    inv.hostname = *tailnet;
    inv.hostname_source = pair_identity::DialSource::tailnet;
  } else {
    inv.hostname = nodeName();
    inv.hostname_source = pair_identity::DialSource::nodename;
  }
  inv.name = a.name ? std::string(*a.name) : (*machine ? **machine : inv.hostname);
  if (a.user) {
    inv.user = std::string(*a.user);
  } else if (auto env = env_vars::get(env_vars::Var::USER); env && !env->empty()) {
    inv.user = std::string(*env);
  } else if (auto login = account_home::username()) {
    inv.user = std::string(*login);
  } else {
    inv.user = "unknown";
  }
  auto published = kel_home::pairEmbeddedHome(a.remote_kel_home, home);
  if (!published) {
    if (published.error() == Error::PairHomeNotLoginDefault) {
      auto def = kel_home::defaultHome();
      if (!def) fatal("out of memory resolving the login home");
      fatal("refusing to enroll KEL_HOME '" + command::terminalSafe(home) + "' -- it is not this login's default (" +
            command::terminalSafe(*def) +
            "). Re-run with --kel-home <path> to name the home the phone should address.");
    }
    fatal("non-release Kel refuses this home: use an absolute isolated KEL_HOME outside the account's .kel, or "
          "use the release app (" + std::string(errorName(published.error())) + ")");
  }
  inv.kel_home = *published;
  inv.ssh_port = a.port.value_or(22);
  if (a.sshd) inv.sshd = std::string(*a.sshd);
  if (a.host_key_pub) inv.host_key_pub = std::string(*a.host_key_pub);
  if (a.expect_fingerprint) inv.expect_fingerprint = std::string(*a.expect_fingerprint);
  inv.ttl_s = a.ttl_s;
  inv.listen_port = a.listen_port;
  inv.advertise_port = a.advertise_port;
  inv.program = programName();

  auto self = fs_compat::selfExePath();
  std::vector<std::string> resolver = {self ? *self : std::string("/proc/self/exe"),
                                       std::string(command::kPairResolveWord)};
  pair_identity::Discovery discovery(pair_identity::Environment::system(runBounded, std::move(resolver)));
  auto chosen = discovery.resolve(inv);
  if (a.json) {
    auto report = discovery.json(inv);
    if (!report) command::fatalFailed("pair: inspection render", report.error());
    if (auto w = writeOut(STDOUT_FILENO, *report + "\n"); !w) command::fatalFailed("pair: inspection write", w.error());
    std::_Exit(chosen ? 0 : 1);
  }
  if (!chosen) {
    if (auto w = writeOut(STDERR_FILENO, safeLines(discovery.refusal(inv))); !w)
      command::fatalFailed("pair: diagnostic write", w.error());
    std::_Exit(1);
  }
  discovery.writeWarningsBestEffort(STDERR_FILENO);
  const auto& selected = *discovery.selected;

  std::string account;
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
  const std::uint16_t advertised = a.advertise_port.value_or(listener->port());
  devivad_terminfo::prepare(home, posix_compat::monotonicMs() + kTerminfoBudgetMs);
  const std::int64_t now = io_ctx::systemClock().wallMs();
  pair::Identity identity{inv.name, inv.hostname, inv.user, inv.kel_home, advertised, inv.ssh_port};
  auto minted = pair::mint(home, selected.key.line, identity, a.ttl_s, now);
  if (!minted) {
    cli_verbs::fatalIfNamed("pair: mint failed: ", minted.error());
    command::fatalFailed("pair: mint", name_refusal::dropPath(minted.error()));
  }
  auto text = pair::formatCeremony(selected.key.fingerprint, inv.kel_home, minted->expires_at_ms, now, minted->text,
                                   terminalColumns());
  if (!text) command::fatalFailed("pair: render", text.error());
  std::string out = "Phone dials " + inv.hostname + " (" +
                    std::string(pair_identity::dialSourceLabel(inv.hostname_source)) + ")\n";
  out += discovery.evidence(inv);
  if (auto w = writeOut(STDOUT_FILENO, safeLines(out)); !w)
    command::fatalFailed("pair: evidence write", w.error());
  // The QR carries the payload's bytes as they are; its text line quotes the
  // operator's words, and a control byte among them is shown escaped like
  // everywhere else (no phone could dial such a name anyway).
  if (auto w = writeOut(STDOUT_FILENO, safeLines(*text)); !w)
    command::fatalFailed("pair: ceremony write", w.error());
  auto served = pair::waitAndConsume(paths, *minted, *listener, advertised, now);
  if (served) {
    printLine("authorized the phone's public key. Token is spent.");
    return;
  }
  if (served.error() == Error::TokenExpired) std::_Exit(1);
  command::fatalFailed("pair: consume", served.error());
}

}  // namespace kel::pair_verb
