// Transport settings: the file layer with its line-precise diagnostics, the
// environment overlay, per-host resolution with source tags, the JSON and
// text reports, the backend/target check and the self identity.
#include "ssh/transport_config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "support/temp_home.h"

namespace kel::transport_config {
namespace transport_config_test {

using Env = std::map<env_vars::Var, std::string>;

// The lambda keeps a reference to the map and hands out views of its strings, so the map must
// outlive the lookup and stay unchanged while it is in use; a temporary Env would dangle. An
// absent variable gives nullopt, whereas one set to an empty string gives an empty view, which the
// overlay rejects for KEL_VERIFY_MS.
EnvLookup lookupIn(const Env& env) {
  return [&env](env_vars::Var v) -> std::optional<std::string_view> {
    auto it = env.find(v);
    if (it == env.end()) return std::nullopt;
    return std::string_view(it->second);
  };
}

// Keeps the result and its diagnostic together, so a test can check the error code and the message
// of the same load.
struct Loaded {
  Result<TransportConfig> config;
  std::optional<ParseError> error;
};

// Writes the text as transport.toml and loads it through the directory, as the loader adds the
// file name itself. The config starts as a failure only to have a value before the load replaces
// it. Each call overwrites the previous file, which lets a table of cases share one directory.
Loaded loadText(const test::TempDir& dir, const std::string& text) {
  test::writeFile(dir.file("transport.toml"), text);
  Loaded l{fail(Error::Unexpected), std::nullopt};
  l.config = TransportConfig::loadFromDefaultPathWithDiagnostic(dir.path(), &l.error);
  return l;
}

TEST(TransportConfigFile, AbsentAndEmptyFilesAreEmptyLayers) {
  test::TempDir dir;
  std::optional<ParseError> err;
  // A missing file is a success with no diagnostic, so callers need not check for the file first.
  auto absent = TransportConfig::loadFromDefaultPathWithDiagnostic(dir.path(), &err);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(err);
  EXPECT_TRUE(absent->hosts().empty());
  auto empty = loadText(dir, "");
  ASSERT_TRUE(empty.config);
  EXPECT_TRUE(empty.config->hosts().empty());
  // The layer records that the key is unset, and 5000 appears only when the key is resolved. This
  // keeps "not configured" apart from "configured to the default value".
  EXPECT_FALSE(empty.config->global().timeouts.verify_ms);
  EXPECT_EQ(empty.config->resolveTimeoutMs(TimeoutMsKey::verify_ms, "dev").value, 5000u);
}

TEST(TransportConfigFile, DiagnosticsNameFileLineAndKey) {
  test::TempDir dir;
  const std::string p = dir.file("transport.toml");
  struct Case {
    std::string text;
    // UnknownBackend covers both an unrecognized SSH backend and an unrecognized RPC transport;
    // only the reason tells the two apart.
    Error error;
    std::string message;
    ParseError::Reason reason;
  } cases[] = {
      {"# lab hosts\n\n[hosts.\"*.lab\".timeouts]\nverify_ms = 99\n", Error::InvalidConfig,
       p + ":4: value out of range for key 'verify_ms'", ParseError::Reason::out_of_range},
      {"[hosts.\"*.lab\".timeouts]\n\nverify_ms = 99\n", Error::InvalidConfig,
       p + ":3: value out of range for key 'verify_ms'", ParseError::Reason::out_of_range},
      {"[timeouts]\nverify_ms = 5000.0\n", Error::InvalidConfig, p + ":2: invalid value for key 'verify_ms'",
       ParseError::Reason::invalid_value},
      {"[timeouts]\nverify_ms = \"5000\"\n", Error::InvalidConfig, p + ":2: invalid value for key 'verify_ms'",
       ParseError::Reason::invalid_value},
      {"[timeouts]\nverify_ms = 600001\n", Error::InvalidConfig, p + ":2: value out of range for key 'verify_ms'",
       ParseError::Reason::out_of_range},
      {"[ui]\nlog_format = \"text\"\n\n[server]\nport = 1\n", Error::InvalidConfig, p + ":4: unknown key 'server'",
       ParseError::Reason::unknown_key},
      {"[backend]\nensure = \"libssh2\"\n", Error::UnknownBackend,
       "config: backend.ensure = \"libssh2\" is not a recognized SSH backend in this release; known backends: "
       "ssh-fork, local",
       ParseError::Reason::unsupported_backend},
      {"[backend]\nrpc = \"quic\"\n", Error::UnknownBackend,
       "config: backend.rpc = \"quic\" is not a recognized RPC transport in this release; known transports: "
       "forwarded-socket",
       ParseError::Reason::unsupported_rpc_transport},
      {"[backend]\nensure = 1\n", Error::InvalidConfig, p + ":2: invalid value for key 'backend.ensure'",
       ParseError::Reason::invalid_value},
      {"[timeouts]\nrtt_multiplier = 0.5\n", Error::InvalidConfig,
       p + ":2: value out of range for key 'rtt_multiplier'", ParseError::Reason::out_of_range},
      {"[timeouts]\nrtt_multiplier = inf\n", Error::InvalidConfig,
       p + ":2: value out of range for key 'rtt_multiplier'", ParseError::Reason::out_of_range},
      {"[timeouts]\nrtt_multiplier = nan\n", Error::InvalidConfig,
       p + ":2: value out of range for key 'rtt_multiplier'", ParseError::Reason::out_of_range},
      {"[hosts]\na = 1\n", Error::InvalidConfig, p + ":2: invalid host override 'a'", ParseError::Reason::invalid_value},
      {"hosts = 1\n", Error::InvalidConfig, p + ":1: invalid value for key 'hosts'", ParseError::Reason::invalid_value},
      {"[hosts.a.ui]\nx = 1\n", Error::InvalidConfig, p + ":2: unknown key 'ui'", ParseError::Reason::unknown_key},
      {"[ui]\nlog_format = \"JSON\"\n", Error::InvalidConfig, p + ":2: invalid value for key 'log_format'",
       ParseError::Reason::invalid_value},
  };
  for (const auto& c : cases) {
    auto l = loadText(dir, c.text);
    // Has to be an ASSERT, since the next lines read the error, which exists only when the load
    // failed.
    ASSERT_FALSE(l.config) << c.text;
    EXPECT_EQ(l.config.error(), c.error) << c.text;
    ASSERT_TRUE(l.error) << c.text;
    EXPECT_EQ(l.error->message, c.message) << c.text;
    EXPECT_EQ(l.error->reason, c.reason) << c.text;
    // The location is the file path in every case, including the backend messages, whose text
    // names neither file nor line.
    EXPECT_EQ(l.error->location, p) << c.text;
  }
}

TEST(TransportConfigFile, AcceptedBoundsAndSpellings) {
  test::TempDir dir;
  // The limits themselves are allowed: 100 and 600000 for the timeouts, 1 and 20.0 for the
  // multiplier. The multiplier also takes an integer. An inline table, a plain table and a dotted
  // key all lead to the same settings.
  auto l = loadText(dir,
                    "timeouts = { verify_ms = 100, rpc_read_ms = 600000, rtt_multiplier = 1 }\n"
                    "[backend]\nensure = \"local\"\nrpc = \"forwarded-socket\"\n"
                    "[hosts.\"dev\"]\ntimeouts.rtt_multiplier = 20.0\n");
  ASSERT_TRUE(l.config) << (l.error ? l.error->message : "");
  EXPECT_EQ(l.config->global().timeouts.verify_ms, 100u);
  EXPECT_EQ(l.config->global().timeouts.rpc_read_ms, 600000u);
  EXPECT_EQ(l.config->global().timeouts.rtt_multiplier, 1.0f);
  ASSERT_EQ(l.config->hosts().size(), 1u);
  // The host's multiplier is kept in its own entry and leaves the global 1.0 alone; the two meet
  // only when a host is resolved.
  EXPECT_EQ(l.config->hosts()[0].config.timeouts.rtt_multiplier, 20.0f);
}

TEST(TransportConfigFile, SyntaxErrorsAndSizeLimit) {
  test::TempDir dir;
  const std::string p = dir.file("transport.toml");
  auto bad = loadText(dir, "[timeouts]\nverify_ms = = 3\n");
  ASSERT_FALSE(bad.config);
  ASSERT_TRUE(bad.error);
  // Only the prefix is compared, because the rest of the message is the detail of the syntax
  // error.
  EXPECT_TRUE(bad.error->message.starts_with(p + ":2: invalid TOML syntax: ")) << bad.error->message;

  // Exactly 1 MiB is read; one byte more is a read failure.
  std::string fill = "#" + std::string(kMaxFileBytes - 2, 'x') + "\n";
  // One "#", kMaxFileBytes - 2 fillers and a newline add up to the limit. The text is a single
  // TOML comment, so nothing but its size could make the load fail.
  ASSERT_EQ(fill.size(), kMaxFileBytes);
  EXPECT_TRUE(loadText(dir, fill).config);
  // The extra newline is still valid TOML, which leaves the size as the only cause of the failure.
  auto big = loadText(dir, fill + "\n");
  ASSERT_FALSE(big.config);
  EXPECT_EQ(big.error->message, p + ": failed to read transport config: StreamTooLong");
}

TEST(TransportConfigEnv, OverlayAcceptsAndRejects) {
  struct Case {
    env_vars::Var var;
    std::string value;
    std::optional<std::string> message;  // none: accepted
    // The default suits the rows with a bad value; the two backend rows replace it with
    // UnknownBackend.
    Error error = Error::InvalidConfig;
  } cases[] = {
      {env_vars::Var::KEL_VERIFY_MS, "50", "env KEL_VERIFY_MS='50': invalid value"},
      {env_vars::Var::KEL_VERIFY_MS, "5_000", std::nullopt},
      {env_vars::Var::KEL_VERIFY_MS, "+5000", std::nullopt},
      {env_vars::Var::KEL_VERIFY_MS, "5000ms", "env KEL_VERIFY_MS='5000ms': invalid value"},
      {env_vars::Var::KEL_VERIFY_MS, "-1", "env KEL_VERIFY_MS='-1': invalid value"},
      {env_vars::Var::KEL_VERIFY_MS, "", "env KEL_VERIFY_MS='': invalid value"},
      {env_vars::Var::KEL_VERIFY_MS, "_5000", "env KEL_VERIFY_MS='_5000': invalid value"},
      {env_vars::Var::KEL_RTT_MULTIPLIER, "25", "env KEL_RTT_MULTIPLIER='25': invalid float"},
      {env_vars::Var::KEL_RTT_MULTIPLIER, "1.5", std::nullopt},
      {env_vars::Var::KEL_LOG_FORMAT, "JSON", "env KEL_LOG_FORMAT='JSON': invalid value"},
      {env_vars::Var::KEL_BACKEND_RPC, "quic",
       "env KEL_BACKEND_RPC='quic': is not a recognized RPC transport in this release; known transports: "
       "forwarded-socket",
       Error::UnknownBackend},
      {env_vars::Var::KEL_BACKEND_ENSURE, "libssh2",
       "env KEL_BACKEND_ENSURE='libssh2': is not a recognized SSH backend in this release; known backends: ssh-fork, "
       "local",
       Error::UnknownBackend},
      {env_vars::Var::KEL_ADAPTIVE_BUDGETS, "yes", "env KEL_ADAPTIVE_BUDGETS='yes': invalid value"},
  };
  // Integers may carry a leading plus and underscores between digits, but no leading underscore,
  // unit, minus sign or empty text. The value 50 lies below the minimum of 100 and gets the same
  // "invalid value" wording as unreadable text, unlike in the file layer, where the range has its
  // own message.
  for (const auto& c : cases) {
    Env env{{c.var, c.value}};
    // A fresh config per case, so that lastError cannot be left over from an earlier row.
    TransportConfig t;
    std::optional<ParseError> err;
    auto r = t.applyEnvOverlayWithDiagnostic(lookupIn(env), &err);
    if (!c.message) {
      EXPECT_TRUE(r) << c.value;
      continue;
    }
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), c.error) << c.value;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, *c.message);
    EXPECT_EQ(err->source, ParseError::Source::env);
    // The diagnostic is delivered twice, through the caller's slot and in the config itself, and
    // both must carry the same text.
    ASSERT_TRUE(t.lastError());
    EXPECT_EQ(t.lastError()->message, *c.message);
  }
  TransportConfig t;
  Env ok{{env_vars::Var::KEL_VERIFY_MS, "5_000"}};
  ASSERT_TRUE(t.applyEnvOverlayWithDiagnostic(lookupIn(ok), nullptr));
  EXPECT_EQ(t.resolveTimeoutMs(TimeoutMsKey::verify_ms, "x").value, 5000u);
}

TEST(TransportConfigEnv, FirstRejectedVariableWins) {
  // Both values are bad, and only the first one checked is reported. The lookup answers one
  // variable at a time, so that order is set by the overlay and not by the order of this map.
  Env env{{env_vars::Var::KEL_VERIFY_MS, "50"}, {env_vars::Var::KEL_LOG_FORMAT, "JSON"}};
  TransportConfig t;
  std::optional<ParseError> err;
  ASSERT_FALSE(t.applyEnvOverlayWithDiagnostic(lookupIn(env), &err));
  EXPECT_EQ(err->key, "KEL_VERIFY_MS");
  EXPECT_EQ(t.lastError()->key, "KEL_VERIFY_MS");
  // Without a slot the diagnostic still lands in last_error.
  TransportConfig u;
  ASSERT_FALSE(u.applyEnvOverlayWithDiagnostic(lookupIn(env), nullptr));
  EXPECT_EQ(u.lastError()->message, "env KEL_VERIFY_MS='50': invalid value");
}

TEST(TransportConfigResolve, HostOverridesAndPrecedence) {
  test::TempDir dir;
  // The patterns overlap on purpose: "dev.lab" matches its exact entry and both globs, while
  // "prod" matches only "**". The tables set different keys, which shows that the search for a
  // match is made per key and not per host.
  auto l = loadText(dir,
                    "[hosts.\"*.lab\".timeouts]\nrpc_read_ms = 3000\n"
                    "[hosts.\"**\".timeouts]\nrpc_read_ms = 4000\n"
                    "[hosts.\"dev.lab\".timeouts]\nrpc_read_ms = 5000\nverify_ms = 9000\n"
                    "[hosts.\"x.lab\".timeouts]\nverify_ms = 8000\n"
                    "[hosts.\"*.lab\".backend]\nensure = \"ssh-fork\"\n");
  ASSERT_TRUE(l.config) << l.error->message;
  const TransportConfig& c = *l.config;
  // "dev.lab" takes 5000 from its exact entry. "x.lab" has an exact entry too, but that one sets
  // only verify_ms, so rpc_read_ms falls through to the globs, where "**" wins over "*.lab" and
  // gives 4000.
  struct Case {
    std::string host;
    std::uint32_t value;
    std::string source;
  } cases[] = {
      {"dev.lab", 5000, "host_exact \"dev.lab\""},
      {"x.lab", 4000, "host_glob \"**\""},
      {"a.b.lab", 4000, "host_glob \"**\""},
      {"prod", 4000, "host_glob \"**\""},
  };
  for (const auto& k : cases) {
    auto r = c.resolveTimeoutMs(TimeoutMsKey::rpc_read_ms, k.host);
    EXPECT_EQ(r.value, k.value) << k.host;
    EXPECT_EQ(log::formatSource(r.source), k.source) << k.host;
  }
  // An exact override of one key does not hide a glob of another.
  EXPECT_EQ(log::formatSource(c.resolveBackend(SshOp::ensure, "x.lab").source), "host_glob \"*.lab\"");
  EXPECT_EQ(log::formatSource(c.resolveTimeoutMs(TimeoutMsKey::verify_ms, "x.lab").source), "host_exact \"x.lab\"");
  // The "**" entry matches "prod" but does not set verify_ms, so the built-in default applies.
  EXPECT_EQ(log::formatSource(c.resolveTimeoutMs(TimeoutMsKey::verify_ms, "prod").source), "default");

  // The environment beats an exact override.
  TransportConfig e = std::move(*l.config);
  // The reference c now points at a config that has been moved from, so only e may be used from
  // here on.
  Env env{{env_vars::Var::KEL_VERIFY_MS, "7000"}};
  ASSERT_TRUE(e.applyEnvOverlayWithDiagnostic(lookupIn(env), nullptr));
  // The file gives this host 9000 by exact name, and the 7000 from the environment still wins.
  auto v = e.resolveTimeoutMs(TimeoutMsKey::verify_ms, "dev.lab");
  EXPECT_EQ(v.value, 7000u);
  EXPECT_EQ(log::formatSource(v.source), "env KEL_VERIFY_MS");
}

// The pattern with fewer wildcard groups wins, and a tie goes to byte order. "*.lab" has one group
// and beats "*.*" with two, although "*" sorts before "l". "**" and "*.lab" have one group each,
// so the second byte decides, "*" before ".". Equal patterns are not better than each other, which
// keeps the comparison strict.
TEST(TransportConfigResolve, BetterGlob) {
  EXPECT_TRUE(betterGlob("*.lab", "*.*"));
  EXPECT_FALSE(betterGlob("*.*", "*.lab"));
  EXPECT_TRUE(betterGlob("**", "*.lab"));
  EXPECT_TRUE(betterGlob("a*.lab", "b*.lab"));
  EXPECT_FALSE(betterGlob("b*.lab", "a*.lab"));
  EXPECT_TRUE(betterGlob("***", "*.*.*"));  // two groups each, '*' sorts before '.'
  EXPECT_FALSE(betterGlob("*.lab", "*.lab"));
  EXPECT_TRUE(betterGlob("*.la", "*.lab"));
}

TEST(TransportConfigReport, EmptyConfigurationJsonAndText) {
  TransportConfig c;
  // With no terminal the progress value becomes false and is tagged tty_default, while log_format
  // keeps the plain default tag.
  c.applyTtyDefaults(false);
  std::string json;
  c.writeResolvedJson(json, "dev", std::nullopt);
  // The whole report is compared byte for byte, so the order of the keys, the "3.0" with its
  // decimal and the null for a missing measurement are all fixed here. A new setting has to be
  // added to this string as well.
  EXPECT_EQ(json,
            "{\"host\":\"dev\",\"backend\":{\"ensure\":{\"value\":\"ssh-fork\",\"source\":\"default\"},\"forward\":{"
            "\"value\":\"ssh-fork\",\"source\":\"default\"},\"deploy\":{\"value\":\"ssh-fork\",\"source\":\"default\"},"
            "\"attach\":{\"value\":\"ssh-fork\",\"source\":\"default\"},\"rpc\":{\"value\":\"forwarded-socket\","
            "\"source\":\"default\"}},\"timeouts\":{\"verify_ms\":{\"value\":5000,\"source\":\"default\"},"
            "\"rpc_read_ms\":{\"value\":2000,\"source\":\"default\"},\"daemon_ensure_ms\":{\"value\":15000,\"source\":"
            "\"default\"},\"adaptive\":{\"value\":true,\"source\":\"default\"},\"rtt_multiplier\":{\"value\":3.0,"
            "\"source\":\"default\"}},\"ui\":{\"progress_stream\":{\"value\":false,\"source\":\"tty_default\"},"
            "\"log_format\":{\"value\":\"text\",\"source\":\"default\"}},\"measured_exec_ms\":null}");
  std::string text;
  c.formatResolved(text, "dev");
  EXPECT_TRUE(text.starts_with("kel up: resolved config for host=\"dev\"\n")) << text;
  // The newlines around the text pin a complete line with its padding. Names are padded to 24
  // columns and values to 16. The 25 characters of timeouts.daemon_ensure_ms overflow that width
  // and push its "=" one column to the right.
  EXPECT_NE(text.find("\n  backend.ensure           = ssh-fork         (default)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  timeouts.daemon_ensure_ms = 15000            (default)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  timeouts.rtt_multiplier  = 3.0              (default)\n"), std::string::npos) << text;

  // A quote in the host is escaped in JSON and kept in the text.
  std::string q;
  c.writeResolvedJson(q, "a\"b", 12);
  EXPECT_TRUE(q.starts_with("{\"host\":\"a\\\"b\",")) << q;
  // A measurement that is passed in replaces the null with a bare number.
  EXPECT_TRUE(q.ends_with(",\"measured_exec_ms\":12}")) << q;
  std::string qt;
  c.formatResolved(qt, "a\"b");
  EXPECT_TRUE(qt.starts_with("kel up: resolved config for host=\"a\"b\"\n"));
}

TEST(TransportConfigReport, CliAndTtyLayers) {
  TransportConfig c;
  // The progress flag carries its own spelling, so that the source tag can name the flag that was
  // given.
  c.applyCliOverrides({CliFlags::Progress{"--no-progress", false}, true});
  // The terminal default would be true and is applied after the flag, yet the flag wins:
  // precedence belongs to the layers and not to the order of the calls.
  c.applyTtyDefaults(true);
  auto p = c.resolveProgressStream();
  EXPECT_FALSE(p.value);
  EXPECT_EQ(log::formatSource(p.source), "cli_flag --no-progress");
  auto f = c.resolveLogFormat();
  EXPECT_EQ(f.value, LogFormat::json);
  EXPECT_EQ(log::formatSource(f.source), "cli_flag --log-json");
  TransportConfig t;
  t.applyTtyDefaults(true);
  EXPECT_EQ(log::formatSource(t.resolveProgressStream().source), "tty_default");
  EXPECT_TRUE(t.resolveProgressStream().value);
}

TEST(TransportConfigResolve, BackendTargetMismatch) {
  test::TempDir dir;
  // Two operations are wrong for a remote host, and the check returns the first of them, ensure.
  auto l = loadText(dir, "[backend]\nensure = \"local\"\nforward = \"local\"\n");
  ASSERT_TRUE(l.config);
  auto op = validateBackendForTarget(*l.config, "dev");
  ASSERT_EQ(op, SshOp::ensure);
  std::optional<ParseError> err;
  // The message is built from the operation, backend and host passed in, so the caller must hand
  // over the same ones that were checked.
  setBackendTargetMismatchDiagnostic(&err, *op, Backend::local, "dev");
  EXPECT_EQ(err->message, "config: backend.ensure = \"local\" cannot be used for remote target \"dev\"");
  EXPECT_EQ(err->reason, ParseError::Reason::backend_target_mismatch);

  TransportConfig e;
  // "ssh-fork" is also the default for attach, but here it is set explicitly, and that makes it a
  // mismatch for a local target. An untouched config passes for both kinds of target, as the
  // checks below show.
  Env env{{env_vars::Var::KEL_BACKEND_ATTACH, "ssh-fork"}};
  ASSERT_TRUE(e.applyEnvOverlayWithDiagnostic(lookupIn(env), nullptr));
  auto op2 = validateBackendForTarget(e, "localhost");
  ASSERT_EQ(op2, SshOp::attach);
  setBackendTargetMismatchDiagnostic(&err, *op2, Backend::ssh_fork, "localhost");
  EXPECT_EQ(err->message, "config: backend.attach = \"ssh-fork\" cannot be used for local target \"localhost\"");
  EXPECT_FALSE(validateBackendForTarget(TransportConfig{}, "dev"));
  EXPECT_FALSE(validateBackendForTarget(TransportConfig{}, "localhost"));
  // A default follows where the connection goes; a host's setting keys on its name.
  EXPECT_FALSE(validateBackendForTarget(TransportConfig{}, "box", "localhost"));
  EXPECT_FALSE(validateBackendForTarget(TransportConfig{}, "localhost", "dev"));
  // The host is called "box" but the connection goes to localhost, so the default backend becomes
  // local.
  EXPECT_EQ(TransportConfig{}.resolveAll("box", "localhost").ensure.value, Backend::local);
  auto keyed = loadText(dir, "[hosts.box.backend]\ndeploy = \"ssh-fork\"\n");
  ASSERT_TRUE(keyed.config);
  // The override is found under the name "box" and then judged against the local destination,
  // where "ssh-fork" does not fit. The name "other" has no override and passes.
  EXPECT_EQ(validateBackendForTarget(*keyed.config, "box", "localhost"), SshOp::deploy);
  EXPECT_FALSE(validateBackendForTarget(*keyed.config, "other", "localhost"));
}

TEST(TransportConfigTargets, DestinationFaultsAndLocalNames) {
  EXPECT_EQ(destinationFaultOf(""), DestinationFault::empty);
  EXPECT_EQ(destinationFaultOf("-o x"), DestinationFault::leading_dash);
  EXPECT_EQ(destinationFaultOf("a b"), DestinationFault::whitespace_or_control);
  EXPECT_EQ(destinationFaultOf("a\tb"), DestinationFault::whitespace_or_control);
  EXPECT_EQ(destinationFaultOf("a\x7f"), DestinationFault::whitespace_or_control);
  // Bytes from 0x80 up are not control characters, so UTF-8 names are accepted, while 0x7f, the
  // DEL character, is refused above.
  EXPECT_FALSE(destinationFaultOf("h\xc3\xa9te"));
  EXPECT_TRUE(isLocalTarget("::1"));
  // This comparison is case-sensitive, unlike isSelfTarget in the next test.
  EXPECT_FALSE(isLocalTarget("LOCALHOST"));
}

TEST(TransportConfigTargets, SelfIdentityUnderItsOwnHostName) {
  // Creating a UTS namespace normally needs root privileges, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a UTS namespace";
  // A child in its own UTS namespace names itself studio.local.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The namespace must be separate before the name is set, or sethostname would rename the real
    // machine. The child leaves through _exit so that it neither runs the remaining tests nor
    // flushes buffers copied from the parent. Status 3 means the setup was not possible, 1 that a
    // check failed.
    if (::unshare(CLONE_NEWUTS) != 0) ::_exit(3);
    const char name[] = "studio.local";
    // The length leaves out the terminating zero byte, which is not part of the host name.
    if (::sethostname(name, sizeof name - 1) != 0) ::_exit(3);
    SelfIdentity id = readSelfIdentity();
    // The stored name drops ".local". A target matches as the bare name or with ".local", in any
    // letter case. Another suffix, a loopback address or an empty string does not match.
    bool ok = id.local_host_name == "studio" && id.isSelfTarget("STUDIO") && id.isSelfTarget("Studio.Local") &&
              id.isSelfTarget("studio.LOCAL") && !id.isSelfTarget("studio.lan") && !id.isSelfTarget("127.0.0.1") &&
              !id.isSelfTarget("::1") && !id.isSelfTarget("");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code is meaningful only after a normal exit, so a child killed by a signal is ruled
  // out first.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no UTS namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kel::transport_config
