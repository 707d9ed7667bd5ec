// Launch command rendering: the example launch byte for byte and read back
// by a real sh, quoting, path expressions, the timing, forward, capability
// and token pieces, the remote attach environment, and the text of the
// direct shell attach launches (local invocation, remote command, release
// slot, notice words and the presentation-view marker).
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <map>
#include <string>

#include "remote/orchestrator.h"
#include "ssh/host_target.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace orchestrator_launch_test {

using namespace kel::orchestrator;

LocalLauncher example() {
  LocalLauncher l;
  l.term = "xterm-devivad";
  l.agent_declaration = "/run/a.sock";
  l.caps = "KEL_ATTACH_CAPS=history-apc-v1 ";
  l.program_resume = "KEL_PROGRAM_RESUME=on ";
  l.kel_home = "/home/u/.kel";
  l.keld = "/opt/kel/keld";
  return l;
}

std::string shellOutput(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(LaunchCommand, TheExampleRendersExactlyAndShReadsItBack) {
  LocalAttachWords words;
  words.tail = "attach --local-only s3";
  auto text = example().render(words);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "/usr/bin/env TERM=xterm-devivad KEL_TERM_PREFERENCE=xterm-devivad SSH_AUTH_SOCK='/run/a.sock' "
            "KEL_ATTACH_CAPS=history-apc-v1 KEL_HOME='/home/u/.kel' KEL_ATTENTION_BIN='/opt/kel/keld' "
            "KEL_ATTENTION_HOME='/home/u/.kel' KEL_PROGRAM_RESUME=on '/opt/kel/keld' attach --local-only s3");

  // The same assignments, with env in place of the executable, come back unchanged.
  LocalLauncher l = example();
  l.keld = "/usr/bin/env";
  l.home = "/home/it's";
  words.tail = "";
  words.forwards = {{"TERM", "screen"}, {"NOVALUE", std::nullopt}};
  auto run = l.render(words);
  ASSERT_TRUE(run);
  const std::string env = shellOutput("sh -c " + *quoteWord(*run, 1 << 16));
  for (const char* line : {"SSH_AUTH_SOCK=/run/a.sock\n", "KEL_ATTACH_CAPS=history-apc-v1\n",
                           "KEL_HOME=/home/u/.kel\n", "KEL_ATTENTION_BIN=/usr/bin/env\n", "HOME=/home/it's\n",
                           "TERM=screen\n", "KEL_TERM_PREFERENCE=screen\n", "KEL_PROGRAM_RESUME=on\n"}) {
    EXPECT_NE(env.find(std::string("\n") + line), std::string::npos) << line << env;
  }
  EXPECT_EQ(env.find("NOVALUE"), std::string::npos);
}

TEST(LaunchCommand, Pieces) {
  EXPECT_EQ(*quoteWord("it's", 100), "'it'\"'\"'s'");
  EXPECT_EQ(quoteWord(std::string(99, 'a'), 100).error(), kel::Error::BufferTooSmall);
  EXPECT_EQ(shellPathExpression("~/src/it's"), "\"$HOME\"/'src/it'\"'\"'s'");
  EXPECT_EQ(shellPathExpression("/srv/x"), "'/srv/x'");
  EXPECT_EQ(shellPathExpression("~user"), "'~user'");
  EXPECT_EQ(shellPathExpression("~"), "\"$HOME\"");
  EXPECT_EQ(shellPathExpression(std::string(2047, 'x')), std::nullopt);

  ClientTiming timing;
  timing.source = ClientTiming::Source::ios;
  EXPECT_EQ(*timingAssignment(timing), "KEL_PANE_OPEN_TIMING=v1,ios,na,na,na,na ");
  timing.gui_request_ms = 5;
  timing.rpc_verify_rounds = 2;
  timing.mint_ms = 9;
  EXPECT_EQ(*timingAssignment(timing), "KEL_PANE_OPEN_TIMING=v1,ios,5,na,2,9 ");
  EXPECT_EQ(*timingAssignment(std::nullopt), "");

  EXPECT_EQ(*mintForwardEnvironment({{"TERM", "screen"}}), "TERM='screen' KEL_TERM_PREFERENCE='screen' ");
  EXPECT_EQ(*mintForwardEnvironment({}), "");

  TokenArgument token;
  EXPECT_EQ(*formatTokenArgument(token), "");
  token.kind = TokenArgument::Kind::fd;
  token.fd = 7;
  EXPECT_EQ(*formatTokenArgument(token), "--release-token-fd 7 ");
  token.kind = TokenArgument::Kind::file;
  token.reference[15] = 1;
  EXPECT_EQ(*formatTokenArgument(token), "--release-token-file " + std::string(31, '0') + "1 ");
  token.kind = TokenArgument::Kind::reference_slot;
  EXPECT_EQ(*formatTokenArgument(token), "--release-token-file ");

  LocalLauncher l = example();
  LocalAttachWords words;
  words.tail = "attach s1";
  l.agent_declaration = "";
  EXPECT_NE(l.render(words)->find("KEL_TERM_PREFERENCE=xterm-devivad SSH_AUTH_SOCK= KEL_ATTACH"), std::string::npos);
  l.agent_declaration.reset();
  EXPECT_EQ(l.render(words)->find("SSH_AUTH_SOCK"), std::string::npos);
}

TEST(LaunchCommand, OrchestratorPieces) {
  kel::test::TempHome home;
  InitOptions opts;
  opts.self_identity.kind = SelfIdentitySource::Kind::none;
  opts.attach_history_apc = true;
  opts.attach_operator_presence = true;
  auto orch = std::move(*SessionOrchestrator::init("localhost", opts));
  EXPECT_EQ(orch->capsAssignment(false), "KEL_ATTACH_CAPS=history-apc-v1,operator-presence-v1 ");
  EXPECT_EQ(orch->capsAssignment(true), "");
  EXPECT_EQ(orch->programResumeAssignment(), "KEL_PROGRAM_RESUME=on ");
  orch->program_resume_reader = [](std::string_view) -> std::string_view { return "KEL_PROGRAM_RESUME=off "; };
  EXPECT_EQ(orch->programResumeAssignment(), "KEL_PROGRAM_RESUME=off ");

  orch->term = "xterm-devivad";
  orch->term_explicit = false;
  auto env = orch->remoteAttachEnvironment("~/.kel");
  ASSERT_TRUE(env);
  EXPECT_EQ(*env,
            "TERM=xterm-256color KEL_TERM_PREFERENCE=xterm-devivad TERMINFO=\"$HOME/.terminfo\" KEL_HOME=~/.kel "
            "KEL_ATTENTION_BIN=~/.kel/bin/keld KEL_ATTENTION_HOME=~/.kel ZDOTDIR=~/.kel/zdot ");
  EXPECT_EQ(orch->remoteAttachEnvironment("~/a b").error(), kel::Error::InvalidRemoteHome);
  EXPECT_EQ(orch->remoteAttachEnvironment("~/../x").error(), kel::Error::InvalidRemoteHome);
}

}  // namespace

namespace orchestrator_launch_test {

TEST(LaunchCommand, ReconnectWordsInvocationsAndStaging) {
  kel::test::TempHome home;
  // The run target is the kel command: this test program never is one.
  kel::test::EnvGuard env;
  env.set("KEL_BINARY_PATH", KEL_BINARY);
  InitOptions opts;
  opts.self_identity.kind = SelfIdentitySource::Kind::none;
  auto local = std::move(*SessionOrchestrator::init("localhost", opts));
  auto remote = std::move(*SessionOrchestrator::init("h", opts));
  EXPECT_EQ(*local->shellReconnectWords("s4.g2"), "attach --local-only --no-create --expect-backing 's4.g2' 's4'");
  EXPECT_EQ(*remote->shellReconnectWords("s4.g2"), "attach --no-create --expect-backing 's4.g2' 's4'");
  EXPECT_EQ(remote->shellReconnectWords("a.b").error(), kel::Error::InvalidShellIdentity);
  EXPECT_EQ(*remote->shellReconnectWords("work"), "attach --no-create --expect-backing 'work' 'work'");

  remote->remote_home = "~/.kel";
  auto staged = remote->remoteStageCommand("s3", std::nullopt);
  ASSERT_TRUE(staged);
  // Run only when the launcher can be: else the host's line says it has no
  // kel, closed by the fields the stage that reads it tells.
  EXPECT_TRUE(staged->starts_with("if test -e ~/.kel/bin/keld || test -h ~/.kel/bin/keld; then ")) << *staged;
  EXPECT_NE(staged->find("ZDOTDIR=~/.kel/zdot ~/.kel/bin/keld _release-transfer-stage-v1 's3'; else printf '%s\\n' "
                         "'NoInstalledDaemon: this host'\"'\"'s home has no kel installed; run `kel up h --no-attach` "
                         "to install it refusal={\"error\":\"NoInstalledDaemon\""),
            std::string::npos)
      << *staged;
  EXPECT_TRUE(staged->ends_with("}' >&2; exit 1; fi")) << *staged;
  auto expected = remote->remoteStageCommand("s3", std::string_view("s3.g1"));
  EXPECT_NE(expected->find("/bin/keld _release-transfer-stage-v1 --expect-backing 's3.g1' 's3'; else"), std::string::npos)
      << *expected;

  if (local->host_run_target) {
    auto launch = local->buildDaemonAttachInvocation("attach --local-only s3", true, "KEL_LAUNCH_DIAGNOSTIC_V1=1:x ");
    ASSERT_TRUE(launch) << kel::errorName(launch.error());
    EXPECT_TRUE(launch->ends_with(" attach --local-only s3")) << *launch;
    EXPECT_EQ(launch->find("KEL_ATTACH_CAPS="), std::string::npos);
    EXPECT_EQ(launch->find("KEL_LAUNCH_DIAGNOSTIC_V1"), std::string::npos);
  }
}

}  // namespace

namespace orchestrator_launch_test {

kel::Result<std::string> fakeExport(std::string_view home, std::string_view handle) {
  return "export SSH_AUTH_SOCK=" + std::string(home) + "/agent/" + std::string(handle) + ".sock && ";
}

// The word a host is typed as travels with its options; a destination
// known only by its registry row has none.
TEST(AttachLaunch, AHostsOptionsCarryTheWordItIsTypedAs) {
  kel::host_target::HostTarget target;
  target.name = "lo";
  EXPECT_EQ(InitOptions::forHost(target).host_qualifier, std::optional<std::string_view>("lo"));
  EXPECT_FALSE(InitOptions::forHost(std::nullopt, false).host_qualifier);
}

TEST(AttachLaunch, NoticeWordsAndTheViewMarker) {
  using kel::presentation_cli::Ineligible;
  EXPECT_EQ(privateWords(std::nullopt), "");
  EXPECT_EQ(privateWords(Ineligible{Ineligible::Tag::unsupported, {}}),
            "--kel-internal-presentation-notice-v1 unsupported ");
  EXPECT_EQ(privateWords(Ineligible{Ineligible::Tag::declined, kel::presentation_wire::Reason::window_closed}),
            "--kel-internal-presentation-notice-v1 declined.window_closed ");

  const std::string view(32, 'a');
  const std::string marker = "--kel-internal-presentation-view-v1 ";
  struct Case {
    std::string words;
    std::optional<std::string> view;
  } cases[] = {
      {"attach " + marker + view + " 's1'", view},
      {"attach " + marker + view, view},
      {"attach " + marker + view + " " + marker + view + " 's1'", std::nullopt},
      {"attach " + marker + std::string(31, 'a') + " 's1'", std::nullopt},
      {"attach " + marker + std::string(31, 'a') + "A 's1'", std::nullopt},
      {"attach " + marker + view + "b 's1'", std::nullopt},
      {"attach 's1'", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(presentationView(c.words), c.view) << c.words;
}

TEST(AttachLaunch, LocalInvocationAndItsBinding) {
  kel::test::TempHome home;
  kel::test::EnvGuard env;
  env.set("KEL_BINARY_PATH", KEL_BINARY);
  InitOptions opts;
  opts.self_identity.kind = SelfIdentitySource::Kind::none;
  auto local = std::move(*SessionOrchestrator::init("localhost", opts));
  local->agent_export_prefix = fakeExport;
  if (!local->host_run_target) GTEST_SKIP() << "no run target for this home";
  const std::string agent = "export SSH_AUTH_SOCK=" + local->kel_home + "/agent/s3.sock && ";
  const std::string tail =
      "unset DIRENV_DIR DIRENV_DIFF DIRENV_WATCHES DIRENV_FILE BASH_ENV && export KEL_HOME && exec ${SHELL:-/bin/bash} -l";

  AttachLaunchRequest request;
  request.name = "s3";
  request.cwd = "~/src";
  auto invocation = local->localAttachInvocation(request);
  ASSERT_TRUE(invocation) << kel::errorName(invocation.error());
  EXPECT_TRUE(invocation->prefix.ends_with("attach --local-only ")) << invocation->prefix;
  EXPECT_NE(invocation->prefix.find("ZDOTDIR="), std::string::npos);
  EXPECT_EQ(invocation->suffix,
            "'s3' -- bash -c " + *quoteWord(agent + "cd -- \"$HOME\"/'src' && " + tail, 8192));

  // A local exec carries its directory in its own piece; the script only exits.
  request.exec_argv = std::vector<std::string>{"vim", "a.txt"};
  request.name = "s3.g1";
  EXPECT_EQ(*local->attachTail(request), "'s3.g1' -- bash -c 'exit 1' kel-exec '~/src' 'vim' 'a.txt'");

  // Bound without a token: no pipe, prefix and suffix; with one, a pipe
  // whose read end gives the token and a descriptor argument between them.
  auto launch = local->directShellAttachLaunch(request);
  ASSERT_TRUE(launch) << kel::errorName(launch.error().error);
  EXPECT_EQ(launch->kind, DirectAttachLaunch::Kind::local);
  auto bound = launch->bind();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->pipe, -1);
  EXPECT_EQ(bound->command, launch->invocation.prefix + launch->invocation.suffix);

  auto* authority = *kel::release_authority::ReleaseAuthority::create("token-of-s3");
  request.release_authority = authority;
  auto carried = local->directShellAttachLaunch(request);
  authority->drop();
  ASSERT_TRUE(carried) << kel::errorName(carried.error().error);
  auto piped = carried->bind();
  ASSERT_TRUE(piped);
  ASSERT_GE(piped->pipe, 3);
  EXPECT_EQ(piped->command, carried->invocation.prefix + "--release-token-fd " + std::to_string(piped->pipe) + " " +
                                carried->invocation.suffix);
  char buf[64];
  const ssize_t n = ::read(piped->pipe, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? std::size_t(n) : 0), "token-of-s3");
  ::close(piped->pipe);
}

TEST(AttachLaunch, RemoteCommandTextAndItsReleaseSlot) {
  kel::test::TempHome home;
  InitOptions opts;
  opts.self_identity.kind = SelfIdentitySource::Kind::none;
  opts.attach_history_apc = true;
  auto remote = std::move(*SessionOrchestrator::init("h", opts));
  remote->agent_export_prefix = fakeExport;
  remote->remote_home = "/home/u/.kel";
  remote->term = "xterm-devivad";
  remote->term_explicit = false;
  const std::string tail =
      "unset DIRENV_DIR DIRENV_DIFF DIRENV_WATCHES DIRENV_FILE BASH_ENV && export KEL_HOME && exec ${SHELL:-/bin/bash} -l";

  AttachLaunchRequest request;
  request.name = "s3";
  request.cwd = "~/proj";
  TokenArgument none;
  auto text = remote->remoteAttachCommand(request, none, nullptr);
  ASSERT_TRUE(text) << kel::errorName(text.error());
  EXPECT_EQ(*text,
            "cd -- \"$HOME\"/'proj' && TERM=xterm-256color KEL_TERM_PREFERENCE=xterm-devivad "
            "TERMINFO=\"$HOME/.terminfo\" KEL_HOME=/home/u/.kel KEL_ATTENTION_BIN=/home/u/.kel/bin/keld "
            "KEL_ATTENTION_HOME=/home/u/.kel ZDOTDIR=/home/u/.kel/zdot SSH_AUTH_SOCK= KEL_ATTACH_CAPS=history-apc-v1 "
            "KEL_PROGRAM_RESUME=on /home/u/.kel/bin/keld attach 's3' -- bash -c " +
                *quoteWord("export SSH_AUTH_SOCK=/home/u/.kel/agent/s3.sock && " + tail, 8192));

  // A remote exec: the script exits, the directory travels in the cd.
  request.exec_argv = std::vector<std::string>{"vim", "a.txt"};
  EXPECT_TRUE(remote->remoteAttachCommand(request, none, nullptr)
                  ->ends_with("attach 's3' -- bash -c 'exit 1' kel-exec '' 'vim' 'a.txt'"));

  // Detached: the flags, no capability assignment.
  request.exec_argv.reset();
  request.cwd.reset();
  request.detached = true;
  auto detached = remote->remoteAttachCommand(request, none, nullptr);
  EXPECT_EQ(detached->find("KEL_ATTACH_CAPS="), std::string::npos);
  EXPECT_NE(detached->find("/bin/keld attach --detached 's3' -- bash -c "), std::string::npos) << *detached;
  // Its refusal record comes back on ssh's standard output, which carries
  // nothing else; an attached one asks for none.
  EXPECT_NE(detached->find(" KEL_START_REFUSAL_FD=3 /home/u/.kel/bin/keld attach "), std::string::npos) << *detached;
  EXPECT_TRUE(detached->ends_with("' 3>&1 >/dev/null")) << *detached;
  EXPECT_EQ(text->find("KEL_START_REFUSAL_FD"), std::string::npos) << *text;
  request.creation_agent = SessionOrchestrator::CreationAgent::automatic;
  EXPECT_NE(remote->attachTail(request)->find("--detached --agent-grant=auto 's3'"), std::string::npos);
  // A start that does not forward the agent is kept from a socket another
  // session of the master was forwarded: no agent socket, no grant.
  detached = remote->remoteAttachCommand(request, none, nullptr);
  EXPECT_NE(detached->find(" SSH_AUTH_SOCK= "), std::string::npos) << *detached;
  EXPECT_NE(detached->find("/bin/keld attach --detached 's3' -- bash -c "), std::string::npos) << *detached;
  // One that forwards takes what sshd hands its session, as its grant, and
  // tells the shell its start forwarded; an attached start with a grant
  // too, never one that refused the agent.
  remote->forward_agent = true;
  detached = remote->remoteAttachCommand(request, none, nullptr);
  EXPECT_EQ(detached->find(" SSH_AUTH_SOCK= "), std::string::npos) << *detached;
  EXPECT_NE(detached->find("/bin/keld attach --detached --agent-grant=auto --agent-forwarded 's3' -- bash -c "),
            std::string::npos)
      << *detached;
  request.detached = false;
  auto attached = remote->remoteAttachCommand(request, none, nullptr);
  EXPECT_NE(attached->find("/bin/keld attach --agent-grant=auto --agent-forwarded 's3' -- bash -c "),
            std::string::npos)
      << *attached;
  request.detached = true;
  request.agent_refused = true;
  detached = remote->remoteAttachCommand(request, none, nullptr);
  EXPECT_EQ(detached->find("--agent-forwarded"), std::string::npos) << *detached;
  request.agent_refused = false;
  remote->forward_agent = false;
  // A host typed by a word hands the word to the attach it runs, so what
  // the host prints into the terminal names its shells as typed here.
  remote->host_qualifier = "lo";
  detached = remote->remoteAttachCommand(request, none, nullptr);
  EXPECT_NE(detached->find(" KEL_HOST_QUALIFIER='lo' "), std::string::npos) << *detached;
  // And the ssh words that reach the host from here, through which an
  // attach in a terminal types the remedies it prints.
  EXPECT_NE(detached->find(" KEL_HOST_REACH='ssh "), std::string::npos) << *detached;
  remote->host_qualifier.reset();
  detached = remote->remoteAttachCommand(request, none, nullptr);
  EXPECT_EQ(detached->find("KEL_HOST_REACH="), std::string::npos) << *detached;

  // A release slot: the prefix ends with the option, the suffix begins
  // with the space after the reference.
  request.detached = false;
  request.creation_agent = SessionOrchestrator::CreationAgent::none;
  TokenArgument slot;
  slot.kind = TokenArgument::Kind::reference_slot;
  std::size_t at = 0;
  auto slotted = remote->remoteAttachCommand(request, slot, &at);
  ASSERT_TRUE(slotted);
  EXPECT_TRUE(slotted->substr(0, at).ends_with("/bin/keld attach --release-token-file ")) << *slotted;
  EXPECT_TRUE(slotted->substr(at).starts_with(" 's3' -- bash -c ")) << *slotted;

  request.name = "a.b";
  EXPECT_EQ(remote->attachTail(request).error(), kel::Error::InvalidShellIdentity);
  request.name = "s3";
  request.exec_argv = std::vector<std::string>{};
  EXPECT_EQ(remote->attachTail(request).error(), kel::Error::ExecEmptyArgv);
  // The reconnect words carry the notice.
  EXPECT_EQ(*remote->shellReconnectWords(
                "s4.g2", kel::presentation_cli::Ineligible{kel::presentation_cli::Ineligible::Tag::refused, {}}),
            "attach --kel-internal-presentation-notice-v1 refused --no-create --expect-backing 's4.g2' 's4'");
}

}  // namespace
