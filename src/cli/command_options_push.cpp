// The option parsers of the phone and push verbs: pair, push config and
// push-gateway, each with its option table.
#include "base/decimal.h"
#include "cli/command_options.h"
#include "push/pair_identity.h"

namespace kel::command {
namespace {

using enum Form;
using std::optional;
using std::string_view;

// The option's value word, consumed.
Result<string_view> takeValue(Cursor& c) {
  auto v = c.take();
  if (!v) return fail(Error::MissingValue);
  return *v;
}

// ---- pair ----

struct PairWalk : PairArgs {
  // Repeat marks for the two identity options, cut off when parsePairArgs copies out the PairArgs
  // part.
  bool have_fp = false;
  bool have_key = false;
};

Result<Step> pairTtl(PairWalk& a, Cursor& c, ParseDiagnostics&) {
  auto v = KEL_TRY(takeValue(c));
  auto n = decimal::readUnsigned(v, 32);
  // No limit beyond 32 bits is set here: 0 passes and 4294967296 gives InvalidTtl. A repeated
  // --ttl keeps the last value.
  if (!n) return fail(Error::InvalidTtl);
  a.ttl_s = static_cast<std::uint32_t>(*n);
  return Step::next;
}

// --port and --advertise-port name a port; --listen-port may be 0 (any).
Result<Step> pairPort(PairWalk& a, Cursor& c, ParseDiagnostics&) {
  // Read before takeValue consumes the next word, because both the zero rule and the choice of
  // field below depend on which option this is.
  string_view w = c.word();
  auto v = KEL_TRY(takeValue(c));
  auto n = decimal::readUnsigned(v, 16);
  // `--listen-port 0` passes and `--port 0` is refused. 65535 is the highest port accepted, which
  // also makes the 16-bit cast lossless.
  if (!n || (*n == 0 && w != "--listen-port")) return fail(Error::InvalidPort);
  auto port = static_cast<std::uint16_t>(*n);
  // --advertise-port is the final else, so a fourth port option routed here would need its own
  // branch or it would overwrite `advertise_port`.
  if (w == "--port") a.port = port;
  else if (w == "--listen-port") a.listen_port = port;
  else a.advertise_port = port;
  return Step::next;
}

Result<Step> pairFingerprint(PairWalk& a, Cursor& c, ParseDiagnostics&) {
  auto v = KEL_TRY(takeValue(c));
  // The value is taken before the repeat test, so a second --expect-fingerprint with nothing after
  // it reports MissingValue. A repeat and a malformed fingerprint share one error.
  // canonicalFingerprint serves as a test here; the text is stored as typed.
  if (a.have_fp || !pair_identity::canonicalFingerprint(v)) {
    return fail(Error::InvalidPairIdentityArgument);
  }
  a.expect_fingerprint = v;
  a.have_fp = true;
  return Step::next;
}

Result<Step> pairHostKey(PairWalk& a, Cursor& c, ParseDiagnostics&) {
  auto v = KEL_TRY(takeValue(c));
  // `--host-key-pub --json` is reported as a forgotten path instead of being read as a file named
  // --json.
  if (isOption(v)) return fail(Error::MissingValue);
  // The longest path accepted is 4095 bytes. The file is not opened here, so a path that does not
  // exist still parses.
  if (a.have_key || v.empty() || v.size() > 4095) return fail(Error::InvalidPairIdentityArgument);
  a.host_key_pub = v;
  a.have_key = true;
  return Step::next;
}

using PairOption = Option<PairWalk>;
// CustomValue rows go through handlers that check the text before storing it, while Value rows
// just name the PairArgs member to fill.
constexpr PairOption kPairOptions[] = {
    {"--name", Value, &PairArgs::name, "--name <text>", "Display name in the payload"},
    {"--hostname", Value, &PairArgs::hostname, "--hostname <name>", "Host name the phone dials"},
    {"--port", CustomValue, &pairPort, "--port N", "SSH port the phone dials"},
    {"--user", Value, &PairArgs::user, "--user <name>", "SSH user"},
    {"--kel-home", Value, &PairArgs::remote_kel_home, "--kel-home <path>", "Home the phone addresses"},
    {"--ttl", CustomValue, &pairTtl, "--ttl S", "Token lifetime in seconds (default 120)"},
    {"--listen-port", CustomValue, &pairPort, "--listen-port N", "Consume port to bind (default: any)"},
    {"--advertise-port", CustomValue, &pairPort, "--advertise-port N",
     "Port to publish when NAT remaps it"},
    {"--sshd", Value, &PairArgs::sshd, "--sshd <path>", "sshd whose host key to name"},
    {"--expect-fingerprint", CustomValue, &pairFingerprint, "--expect-fingerprint SHA256:..",
     "Asserted host-key fingerprint"},
    {"--host-key-pub", CustomValue, &pairHostKey, "--host-key-pub <path>",
     "One trusted public host-key file"},
    {"--json", Flag, &PairArgs::json, "", "Inspect the identity only"},
    {"-h", Flag, &PairArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &PairArgs::show_help, "", "", Listing::with_previous},
};
constexpr auto kPairInfo = describe(kPairOptions);

// ---- push config ----

Result<Step> pushTerminalNotifications(PushConfigArgs& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = KEL_TRY(takeValue(c));
  // The match is exact, so `On` is refused. After this test a value other than "on" can only be
  // "off", which the next line relies on.
  if (v != "on" && v != "off") return refuse(diag, Error::InvalidTerminalNotifications, v);
  a.terminal_notifications = v == "on";
  return Step::next;
}

// The help flag is routed to the verb's help, which has no line for it.
using PushConfigOption = Option<PushConfigArgs>;
constexpr PushConfigOption kPushConfigOptions[] = {
    {"--gateway", Value, &PushConfigArgs::gateway, "--gateway <url>|off",
     "Gateway URL (https), or off"},
    {"--token-stdin", Flag, &PushConfigArgs::token_stdin, "",
     "Read the gateway token from standard input"},
    {"--terminal-notifications", CustomValue, &pushTerminalNotifications,
     "--terminal-notifications on|off", "Push notifications for terminal bells"},
    {"-h", Custom, &routedHelp<PushConfigArgs>, "", "", Listing::unlisted},
    {"--help", Custom, &routedHelp<PushConfigArgs>, "", "", Listing::unlisted},
};
constexpr auto kPushConfigInfo = describe(kPushConfigOptions);

// ---- push-gateway ----

Result<Step> gatewayBind(PushGatewayArgs& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = KEL_TRY(takeValue(c));
  auto quad = parseIpv4DottedQuad(v);
  // The refusal names the word as typed. On success the parsed address is stored, not the text, so
  // later code has nothing left to parse.
  if (!quad) return refuse(diag, Error::InvalidBindAddress, v);
  a.bind_address = *quad;
  return Step::next;
}

Result<Step> gatewayPort(PushGatewayArgs& a, Cursor& c, ParseDiagnostics&) {
  auto v = KEL_TRY(takeValue(c));
  auto n = decimal::readUnsigned(v, 16);
  // Unlike --port of pair, 0 passes here: binding to port 0 lets the system choose one.
  if (!n) return fail(Error::InvalidPort);
  a.port = static_cast<std::uint16_t>(*n);
  return Step::next;
}

Result<Step> gatewayPolicy(PushGatewayArgs& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = KEL_TRY(takeValue(c));
  // Names must match exactly. A new verdict needs a branch here and a change to the table's help
  // text, which lists the three names by hand.
  if (v == "all_delivered") a.policy = push_gateway::StubPolicy::all_delivered;
  else if (v == "all_drop") a.policy = push_gateway::StubPolicy::all_drop;
  else if (v == "all_retry") a.policy = push_gateway::StubPolicy::all_retry;
  else return refuse(diag, Error::InvalidPolicy, v);
  return Step::next;
}

Result<Step> gatewayAttestation(PushGatewayArgs& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = KEL_TRY(takeValue(c));
  // This option can only raise `attestation_off`. There is no `on`; leaving the option out keeps
  // the field's initial value.
  if (v != "off") return refuse(diag, Error::InvalidPushGatewayValue, v);
  a.attestation_off = true;
  return Step::next;
}

Result<Step> gatewayAttestationReplay(PushGatewayArgs& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = KEL_TRY(takeValue(c));
  // One word is accepted, so the choice fits in a bool. Another provider would need a different
  // field as well as another test here.
  if (v != "google") return refuse(diag, Error::InvalidPushGatewayValue, v);
  a.attestation_replay_google = true;
  return Step::next;
}

Result<Step> gatewayTrustedProxy(PushGatewayArgs& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = KEL_TRY(takeValue(c));
  auto cidr = push_admission::parseExact(v);
  // The count is tested before the write below, which keeps the index under kMaxTrustedProxies. A
  // full list is refused with the same error as a malformed range, naming the range that did not
  // fit.
  if (!cidr || a.trusted_proxy_count == PushGatewayArgs::kMaxTrustedProxies) {
    return refuse(diag, Error::InvalidPushGatewayValue, v);
  }
  // With two ranges stored, the third goes to index 2 and the count becomes 3. Duplicates are not
  // looked for, so the same range given twice takes two places.
  a.trusted_proxy_storage[a.trusted_proxy_count++] = *cidr;
  return Step::next;
}

Result<Step> gatewayReplicas(PushGatewayArgs& a, Cursor& c, ParseDiagnostics& diag) {
  auto v = KEL_TRY(takeValue(c));
  auto n = decimal::readUnsigned(v, 32);
  // Zero is refused along with text that is not a number; 1 to 4294967295 pass.
  if (!n || *n == 0) return refuse(diag, Error::InvalidPushGatewayValue, v);
  a.replicas = static_cast<std::uint32_t>(*n);
  return Step::next;
}

using PushGatewayOption = Option<PushGatewayArgs>;
constexpr PushGatewayOption kPushGatewayOptions[] = {
    {"--bind", CustomValue, &gatewayBind, "--bind A.B.C.D", "IPv4 address to bind (default 127.0.0.1)"},
    {"--port", CustomValue, &gatewayPort, "--port N", "Port to bind (default: the system picks)"},
    {"--policy", CustomValue, &gatewayPolicy, "--policy P",
     "Recording verdict: all_delivered, all_drop, all_retry"},
    {"--attestation", CustomValue, &gatewayAttestation, "--attestation off",
     "Ephemeral keys for wake capabilities (recording mode)"},
    {"--attestation-replay", CustomValue, &gatewayAttestationReplay, "--attestation-replay google",
     "Refuse replayed Android proofs"},
    {"--trusted-proxy", CustomValue, &gatewayTrustedProxy, "--trusted-proxy A/B",
     "Trusted proxy range (up to 16)"},
    {"--replicas", CustomValue, &gatewayReplicas, "--replicas N",
     "Gateway processes sharing one integrity budget"},
    {"-h", Flag, &PushGatewayArgs::show_help, "-h, --help", "Show this help"},
    {"--help", Flag, &PushGatewayArgs::show_help, "", "", Listing::with_previous},
};
constexpr auto kPushGatewayInfo = describe(kPushGatewayOptions);

}  // namespace

// The spans view tables with static storage, so they stay valid after the call.
std::span<const OptionInfo> pairOptions() { return kPairInfo; }
std::span<const OptionInfo> pushConfigOptions() { return kPushConfigInfo; }
std::span<const OptionInfo> pushGatewayOptions() { return kPushGatewayInfo; }

Result<PairArgs> parsePairArgs(Words words, ParseDiagnostics& diag) {
  PairWalk a;
  // A plain word gets an error of its own here: `pair myhost` fails as PairHostNotSupported, where
  // the two push parsers report UnknownFlag.
  KEL_TRY_VOID(walkWords(kPairOptions, a, words, diag, noPositional(diag, Error::PairHostNotSupported)));
  return PairArgs(a);
}

Result<PushConfigArgs> parsePushConfigArgs(Words words, ParseDiagnostics& diag) {
  PushConfigArgs a;
  // Has to come before words[0], since indexing an empty span is undefined.
  if (words.empty()) return fail(Error::MissingSubcommand);
  // The subcommand must be the first word: `--gateway off config` is refused, naming --gateway.
  if (words[0] != "config") return refuse(diag, Error::UnknownSubcommand, words[0]);
  // The walk starts after `config`, but the whole line is passed along too, much as parseSendArgs
  // hands takeOption both the head and the full line.
  KEL_TRY_VOID(walkWords(kPushConfigOptions, a, words.subspan(1), words, diag, noPositional(diag, Error::UnknownFlag)));
  // Must follow the walk. It is given `diag` alone, so whatever it needs to know about the options
  // has to be recorded there by then.
  KEL_TRY_VOID(finishHelpOptions(diag));
  return a;
}

Result<PushGatewayArgs> parsePushGatewayArgs(Words words, ParseDiagnostics& diag) {
  PushGatewayArgs a;
  // Options are checked one by one during the walk. No test across them follows, so a combination
  // such as --policy with --attestation-replay reaches the caller as parsed.
  KEL_TRY_VOID(walkWords(kPushGatewayOptions, a, words, diag, noPositional(diag, Error::UnknownFlag)));
  return a;
}

}  // namespace kel::command
