// The doctor's view of a shell's agent and login session: the report
// describe() builds from a launch command, a host's answer and a real
// identity probe; the classification of agent sockets; the login-session
// answer read strictly; and both in the form the daemon's join reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/doctor_agent_probes.h"
#include "agent/login_session.h"
#include "support/real_ssh_agent.h"

namespace kel {
namespace agent_report_test {

using agent_state::DaemonAnswer;
using agent_state::Owner;
using agent_state::Report;
using agent_state::Source;
using agent_state::State;
using agent_state::TargetKind;

// The path goes in bare, so it must hold no space: the recognisers take a spaced path only in
// double quotes.
std::string exportOf(const std::string& path) { return "bash -c export SSH_AUTH_SOCK=" + path + " && exec sh"; }

// Classification works on the path's text here: none of these sockets is created. Whole components
// have to match, so "Listener" is not launchd's "Listeners", and a well-known agent counts only
// beneath the given home. Both /tmp and /private/tmp are accepted for launchd because macOS links
// the first to the second.
TEST(AgentReport, ClassifyingAgentSockets) {
  const std::string home = "/home/u";
  const struct {
    std::string target;
    TargetKind kind;
    const char* name;
    bool gated;
  } cases[] = {
      {"/tmp/ssh-abc123/agent.4242", TargetKind::forwarded_channel, nullptr, false},
      {"/private/tmp/com.apple.launchd.x1/Listeners", TargetKind::launchd, nullptr, false},
      {"/tmp/com.apple.launchd.x1/Listeners", TargetKind::launchd, nullptr, false},
      {"/tmp/com.apple.launchd.x1/Listener", TargetKind::other, nullptr, false},
      {"/tmp/ssh-abc123/other", TargetKind::other, nullptr, false},
      {"/var/tmp/ssh-abc123/agent.1", TargetKind::other, nullptr, false},
      {home + "/.gnupg/S.gpg-agent.ssh", TargetKind::well_known_agent, "gpg-agent", false},
      {home + "/.1password/agent.sock", TargetKind::well_known_agent, "1Password", true},
      {"/elsewhere/.1password/agent.sock", TargetKind::other, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = agent_state::classifyTarget(c.target, home);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.well_known.has_value(), c.name != nullptr);
    // Both sides are tested again because a failed EXPECT above does not stop the loop, and
    // reading an empty optional or a null name would.
    if (got.well_known && c.name) {
      EXPECT_EQ(got.well_known->name, c.name);
      EXPECT_EQ(got.well_known->approval_gated, c.gated);
    }
  }
}

// Uses a temporary directory as the shell's home and s1 as its handle. Nothing exists at sock()
// until a test puts a link or a live agent there.
class DescribeTest : public ::testing::Test {
 protected:
  std::string sock() const { return dir_.file("agent/s1.sock"); }
  DaemonAnswer answer(Source source) const {
    DaemonAnswer a;
    // The answer has to name the very socket the command exports; one for a different path is
    // ignored, as the s2 case below shows.
    a.path = sock();
    a.capability.source = source;
    return a;
  }
  Report describe(const std::string& command, const std::optional<DaemonAnswer>& a, bool opted_out = false) {
    return agent_state::describe(dir_.path(), command, a, opted_out, 500);
  }
  // Sockets are bound beneath this directory, and a Unix socket address holds only about a hundred
  // bytes of path.
  test::ShortDir dir_;
};

TEST_F(DescribeTest, WithoutAHostAnswerTheSocketIsFollowedAndProbed) {
  // No export: the shell inherits whatever agent it has.
  auto bare = describe("/bin/sh", std::nullopt);
  EXPECT_EQ(bare.owner, Owner::inherited);
  EXPECT_EQ(bare.state, State::unknown);
  EXPECT_EQ(bare.target_kind, TargetKind::none);
  EXPECT_FALSE(bare.exported || bare.path);

  // The legacy export, under the home, missing.
  auto legacy = describe("bash -c export SSH_AUTH_SOCK=~/.kel/agent.sock && exec sh", std::nullopt);
  EXPECT_EQ(legacy.owner, Owner::legacy_global_export);
  EXPECT_EQ(legacy.exported, "~/.kel/agent.sock");
  // The tilde is resolved against the home passed to describe(), not against the HOME variable.
  EXPECT_EQ(legacy.path, dir_.path() + "/.kel/agent.sock");
  EXPECT_EQ(legacy.state, State::dangling);
  EXPECT_EQ(legacy.target_kind, TargetKind::other);

  // Opted out: nothing is followed or probed.
  auto opted = describe(exportOf(sock()), std::nullopt, true);
  // The owner is read from the command's text, so opting out does not hide it; only the target and
  // the state are withheld.
  EXPECT_EQ(opted.owner, Owner::per_handle_export);
  EXPECT_EQ(opted.state, State::unknown);
  EXPECT_EQ(opted.target_kind, TargetKind::none);
  EXPECT_FALSE(opted.target);

  // Nine links in a row: eight are followed.
  ::mkdir(dir_.file("agent").c_str(), 0700);
  ::mkdir(dir_.file("l").c_str(), 0700);
  // The chain is s1.sock -> l/1 -> l/2 and so on up to l/8 -> l/9, with l/9 never made. The links
  // inside l are relative, so each must be resolved against its own directory. The first hop
  // reaches l/1 and the eighth l/8, which is why l/8 is the target reported.
  ASSERT_EQ(::symlink(dir_.file("l/1").c_str(), sock().c_str()), 0);
  for (int i = 1; i <= 8; ++i)
    ASSERT_EQ(::symlink(std::to_string(i + 1).c_str(), dir_.file("l/" + std::to_string(i)).c_str()), 0);
  auto chain = describe(exportOf(sock()), std::nullopt);
  EXPECT_EQ(chain.target, dir_.file("l/8"));
  EXPECT_EQ(chain.state, State::dangling);

  // A real agent at the end of one link, and an answer about another socket
  // changes nothing.
  ::unlink(sock().c_str());
  test::RealSshAgent agent(dir_.file("a.sock"));
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k")));
  ASSERT_EQ(::symlink(agent.path().c_str(), sock().c_str()), 0);
  // Had this answer been applied, Source::none would have given no_client. The keyed state and the
  // empty capability below show that it was not.
  DaemonAnswer other = answer(Source::none);
  other.path = dir_.file("agent/s2.sock");
  auto keyed = describe(exportOf(sock()), other);
  EXPECT_EQ(keyed.target, agent.path());
  EXPECT_EQ(keyed.state, State::keyed);
  EXPECT_EQ(keyed.identities, 1u);
  EXPECT_EQ(keyed.target_kind, TargetKind::other);
  EXPECT_FALSE(keyed.capability);
  // The agent still answers, now with no keys, which is what separates empty from dangling.
  ASSERT_TRUE(agent.removeAll());
  EXPECT_EQ(describe(exportOf(sock()), std::nullopt).state, State::empty);
}

TEST_F(DescribeTest, AHostThatServesTheSocketSaysWhatIsBehindIt) {
  ::mkdir(dir_.file("agent").c_str(), 0700);
  // The agent listens at the exported path itself and holds two keys, so a probe would succeed at
  // any point in this test. Every state below other than keyed therefore comes from the host's
  // answer or the opt-out, not from a failed connection.
  test::RealSshAgent agent(sock());
  ASSERT_TRUE(agent.ready());
  ASSERT_TRUE(agent.addNewKey(dir_.file("k1")));
  ASSERT_TRUE(agent.addNewKey(dir_.file("k2")));
  const std::string cmd = exportOf(sock());

  // Nothing would answer a fresh connection: not even probed.
  auto none = describe(cmd, answer(Source::none));
  EXPECT_EQ(none.state, State::no_client);
  EXPECT_EQ(none.target_kind, TargetKind::daemon_served);
  // Zero despite the two keys loaded above: the count is not filled in without a probe.
  EXPECT_EQ(none.identities, 0u);
  ASSERT_TRUE(none.capability);
  DaemonAnswer pending = answer(Source::none);
  // One pending declaration is enough to turn no_client into unknown, as a client may still turn
  // out to be behind the socket.
  pending.capability.pending_declarations = 1;
  EXPECT_EQ(describe(cmd, pending).state, State::unknown);
  EXPECT_EQ(describe(cmd, answer(Source::grant_blocked)).state, State::unknown);

  // A declared forwarded agent: named as the host says, probed through the
  // socket.
  DaemonAnswer declared = answer(Source::declared_client);
  // This path is only reported. The test creates nothing there, and the two identities below come
  // from probing sock().
  declared.upstream = "/tmp/ssh-abc123/agent.7";
  auto d = describe(cmd, declared);
  EXPECT_EQ(d.state, State::keyed);
  EXPECT_EQ(d.identities, 2u);
  EXPECT_EQ(d.upstream, "/tmp/ssh-abc123/agent.7");
  EXPECT_EQ(d.target_kind, TargetKind::daemon_served);
  EXPECT_FALSE(d.well_known_name);
  // Opting out wins even when the host has declared a client.
  EXPECT_EQ(describe(cmd, declared, true).state, State::unknown);

  // The home agent: 1Password's when the provider says so, unreachable
  // unless its route is ready.
  DaemonAnswer home = answer(Source::home_daemon);
  home.capability.provider = agent_state::Provider::onepassword;
  home_agent_route::Status ready;
  ready.outcome = home_agent_route::Outcome::ready;
  // home_agent holds either an inspected route status or HomeUnavailable, and the two lead to
  // different states below.
  home.capability.home_agent = ready;
  auto h = describe(cmd, home);
  EXPECT_EQ(h.state, State::keyed);
  EXPECT_EQ(h.identities, 2u);
  EXPECT_EQ(h.well_known_name, "1Password");
  EXPECT_TRUE(h.approval_gated);
  home.capability.home_agent = agent_state::HomeUnavailable{};
  // The agent at the socket is still alive with its two keys, so the unavailable home route alone
  // decides this.
  EXPECT_EQ(describe(cmd, home).state, State::unreachable);

  // The join's form carries every column.
  const auto joined = doctor_agent_probes::joinForm(h);
  // The report h was built before the home agent was made unavailable, so it still describes the
  // ready route.
  EXPECT_EQ(joined.state, shells_join::AgentState::keyed);
  EXPECT_EQ(joined.owner, shells_join::Owner::per_handle_export);
  EXPECT_EQ(joined.target_kind, shells_join::TargetKind::daemon_served);
  EXPECT_EQ(joined.path, sock());
  EXPECT_EQ(joined.well_known_name, "1Password");
  ASSERT_TRUE(joined.capability && joined.capability->home_agent);
  EXPECT_EQ(joined.capability->source, shells_join::AdmissionSource::home_daemon);
  EXPECT_EQ(joined.capability->home_agent->kind, shells_join::AgentHome::Kind::inspected);
  EXPECT_EQ(joined.capability->home_agent->outcome, "ready");
  EXPECT_TRUE(joined.capability->provider);
  // No policy was set on the answer, and the join's form spells that out as a word.
  EXPECT_EQ(joined.capability->policy, "absent");
}

// Strictness applies to the fields the reader uses. An unknown key such as "more" is ignored, but
// a duplicate key, a missing required field, 1.0 for an integer, an asid of 2147483648 (one past
// the 32-bit maximum) or an errno of 65536 refuses the whole answer. The responsible part is
// softer in places: an unfamiliar state reads as unknown, keeping the pid and dropping the name,
// yet "known" without a pid is refused.
TEST(LoginSessionAnswer, ReadStrictly) {
  constexpr std::uint8_t kTag = 34;
  using K = login_session::Session::Kind;
  // Longer than a kept name may be: the table expects the first 64 of these 70 characters, not a
  // refusal.
  const std::string name70(70, 'n');
  const struct {
    std::uint8_t tag;
    std::string payload;
    // False means the answer is refused; the remaining columns are then placeholders that are not
    // compared.
    bool ok;
    K kind;
    responsible::State who;
    std::int32_t pid;
    std::string name;
  } cases[] = {
      {kTag, R"({"state":"unsupported","responsible":{"state":"known","pid":7,"name":"kel"}})", true, K::unsupported,
       responsible::State::known, 7, "kel"},
      {kTag, R"({"state":"unsupported"})", true, K::unsupported, responsible::State::unknown, 0, ""},
      {kTag, R"({"state":"observed","asid":-7,"flags":16,"more":[1]})", true, K::observed, responsible::State::unknown,
       0, ""},
      {kTag, R"({"state":"unavailable","errno":13})", true, K::unavailable, responsible::State::unknown, 0, ""},
      {kTag, R"({"state":"unsupported","responsible":{"state":"gone","pid":9,"name":"x"}})", true, K::unsupported,
       responsible::State::unknown, 9, ""},
      {kTag, R"({"state":"unsupported","responsible":{"state":"known","pid":1,"name":")" + name70 + "\"}}", true,
       K::unsupported, responsible::State::known, 1, std::string(64, 'n')},
      {33, R"({"state":"unsupported"})", false, {}, {}, 0, ""},
      {kTag, "", false, {}, {}, 0, ""},
      {kTag, R"({"state":"unsupported","pad":")" + std::string(513 - 30, 'p') + "\"}", false, {}, {}, 0, ""},
      {kTag, R"({"state":"observed","asid":1})", false, {}, {}, 0, ""},
      {kTag, R"({"state":"observed","asid":2147483648,"flags":0})", false, {}, {}, 0, ""},
      {kTag, R"({"state":"observed","asid":1.0,"flags":0})", false, {}, {}, 0, ""},
      {kTag, R"({"state":"unavailable","errno":65536})", false, {}, {}, 0, ""},
      {kTag, R"({"state":"unsupported","state":"unsupported"})", false, {}, {}, 0, ""},
      {kTag, R"({"state":"gone"})", false, {}, {}, 0, ""},
      {kTag, R"({"state":"unsupported","responsible":{"state":"known","name":"kel"}})", false, {}, {}, 0, ""},
      {kTag, R"(["unsupported"])", false, {}, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto got = login_session::parseAnswer(c.tag, c.payload);
    // The result has two layers. Refused input is still a successful call with an empty optional
    // inside, so a bad answer from a host is not reported as an error.
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), c.ok);
    if (!c.ok) continue;
    const auto& a = **got;
    EXPECT_EQ(a.session.kind, c.kind);
    EXPECT_EQ(a.responsible.state, c.who);
    EXPECT_EQ(a.responsible.pid, c.pid);
    EXPECT_EQ(a.responsible.name, c.name);
  }
  // What a host writes, a reader takes back.
  auto written = login_session::encodeAnswer(responsible::recorded(42, "Terminal"));
  ASSERT_TRUE(written);
  auto read = login_session::parseAnswer(kTag, *written);
  // Both layers are checked before the double dereference below.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->responsible.name, "Terminal");
  const auto joined = doctor_agent_probes::joinForm(*read);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->session.kind, shells_join::Session::Kind::unsupported);
  EXPECT_TRUE(joined->responsible.known);
  EXPECT_EQ(joined->responsible.pid, 42);
}

}  // namespace
}  // namespace kel
