// The command grammar as data: refused lines with their error and token,
// accepted lines with a check on the record, help routing, and the messages
// and exit statuses of parse errors.
#include "cli/command.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace command_test {

using namespace kel;
using namespace kel::command;
using Kind = TargetExpectation::Kind;

// A parsed line whose words outlive the record. "''" stands for an empty word.
struct Parse {
  std::vector<std::string> owned;
  std::vector<std::string_view> words;
  ParseDiagnostics diag;
  Result<Command> result = fail(Error::Unexpected);

  explicit Parse(std::string_view line) {
    std::size_t start = 0;
    while (start <= line.size() && !line.empty()) {
      auto sp = line.find(' ', start);
      std::string w(line.substr(start, sp == std::string_view::npos ? std::string_view::npos
                                                                     : sp - start));
      owned.push_back(w == "''" ? "" : w);
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    for (const auto& w : owned) words.push_back(w);
    result = parseCommand(Words(words), diag);
  }
};

std::string repeatWords(std::string_view option_and_value, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " " + std::string(option_and_value) + std::to_string(i);
  return s;
}

struct Refusal {
  std::string line;
  Error error;
  std::optional<std::string_view> token;  // nullopt: not checked
};

TEST(CommandGrammar, RefusedLines) {
  const std::string fp_bad = "SHA256:abc";
  const Refusal cases[] = {
      // frame
      {"--frob", Error::UnknownFlag, "--frob"},
      {"attach s1 --kel-probe-no-dispatch-v1", Error::UnknownFlag, "--kel-probe-no-dispatch-v1"},
      {"version --bogus", Error::UnknownFlag, "--bogus"},
      {"help --bogus", Error::UnknownFlag, "--bogus"},
      {"_mobile-file-read-v1 x", Error::UnexpectedArgument, std::nullopt},
      {"_release-transfer-ssh-v1 --release-token-file a b c d e f", Error::UnexpectedArgument, std::nullopt},
      {"_release-transfer-ssh-v1 --release-token-file 0123456789abcdef0123456789abcdef '' st b a",
       Error::MissingValue, std::nullopt},
      {"_release-transfer-ssh-v1 --release-token-file nope t st b a", Error::InvalidReleaseTokenFile, std::nullopt},
      {"_release-transfer-stage-v1", Error::MissingValue, std::nullopt},
      {"_release-transfer-stage-v1 t u", Error::UnexpectedArgument, std::nullopt},
      {"_ssh-launch-v1", Error::MissingValue, std::nullopt},
      {"_ssh-launch-v1 --kel-internal-presentation-view-v1 XYZ chunk", Error::UnexpectedArgument, std::nullopt},
      // up, new, down
      {"up --exec tail", Error::ExecMissingSeparator, std::nullopt},
      {"up --exec", Error::ExecMissingSeparator, std::nullopt},
      {"up --exec --", Error::ExecEmptyArgv, std::nullopt},
      {"up --bogus --exec", Error::ExecMissingSeparator, std::nullopt},
      {"up /a /b", Error::UnexpectedArgument, "/b"},
      {"up host:/path", Error::RetiredUpTarget, "host:/path"},
      {"up --no-attach --exec -- x", Error::NoAttachExecOnUp, std::nullopt},
      {"up --env X", Error::InvalidEnvAssignment, std::nullopt},
      {"up --detach", Error::UnknownFlag, "--detach"},
      {"up --log-file", Error::MissingValue, std::nullopt},
      {"new --no-grant-agent", Error::AgentGrantNeedsDetached, std::nullopt},
      {"new --env =x", Error::InvalidEnvAssignment, std::nullopt},
      {"new --label --exec -- x", Error::MissingValue, std::nullopt},
      {"new a b", Error::UnexpectedArgument, "b"},
      {"new" + repeatWords("--label k=", 33), Error::TooManyLabels, std::nullopt},
      {"new" + repeatWords("--env A=", 17) + repeatWords("--inherit B", 16), Error::TooManyEnvForwards, std::nullopt},
      {"down", Error::MissingHost, std::nullopt},
      {"down a b", Error::UnexpectedArgument, "b"},
      {"down --keep-shells h", Error::UnknownFlag, "--keep-shells"},
      // attach
      {"attach s0 bash", Error::ExecMissingSeparator, std::nullopt},
      {"attach s0 --", Error::ExecEmptyArgv, std::nullopt},
      {"attach s0 --exec", Error::ExecOnAttachVerb, std::nullopt},
      {"attach --exact-backing s5", Error::ExactBackingNeedsGeneration, std::nullopt},
      {"attach --exact-backing s5 --expect-backing s6.g9", Error::ConflictingBackingExpectation, "s6.g9"},
      {"attach --exact-backing s5.g9 --expect-backing s5.g8", Error::ConflictingBackingExpectation, "s5.g9"},
      {"attach --exact-backing s5.g9 --detached", Error::ExactBackingWithCreateAuthority, std::nullopt},
      {"attach s1 --detached --no-create", Error::DetachedWithNoCreate, std::nullopt},
      {"attach s1 --agent-grant=auto", Error::AgentGrantNeedsDetached, std::nullopt},
      {"attach s1 --agent-grant=yes", Error::InvalidAgentGrantMode, std::nullopt},
      {"attach s1 --release-token-fd 2", Error::InvalidReleaseTokenFd, std::nullopt},
      {"attach s1 --release-token-fd +3", Error::InvalidReleaseTokenFd, std::nullopt},
      {"attach s1 --release-token-fd 2147483648", Error::InvalidReleaseTokenFd, std::nullopt},
      {"attach s1 --release-token-fd 3 --release-token-file 0123456789abcdef0123456789abcdef",
       Error::RepeatedReleaseTokenSource, std::nullopt},
      {"attach s1 --release-token-file 0123456789ABCDEF0123456789abcdef", Error::InvalidReleaseTokenFile, std::nullopt},
      {"attach s1 --release-token abc", Error::RetiredReleaseTokenArgv, std::nullopt},
      {"attach x.y", Error::InvalidShellName, std::nullopt},
      {"attach s1 --kel-internal-presentation-view-v1 0123456789abcdef0123456789abcde",
       Error::InvalidPresentationView, std::nullopt},
      {"attach s1 --kel-internal-presentation-notice-v1 declined", Error::InvalidPresentationNotice, std::nullopt},
      {"attach s1 --kel-internal-presentation-notice-v1", Error::MissingValue, std::nullopt},
      {"attach s1 --frob", Error::UnknownFlag, "--frob"},
      // send
      {"send s1.g1 a --key up", Error::UnexpectedArgument, "--key"},
      {"send s1.g1 a -- b", Error::UnexpectedArgument, "a"},
      {"send s1.g1 --key up x", Error::UnknownFlag, "x"},
      {"send s1.g1 --key", Error::MissingValue, std::nullopt},
      {"send s1.g1 --key -x", Error::MissingValue, std::nullopt},
      {"send --enter s1.g1 --key up", Error::UnexpectedArgument, "--enter"},
      {"send s1.g1 --key up -- x", Error::UnexpectedArgument, "--"},
      {"send s1.g1 --answer-from-human", Error::AnswerNeedsScreen, std::nullopt},
      {"send s1.g1 --expect-screen " + std::string(64, 'a'), Error::ScreenNeedsAnswer, std::nullopt},
      {"send s1.g1 --answer-from-human --expect-screen " + std::string(64, 'A'), Error::InvalidScreenHash, std::nullopt},
      {"send s1.g1 --answer-from-human --answer-from-human", Error::RepeatedAnswerOption, std::nullopt},
      {"send s1.g1 --answer", Error::AnswerRemoved, std::nullopt},
      {"send s1.g1 --relay-provenance-v1 ''", Error::MissingValue, std::nullopt},
      {"send s1.g1 --relay-provenance-v1 a --relay-provenance-v1 b", Error::UnexpectedArgument, "--relay-provenance-v1"},
      {"send s1.g7 --expect-backing s1.g8", Error::ConflictingBackingExpectation, "s1.g7"},
      {"send host/my.name", Error::InvalidShellName, std::nullopt},
      {"wait foo.g1", Error::InvalidShellName, std::nullopt},
      {"watch host/s1x.g3 --until done", Error::InvalidShellName, std::nullopt},
      // history
      {"history s3 --tail 201", Error::InvalidHistoryRows, "201"},
      {"history s3 --tail 0", Error::InvalidHistoryRows, "0"},
      {"history s3 --tail +5", Error::InvalidHistoryRows, "+5"},
      {"history s3 --tail 1_0", Error::InvalidHistoryRows, "1_0"},
      {"history s3 --tail 5 --max-bytes 1023", Error::InvalidHistoryBytes, "1023"},
      {"history s3 --screen --max-bytes 1048577", Error::InvalidScreenBytes, "1048577"},
      {"history s3 --all --tail 5", Error::ConflictingHistoryRead, std::nullopt},
      {"history s3 --screen --all", Error::ConflictingScreenRead, std::nullopt},
      {"history s3 --vt", Error::HistoryOptionNeedsAll, std::nullopt},
      {"history s3 --tail 1 --tail 2", Error::RepeatedHistoryOption, "--tail"},
      {"history s3 --all --vt --html", Error::RepeatedHistoryOption, "--html"},
      {"history --tail 5", Error::MissingHistoryTarget, std::nullopt},
      {"history", Error::MissingHistoryTail, std::nullopt},
      {"history s3 --json --tail 5", Error::HistoryJsonNeedsScreen, std::nullopt},
      {"history s3 --styles --schema-version 2 --screen --json", Error::HistoryStylesNeedV3, std::nullopt},
      {"history s3 --schema-version 3 --screen", Error::HistorySchemaNeedsJson, std::nullopt},
      {"history s3 --schema-version 4", Error::InvalidHistorySchema, "4"},
      {"history s3 --all --timeout 86401", Error::InvalidHistoryTimeout, "86401"},
      {"history s3 --tail", Error::MissingValue, "--tail"},
      {"history s3 --bogus", Error::UnknownFlag, "--bogus"},
      {"history s3 s4 --tail 1", Error::UnexpectedArgument, "s4"},
      // kill, which, label, watch, wait
      {"kill host s3", Error::UnexpectedArgument, "s3"},
      {"kill --all", Error::MissingHost, std::nullopt},
      {"kill --all devhost --local-only", Error::ConflictingKillAllOptions, std::nullopt},
      {"kill s3 --yes", Error::KillAssentWithoutAll, std::nullopt},
      {"kill s3 --home=", Error::KillAssentWithoutAll, std::nullopt},
      {"kill s2.g48 --expect-backing s2.g47", Error::ConflictingBackingExpectation, "s2.g48"},
      {"which 1 2", Error::UnexpectedArgument, "2"},
      {"label --bogus s3.g441", Error::UnknownFlag, "--bogus"},
      {"watch --all", Error::WatchAllNeedsJson, std::nullopt},
      {"watch --all --json s3.g1", Error::WatchAllConflict, std::nullopt},
      {"watch s3.g1 --json", Error::WatchStreamNeedsAll, std::nullopt},
      {"watch s3.g1 --label a=b", Error::WatchStreamNeedsAll, std::nullopt},
      {"watch s3.g1 --timeout -1", Error::InvalidTimeout, "-1"},
      {"watch s3.g1 --timeout 4294967296", Error::InvalidTimeout, "4294967296"},
      {"watch --all --json" + repeatWords("--label k=", 33), Error::TooManyLabels, std::nullopt},
      {"wait s4.g9 --timeout x", Error::InvalidTimeout, "x"},
      // ls, completions, doctor, host, config
      {"ls --deadline-ms 999", Error::InvalidDeadlineMs, "999"},
      {"ls --deadline-ms=60001", Error::InvalidDeadlineMs, "60001"},
      {"ls --deadline-ms=500", Error::InvalidDeadlineMs, "500"},
      {"ls --deadline-ms=", Error::InvalidDeadlineMs, ""},
      {"ls --deadline-ms", Error::MissingValue, std::nullopt},
      {"completions --bogus", Error::UnknownFlag, "--bogus"},
      {"doctor --bogus", Error::UnknownFlag, "--bogus"},
      {"host", Error::MissingSubcommand, std::nullopt},
      {"host rm", Error::MissingHost, std::nullopt},
      {"host rm a b", Error::UnexpectedArgument, "b"},
      {"host ls x", Error::UnexpectedArgument, "x"},
      {"host list", Error::UnknownSubcommand, "list"},
      {"config", Error::MissingSubcommand, std::nullopt},
      {"config program-resume maybe", Error::InvalidProgramResumeValue, "maybe"},
      {"config program-resume on off", Error::UnexpectedArgument, "off"},
      {"config other", Error::UnknownSubcommand, "other"},
      // daemon, _ssh-ride-v1
      {"daemon", Error::MissingDaemonAction, std::nullopt},
      {"daemon --ensure --stop", Error::UnexpectedArgument, "--stop"},
      {"daemon --ensure --ensure", Error::UnexpectedArgument, "--ensure"},
      {"daemon --ensure --budget-ms 5000", Error::UnknownFlag, "--budget-ms"},
      {"daemon --publish-launcher", Error::MissingValue, std::nullopt},
      {"daemon --stop --from x", Error::UnexpectedArgument, std::nullopt},
      {"daemon --publish-launcher --from a --from b", Error::MissingValue, std::nullopt},
      {"daemon --ensure extra", Error::UnexpectedArgument, "extra"},
      {"_ssh-ride-v1 --socket S --digest D --role session2 -- ssh", Error::UnexpectedArgument, std::nullopt},
      {"_ssh-ride-v1 --socket S --digest D --role session --", Error::MissingValue, std::nullopt},
      {"_ssh-ride-v1 --socket '' --digest D --role session -- ssh", Error::MissingValue, std::nullopt},
      {"_ssh-ride-v1 --sock S --digest D --role session -- ssh", Error::UnexpectedArgument, std::nullopt},
      {"_ssh-ride-v1 --socket S --digest D --role session x ssh", Error::UnexpectedArgument, std::nullopt},
      // attention, presence, provenance
      {"attention dismiss", Error::MissingValue, std::nullopt},
      {"attention dismiss s3 --id a --id b", Error::UnexpectedArgument, std::nullopt},
      {"attention dismiss s3 --id a//b", Error::UnexpectedArgument, std::nullopt},
      {"attention --local-only --state x", Error::UnknownFlag, "--local-only"},
      {"attention --bogus --help", Error::UnknownFlag, "--bogus"},
      {"attention --help --bogus", Error::UnknownFlag, "--bogus"},
      {"attention stray", Error::UnexpectedArgument, "stray"},
      {"presence here --for 24h1s", Error::InvalidPresenceDuration, "24h1s"},
      {"presence here --for 500ms", Error::InvalidPresenceDuration, "500ms"},
      {"presence here --for 0s", Error::InvalidPresenceDuration, "0s"},
      {"presence here --for 10", Error::InvalidPresenceDuration, "10"},
      {"presence --wait there", Error::InvalidPresenceWaitTarget, "there"},
      {"presence here away", Error::ConflictingPresenceOptions, std::nullopt},
      {"presence --wait here here", Error::ConflictingPresenceOptions, std::nullopt},
      {"presence --timeout 5", Error::ConflictingPresenceOptions, std::nullopt},
      {"presence --wait here --timeout 86401", Error::InvalidTimeout, "86401"},
      {"presence --json --help", Error::UnknownFlag, "--help"},
      {"provenance", Error::MissingSubcommand, "provenance"},
      {"provenance check", Error::MissingSubcommand, "check"},
      {"provenance match --pid 1 --json --hook-output", Error::UnexpectedArgument, "--hook-output"},
      {"provenance match --pid 1 --pid 2", Error::UnexpectedArgument, "--pid"},
      // pair, push, push-gateway
      {"pair devhost", Error::PairHostNotSupported, "devhost"},
      {"pair --port 0", Error::InvalidPort, std::nullopt},
      {"pair --port 65536", Error::InvalidPort, std::nullopt},
      {"pair --ttl -1", Error::InvalidTtl, std::nullopt},
      {"pair --host-key-pub --json", Error::MissingValue, std::nullopt},
      {"pair --expect-fingerprint " + fp_bad, Error::InvalidPairIdentityArgument, std::nullopt},
      {"pair --host-key-pub a --host-key-pub b", Error::InvalidPairIdentityArgument, std::nullopt},
      {"push", Error::MissingSubcommand, std::nullopt},
      {"push setup", Error::UnknownSubcommand, "setup"},
      {"push config extra", Error::UnknownFlag, "extra"},
      {"push config --terminal-notifications yes", Error::InvalidTerminalNotifications, "yes"},
      {"push-gateway --bind 10.0.0", Error::InvalidBindAddress, "10.0.0"},
      {"push-gateway --bind 10.0.0.1.5", Error::InvalidBindAddress, "10.0.0.1.5"},
      {"push-gateway --bind 256.0.0.1", Error::InvalidBindAddress, "256.0.0.1"},
      {"push-gateway --bind ::1", Error::InvalidBindAddress, "::1"},
      {"push-gateway --trusted-proxy 10.0.0.0/33", Error::InvalidPushGatewayValue, "10.0.0.0/33"},
      {"push-gateway --trusted-proxy 10.0.0.0", Error::InvalidPushGatewayValue, "10.0.0.0"},
      {"push-gateway" + repeatWords("--trusted-proxy 10.0.0.1/", 17), Error::InvalidPushGatewayValue, std::nullopt},
      {"push-gateway --replicas 0", Error::InvalidPushGatewayValue, "0"},
      {"push-gateway --policy some", Error::InvalidPolicy, "some"},
      {"push-gateway serve", Error::UnknownFlag, "serve"},
      // app
      {"app", Error::MissingSubcommand, std::nullopt},
      {"app list --app X", Error::UnknownFlag, "--app"},
      {"app list extra", Error::UnexpectedArgument, "extra"},
      {"app split --window W", Error::InvalidAppArgument, std::nullopt},
      {"app detach --direction left", Error::InvalidAppArgument, std::nullopt},
      {"app apply OP1 OP2", Error::UnexpectedArgument, "OP2"},
      {"app inspect OP1", Error::UnexpectedArgument, "OP1"},
      {"app wait OP --timeout-ms 300001", Error::InvalidAppTimeout, "300001"},
      {"app operation OP --timeout-ms 5", Error::InvalidAppArgument, std::nullopt},
      {"app frobnicate --home /h", Error::InvalidAppArgument, "frobnicate"},
      {"app --json", Error::InvalidAppArgument, "--json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Parse p(c.line);
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(errorName(p.result.error()), errorName(c.error));
    if (c.token) {
      EXPECT_EQ(p.diag.token.value_or("<none>"), *c.token);
    }
  }
}

struct Accepted {
  std::string line;
  Tag tag;
  std::function<void(const Command&)> check;
};

template <class T>
std::function<void(const Command&)> is(std::function<void(const T&)> f) {
  return [f](const Command& c) { f(c.as<T>()); };
}

std::vector<std::string> words(Words w) { return {w.begin(), w.end()}; }
using V = std::vector<std::string>;

TEST(CommandGrammar, AcceptedLines) {
  const std::string hash(64, 'a');
  const Accepted cases[] = {
      {"", Tag::help, is<HelpArgs>([](auto& a) { EXPECT_FALSE(a.command); })},
      {"-h ls", Tag::help, is<HelpArgs>([](auto& a) { EXPECT_EQ(a.command, "ls"); })},
      {"help up down", Tag::help, is<HelpArgs>([](auto& a) { EXPECT_EQ(a.command, "up"); })},
      {"version extra -v", Tag::version, is<VersionArgs>([](auto& a) { EXPECT_TRUE(a.verbose); })},
      {"--version - -h", Tag::version, is<VersionArgs>([](auto& a) { EXPECT_FALSE(a.verbose); })},
      {"list", Tag::unknown, is<UnknownArgs>([](auto& a) { EXPECT_EQ(a.word, "list"); })},
      {"attach s1 -- --kel-probe-no-dispatch-v1", Tag::attach, is<AttachRequest>([](auto& a) {
         EXPECT_EQ(words(a.create_cmd), V{"--kel-probe-no-dispatch-v1"});
       })},
      {"_daemon-continue-v1", Tag::unknown, nullptr},
      {"ls _daemon-continue-v1", Tag::ls, is<LsArgs>([](auto& a) { EXPECT_EQ(a.host_filter, "_daemon-continue-v1"); })},
      {"_release-transfer-stage-v1 s1 --expect-backing s1.g2", Tag::release_transfer_stage,
       is<ReleaseTransferStageArgs>([](auto& a) {
         EXPECT_EQ(a.target, "s1");
         EXPECT_EQ(a.expect_backing, "s1.g2");
       })},
      {"_release-transfer-ssh-v1 --release-token-file 0123456789abcdef0123456789abcdef t st b ''",
       Tag::release_transfer_ssh, is<ReleaseTransferSshArgs>([](auto& a) {
         EXPECT_EQ(a.reference.bytes[0], 0x01);
         EXPECT_EQ(a.reference.bytes[15], 0xef);
         EXPECT_EQ(a.command_after_reference, "");
       })},
      {"_ssh-launch-v1 --kel-internal-presentation-view-v1 0123456789abcdef0123456789abcdef c1 c2",
       Tag::ssh_launch, is<SshLaunchArgs>([](auto& a) {
         EXPECT_TRUE(a.view);
         EXPECT_EQ(words(a.chunks), (V{"c1", "c2"}));
       })},
      // up, new, down
      {"up --exec -- tail -f log", Tag::up, is<UpArgs>([](auto& a) {
         EXPECT_EQ(words(*a.exec_argv), (V{"tail", "-f", "log"}));
         EXPECT_FALSE(a.host);
       })},
      {"up ~/work", Tag::up, is<UpArgs>([](auto& a) {
         EXPECT_FALSE(a.host);
         EXPECT_EQ(a.project_root, "~/work");
       })},
      {"up devhost work", Tag::up, is<UpArgs>([](auto& a) {
         EXPECT_EQ(a.host, "devhost");
         EXPECT_EQ(a.project_root, "work");
       })},
      {"up ::1", Tag::up, is<UpArgs>([](auto& a) { EXPECT_EQ(a.host, "::1"); })},
      {"up --log-file --exec -- cmd", Tag::up, is<UpArgs>([](auto& a) {
         EXPECT_EQ(a.log_file, "--exec");
         EXPECT_EQ(words(*a.exec_argv), V{"cmd"});
       })},
      {"up --no-progress --forward-agent --verbose", Tag::up, is<UpArgs>([](auto& a) {
         EXPECT_EQ(a.progress_stream, false);
         EXPECT_EQ(a.forward_agent, true);
         EXPECT_TRUE(a.verbose);
       })},
      {"new --no-attach --exec -- x", Tag::new_, is<NewArgs>([](auto& a) { EXPECT_TRUE(a.no_attach); })},
      {"new --no-grant-agent --no-attach", Tag::new_, is<NewArgs>([](auto& a) {
         EXPECT_EQ(a.agent_grant, kel::agent_grant::Mode::none);
       })},
      {"new --env A=", Tag::new_, is<NewArgs>([](auto& a) {
         ASSERT_EQ(a.env_forwards.len, 1u);
         EXPECT_EQ(a.env_forwards.entries[0].arg, "A=");
       })},
      {"new" + repeatWords("--label k=", 32), Tag::new_, is<NewArgs>([](auto& a) { EXPECT_EQ(a.labels.len, 32u); })},
      {"new" + repeatWords("--env A=", 16) + repeatWords("--inherit B", 16), Tag::new_,
       is<NewArgs>([](auto& a) { EXPECT_EQ(a.env_forwards.len, 32u); })},
      {"down -h", Tag::help, is<HelpArgs>([](auto& a) { EXPECT_EQ(a.command, "down"); })},
      {"down -h x", Tag::down, is<DownArgs>([](auto& a) { EXPECT_TRUE(a.show_help); })},
      // attach
      {"attach s0 -- bash -lc npm", Tag::attach, is<AttachRequest>([](auto& a) {
         EXPECT_EQ(a.handle, "s0");
         EXPECT_EQ(words(a.create_cmd), (V{"bash", "-lc", "npm"}));
         EXPECT_EQ(a.handle_index, 0u);
       })},
      {"attach -- x", Tag::attach, is<AttachRequest>([](auto& a) { EXPECT_FALSE(a.handle); })},
      {"attach --exact-backing host/s5.g9", Tag::attach, is<AttachRequest>([](auto& a) {
         EXPECT_EQ(a.handle, "host/s5");
         EXPECT_EQ(a.expect_backing, (TargetExpectation{Kind::named, "s5.g9"}));
         EXPECT_TRUE(a.no_create);
       })},
      {"attach --exact-backing s5 --expect-backing s5.g9", Tag::attach, is<AttachRequest>([](auto& a) {
         EXPECT_EQ(a.expect_backing, (TargetExpectation{Kind::generated, "s5.g9"}));
       })},
      {"attach --exact-backing s5.g9 --detached --help", Tag::attach, is<AttachRequest>([](auto& a) {
         EXPECT_TRUE(a.show_help);
       })},
      {"attach s1 --agent-grant=auto --detached", Tag::attach, is<AttachRequest>([](auto& a) {
         EXPECT_EQ(a.agent_grant, kel::agent_grant::Mode::auto_);
       })},
      {"attach s1 --release-token-fd 3", Tag::attach, is<AttachRequest>([](auto& a) {
         EXPECT_EQ(a.release_token.fd, 3);
         EXPECT_EQ(a.release_token_option_index, 1u);
       })},
      {"attach host/s3.g7", Tag::attach, is<AttachRequest>([](auto& a) {
         EXPECT_EQ(a.handle, "host/s3.g7");
         EXPECT_EQ(a.expect_backing.kind, Kind::none);
       })},
      {"attach s1 --kel-internal-presentation-notice-v1 declined.route_denied", Tag::attach,
       is<AttachRequest>([](auto& a) {
         EXPECT_EQ(a.presentation_notice->tag, presentation_cli::Ineligible::Tag::declined);
         EXPECT_EQ(a.presentation_notice->reason, presentation_wire::Reason::route_denied);
       })},
      // send
      {"send s1.g1477 --expect-label role=coordinator --enter -- lane", Tag::send, is<SendArgs>([](auto& a) {
         EXPECT_EQ(a.handle, "s1");
         EXPECT_EQ(a.expect_backing, (TargetExpectation{Kind::named, "s1.g1477"}));
         EXPECT_TRUE(a.enter);
         EXPECT_EQ(words(a.text), V{"lane"});
       })},
      {"send s1.g1 hello --enter", Tag::send, is<SendArgs>([](auto& a) {
         EXPECT_FALSE(a.enter);
         EXPECT_EQ(words(a.text), (V{"hello", "--enter"}));
       })},
      {"send s1.g1 --key up --key 2", Tag::send, is<SendArgs>([](auto& a) {
         EXPECT_EQ(words(a.keys), (V{"--key", "up", "--key", "2"}));
       })},
      {"send s1.g1 --answer-from-human --expect-screen " + hash, Tag::send, is<SendArgs>([](auto& a) {
         EXPECT_EQ(a.intent.kind, SendIntent::Kind::answer_from_human);
         EXPECT_EQ(a.intent.screen_hash[31], 0xaa);
       })},
      {"send s1.g1 --answer-from-human --help", Tag::send, is<SendArgs>([](auto& a) { EXPECT_TRUE(a.show_help); })},
      // history
      {"history s3 --screen --json --styles", Tag::history, is<HistoryArgs>([](auto& a) {
         EXPECT_EQ(std::get<history_screen::Request>(a.read).output, history_screen::Output::styled_v3);
       })},
      {"history s3 --schema-version 3 --screen --json", Tag::history, is<HistoryArgs>([](auto& a) {
         EXPECT_EQ(std::get<history_screen::Request>(a.read).output, history_screen::Output::json_v3);
       })},
      {"history s3 --tail 200", Tag::history, is<HistoryArgs>([](auto& a) {
         EXPECT_EQ(std::get<history_tail::Request>(a.read), (history_tail::Request{65536, 200}));
       })},
      {"history s3 --screen --max-bytes 1048576", Tag::history, is<HistoryArgs>([](auto& a) {
         EXPECT_EQ(std::get<history_screen::Request>(a.read).max_bytes, 1048576u);
       })},
      {"history h/s3.g7 --all --html --timeout 9", Tag::history, is<HistoryArgs>([](auto& a) {
         EXPECT_EQ(a.handle, "h/s3");
         EXPECT_EQ(std::get<HistoryAll>(a.read), (HistoryAll{9, history_page::Format::html}));
       })},
      {"history s3 --help --bogus", Tag::history, is<HistoryArgs>([](auto& a) { EXPECT_TRUE(a.show_help); })},
      // kill, label, watch, wait
      {"kill --all devhost --yes --home /h", Tag::kill, is<KillArgs>([](auto& a) {
         EXPECT_EQ(a.host, "devhost");
         EXPECT_EQ(a.home, "/h");
       })},
      {"kill --all --help", Tag::kill, is<KillArgs>([](auto& a) { EXPECT_TRUE(a.show_help); })},
      {"kill alpha/s2.g48", Tag::kill, is<KillArgs>([](auto& a) {
         EXPECT_EQ(a.host, "alpha/s2");
         EXPECT_EQ(a.expect_backing, (TargetExpectation{Kind::named, "s2.g48"}));
       })},
      {"label s3.g441 lane=theme-slot --local-only", Tag::label, is<LabelArgs>([](auto& a) {
         EXPECT_EQ(words(a.assignments), (V{"lane=theme-slot", "--local-only"}));
         EXPECT_FALSE(a.local_only);
       })},
      {"watch --all --json --label a=b --timeout 30", Tag::watch, is<WatchArgs>([](auto& a) {
         EXPECT_EQ(a.labels.len, 1u);
         EXPECT_EQ(a.timeout_s, 30u);
       })},
      {"watch s3.g1 --until sleeping --timeout 4294967295", Tag::watch, is<WatchArgs>([](auto& a) {
         EXPECT_EQ(a.until, "sleeping");
         EXPECT_EQ(a.timeout_s, 4294967295u);
       })},
      {"watch --all --help", Tag::watch, is<WatchArgs>([](auto& a) { EXPECT_TRUE(a.show_help); })},
      {"wait devhost/s4.g9 --timeout 30", Tag::wait, is<WaitArgs>([](auto& a) { EXPECT_EQ(a.backing, "devhost/s4.g9"); })},
      // ls, completions, doctor, host, config
      {"ls devhost other", Tag::ls, is<LsArgs>([](auto& a) { EXPECT_EQ(a.host_filter, "devhost"); })},
      {"ls --deadline-ms=1_000 --backing-ids --prefix s1", Tag::ls, is<LsArgs>([](auto& a) {
         EXPECT_EQ(a.deadline_ms, 1000u);
         EXPECT_EQ(a.prefix, "s1");
       })},
      {"ls --deadline-ms +60000", Tag::ls, is<LsArgs>([](auto& a) { EXPECT_EQ(a.deadline_ms, 60000u); })},
      {"completions extra words", Tag::completions, nullptr},
      {"__complete --bogus -- x", Tag::completions, is<CompletionsArgs>([](auto& a) { EXPECT_FALSE(a.deadline_ms); })},
      {"doctor devhost:~/workspace --bundle", Tag::doctor, is<DoctorArgs>([](auto& a) {
         EXPECT_TRUE(a.bundle);
         EXPECT_FALSE(a.bundle_path);
       })},
      {"doctor --bundle devhost:~/w", Tag::doctor, is<DoctorArgs>([](auto& a) { EXPECT_EQ(a.target, "devhost:~/w"); })},
      {"doctor --bundle out.tgz devhost", Tag::doctor, is<DoctorArgs>([](auto& a) {
         EXPECT_EQ(a.bundle_path, "out.tgz");
         EXPECT_EQ(a.target, "devhost");
       })},
      {"doctor --bundle --json", Tag::doctor, is<DoctorArgs>([](auto& a) { EXPECT_TRUE(a.json && a.bundle); })},
      {"doctor --log-file", Tag::doctor, is<DoctorArgs>([](auto& a) { EXPECT_FALSE(a.log_file); })},
      {"doctor a b", Tag::doctor, is<DoctorArgs>([](auto& a) { EXPECT_EQ(a.target, "b"); })},
      {"host rm --help x", Tag::host, is<HostArgs>([](auto& a) {
         EXPECT_EQ(a.action, HostArgs::Action::ls);
         EXPECT_TRUE(a.show_help);
       })},
      {"config program-resume", Tag::config, is<ConfigArgs>([](auto& a) { EXPECT_FALSE(a.value); })},
      {"config --help program-resume on", Tag::config, is<ConfigArgs>([](auto& a) { EXPECT_TRUE(a.show_help); })},
      // daemon, ride
      {"daemon --help", Tag::help, is<HelpArgs>([](auto& a) { EXPECT_EQ(a.command, "daemon"); })},
      {"daemon --ensure --budget-ms=99", Tag::daemon, is<DaemonArgs>([](auto& a) {
         EXPECT_EQ(a.invalid_budget_raw, "99");
         EXPECT_FALSE(a.budget_ms);
       })},
      {"daemon --ensure --budget-ms=600000", Tag::daemon, is<DaemonArgs>([](auto& a) { EXPECT_EQ(a.budget_ms, 600000u); })},
      {"daemon --publish-launcher --from /h/bin/x", Tag::daemon, is<DaemonArgs>([](auto& a) {
         EXPECT_EQ(a.publish_from, "/h/bin/x");
       })},
      {"daemon --check-home --foreign-home --home=/srv/h", Tag::daemon, is<DaemonArgs>([](auto& a) {
         EXPECT_TRUE(a.foreign_home);
         EXPECT_EQ(a.home, "/srv/h");
       })},
      {"_ssh-ride-v1 --socket S --digest D --role mux-only -- ssh -O check", Tag::ssh_ride,
       is<SshRideArgs>([](auto& a) {
         EXPECT_EQ(a.role, kel::ssh_command::Role::mux_only);
         EXPECT_EQ(words(a.ssh_words), (V{"ssh", "-O", "check"}));
       })},
      {"_ssh-ride-v1 --socket S --digest D --role session --creator '' --", Tag::ssh_ride,
       is<SshRideArgs>([](auto& a) { EXPECT_EQ(a.creator_json, ""); })},
      // attention, presence, provenance
      {"attention dismiss s3 --id ''", Tag::attention, is<AttentionArgs>([](auto& a) { EXPECT_EQ(a.dismiss->id, ""); })},
      {"attention --local-only dismiss host/s3 --json", Tag::attention, is<AttentionArgs>([](auto& a) {
         EXPECT_TRUE(a.dismiss->local_only);
         EXPECT_EQ(a.dismiss->target, "host/s3");
       })},
      {"attention --state blocked --help", Tag::help, is<HelpArgs>([](auto& a) { EXPECT_EQ(a.command, "attention"); })},
      {"presence here --for 1h30m", Tag::presence, is<PresenceArgs>([](auto& a) { EXPECT_EQ(a.action.ttl_ms, 5400000u); })},
      {"presence here --for 24h", Tag::presence, nullptr},
      {"presence here", Tag::presence, is<PresenceArgs>([](auto& a) { EXPECT_EQ(a.action.ttl_ms, 900000u); })},
      {"presence --wait here", Tag::presence, is<PresenceArgs>([](auto& a) {
         EXPECT_EQ(a.action.kind, PresenceAction::Kind::wait_here);
         EXPECT_EQ(a.action.timeout_s, 60u);
         EXPECT_TRUE(a.json);
       })},
      {"provenance --help anything", Tag::provenance, is<ProvenanceArgs>([](auto& a) { EXPECT_TRUE(a.show_help); })},
      // pair, push, push-gateway, app
      {"pair --listen-port 0 --ttl 0 --host-key-pub -", Tag::pair, is<PairArgs>([](auto& a) {
         EXPECT_EQ(a.ttl_s, 0u);
         EXPECT_EQ(a.host_key_pub, "-");
       })},
      {"pair --expect-fingerprint SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", Tag::pair, nullptr},
      {"push config --help", Tag::help, is<HelpArgs>([](auto& a) { EXPECT_EQ(a.command, "push"); })},
      {"push config --gateway off --token-stdin --terminal-notifications off", Tag::push,
       is<PushConfigArgs>([](auto& a) {
         EXPECT_EQ(a.gateway, "off");
         EXPECT_EQ(a.terminal_notifications, false);
       })},
      {"push-gateway --bind 010.000.000.001 --trusted-proxy ::/0 --port 0", Tag::push_gateway,
       is<PushGatewayArgs>([](auto& a) {
         EXPECT_EQ(a.bind_address, (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
         EXPECT_EQ(a.trusted_proxy_count, 1);
       })},
      {"app list --home /h --host devhost --json", Tag::app, nullptr},
      {"app split --home /h --app A --pane P --direction right --timeout-ms 5000 --no-wait", Tag::app,
       is<AppArgs>([](auto& a) {
         EXPECT_EQ(a.sub, AppArgs::Sub::split);
         EXPECT_EQ(a.timeout_ms, 5000u);
       })},
      {"app plan split --home /h --app A --pane P", Tag::app, is<AppArgs>([](auto& a) { EXPECT_EQ(a.mutation, "split"); })},
      {"app wait OP --timeout-ms 0", Tag::app, is<AppArgs>([](auto& a) { EXPECT_EQ(a.operation, "OP"); })},
      {"app plan split --help", Tag::help, is<HelpArgs>([](auto& a) { EXPECT_EQ(a.command, "app"); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Parse p(c.line);
    ASSERT_TRUE(p.result.has_value()) << errorName(p.result.error());
    EXPECT_EQ(static_cast<int>(p.result->tag()), static_cast<int>(c.tag));
    if (c.check && p.result->tag() == c.tag) c.check(*p.result);
  }
}

// Lines ending in a help word that route to the verb's help before its parser
// runs, and lines that reach the parser instead.
TEST(CommandGrammar, HelpRouting) {
  struct Case {
    const char* line;
    const char* help_for;  // nullptr: the verb's own parser sees the words
  };
  const Case cases[] = {
      {"--help", nullptr}, {"up --help", "up"}, {"daemon -h", "daemon"},
      {"presence --help", "presence"}, {"app plan split --help", "app"},
      {"app plan --help", "app"}, {"host rm --help", "host"}, {"attention dismiss -h", "attention"},
      {"app bogus --help", nullptr}, {"history s3 --help", nullptr}, {"up x --help", nullptr},
      {"__complete --help", nullptr}, {"frob --help", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Parse p(c.line);
    if (c.help_for == nullptr) {
      if (p.result && p.result->tag() == Tag::help) {
        EXPECT_FALSE(p.result->as<HelpArgs>().command);
      }
      continue;
    }
    ASSERT_TRUE(p.result.has_value());
    ASSERT_EQ(p.result->tag(), Tag::help);
    EXPECT_EQ(p.result->as<HelpArgs>().command, c.help_for);
  }
  // `app bogus --help` reaches the app parser, which refuses the subcommand.
  Parse app("app bogus --help");
  EXPECT_EQ(app.result.error(), Error::InvalidAppArgument);
  // The caller's help routing is restored after the parse.
  HelpRouting mine;
  ParseDiagnostics diag;
  diag.help_routing = &mine;
  std::vector<std::string_view> w{"attention", "--help", "x"};
  (void)parseCommand(Words(w), diag);
  EXPECT_EQ(diag.help_routing, &mine);
  EXPECT_FALSE(mine.requested);
}

struct MessageCase {
  std::string line;
  std::string message;
  int exit_code;
};

TEST(CommandGrammar, MessagesAndExitCodes) {
  const MessageCase cases[] = {
      {"--frob", "unknown option '--frob'. Run 'kel help' for usage.", 1},
      {"up --detach", "option '--detach' for 'up' was removed. Use 'kel up [host] --no-attach', or 'kel new [host] --no-attach --exec -- <argv>'.", 1},
      {"down --home=/x h", "option '--home=/x' for 'down' was removed. Use 'kel down <host>' to disconnect, or 'kel kill --all <host> --yes --home <path>' to destroy shells.", 1},
      {"down --homer h", "unknown option '--homer' for 'down'. Run 'kel help down' for usage.", 1},
      {"new --no-grant-agent", "--no-grant-agent requires new --no-attach; creation grants apply only to fresh detached shells.", 2},
      {"up --no-grant-agent", "unknown option '--no-grant-agent' for 'up'. Run 'kel help up' for usage.", 2},
      {"history s3 --tail 201", "--tail must be a plain decimal from 1 to 200.", 1},
      {"kill host s3", "two-positional kill host handle was removed. Use 'kel kill <host>/<handle>' or 'kel kill --all <host>'.", 1},
      {"presence --bogus", "unknown option '--bogus' for 'presence'. Run 'kel help presence' for usage.", 2},
      {"ls --bogus", "unknown option '--bogus' for 'ls'. Run 'kel help ls' for usage.", 1},
      {"ls --deadline-ms 999", "invalid --deadline-ms '999'. Must be a whole number of milliseconds in [1000, 60000].", 1},
      {"host list", "unknown subcommand 'list' for 'host'. Valid subcommands: ls, rm. Run 'kel help host' for usage.", 1},
      {"host", "missing subcommand for 'host'. Valid subcommands: ls, rm. Run 'kel help host' for usage.", 1},
      {"app", "missing subcommand. Run 'kel help' for usage.", 2},
      {"down", "missing host argument. Use 'kel down <host>' (disconnect only).", 1},
      {"kill --all", "missing host argument. Use 'kel kill --all <host>'.", 1},
      {"host rm", "missing host argument. Run 'kel help host' for usage.", 1},
      {"which 1 2", "unexpected argument '2' for 'which'. Run 'kel help which' for usage.", 1},
      {"_mobile-file-read-v1 x", "unexpected argument. Run 'kel help' for usage.", 1},
      {"pair devhost", "'pair' mints on the machine the phone dials, so it takes no host. Install Kel's 'kel' command on the PATH of 'devhost', then run 'kel pair' there. Run 'kel help pair' for usage.", 1},
      {"kill s2.g48 --expect-backing s2.g47", "the handle names backing 's2.g48' and --expect-backing names another. They are one assertion; name it once.", 1},
      {"push-gateway --policy x", "invalid --policy value 'x' for 'push-gateway'. Expected all_delivered, all_drop, or all_retry.", 1},
      {"attention stray", "unexpected argument 'stray' for 'attention'. Run 'kel help attention' for usage.", 2},
      {"provenance", "missing subcommand. Run 'kel help' for usage.", 2},
      // A word too long for the message buffer gives the fixed fallback.
      {"ls --deadline-ms=" + std::string(1100, '9'), "invalid --deadline-ms. Must be a whole number of milliseconds.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 80));
    Parse p(c.line);
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(parseErrorMessage(p.result.error(), p.diag), c.message);
    EXPECT_EQ(parseErrorExitCode(p.result.error(), p.diag), c.exit_code);
  }
}

TEST(CommandTables, RetiredVerbsAndHelpTexts) {
  EXPECT_EQ(retiredVerbReplacement("shell"), "kel new");
  EXPECT_EQ(retiredVerbReplacement("project-config"), "no replacement; project configuration was removed");
  EXPECT_FALSE(retiredVerbReplacement("ls"));
  const char* verbs[] = {"up", "down", "doctor", "ls", "attach", "send", "history", "daemon",
                         "attention", "presence", "provenance", "push", "push-gateway", "pair",
                         "app", "new", "kill", "which", "label", "watch", "wait", "completions",
                         "host", "config"};
  for (const char* v : verbs) {
    SCOPED_TRACE(v);
    auto text = commandHelpText(v);
    ASSERT_TRUE(text);
    EXPECT_TRUE(hasHelpText(v));
    EXPECT_EQ(text->rfind("Usage: kel ", 0), 0u);
    EXPECT_EQ(text->back() == '\n', std::string_view(v) != "push");
  }
  EXPECT_EQ(commandHelpText("__complete"), commandHelpText("completions"));
  // `kel help version` and `kel help help` answer, but neither verb is in the
  // help table that routing and the parse messages name.
  for (const char* v : {"version", "help"}) {
    SCOPED_TRACE(v);
    auto text = commandHelpText(v);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("Usage: kel " + std::string(v) + " ", 0), 0u);
    EXPECT_FALSE(hasHelpText(v));
  }
  EXPECT_FALSE(commandHelpText("nothing"));
  auto up = *commandHelpText("up");
  EXPECT_TRUE(up.ends_with("  47  dismiss indeterminate: mutation receipt lost (`kel attention dismiss`)\n"
                           "  49  attach closed: this terminal fell behind the shell's output; the\n"
                           "      shell runs on (`kel attach`)\n"));
}

}  // namespace
