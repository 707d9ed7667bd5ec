// The doctor's rows and report: escaping, the two renderings, hints, the
// exit code, RPC failure rows, and the texts of the checks that need no
// daemon (program resume, machine name, push).
#include <gtest/gtest.h>

#include "base/strict_json.h"
#include "doctor/doctor.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::doctor {
namespace doctor_report_test {

// Fills in step, status and summary and leaves the other fields at their defaults, so a test sets
// just the fields it is about. A row built this way renders with an elapsed time of 0.
CheckResult row(Step step, Status status, std::string summary) {
  CheckResult r;
  r.step = step;
  r.status = status;
  r.summary = std::move(summary);
  return r;
}

// The input is treated as bytes that may not be valid UTF-8. A lone 0xff becomes one replacement
// character, and the cut-off sequence e2 9c becomes two, one for each byte. The complete pair c3
// a9 passes unchanged, and so does 0x7f, which JSON does not require to be escaped.
TEST(DoctorReport, JsonEscapingTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\"", "\\\""},        {"\\", "\\\\"},         {"\t", "\\t"},   {"\n", "\\n"}, {"\r", "\\r"},
      {"\x01", "\\u0001"},   {"\x1f", "\\u001f"},    {"\x7f", "\x7f"}, {"\xff", "\\ufffd"},
      {"\xc3\xa9", "\xc3\xa9"}, {"\xe2\x9c", "\\ufffd\\ufffd"}, {"ok", "ok"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeJsonEscaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(DoctorReport, JsonRowsAndEmptyReport) {
  // An empty report is still a JSON array with its newline, so a reader can parse the output
  // without a special case.
  EXPECT_EQ(renderJson({}), "[]\n");
  // The first row leaves its optional fields unset. Its details are then written as null, while
  // description, rows and login_session are left out altogether.
  Rows rows{row(Step::ssh_master, Status::pass, "skipped (local target)"),
            row(Step::rpc_tunnel, Status::fail, "x\xff")};
  rows[1].details = "d";
  rows[1].description = "desc";
  // rows_json and login_session_json hold finished JSON that goes into the output unquoted: "[1]"
  // appears as [1], not as a string. Whoever sets them must supply valid JSON, or the whole report
  // stops parsing.
  rows[1].rows_json = "[1]";
  rows[1].login_session_json = "{}";
  rows[1].elapsed_ms = 12;
  const std::string json = renderJson(rows);
  EXPECT_EQ(json,
            "[{\"step\":\"ssh_master\",\"status\":\"pass\",\"summary\":\"skipped (local target)\",\"details\":null,"
            "\"elapsed_ms\":0},{\"step\":\"rpc_tunnel\",\"status\":\"fail\",\"summary\":\"x\\ufffd\",\"details\":\"d\","
            "\"description\":\"desc\",\"rows\":[1],\"login_session\":{},\"elapsed_ms\":12}]\n");
  // The final newline is cut off, and the rest goes through the strict parser. This ties the
  // expected text above to real JSON, including the row whose summary held an invalid byte.
  EXPECT_TRUE(strict_json::parseTree(json.substr(0, json.size() - 1)).has_value());
}

TEST(DoctorReport, HumanRendering) {
  // The second summary carries a raw escape byte. It must come out as the visible text \x1B,
  // otherwise text in a row could change the terminal's colours.
  Rows rows{row(Step::watch, Status::warn, "summary"), row(Step::shells, Status::fail, "esc\x1b[31m")};
  // A description takes the place of the summary in the human form, so the word "summary" does not
  // appear in the expected text. The second row has no description and shows its summary.
  rows[0].description = "described";
  // Details are split into lines and indented by two spaces. The blank line between a and b is
  // dropped.
  rows[0].details = "a\n\nb";
  rows[0].elapsed_ms = 3;
  const std::string plain = renderHuman(rows, false);
  EXPECT_EQ(plain, "\u26a0 described (3 ms)\n  a\n  b\n\u2717 esc\\x1B[31m (0 ms)\n");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // With colour on, just the mark is wrapped in the colour and reset codes; the text and the time
  // after it stay plain.
  EXPECT_EQ(renderHuman({row(Step::watch, Status::pass, "s")}, true), "\x1b[32m\u2713\x1b[0m s (0 ms)\n");
  EXPECT_EQ(renderHuman({}, false), "");
}

TEST(DoctorReport, ExitCodeAndHints) {
  EXPECT_EQ(exitCode({}), 0);
  EXPECT_EQ(exitCode({row(Step::watch, Status::pass, "")}), 0);
  EXPECT_EQ(exitCode({row(Step::watch, Status::warn, "")}), 2);
  // A failure outranks a warning although its code, 1, is the smaller number. Taking the largest
  // code over the rows would give 2 here and be wrong.
  EXPECT_EQ(exitCode({row(Step::watch, Status::warn, ""), row(Step::shells, Status::fail, "")}), 1);

  // The base row for the hint cases: a failure whose context is silent_timeout. The three copies
  // below each change one thing, so a difference in the result has one cause.
  CheckResult ssh = row(Step::ssh_master, Status::fail, "MasterUnhealthy");
  ssh.hint_context = ssh::FailureKind::silent_timeout;
  CheckResult with_details = ssh;
  with_details.details = "captured";
  CheckResult timed_out = ssh;
  timed_out.hint_context = ssh::FailureKind::timed_out;
  CheckResult warned = ssh;
  warned.status = Status::warn;
  // The hint needs both a fail status and the silent_timeout context. Row 0 gets it as its details
  // and row 1 gets it on a new line after the captured text. Row 2 has another failure kind and
  // row 3 is a warning, so their details stay unset.
  const Rows hinted = evaluateHints({ssh, with_details, timed_out, warned});
  EXPECT_EQ(hinted[0].details, "hint: " + std::string(kSilentTimeoutHint));
  EXPECT_EQ(hinted[1].details, "captured\nhint: " + std::string(kSilentTimeoutHint));
  EXPECT_FALSE(hinted[2].details);
  EXPECT_FALSE(hinted[3].details);
}

TEST(DoctorReport, RpcStepFailure) {
  // A refused connection counts as a lost transport: the summary becomes a fixed text, the error
  // name moves to the details, and the transport_lost flag is set.
  const CheckResult lost = rpcStepFailure(Step::watch, Error::ConnectionRefused, 5);
  EXPECT_EQ(lost.status, Status::fail);
  EXPECT_EQ(lost.summary, "transport lost");
  EXPECT_EQ(lost.details, "ConnectionRefused");
  EXPECT_TRUE(lost.transport_lost);
  // An error that does not mean a lost connection yields a warning with the error name as its
  // summary. The details stay unset and the flag stays false.
  const CheckResult other = rpcStepFailure(Step::machine_name, Error::InvalidMachineNameReply, 5);
  EXPECT_EQ(other.status, Status::warn);
  EXPECT_EQ(other.summary, "InvalidMachineNameReply");
  EXPECT_FALSE(other.details);
  EXPECT_FALSE(other.transport_lost);
}

TEST(DoctorReport, LocalRpcFailNamesTheSocket) {
  // Both errors mean that nothing is listening at the path, so they share one summary, and the
  // details add the command that starts a local session.
  for (Error e : {Error::ConnectionRefused, Error::FileNotFound}) {
    const CheckResult r = localRpcFail("/h/kel.sock", e, nowMs());
    EXPECT_EQ(r.summary, "local RPC socket not found");
    EXPECT_EQ(r.details, "/h/kel.sock; start a local session with `kel up localhost`");
  }
  // With these errors a socket may well exist, so the row keeps the error's own name and gives the
  // path without the advice to start a session.
  for (Error e : {Error::Timeout, Error::PermissionDenied}) {
    const CheckResult t = localRpcFail("/h/kel.sock", e, nowMs());
    EXPECT_EQ(t.summary, errorName(e));
    EXPECT_EQ(t.details, "/h/kel.sock");
  }
}

TEST(DoctorReport, SshEstablishFailureDescriptions) {
  // The error supplies the summary, the failure kind picks the description, and the captured ssh
  // text becomes the details. The kind is also kept in hint_context, which evaluateHints reads
  // later.
  const CheckResult r = sshEstablishFailure(Error::MasterUnhealthy, nowMs(), "ssh: refused", ssh::FailureKind::refused);
  EXPECT_EQ(r.summary, "MasterUnhealthy");
  EXPECT_EQ(r.description, "SSH connection refused");
  EXPECT_EQ(r.details, "ssh: refused");
  EXPECT_EQ(r.hint_context, ssh::FailureKind::refused);
  EXPECT_EQ(sshEstablishFailure(Error::MasterUnhealthy, nowMs(), std::nullopt, ssh::FailureKind::silent_timeout).description,
            "SSH connection timed out");
  EXPECT_EQ(sshEstablishFailure(Error::MasterUnhealthy, nowMs(), std::nullopt, ssh::FailureKind::dns_failed).description,
            "SSH hostname resolution failed");
  // A kind with no wording of its own leaves the description unset, so the human report falls back
  // to the summary.
  EXPECT_FALSE(sshEstablishFailure(Error::MasterUnhealthy, nowMs(), std::nullopt, ssh::FailureKind::unknown).description);
}

TEST(DoctorChecks, ProgramResumeSwitch) {
  test::TempDir home;
  // No settings file exists yet. That reads as on, and "(default)" tells it apart from a file that
  // says on.
  EXPECT_EQ(programResumeCheck(home.path()).summary, "program-resume: on (default)");
  for (auto [text, summary] : {std::pair{"on", "program-resume: on"}, {"off", "program-resume: off"}}) {
    test::writeFile(home.file("program-resume"), text);
    const CheckResult r = programResumeCheck(home.path());
    EXPECT_EQ(r.summary, summary);
    EXPECT_EQ(r.status, Status::pass);
  }
  // An unrecognized value is treated as off, not as the default on. The row is a warning whose
  // details name the file and the command that rewrites it.
  test::writeFile(home.file("program-resume"), "bogus");
  const CheckResult r = programResumeCheck(home.path());
  EXPECT_EQ(r.status, Status::warn);
  EXPECT_EQ(r.summary, "program-resume: invalid (treated as off)");
  EXPECT_EQ(r.details, home.path() +
                           "/program-resume holds an unrecognized value; rewrite with 'kel config program-resume on|off'");
}

TEST(DoctorChecks, MachineNameTable) {
  using State = machine_name::Recorded::State;
  // The reason is set to too_long for all states, including absent and valid ones. It shows up
  // just in the case whose state is invalid.
  auto observed = [](State s, std::string name, std::optional<std::string> os) {
    machine_name::Observed o;
    o.recorded.state = s;
    o.recorded.name = std::move(name);
    o.recorded.reason = machine_name::InvalidReason::too_long;
    o.os = std::move(os);
    return o;
  };
  const std::string path = "/h/host-name";
  const std::string local_remedy =
      "stop this home's daemon (kel daemon --stop), remove /h/host-name, and start it again to take the OS name";
  // Names are compared exactly, so a recorded box against an OS name of Box is a warning. When the
  // OS gives no name there is nothing to compare and a valid record passes. An absent record also
  // passes, since the daemon writes one when it starts.
  struct Case {
    machine_name::Observed o;
    // Selects the wording. A remote home adds "(remote home)" to the summary and has its own
    // remedy, whose KEL_HOME=/h and /h/bin/keld come from the directory of the path /h/host-name.
    MachineNameHome home;
    Status status;
    std::string summary;
    std::optional<std::string> details;
  } cases[] = {
      {observed(State::absent, "", "box"), MachineNameHome::local, Status::pass,
       "machine name: not recorded yet; the daemon records box when it starts", std::nullopt},
      {observed(State::absent, "", std::nullopt), MachineNameHome::local, Status::pass,
       "machine name: not recorded yet; the daemon records unavailable when it starts", std::nullopt},
      {observed(State::valid, "box", "Box"), MachineNameHome::local, Status::warn,
       "machine name: box (the OS now reports Box; Kel keeps the recorded name)", local_remedy},
      {observed(State::valid, "box", std::nullopt), MachineNameHome::local, Status::pass, "machine name: box",
       std::nullopt},
      {observed(State::valid, "box", "box"), MachineNameHome::remote, Status::pass,
       "machine name: box (remote home)", std::nullopt},
      {observed(State::invalid, "", "box"), MachineNameHome::remote, Status::warn,
       "machine name: none (/h/host-name is invalid: too_long) (remote home)",
       "stop the remote home's daemon on that host (there: KEL_HOME=/h /h/bin/keld daemon --stop), remove "
       "/h/host-name, and start it again to take the OS name"},
  };
  for (const auto& c : cases) {
    const CheckResult r = machineNameCheck(c.o, path, c.home);
    EXPECT_EQ(r.status, c.status) << c.summary;
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.details, c.details) << c.summary;
  }
}

TEST(DoctorChecks, LocalPushRow) {
  test::TempDir home;
  test::EnvGuard env;
  // Both variables are cleared first, because a value set in the shell that runs the tests would
  // change the source and token parts of the row.
  env.unset("KEL_PUSH_GATEWAY");
  env.unset("KEL_PUSH_GATEWAY_TOKEN");
  auto r = localPushCheck(home.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "push: unconfigured gateway=unset source=unset token=absent (local home)");
  EXPECT_EQ(r->status, Status::pass);
  // One token is 4097 bytes long and the other contains a tab. Each turns the row into a failure
  // that names the token error instead of describing the gateway.
  for (const std::string& bad : {std::string(4097, 'a'), std::string("a\tb")}) {
    env.set("KEL_PUSH_GATEWAY_TOKEN", bad);
    r = localPushCheck(home.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, Status::fail);
    EXPECT_EQ(r->summary, "push: configuration unavailable (PushKeychainTokenInvalid)");
  }
  // The bad token has to go before the gateway is tested, or the row would still report the token
  // error.
  env.unset("KEL_PUSH_GATEWAY_TOKEN");
  env.set("KEL_PUSH_GATEWAY", "https://push.example.com");
  // The gateway is shown as its host without the scheme, and it still reads as unconfigured
  // because no token is present. The unknown value "maybe" gives terminal=invalid and turns the
  // row into a warning.
  test::writeFile(home.file("push-terminal-notifications"), "maybe");
  r = localPushCheck(home.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "push: unconfigured gateway=push.example.com source=env token=absent terminal=invalid (local home)");
  EXPECT_EQ(r->status, Status::warn);
  EXPECT_TRUE(r->details);
}

TEST(DoctorChecks, RemotePushReplies) {
  // A missing wake field reads as legacy. A null host with source home means push is off, while
  // source unset means per-device gateways. In devices=3/1 the first number is capability and the
  // second token_only. The nonzero needs_app_update and address_forbidden counts each add a clause
  // to the details, joined by a semicolon.
  struct Case {
    std::string reply;
    Status status;
    std::string summary;
    std::optional<std::string> details;
  } cases[] = {
      {R"j({"source":"home","host":"gw.example","token_present":true})j", Status::pass,
       "push: configured gateway=gw.example source=home token=present wake=legacy (remote home)", std::nullopt},
      {R"j({"source":"home","host":null,"wake":"capability-v1"})j", Status::pass,
       "push: off source=home wake=capability-v1 (remote home)", std::nullopt},
      {R"j({"source":"unset","token_present":false,"wake":"capability-v1","devices":{"capability":3,"token_only":1,"needs_app_update":2,"address_forbidden":1}})j",
       Status::warn, "push: per-device gateways source=unset token=absent wake=capability-v1 devices=3/1 (remote home)",
       "2 device(s) need a Kel app update to receive push; 1 device(s) registered a gateway that resolves to a "
       "forbidden address (PushGatewayAddressForbidden)"},
      // The daemon's own shape: null for the errors and token it has none of.
      {R"j({"source":"unset","host":null,"token_present":false,"token_error":null,"config_error":null,"restart_required":false,"pending_config_error":null,"terminal_notifications":"on","wake":"capability-v1","devices":{"capability":0,"token_only":0,"needs_app_update":0,"address_forbidden":0}})j",
       Status::pass, "push: per-device gateways source=unset token=absent wake=capability-v1 devices=0/0 (remote home)",
       std::nullopt},
      {R"j({"restart_required":true,"config_error":"MalformedUrl","pending_config_error":"UnsupportedScheme"})j",
       Status::fail, "push: disabled (invalid configuration MalformedUrl) (remote home)",
       "remote setting changed since the daemon started; next start will reject it (UnsupportedScheme)"},
  };
  for (const auto& c : cases) {
    // Parsing and rendering are separate steps, so a rejected reply stops the test here with its
    // text before the result is read.
    auto o = parsePushStatus(c.reply);
    ASSERT_TRUE(o) << c.reply;
    const CheckResult r = remotePushResult(*o);
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.details, c.details) << c.reply;
  }
  // Null is accepted above for host and the error fields, but not for source or restart_required.
  // An unknown wake value, a devices object without all its counts, a host with a slash, a reply
  // that is not an object and a numeric token_error are rejected too.
  for (const char* bad : {R"j({"wake":"capability-v2"})j", R"j({"devices":{"capability":1}})j", R"j({"host":"a/b"})j", "[]",
                          R"j({"source":null})j", R"j({"restart_required":null})j", R"j({"token_error":7})j"}) {
    auto o = parsePushStatus(bad);
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(remotePushFailure(o.error(), false, 0).summary, "push: unknown (InvalidPushStatusResponse) (remote home)");
  }
  // A well-formed error reply gets its own error, so a refusal by the daemon is not reported as a
  // malformed answer.
  EXPECT_EQ(parsePushStatus(R"j({"error":"x"})j").error(), Error::PushStatusRefused);
  // The flag together with MethodMismatch selects the advice to upgrade the daemon. A lost
  // transport, below, keeps the same short summary that rpcStepFailure uses.
  EXPECT_EQ(remotePushFailure(Error::MethodMismatch, true, 0).summary,
            "push: unknown (remote kel daemon does not serve push_status; upgrade the daemon) (remote home)");
  EXPECT_EQ(remotePushFailure(Error::RpcTransportLost, false, 0).summary, "transport lost");
}

TEST(DoctorTarget, Spellings) {
  using K = TargetSpelling::Kind;
  // With no argument the given directory becomes the root on localhost. Paths starting with ./ or
  // ~ are local and stay unexpanded. A name before a colon is the host, and either side being
  // empty is invalid. A lone "box" stays a bare_name with root ~. A host starting with a dash is
  // refused because ssh would read it as an option.
  struct Case {
    std::optional<std::string> arg;
    K kind;
    std::string host, root;
  } cases[] = {
      {std::nullopt, K::decided, "localhost", "/work/p"},
      {"./sub", K::decided, "localhost", "./sub"},
      {"~/p", K::decided, "localhost", "~/p"},
      {"box:/srv/app", K::decided, "box", "/srv/app"},
      {"localhost:/srv/app", K::decided, "localhost", "/srv/app"},
      {"local", K::decided, "local", "/work/p"},
      {"box:", K::invalid, "", ""},
      {":x", K::invalid, "", ""},
      {"", K::invalid, "", ""},
      {"box", K::bare_name, "box", "~"},
      {"-oProxyCommand=x:/p", K::invalid, "", ""},
      {"a b:/p", K::invalid, "", ""},
  };
  for (const auto& c : cases) {
    auto s = resolveTargetSpelling(c.arg ? std::optional<std::string_view>(*c.arg) : std::nullopt, "/work/p");
    EXPECT_EQ(s.kind, c.kind) << c.arg.value_or("(none)");
    // An invalid spelling has no target to compare; the empty host and root in those table entries
    // are just fillers.
    if (c.kind == K::invalid) continue;
    EXPECT_EQ(s.target.host, c.host);
    EXPECT_EQ(s.target.project_root, c.root);
  }
  // Without an argument and without a current directory there is nothing to use as the root.
  EXPECT_EQ(resolveTargetSpelling(std::nullopt, "").kind, K::invalid);
}

TEST(DoctorTarget, LiteralAliasLines) {
  // The keyword matches in any letter case, may be indented, and may be followed by an equals
  // sign. Quotes around a name are removed, and a # ends the list of names.
  EXPECT_TRUE(configLineNamesLiteralAlias("Host a box c", "box"));
  EXPECT_TRUE(configLineNamesLiteralAlias("  HOST=box", "box"));
  EXPECT_TRUE(configLineNamesLiteralAlias("host 'box' # comment", "box"));
  // The pattern would match deadbox in ssh, but it does not spell the name out, so it is no proof
  // that such a host was configured.
  EXPECT_FALSE(configLineNamesLiteralAlias("Host dead*", "deadbox"));
  EXPECT_FALSE(configLineNamesLiteralAlias("Host a # box", "box"));
  EXPECT_FALSE(configLineNamesLiteralAlias("Match host box", "box"));
  EXPECT_FALSE(configLineNamesLiteralAlias("Hostname box", "box"));
}

TEST(DoctorTarget, DebugOutputNamesOnlyCollectedFiles) {
  const std::string out =
      "debug1: Reading configuration data /c/main\n"
      "debug3: /c/main line 1: Including file /c/inc depth 0 (parse only)\n"
      "debug1: /c/inc line 2: Applying options for box\n"
      "debug1: /c/other line 1: Applying options for box\n";
  // Both lines name box literally. What separates them is that the output introduces /c/inc
  // through an Include in /c/main, while nothing introduces /c/other.
  std::map<std::pair<std::string, std::uint64_t>, std::string> lines = {{{"/c/inc", 2}, "Host box"},
                                                                         {{"/c/other", 1}, "Host box"}};
  auto read = [&](std::string_view p, std::uint64_t n) -> std::optional<std::string> {
    auto it = lines.find({std::string(p), n});
    if (it == lines.end()) return std::nullopt;
    return it->second;
  };
  SshConfigFiles files;
  ASSERT_TRUE(files.add("/c/main"));
  auto v = debugOutputNamesAlias(out, "box", files, read);
  ASSERT_TRUE(v);
  EXPECT_TRUE(*v);
  // Only a pattern: not known.
  lines[{"/c/inc", 2}] = "Host b*";
  // A new set that again holds just /c/main, so the second pass does not depend on what the first
  // call did with its own set.
  SshConfigFiles again;
  ASSERT_TRUE(again.add("/c/main"));
  v = debugOutputNamesAlias(out, "box", again, read);
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);  // /c/other was never read by ssh, so its line does not count
  SshConfigFiles full;
  // The loop adds /f0 to /f63, which fills the set at 64 paths. A new path then fails with the
  // limit error, while /f1 is already held and still succeeds, so a repeated path uses no extra
  // place.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(full.add("/f" + std::to_string(i)));
  EXPECT_EQ(full.add("/f65").error(), Error::SshConfigLimitExceeded);
  EXPECT_TRUE(full.add("/f1"));
}

}  // namespace
}  // namespace kel::doctor
