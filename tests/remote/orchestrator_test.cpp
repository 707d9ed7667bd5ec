// The session orchestrator as a library: construction (local entries, the
// remote home choice and its refusals, the terminal type, budgets), the
// start-failure store, the payload and run-target searches, daemon
// verification against fake RPC servers, the tunnel's health and watcher,
// the local preparation election's files, and a local road whose daemon
// answers another version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/build_hash.h"
#include "base/build_order.h"
#include "base/build_order_marker.h"
#include "base/fs_compat.h"
#include "base/home_admission.h"
#include "remote/deploy.h"
#include "remote/local_preparation.h"
#include "remote/orchestrator.h"
#include "support/answering_daemon.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace orchestrator_test {

namespace fs = std::filesystem;
using kel::Error;
using kel::orchestrator::InitOptions;
using kel::orchestrator::RemoteHomeSource;
using kel::orchestrator::SessionOrchestrator;

// Builds an orchestrator for tests that expect construction to work. A failure is recorded without
// ending the test and gives null, so callers assert on the pointer before using it. Tests of
// refusals call init directly to see the error.
std::unique_ptr<SessionOrchestrator> build(std::string_view host, const InitOptions& opts = {}) {
  auto built = SessionOrchestrator::init(host, opts);
  EXPECT_TRUE(built) << (built ? "" : kel::errorName(built.error()));
  return built ? std::move(*built) : nullptr;
}

TEST(OrchestratorInit, LocalEntriesAreExactBytes) {
  kel::test::TempHome home;
  kel::test::EnvGuard env;
  // A remote home from the environment would take the place of the derived "~/.kel" that the rows
  // expect.
  env.unset("KEL_REMOTE_HOME");
  InitOptions opts;
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
  // Names are compared as spelled: "LOCALHOST" and "localhost." commonly lead to the same machine,
  // yet they count as remote hosts.
  const struct {
    const char* host;
    bool local;
  } cases[] = {{"local", true},      {"localhost", true},   {"127.0.0.1", true},
               {"::1", true},        {"LOCALHOST", false},  {"localhost.", false}};
  for (const auto& c : cases) {
    auto o = build(c.host, opts);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->is_local, c.local) << c.host;
    EXPECT_EQ(o->remote_home, "~/.kel") << c.host;
    EXPECT_EQ(o->remote_home_source, RemoteHomeSource::derived) << c.host;
    EXPECT_FALSE(o->self_targeting) << c.host;
    // The local socket path follows the temporary home, so these tests do not touch the home of
    // the user who runs them.
    EXPECT_EQ(o->local_sock_path, home.path() + "/kel.sock");
    EXPECT_EQ(o->last_failure_code, kel::session_start_error::Code::generic);
  }
}

TEST(OrchestratorInit, TerminalTypeAndShutdownBudget) {
  kel::test::TempHome home;
  kel::test::EnvGuard env;
  // Thirty-two characters are still accepted, and the longer run of x in the table is refused. The
  // table keeps a pointer into this string, so it must live as long as the rows are used.
  const std::string allowed32(32, 'x');
  // The flag tells whether the terminal type came from the caller, so a default can be told from a
  // choice. A refused row stops at its error, and its flag is not looked at.
  const struct {
    const char* term;
    std::optional<std::string> expect;  // none: UnsafeTerm
    bool explicit_term;
  } terms[] = {{"", "xterm-devivad", false},
               {"xterm-256color", "xterm-256color", true},
               {allowed32.c_str(), allowed32, true},
               {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", std::nullopt, false},
               {"a b", std::nullopt, false},
               {"a/b", std::nullopt, false}};
  for (const auto& t : terms) {
    InitOptions opts;
    opts.term = t.term;
    auto built = SessionOrchestrator::init("localhost", opts);
    if (!t.expect) {
      ASSERT_FALSE(built) << t.term;
      EXPECT_EQ(built.error(), Error::UnsafeTerm);
      continue;
    }
    ASSERT_TRUE(built) << t.term;
    EXPECT_EQ((*built)->term, *t.expect);
    EXPECT_EQ((*built)->term_explicit, t.explicit_term);
  }
  // The accepted range is 100 to 30000 with both ends included. A value outside it is not moved to
  // the nearest end but replaced by the default: "99" gives 1000, not 100.
  const struct {
    const char* value;
    std::uint32_t ms;
  } budgets[] = {{"99", 1000}, {"30001", 1000}, {"abc", 1000}, {"", 1000}, {"100", 100}, {"30000", 30000}};
  for (const auto& b : budgets) {
    env.set("KEL_TUNNEL_SHUTDOWN_MS", b.value);
    EXPECT_EQ(kel::orchestrator::tunnelShutdownMsFromEnv(), b.ms) << b.value;
  }
}

TEST(OrchestratorInit, SelfTargetingHomesAndRefusals) {
  kel::test::TempHome home;
  kel::test::EnvGuard env;
  env.unset("KEL_REMOTE_HOME");
  InitOptions opts;
  // A fixed identity gives the test its own host name to match, so the result does not depend on
  // the machine it runs on.
  opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::fixed;
  opts.self_identity.fixed.local_host_name = "me";
  auto me = build("me", opts);
  ASSERT_TRUE(me);
  EXPECT_EQ(me->remote_home, "~/.kel-self-2744ccd1");
  EXPECT_TRUE(me->self_targeting);
  // "ME" also gets a self home, so the match with the local name "me" ignores case. The suffix
  // follows the spelling, though, and the two spellings end up in different homes.
  auto upper = build("ME", opts);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->remote_home, "~/.kel-self-7021db86");

  env.set("KEL_REMOTE_HOME", "/abs");
  std::optional<std::string> refusal;
  // The refusal is reported twice in different wording: as a warning on stderr and as a sentence
  // in the caller's slot.
  opts.home_refusal_out = &refusal;
  kel::test::StderrCapture err;
  auto box = SessionOrchestrator::init("box", opts);
  err.finish();
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error(), Error::InvalidRemoteHome);
  const std::string warning =
      "host=box home=/abs source=KEL_REMOTE_HOME: InvalidRemoteHome; Select a valid isolated home outside the "
      "account .kel and the local client home";
  const std::string text = err.text();
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  // The first and the last occurrence are at the same place, so the warning was printed exactly
  // once.
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "one warning";
  EXPECT_EQ(refusal, "Host 'box' selected home '/abs' from KEL_REMOTE_HOME: InvalidRemoteHome. Select a valid "
                     "isolated home outside the account .kel and the local client home");

  // A slot that already holds a message keeps it: the first refusal wins.
  refusal = "earlier";
  EXPECT_FALSE(SessionOrchestrator::init("box", opts));
  EXPECT_EQ(refusal, "earlier");

  // The variable is removed so that the homes selected through the options decide the rows below.
  env.unset("KEL_REMOTE_HOME");
  // A selected home must name a directory below "~". A bare "~" or "~/", a space and a ".."
  // component are refused, while a component that begins with a dot is fine, as in "~/x/.y-z_1".
  const struct {
    const char* home;
    bool ok;
  } homes[] = {{"~/", false}, {"~", false}, {"~/a b", false}, {"~/a/../b", false}, {"~/x/.y-z_1", true}};
  for (const auto& h : homes) {
    // New options for each row, so neither the fixed identity nor the refusal slot from above
    // carries over.
    InitOptions chosen;
    chosen.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
    chosen.remote_home.kind = kel::orchestrator::RemoteHomeSelection::Kind::selected;
    chosen.remote_home.selected = h.home;
    auto o = SessionOrchestrator::init("box", chosen);
    EXPECT_EQ(o.has_value(), h.ok) << h.home;
    if (o) {
      EXPECT_EQ((*o)->remote_home_source, RemoteHomeSource::option);
    }
  }
  // A home resolved elsewhere is held to the same rule, but may be the
  // absolute home of an enrolled home target.
  struct Resolved {
    const char* home;
    bool ok;
  } resolved_homes[] = {{"/srv/kel", true}, {"/srv/a b", false}, {"/srv/../x", false}, {"/", false}, {"srv", false}};
  for (const auto& h : resolved_homes) {
    // The options hold a pointer to this value, so it has to outlive the init call.
    kel::orchestrator::ResolvedRemoteHome given{h.home, false};
    InitOptions resolved;
    resolved.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
    resolved.remote_home.kind = kel::orchestrator::RemoteHomeSelection::Kind::resolved;
    resolved.remote_home.resolved = &given;
    auto o = SessionOrchestrator::init("box", resolved);
    EXPECT_EQ(o.has_value(), h.ok) << h.home;
    if (o) {
      EXPECT_EQ((*o)->remote_home, h.home);
    } else {
      EXPECT_EQ(o.error(), Error::InvalidRemoteHome);
    }
  }
}

TEST(OrchestratorInit, LocalEntryConfiguredHomeMustBeThisHome) {
  kel::test::TempHome home;
  kel::test::TempDir other;
  ::chmod(other.path().c_str(), 0700);
  // The link is another spelling of this process's home. It is accepted, so the check goes by the
  // directory reached and not by the text of the path.
  const std::string link = other.path() + "/link";
  fs::create_directory_symlink(home.path(), link);
  InitOptions same;
  same.configured_remote_home = link;
  EXPECT_TRUE(build("localhost", same));
  // Another existing directory is refused even though it is well formed, because a local entry
  // cannot be served from a home other than the one this process uses.
  InitOptions elsewhere;
  elsewhere.configured_remote_home = other.path();
  std::optional<std::string> refusal;
  elsewhere.home_refusal_out = &refusal;
  auto refused = SessionOrchestrator::init("localhost", elsewhere);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::InvalidRemoteHome);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("A local entry must name this process's admitted isolated KEL_HOME"), std::string::npos);
}

TEST(OrchestratorFailureStore, TakeClearAndMissingBinary) {
  kel::test::TempHome home;
  auto o = build("h");
  ASSERT_TRUE(o);
  o->recordMissingBinaryFailure(kel::orchestrator::RemoteOs::macos, kel::orchestrator::RemoteArch::aarch64);
  EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::no_binary_for_arch);
  // Taking moves the message out, so the second take finds none. The failure code stays, and a
  // caller can still ask for it after the text is gone.
  EXPECT_EQ(o->takeFailureMessage(), "No local kel binary for remote platform macos/aarch64 on h. This Kel build "
                                     "supports linux/macos \u00d7 x86_64/aarch64.");
  EXPECT_EQ(o->takeFailureMessage(), std::nullopt);
  EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::no_binary_for_arch);
  o->setFailureMessageOwned("first", kel::session_start_error::Code::deploy_timeout);
  // A later failure replaces both text and code. This differs from the refusal slot of init, where
  // the first message wins.
  o->setFailureMessageOwned("second", kel::session_start_error::Code::rpc_tunnel_failed);
  EXPECT_EQ(o->dupeFailureMessage(), "second");
  EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::rpc_tunnel_failed);
  // Clearing resets the code to generic as well, whereas taking the message leaves it alone.
  o->clearFailureMessage();
  EXPECT_EQ(o->dupeFailureMessage(), std::nullopt);
  EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::generic);
}

TEST(OrchestratorConnect, LocalEntryNeedsNoSsh) {
  kel::test::TempHome home;
  kel::test::EnvGuard env;
  // No ssh can be found in this PATH, so the connect would fail if a local entry tried to run one.
  env.set("PATH", "/nonexistent");
  auto o = build("localhost");
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->connectCapturingWithSelection(nullptr, nullptr));
  EXPECT_TRUE(o->ssh_connected);
  // The entry counts as connected without an SSH target ever having been resolved.
  EXPECT_FALSE(o->resolved_ssh_target);
}

// ---- payloads and run targets ----------------------------------------------------

TEST(OrchestratorPayloads, ExplicitBinaryPathAndItsMends) {
  kel::test::TempHome home;
  kel::test::TempDir dir;
  kel::test::EnvGuard env;
  // The explicit path is taken for each operating system and architecture without a look at the
  // contents: the file holds a single letter and still fills all the slots.
  const std::string file = dir.path() + "/keld-any";
  kel::test::writeFile(file, "x");
  env.set("KEL_BINARY_PATH", file);
  auto o = build("box");
  ASSERT_TRUE(o);
  for (auto& os : o->local_binaries) {
    for (auto& payload : os) EXPECT_EQ(payload, file);
  }
  EXPECT_EQ(o->host_run_target, file);

  const auto resolver = kel::orchestrator::BinaryResolver::forRunningExecutable();
  // The relative name does exist once the working directory is changed to dir, so it is ignored
  // for being relative. The other path is absolute but names no file.
  for (const std::string& ignored : {dir.path() + "/missing", std::string("keld-any")}) {
    env.set("KEL_BINARY_PATH", ignored);
    ::chdir(dir.path().c_str());
    EXPECT_EQ(kel::orchestrator::explicitBinaryPath(), std::nullopt) << ignored;
  }
  env.unset("KEL_BINARY_PATH");
  env.set("KEL_APP_RESOURCES", "");
  EXPECT_EQ(kel::orchestrator::appResourcesDirectory(), std::nullopt);
  // This test program links the libraries but is not the kel command: it is
  // neither its own payload nor its own run target.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(resolver.standalone));
  EXPECT_EQ(kel::orchestrator::findDeployPayload(resolver, home.path(), kel::orchestrator::RemoteOs::linux,
                                                 kel::orchestrator::RemoteArch::x86_64),
            std::nullopt);
  // With neither candidates nor a standalone executable in the resolver, the search for a run
  // target comes back empty as well.
  EXPECT_FALSE(kel::orchestrator::findHostRunSelection(resolver, home.path()).has_value());
  // The kel command's resolver: without candidates, linux/x86_64 is that
  // executable and the rest none.
  const kel::orchestrator::BinaryResolver kel_command{resolver.exe_dir,
                                                      kel::orchestrator::PortableLinux{KEL_BINARY}};
  EXPECT_EQ(kel::orchestrator::findDeployPayload(kel_command, home.path(), kel::orchestrator::RemoteOs::linux,
                                                 kel::orchestrator::RemoteArch::x86_64),
            std::string(KEL_BINARY));
  EXPECT_EQ(kel::orchestrator::findDeployPayload(kel_command, home.path(), kel::orchestrator::RemoteOs::macos,
                                                 kel::orchestrator::RemoteArch::aarch64),
            std::nullopt);
  ::chdir("/");
}

TEST(OrchestratorPayloads, MachORunTargetIsSkippedWithOneWarning) {
  kel::test::TempHome home;
  kel::test::TempDir dir;
  kel::test::EnvGuard env;
  env.unset("KEL_BINARY_PATH");
  env.unset("KEL_APP_RESOURCES");
  const std::string macho = dir.path() + "/keld";
  // The length is given explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  kel::test::writeFile(macho, std::string("\xcf\xfa\xed\xfe\x07\x00\x00\x01", 8) + std::string(64, '\0'));
  // The resolver looks in dir, where the Mach-O file lies under the name of a candidate. The
  // portable executable "/self" is what remains to fall back on.
  kel::orchestrator::BinaryResolver resolver{dir.path(), kel::orchestrator::PortableLinux{"/self"}};
  kel::test::StderrCapture err;
  auto first = kel::orchestrator::findHostRunSelection(resolver, home.path());
  // The second search meets the same file again. It must give the same result without repeating
  // the warning.
  auto second = kel::orchestrator::findHostRunSelection(resolver, home.path());
  err.finish();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<kel::orchestrator::RunCurrentImage>(*first));
  const std::string warning = "run target candidate " + macho +
                              " is a Mach-O (macOS) executable - skipping it, this platform cannot exec it (#377)";
  const std::string text = err.text();
  // At most once per process (another test may have warned first).
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
}

// ---- verification ------------------------------------------------------------------


std::string tunnelSocket(const std::string& home) {
  fs::create_directories(home + "/run/tunnels/s");
  return home + "/run/tunnels/s/0123456789abcdef.sock";
}

TEST(OrchestratorVerify, VersionVerdicts) {
  kel::test::TempHome home;
  const std::string own(kel::build_order_marker::ownBuild().versionText());
  const std::string s = tunnelSocket(home.path());
  using V = SessionOrchestrator::DaemonVerify;
  // Each row is one daemon reply with the verdict and the stored message it must lead to. Rows
  // without a message expect that no failure is recorded.
  const struct {
    std::string reply;
    V verdict;
    std::optional<std::string> message;
    // The reply to a question that names no expected version. Without one, as in the last row, the
    // daemon's version stays unreadable in the message.
    std::optional<std::string> unexpecting_reply = std::nullopt;
  } cases[] = {
      {R"({"version":")" + own + R"("})", V::reachable, std::nullopt},
      {R"({"version":"0.0.1"})", V::version_mismatch,
       "The kel daemon on " + s + " reports version 0.0.1, but this kel is " + own +
           ". Stop it on box (there: KEL_HOME=~/.kel ~/.kel/bin/keld daemon --stop) and start it again from here: "
           "`kel up box --no-attach`."},
      {"not json", V::version_mismatch,
       "The kel daemon on " + s + " reports version an unreadable version, but this kel is " + own +
           ". Stop it on box (there: KEL_HOME=~/.kel ~/.kel/bin/keld daemon --stop) and start it again from here: "
           "`kel up box --no-attach`."},
      // A daemon of another version refuses this kel's version: that is its
      // answer, not a silence to wait out; asked without an expectation it
      // names its version.
      {R"({"error":"VersionMismatch"})", V::version_mismatch,
       "The kel daemon on " + s + " reports version 0.0.1, but this kel is " + own +
           ". Stop it on box (there: KEL_HOME=~/.kel ~/.kel/bin/keld daemon --stop) and start it again from here: "
           "`kel up box --no-attach`.",
       R"({"version":"0.0.1"})"},
      {R"({"error":"VersionMismatch"})", V::version_mismatch,
       "The kel daemon on " + s + " reports version an unreadable version, but this kel is " + own +
           ". Stop it on box (there: KEL_HOME=~/.kel ~/.kel/bin/keld daemon --stop) and start it again from here: "
           "`kel up box --no-attach`."},
  };
  for (const auto& c : cases) {
    // The daemon lives for one turn of the loop, so the socket path is free again when the next
    // row binds it.
    kel::test::AnsweringDaemon daemon(s, c.reply, c.unexpecting_reply);
    auto o = build("box");
    ASSERT_TRUE(o);
    // The caller holds the recovery mutex around the check. It is released before the stored
    // message is read.
    o->recovery_mutex.lock();
    auto verdict = o->verifyDaemonReachableEndpointUntil(kel::rpc_client::Endpoint::unixPath(s), {}, nullptr,
                                                         std::nullopt);
    o->recovery_mutex.unlock();
    EXPECT_EQ(verdict, c.verdict) << c.reply;
    EXPECT_EQ(o->dupeFailureMessage(), c.message) << c.reply;
    if (c.message) {
      EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::daemon_version_mismatch);
    }
    // The RPC client is kept after a reachable verdict alone, so a daemon of another version
    // leaves no client that later calls could use.
    EXPECT_EQ(o->rpc_client.has_value(), c.verdict == V::reachable);
    ASSERT_TRUE(o->rpcVerificationTiming());
    // An answer ends the check at once, even a wrong or unreadable one. The follow-up question
    // after VersionMismatch belongs to the same round.
    EXPECT_EQ(o->rpcVerificationTiming()->rounds, 1u) << c.reply;
  }
  auto o = build("box");
  // With no time left the check ends as unanswered before its first round. The timing is recorded
  // all the same, with zero rounds.
  o->verify_ms = 0;
  o->recovery_mutex.lock();
  EXPECT_EQ(o->verifyDaemonReachableEndpointUntil(kel::rpc_client::Endpoint::unixPath(s), {}, nullptr, std::nullopt),
            V::unanswered);
  o->recovery_mutex.unlock();
  ASSERT_TRUE(o->rpcVerificationTiming());
  EXPECT_EQ(o->rpcVerificationTiming()->rounds, 0u);
}

// A daemon of another version met while KEL_BINARY_PATH names a file that
// is not of this kel's version: stopped and started again as the plain
// remedy says, the start would bring that file back, so the remedy undoes
// the variable first; naming this kel itself changes nothing.
TEST(OrchestratorVerify, AMismatchBesideAnotherSelectedBuildUndoesTheSelectionFirst) {
  kel::test::TempHome home;
  kel::test::TempDir dir;
  kel::test::EnvGuard env;
  const std::string own(kel::build_order_marker::ownBuild().versionText());
  const std::string s = tunnelSocket(home.path());
  // A script that reports no version stands for a selected file that is not this kel.
  const std::string script = dir.path() + "/keld-script";
  kel::test::writeFile(script, "#!/bin/sh\n");
  // The shared end of both remedies starts in lower case to follow ", then ". The first row uses
  // it as a sentence of its own and puts a capital S in place of the first letter.
  const std::string stop =
      "stop it on box (there: KEL_HOME=~/.kel ~/.kel/bin/keld daemon --stop) and start it again from here: "
      "`kel up box --no-attach`.";
  const struct {
    std::string selected;
    std::string remedy;
  } rows[] = {
      {KEL_BINARY, "S" + stop.substr(1)},
      {script, "KEL_BINARY_PATH names " + script + ", no kel of this version, which every start deploys in this "
                                                   "kel's place: unset KEL_BINARY_PATH (or point it at this kel), then " +
                   stop},
  };
  // One daemon serves both rows. It refuses the versioned question and names 0.0.1 when asked
  // without an expectation.
  kel::test::AnsweringDaemon daemon(s, R"({"error":"VersionMismatch"})", R"({"version":"0.0.1"})");
  for (const auto& r : rows) {
    // Set before the orchestrator is built, because construction takes its payloads from this
    // variable.
    env.set("KEL_BINARY_PATH", r.selected);
    auto o = build("box");
    ASSERT_TRUE(o);
    o->recovery_mutex.lock();
    EXPECT_EQ(o->verifyDaemonReachableEndpointUntil(kel::rpc_client::Endpoint::unixPath(s), {}, nullptr, std::nullopt),
              SessionOrchestrator::DaemonVerify::version_mismatch);
    o->recovery_mutex.unlock();
    EXPECT_EQ(o->dupeFailureMessage(),
              "The kel daemon on " + s + " reports version 0.0.1, but this kel is " + own + ". " + r.remedy);
  }
}

// A selected build newer than this kel holds a home this kel cannot take
// back: the remedy is the start made with that build, spelled as a command
// only where the line can show its path as it is.
TEST(OrchestratorVerify, ANewerSelectedBuildIsTheOneToStartWith) {
  using kel::orchestrator::RemoteDaemon;
  using kel::orchestrator::SelectedBuild;
  const std::string head = "The kel daemon on 127.0.0.1:4000 reports version 0.2.0, but this kel is 0.1.0. ";
  // Without a remote the sentence speaks of a build that every start runs. With one it says that
  // every start deploys it and ends with the command for that host.
  const struct {
    std::optional<RemoteDaemon> remote;
    std::string_view path;
    std::string remedy;
  } rows[] = {
      {std::nullopt, "/opt/kel 2/kel",
       "KEL_BINARY_PATH names /opt/kel 2/kel, a kel of version 0.2.0, which every start runs in this kel's place, "
       "and a home a newer kel served takes no older one: start with that kel in place of this one."},
      {RemoteDaemon{"box", "~/.kel"}, "/opt/it's/kel",
       "KEL_BINARY_PATH names /opt/it's/kel, a kel of version 0.2.0, which every start deploys in this kel's "
       "place, and a home a newer kel served takes no older one: start it again with that kel: "
       "`'/opt/it'\"'\"'s/kel' up box --no-attach`."},
      {RemoteDaemon{"box", "~/.kel"}, "/opt/a\nb",
       "KEL_BINARY_PATH names /opt/a\\x0ab, a kel of version 0.2.0, which every start deploys in this kel's place, "
       "and a home a newer kel served takes no older one: start it again with that kel (its `up box --no-attach`)."},
  };
  // The newline in the last path is shown as \x0a, which a shell would not turn back into the
  // path. That row therefore describes the command instead of spelling it out.
  for (const auto& r : rows) {
    EXPECT_EQ(kel::orchestrator::versionMismatchSentence("127.0.0.1:4000", "0.2.0", "0.1.0", r.remote,
                                                         SelectedBuild{r.path, "0.2.0", true}),
              head + r.remedy);
  }
}

// A daemon that answers only "server-busy" until the check's deadline runs:
// the verdict says busy, not unanswered, and a busy verdict is a DaemonBusy
// failure wherever the check is made.
TEST(OrchestratorVerify, ADaemonBusyThroughTheCheckIsBusy) {
  kel::test::TempHome home;
  const std::string s = tunnelSocket(home.path());
  using V = SessionOrchestrator::DaemonVerify;
  {
    kel::test::AnsweringDaemon daemon(s, R"({"error":"server-busy"})");
    auto o = build("box");
    ASSERT_TRUE(o);
    // The daemon keeps answering busy, so the check runs until its time is used up. A budget of
    // 400 ms keeps the test short and leaves room for an answer.
    o->verify_ms = 400;
    o->recovery_mutex.lock();
    const auto verdict =
        o->verifyDaemonReachableEndpointUntil(kel::rpc_client::Endpoint::unixPath(s), {}, nullptr, std::nullopt);
    o->recovery_mutex.unlock();
    EXPECT_EQ(verdict, V::busy);
    // A busy daemon did answer, but it has not proved its version, so no client is kept.
    EXPECT_FALSE(o->rpc_client.has_value());
  }
  // Each verdict except reachable maps to an error of its own, so callers can tell a silent daemon
  // from a busy one or from a lost route.
  const struct {
    V verdict;
    std::optional<kel::Error> error;
  } rows[] = {
      {V::reachable, std::nullopt},
      {V::unanswered, kel::Error::RpcDaemonUnreachable},
      {V::route_lost, kel::Error::RpcRouteLost},
      {V::master_lost, kel::Error::RpcMasterLost},
      {V::version_mismatch, kel::Error::DaemonVersionMismatch},
      {V::stale_binary, kel::Error::DaemonBinaryStale},
      {V::busy, kel::Error::DaemonBusy},
  };
  for (const auto& r : rows) EXPECT_EQ(SessionOrchestrator::failure(r.verdict), r.error) << int(r.verdict);
}

// ---- tunnel --------------------------------------------------------------------------

std::size_t tunnelDeaths(kel::phase_timer::PhaseLog& log) {
  std::size_t died = 0;
  for (std::size_t i = 0; i < log.retainedCount(); ++i) {
    auto e = log.retained(i);
    if (e && std::holds_alternative<kel::phase_timer::TunnelDied>(*e)) ++died;
  }
  return died;
}

TEST(OrchestratorTunnel, InstallHealthAndChildDeaths) {
  kel::test::TempHome home;
  const std::string s = tunnelSocket(home.path());
  // The tunnel children below are plain shells that open no socket, so this listener is what
  // answers at the path.
  kel::test::AnsweringDaemon listener(s, "{}");
  auto log = kel::phase_timer::PhaseLog::init();
  // "$$" is the shell's own process id, so the last two scripts kill themselves. The exit code
  // appears in the status text, SIGKILL is named, and SIGSEGV is reported as unknown.
  const struct {
    const char* script;
    const char* status;
  } deaths[] = {{"exit 3", "exited_3"}, {"kill -KILL $$", "signal_KILL"}, {"kill -SEGV $$", "signal_UNKNOWN"}};
  for (const auto& d : deaths) {
    auto o = build("box");
    o->phase_log = log.get();
    // The child waits for a line so the install happens before it dies.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipefd[0], 0);
      ::close(pipefd[1]);
      ::execl("/bin/sh", "sh", "-c", (std::string("read x; ") + d.script).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipefd[0]);
    o->recovery_mutex.lock();
    // From here on the orchestrator owns the child and notices its end by itself, so the test does
    // not wait for this pid.
    ASSERT_TRUE(o->installTunnelLocked(pid, s));
    // The value 1 is the alive bit alone: the tunnel uses a Unix socket, so the port is 0, and
    // there is no time of death yet.
    EXPECT_EQ(o->healthSnapshot(), 1u);
    EXPECT_EQ(kel::orchestrator::healthView(o->healthSnapshot()).rpc_port, 0);
    // A second tunnel offered meanwhile is discarded: its child is told to go.
    pid_t offered = ::fork();
    if (offered == 0) {
      ::execl("/bin/sh", "sh", "-c", "while :; do sleep 1; done", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto second = o->installTunnelLocked(offered, s + ".2");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Error::TunnelAlreadyInstalled);
    int offered_status = 0;
    // The refused child is not reaped by the orchestrator, so the test collects it. The signal in
    // its status proves that it was sent SIGTERM.
    ASSERT_EQ(::waitpid(offered, &offered_status, 0), offered);
    EXPECT_TRUE(WIFSIGNALED(offered_status) && WTERMSIG(offered_status) == SIGTERM);
    // The refusal leaves the installed tunnel as it was.
    EXPECT_EQ(o->rpc_tunnel->socket_path, s);
    o->recovery_mutex.unlock();
    // The newline ends the child's "read x", and the shell goes on to the command that ends it.
    ASSERT_EQ(::write(pipefd[1], "\n", 1), 1);
    ::close(pipefd[1]);
    // The death is noticed in the background, so the snapshot is polled until the alive bit is
    // gone before the status is read.
    ASSERT_TRUE(kel::test::waitUntil([&] { return !kel::orchestrator::healthView(o->healthSnapshot()).rpc_alive; }));
    auto health = o->healthCopy();
    EXPECT_EQ(health.last_exit_status, d.status);
    EXPECT_GT(kel::orchestrator::healthView(o->healthSnapshot()).rpc_died_at_ms, 0);
  }
  // One event for each installed child. The three offered children also died, but they had not
  // been installed and add none.
  EXPECT_EQ(tunnelDeaths(*log), 3u);
}

TEST(OrchestratorTunnel, StubbornChildIsKilledWithoutADeathEvent) {
  kel::test::TempHome home;
  kel::test::EnvGuard env;
  // The shortest accepted budget, so the wait between SIGTERM and SIGKILL takes a tenth of a
  // second.
  env.set("KEL_TUNNEL_SHUTDOWN_MS", "100");
  const std::string s = tunnelSocket(home.path());
  auto log = kel::phase_timer::PhaseLog::init();
  auto o = build("box");
  o->phase_log = log.get();
  // The child says when it ignores SIGTERM.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ready[1], 1);
    ::close(ready[0]);
    ::execl("/bin/sh", "sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte = 0;
  // The read blocks until the shell prints "ready", which it does after setting the trap. Without
  // this step SIGTERM could arrive first and end the child, and SIGKILL would not be needed.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  o->recovery_mutex.lock();
  ASSERT_TRUE(o->installTunnelLocked(pid, s));
  // The child ignores SIGTERM, so the shutdown has to kill it once the budget has run out. The
  // tunnel is gone when the call returns.
  o->shutdownTunnelLocked();
  EXPECT_EQ(o->rpc_tunnel, nullptr);
  o->recovery_mutex.unlock();
  EXPECT_EQ(o->healthCopy().last_exit_status, "signal_KILL");
  // A shutdown that was asked for is no tunnel death: the exit status is kept, but no event is
  // logged.
  EXPECT_EQ(tunnelDeaths(*log), 0u);
  // Signal 0 only asks whether the process exists. A zombie would still be found, so the failure
  // shows that the child was also reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(OrchestratorTunnel, SnapshotLayout) {
  using kel::orchestrator::packHealth;
  // Bit 0 is the alive flag and the port starts at bit 1: 40123 * 2 + 1 = 80247.
  EXPECT_EQ(packHealth(true, 40123, 0), 80247u);
  EXPECT_EQ(packHealth(true, 0, 0), 1u);
  EXPECT_EQ(packHealth(false, 0, 0), 0u);
  // The time of death starts at bit 17, which leaves 47 of the 64 bits. A larger value is held at
  // the highest one that fits instead of spilling over.
  EXPECT_EQ(packHealth(false, 0, INT64_MAX), ((std::uint64_t{1} << 47) - 1) << 17);
  EXPECT_EQ(kel::orchestrator::tunnelExitText(std::nullopt), "unknown");
}

// ---- the local preparation election --------------------------------------------------

TEST(LocalPreparation, OccupiedSocketPathBlocksLeadershipAndStays) {
  kel::test::TempHome home;
  // A regular file takes the name on which the leader has to listen.
  kel::test::writeFile(home.path() + "/.p.sock", "not a socket");
  auto source = kel::fs_compat::openFileAbsolute(KEL_BINARY);
  ASSERT_TRUE(source);
  auto election = kel::local_preparation::Election::open(home.path(), std::move(*source),
                                                         kel::io_ctx::MonotonicMs::now().plus(2000).value(), {},
                                                         kel::local_preparation::Mode::skip);
  ASSERT_TRUE(election);
  auto role = election->run();
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error(), Error::PreparationSocketOccupied);
  // The outer error names the path in question, and the cause inside it says what was wrong with
  // the file there.
  EXPECT_EQ(role.error().path, home.path() + "/.p.sock");
  EXPECT_EQ(role.error().cause, Error::PrivateFileNotRegular);
  // The file was not replaced or emptied, so the election does not clear away something that is
  // not its socket.
  EXPECT_EQ(kel::test::readFile(home.path() + "/.p.sock"), "not a socket");
  struct stat st {};
  // The lock file exists although the election failed, so it is made before the socket path is
  // tried. It is private to its owner.
  ASSERT_EQ(::stat((home.path() + "/.prepare.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalPreparation, LeaderHandsItsReceiptToAJoiner) {
  kel::test::TempHome home;
  // Each side opens the executable for itself, because the election takes over the file it is
  // given.
  auto open = [&] {
    auto source = kel::fs_compat::openFileAbsolute(KEL_BINARY);
    EXPECT_TRUE(source);
    return kel::local_preparation::Election::open(home.path(), std::move(*source),
                                                  kel::io_ctx::MonotonicMs::now().plus(20000).value(), {},
                                                  kel::local_preparation::Mode::skip);
  };
  auto leading = open();
  ASSERT_TRUE(leading);
  auto role = leading->run();
  ASSERT_TRUE(role);
  // Nobody else takes part yet, so the first run must lead, and std::get throws if it got another
  // role. The leader is a reference into role, which has to stay alive as long as it is used.
  auto& leader = std::get<kel::local_preparation::Leader>(*role);
  struct stat st {};
  ASSERT_EQ(::stat((home.path() + "/.p.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::optional<kel::local_preparation::Joined> joined;
  std::atomic<bool> done{false};
  std::thread joiner([&] {
    auto e = open();
    ASSERT_TRUE(e);
    // A join can come back without an error and without a receipt, so the joiner tries again until
    // it has one.
    while (!done) {
      auto r = e->join(kel::io_ctx::systemClock().wallMs() + 20000);
      ASSERT_TRUE(r);
      if (*r) {
        // The receipt is stored before the atomic flag is set, so the main thread, once it has
        // seen the flag, also sees the receipt.
        joined = *r;
        done = true;
      }
    }
  });
  auto file = kel::fs_compat::openFileAbsolute(KEL_BINARY);
  auto exe = kel::build_hash::Executable::fromOwnedFile(std::move(*file), UINT64_C(1) << 32, std::nullopt);
  ASSERT_TRUE(exe);
  // Hand out until the joiner has its receipt (it may connect late).
  ASSERT_TRUE(kel::test::waitUntil([&] {
    EXPECT_TRUE(leader.complete(*exe, home.path() + "/bin/.keld-set.1.2.abc"));
    return done.load();
  }, std::chrono::milliseconds(20000)));
  joiner.join();
  // The leader was given a full directory, while the joiner gets the link text relative to bin:
  // ".../bin/.keld-set.1.2.abc" becomes ".keld-set.1.2.abc/keld".
  EXPECT_EQ(std::string(joined->selector.data()), ".keld-set.1.2.abc/keld");
  // The digest is compared over exactly 64 characters, so the check does not rely on a terminating
  // zero.
  EXPECT_EQ(std::string_view(joined->digest.data(), 64), kel::build_hash::text(exe->digest()));
}

}  // namespace

namespace orchestrator_test {

// ---- launcher generations ------------------------------------------------------------

TEST(LauncherGenerations, NewDirectoryIs0755WhateverTheUmask) {
  kel::test::TempDir dir;
  // A mask of 0 takes no bits away and 077 takes all those of group and others, so a mode that
  // depended on the mask would differ between the two directories. The old mask is restored before
  // the first assertion can leave the test.
  const mode_t old = ::umask(0);
  auto made = kel::deploy::createLauncherGeneration(dir.path(), "0123456789abcdef0123456789abcdef");
  ::umask(077);
  auto tight = kel::deploy::createLauncherGeneration(dir.path(), "fedcba9876543210fedcba9876543210");
  ::umask(old);
  for (const auto* gen : {&made, &tight}) {
    ASSERT_TRUE(*gen);
    struct stat st {};
    ASSERT_EQ(::stat((*gen)->c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << **gen;
  }
}

// A member is the source byte for byte, 0755, whatever its length falls on:
// empty, inside one read, on and across the boundaries of the large writes
// the copy gathers its reads into. The source is read from its start even
// when its offset was left elsewhere.
TEST(LauncherGenerations, MemberCopyIsTheSourceAtEveryLength) {
  kel::test::TempDir dir;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (std::size_t size : {std::size_t{0}, std::size_t{8191}, kMiB - 1, kMiB, kMiB + 8193, 3 * kMiB + 5}) {
    std::string bytes(size, '\0');
    // The first term alone repeats every 256 bytes, which would hide a block copied twice or in
    // the wrong order. The second adds one for each further 8192 bytes: byte 0 is 0, while byte
    // 8192 is 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 8192) & 0xff);
    const std::string source = dir.path() + "/source-" + std::to_string(size);
    kel::test::writeFile(source, bytes);
    auto file = kel::fs_compat::openFileAbsolute(source);
    ASSERT_TRUE(file);
    // Leaves the offset in the middle of the file. A copy that read on from there would lack the
    // first half.
    ASSERT_EQ(::lseek(file->handle(), static_cast<off_t>(size / 2), SEEK_SET), static_cast<off_t>(size / 2));
    const std::string generation = dir.path() + "/gen-" + std::to_string(size);
    fs::create_directory(generation);
    auto copied = kel::deploy::copyGenerationMember(*file, generation, "keld");
    ASSERT_TRUE(copied) << size << ": " << kel::errorName(copied.error());
    EXPECT_EQ(kel::test::readFile(generation + "/keld"), bytes) << size;
    struct stat st {};
    ASSERT_EQ(::stat((generation + "/keld").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << size;
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(generation)) left.insert(e.path().filename());
    // No temporary file stays beside the finished member.
    EXPECT_EQ(left, std::set<std::string>{"keld"}) << size;
  }
}

// Publishing the same build twice finds the first generation and creates
// nothing; a launcher of the same length whose bytes differ is not the same
// launcher, and, being the same build with other bytes, stays as it is.
TEST(LauncherGenerations, ALauncherIsTheSameOnlyWithTheSameBytes) {
  kel::test::TempDir dir;
  kel::home_admission::AdmittedHome home(dir.path(), ::getuid());
  auto file = kel::fs_compat::openFileAbsolute(KEL_BINARY);
  ASSERT_TRUE(file);
  auto exe = kel::build_hash::Executable::fromOwnedFile(std::move(*file), UINT64_C(1) << 32, std::nullopt);
  ASSERT_TRUE(exe);
  // Counts how often publishing takes the build order lock. The lock itself is a dummy object, as
  // nothing else competes for it here.
  int locks = 0;
  kel::deploy::LockTaker take = [&](std::int64_t) -> kel::Result<std::shared_ptr<void>> {
    ++locks;
    return std::make_shared<int>(0);
  };
  auto generations = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path() + "/bin")) {
      if (e.path().filename().string().starts_with(".keld-set.")) out.insert(e.path().string());
    }
    return out;
  };
  // The outer result tells whether publishing failed, and the optional inside it whether there is
  // a generation to name. Both are checked before the path is used.
  auto first = kel::deploy::publishProvenLauncher(home, KEL_BINARY, kel::deploy::LauncherSource::local_copy, *exe, take);
  ASSERT_TRUE(first && *first) << (first ? "no generation" : kel::errorName(first.error().error));
  EXPECT_EQ(locks, 1);
  const auto after_first = generations();
  auto again = kel::deploy::publishProvenLauncher(home, KEL_BINARY, kel::deploy::LauncherSource::local_copy, *exe, take);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **first);
  // The count is still one, so the second call recognised the installed launcher without taking
  // the lock.
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(generations(), after_first);

  // One byte in the middle of the code changed: the build record still reads.
  const std::string installed = **first + "/keld";
  {
    int e = ::open(installed.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(e, 0);
    const off_t middle = static_cast<off_t>(exe->size() / 2);
    char byte = 0;
    ASSERT_EQ(::pread(e, &byte, 1, middle), 1);
    // Flipping one bit is sure to change the byte, whatever it was. The length stays the same, so
    // a comparison by size would not notice.
    byte = static_cast<char>(byte ^ 1);
    ASSERT_EQ(::pwrite(e, &byte, 1, middle), 1);
    ::close(e);
  }
  // The path goes through the link in bin, so what is compared is the launcher a start would run.
  auto edited = kel::build_hash::sameBytes(dir.path() + "/bin/keld", *exe);
  ASSERT_TRUE(edited);
  EXPECT_FALSE(*edited);
  auto kept = kel::deploy::publishProvenLauncher(home, KEL_BINARY, kel::deploy::LauncherSource::local_copy, *exe, take);
  ASSERT_TRUE(kept);
  // Neither an error nor a generation: the call succeeds and says that it published nothing. The
  // lock was not taken for it either.
  EXPECT_FALSE(*kept);
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(generations(), after_first);
}

// A copy that runs out of space leaves no generation behind and the old
// launcher selected (root only: it mounts a small tmpfs).
TEST(LauncherGenerations, FailedCopyLeavesTheOldLauncherSelected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  kel::test::TempDir dir;
  const std::string bin = dir.path() + "/bin";
  fs::create_directories(bin);
  // The copy must not fit into this 1 MiB volume, so the test relies on a kel binary larger than
  // that.
  if (std::system(("mount -t tmpfs -o size=1m tmpfs " + bin).c_str()) != 0) GTEST_SKIP() << "mount failed";
  // Unmounts on every way out of the test, a failed assertion included. It is declared after dir
  // and so runs first, while the directory is still there.
  struct Unmount {
    std::string path;
    ~Unmount() { std::system(("umount " + path).c_str()); }
  } unmount{bin};
  fs::create_directory(bin + "/.keld-set.old");
  kel::test::writeFile(bin + "/.keld-set.old/keld", "old");
  // The link is relative to bin, in the same form that a published generation gets.
  fs::create_symlink(".keld-set.old/keld", bin + "/keld");
  auto file = kel::fs_compat::openFileAbsolute(KEL_BINARY);
  auto exe = kel::build_hash::Executable::fromOwnedFile(std::move(*file), UINT64_C(1) << 32, std::nullopt);
  ASSERT_TRUE(exe);
  auto published = kel::deploy::publishLauncherGeneration(*exe, std::nullopt, bin + "/keld", false,
                                                          kel::deploy::LauncherInstall::Step::publish);
  ASSERT_FALSE(published);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(bin)) left.insert(e.path().filename());
  // The listing shows both halves at once: the unfinished generation is gone, and the old one is
  // still there with its link.
  EXPECT_EQ(left, (std::set<std::string>{".keld-set.old", "keld"}));
  EXPECT_EQ(fs::read_symlink(bin + "/keld"), ".keld-set.old/keld");
}

}  // namespace

namespace orchestrator_test {

// The local road whose daemon answers another version after a successful
// ensure fails with DaemonVersionMismatch and publishes no launcher.
TEST(OrchestratorLocalRoad, VersionMismatchAfterTheEnsurePublishesNothing) {
  kel::test::TempHome home;
  kel::test::TempDir dir;
  kel::test::EnvGuard env;
  env.set("KEL_BINARY_PATH", KEL_BINARY);
  // The run target is a script that succeeds without starting anything. The daemon found
  // afterwards is the one this test sets up on the home's socket.
  const std::string ensure = dir.path() + "/ensure";
  kel::test::writeFile(ensure, "#!/bin/sh\nexit 0\n");
  ::chmod(ensure.c_str(), 0755);
  struct Kept {
    kel::build_hash::Executable exe;
  };
  kel::orchestrator::LocalServices services;
  // The callbacks refer to locals of this test and the options to services, so all of them are
  // declared before the orchestrator that uses them.
  services.prepare_run_target = [&](std::string_view, int, std::string_view, std::int64_t,
                                    std::string&) -> kel::Result<kel::orchestrator::PreparedRunTarget> {
    auto file = KEL_TRY(kel::fs_compat::openFileAbsolute(KEL_BINARY));
    auto exe = KEL_TRY(kel::build_hash::Executable::fromOwnedFile(std::move(file), UINT64_C(1) << 32, std::nullopt));
    auto kept = std::make_shared<Kept>(Kept{std::move(exe)});
    // The prepared target holds a bare pointer to the executable. The shared pointer beside it
    // keeps that object alive after the callback has returned.
    return kel::orchestrator::PreparedRunTarget{ensure, &kept->exe, kept, {}};
  };
  bool locked = false;
  services.take_build_order_lock = [&](std::string_view, std::int64_t) -> kel::Result<std::shared_ptr<void>> {
    locked = true;
    return std::make_shared<int>(0);
  };
  kel::test::AnsweringDaemon daemon(home.path() + "/kel.sock", R"({"version":"0.0.1"})");
  InitOptions opts;
  opts.local_services = &services;
  auto o = build("localhost", opts);
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->connectCapturingWithSelection(nullptr, nullptr));
  kel::test::StderrCapture err;
  auto deployed = o->ensureDeployedWithPhaseLog(nullptr, kel::orchestrator::Preparation::skip);
  err.finish();
  ASSERT_FALSE(deployed);
  EXPECT_EQ(deployed.error(), Error::DaemonVersionMismatch);
  EXPECT_NE(err.text().find("[kel-deploy] local daemon ensure ok\n"), std::string::npos) << err.text();
  EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::daemon_version_mismatch);
  // The lock is taken for publishing, so an untouched flag shows that the road ended before that
  // step.
  EXPECT_FALSE(locked);
  EXPECT_FALSE(fs::exists(home.path() + "/bin/keld"));
  EXPECT_FALSE(fs::exists(home.path() + "/.p.sock"));
}

}  // namespace

namespace orchestrator_test {

// ---- the desktop app's backend and the admission entry ------------------------------

// A fabricated selection of the app's backend for `home`: an executable that
// leaves a mark when it runs, this build's identity and a digest.
kel::app_home::Selection backendSelection(const std::string& home, const std::string& exe) {
  kel::app_home::Selection selection;
  selection.home = home;
  selection.outcome = kel::app_home::Selection::Outcome::backend;
  kel::app_home::Backend backend;
  backend.path = exe;
  backend.binding.home = home;
  backend.build = kel::build_order_marker::ownBuild();
  backend.digest = std::string(64, 'a');
  backend.executable = kel::fs_compat::File(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  // The backend owns an open descriptor, so it is moved into the selection and not copied.
  selection.backend = std::move(backend);
  return selection;
}

// A launcher generation in `home`/bin holding an app receipt for `binding`
// and `digest` with this build.
std::string appGeneration(const std::string& home, const std::string& name, const kel::app_home::Binding& binding,
                          const std::string& digest) {
  const std::string dir = home + "/bin/" + name;
  fs::create_directories(dir);
  std::array<char, kel::build_order_marker::kMarkerMax> buf{};
  std::string build(kel::build_order_marker::ownBuild().marker(buf));
  // The marker ends with a line break, which a JSON string cannot hold as it is. It is replaced by
  // a backslash and an n, which a parser turns back into the break.
  if (build.ends_with('\n')) build = build.substr(0, build.size() - 1) + "\\n";
  // Home and bundle go into the JSON without escaping, so the paths passed in must contain no
  // quotes or backslashes.
  kel::test::writeFile(dir + "/app-generation",
                       R"({"binding":{"schema":0,"home":")" + binding.home + R"(","cohort":"release","bundle":")" +
                           binding.bundle + R"("},"build":")" + build + R"(","digest":")" + digest + "\"}");
  return dir;
}

// The app's backend as construction takes it: its descriptor cloned (3 or
// above, close-on-exec) or the backend refused when it cannot be; on another
// host the payloads of the generation its app installed in the binding's home
// (the selected one first, then any matching receipt), else of its bundle's
// resources; an unreadable receipt refuses; a local entry is always bundled.
TEST(OrchestratorInit, AppBackendDescriptorAndPayloads) {
  using Kind = kel::deploy::PayloadSelection::Kind;
  kel::test::TempHome home;
  kel::test::TempDir dir;
  const std::string exe = dir.path() + "/backend";
  kel::test::writeFile(exe, "#!/bin/sh\nexit 0\n");
  auto admitted = kel::home_admission::resolve(home.path());
  ASSERT_TRUE(admitted);
  const std::string h = admitted->path();

  auto selection = backendSelection(h, exe);
  selection.backend->resources = dir.path() + "/Resources";
  selection.backend->binding.bundle = dir.path() + "/Kel.app";
  InitOptions opts;
  opts.app_selection = &selection;
  {
    auto o = build("box", opts);
    ASSERT_TRUE(o);
    const int fd = o->app_backend->executable.handle();
    EXPECT_GE(fd, 3);
    // The orchestrator holds a descriptor of its own, so closing the selection's does not take the
    // backend away from it.
    EXPECT_NE(fd, selection.backend->executable.handle());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(o->payload_selection.kind, Kind::bundled);
    EXPECT_EQ(o->payload_selection.build, kel::build_order_marker::ownBuild());
    // The first index is the operating system and the second the architecture: [0][0] is
    // linux/x86_64 and [1][1] is macos/aarch64.
    EXPECT_EQ(o->local_binaries[0][0], dir.path() + "/Resources/keld-linux-x86_64");
    EXPECT_EQ(o->local_binaries[1][1], dir.path() + "/Resources/keld-macos-aarch64");
    EXPECT_EQ(o->host_run_target, exe);
  }

  // Receipts: another digest never matches; a matching scanned generation
  // serves; the selected one is preferred over it.
  appGeneration(h, ".keld-set.1.1.aa", selection.backend->binding, std::string(64, 'b'));
  const std::string scanned = appGeneration(h, ".keld-set.1.2.bb", selection.backend->binding, std::string(64, 'a'));
  {
    auto o = build("box", opts);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->payload_selection.kind, Kind::generation);
    EXPECT_EQ(o->local_binaries[0][1], scanned + "/keld-linux-aarch64");
  }
  const std::string selected = appGeneration(h, ".keld-set.1.3.cc", selection.backend->binding, std::string(64, 'a'));
  // The link makes this generation the selected one. Both it and the scanned one match, so the
  // path below shows which is asked first.
  fs::create_symlink(".keld-set.1.3.cc/keld", h + "/bin/keld");
  {
    auto o = build("box", opts);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->local_binaries[0][0], selected + "/keld-linux-x86_64");
    auto local = build("localhost", opts);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->payload_selection.kind, Kind::bundled);
  }

  // An unreadable receipt where the search looks refuses the backend.
  fs::remove(selected + "/app-generation");
  // A directory in place of the receipt cannot be read as a file. This also holds for root, whom
  // removed permissions would not stop.
  fs::create_directory(selected + "/app-generation");
  std::optional<std::string> refusal;
  opts.home_refusal_out = &refusal;
  auto unreadable = SessionOrchestrator::init("box", opts);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), Error::AppBackendRefused);
  EXPECT_EQ(refusal, "No shells were stopped. Quit Kel.app and open it again. If this repeats, reinstall Kel.app. Kel "
                     "cannot read the launcher generations in " + h + "/bin (AppBindingUnreadable), so it cannot "
                     "deploy to box.");

  // A descriptor that cannot be duplicated: the backend is unconfirmed.
  selection.backend->executable.close();
  selection.backend->binding.bundle.clear();
  // Emptied first, because a slot that already holds a message keeps it.
  refusal.reset();
  auto closed = SessionOrchestrator::init("localhost", opts);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), Error::AppBackendRefused);
  EXPECT_EQ(refusal, "No shells were stopped. Quit Kel.app and open it again. If this repeats, reinstall Kel.app. Kel "
                     "could not confirm the backend in the selected Kel.app for Kel home " + h +
                     " (DescriptorDupFailed).");
}

// The marker is formatted into a local buffer, so the text is copied into a string before the
// function returns.
std::string marker(const kel::build_order_marker::Build& b) {
  std::array<char, kel::build_order_marker::kMarkerMax> buf{};
  return std::string(b.marker(buf));
}

// The served build in the binding home decides: a newer version or a later
// build of the same version is refused with both builds named (slot, failure
// message, no daemon); an older, absent or unreadable record refuses
// nothing, and this platform then never starts the backend's ensure.
TEST(OrchestratorLocalRoad, AppBackendRefusesNewerServedBuildsAndNeverRunsHere) {
  const auto& own = kel::build_order_marker::ownBuild();
  // Builds an identity that differs from this one in the version or in a later build time and in
  // nothing else, so each row tests one rule.
  auto build_of = [&](std::string_view version, std::uint64_t epoch_bump) {
    auto b = kel::build_order_marker::Build::init(version, own.shaText(), own.commit_epoch,
                                                  own.build_epoch + epoch_bump);
    EXPECT_TRUE(b);
    return *b;
  };
  enum class Record { marker, absent, directory };
  struct Case {
    const char* name;
    Record record;
    std::optional<kel::build_order_marker::Build> served;
    std::string refusal_prefix;  // empty: not refused
  };
  const std::vector<Case> cases = {
      {"newer version", Record::marker, build_of("9999.0.0", 0),
       "No shells were stopped. Install Kel.app v9999.0.0 or newer, then open it. Kel home "},
      {"same version, later build", Record::marker, build_of(own.versionText(), 1),
       "No shells were stopped. Install the build that last served Kel home "},
      {"same build", Record::marker, own, ""},
      {"absent", Record::absent, std::nullopt, ""},
      {"not a file", Record::directory, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kel::test::TempHome home;
    kel::test::TempDir dir;
    const std::string exe = dir.path() + "/backend";
    const std::string ran = dir.path() + "/ran";
    // The backend would leave a file if it ran, so the missing file below proves that it was not
    // started.
    kel::test::writeFile(exe, "#!/bin/sh\ntouch " + ran + "\nexit 0\n");
    ::chmod(exe.c_str(), 0755);
    const std::string record = home.path() + "/daemon-build-order";
    // The record is written before the orchestrator exists. In the absent row neither branch
    // applies, and the home stays without one.
    if (c.record == Record::marker) kel::test::writeFile(record, marker(*c.served));
    if (c.record == Record::directory) fs::create_directory(record);
    auto admitted = kel::home_admission::resolve(home.path());
    ASSERT_TRUE(admitted);
    const auto selection = backendSelection(admitted->path(), exe);
    InitOptions opts;
    opts.app_selection = &selection;
    auto o = build("localhost", opts);
    ASSERT_TRUE(o);
    ASSERT_TRUE(o->app_backend);
    EXPECT_EQ(o->host_run_target, exe);
    ASSERT_TRUE(o->connectCapturingWithSelection(nullptr, &selection));
    kel::app_home::Refusal slot;
    kel::test::StderrCapture err;
    auto deployed = o->ensureDeployedForAdmission(&slot);
    err.finish();
    ASSERT_FALSE(deployed);
    // The flag is set although the call failed, so it does not mean success. With recovery
    // switched off it stays false.
    EXPECT_TRUE(o->deployed);
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_FALSE(fs::exists(home.path() + "/kel.sock"));
    EXPECT_FALSE(fs::exists(home.path() + "/.p.sock"));
    if (!c.refusal_prefix.empty()) {
      EXPECT_EQ(deployed.error(), Error::AppBackendRefused);
      EXPECT_EQ(slot.name, Error::AppBackendRefused);
      EXPECT_TRUE(slot.bytes.starts_with(c.refusal_prefix + admitted->path())) << slot.bytes;
      // Each description may refer to the buffer it was written into, so the two builds get one
      // each.
      kel::build_order::LabelBuffer a{}, b{};
      EXPECT_NE(slot.bytes.find(kel::build_order::describe(*c.served, a)), std::string::npos) << slot.bytes;
      EXPECT_TRUE(slot.bytes.ends_with(std::string(kel::build_order::describe(own, b)) + ".")) << slot.bytes;
      EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::app_backend_refused);
      // The slot and the stored failure carry the same text, so both ways of asking give the user
      // one answer.
      EXPECT_EQ(o->dupeFailureMessage(), slot.bytes);
    } else {
      // These rows get past the comparison of builds and fail at the next step, starting the
      // ensure child. That is an ordinary start failure and leaves the refusal slot empty.
      EXPECT_EQ(deployed.error(), Error::DaemonEnsureFailedOnDeploy);
      EXPECT_FALSE(slot.name);
      EXPECT_NE(err.text().find("[kel-deploy] local daemon ensure spawn FAILED: MintBackendChanged\n"),
                std::string::npos)
          << err.text();
      EXPECT_EQ(o->dupeFailureMessage(), "Couldn't start local kel daemon (ensure failed). Details: the ensure child " +
                                             exe + " could not be started (MintBackendChanged)");
      EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::daemon_startup_failed);
    }
  }
}

// Once recovery is switched off the admission entry touches nothing.
TEST(OrchestratorLocalRoad, AdmissionEntryWithRecoveryOffIsNotConnected) {
  kel::test::TempHome home;
  kel::test::EnvGuard env;
  env.set("KEL_BINARY_PATH", KEL_BINARY);
  auto o = build("localhost");
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->connectCapturingWithSelection(nullptr, nullptr));
  o->fenceRecovery();
  kel::app_home::Refusal slot;
  kel::test::StderrCapture err;
  auto deployed = o->ensureDeployedForAdmission(&slot);
  err.finish();
  ASSERT_FALSE(deployed);
  EXPECT_EQ(deployed.error(), Error::RpcNotConnected);
  // No output, no lock file and no socket: the call returned before it began any preparation.
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(o->deployed);
  EXPECT_FALSE(slot.name);
  EXPECT_FALSE(fs::exists(home.path() + "/.prepare.lock"));
  EXPECT_FALSE(fs::exists(home.path() + "/kel.sock"));
}

// The ensure child's answers: the app backend's exit 28 is its refusal
// (trailing line ends dropped, a default text for none); the same exit of a
// run target is an ordinary failure.
TEST(OrchestratorLocalRoad, EnsureResultOfTheAppBackend) {
  kel::test::TempHome home;
  auto o = build("localhost");
  ASSERT_TRUE(o);
  using Term = kel::process_compat::Term;
  struct Case {
    std::string out;
    bool app;
    Error error;
    std::string text;  // the slot's and the failure message's
  };
  const std::vector<Case> cases = {
      {"Kel home is busy\r\n\n", true, Error::AppBackendRefused, "Kel home is busy"},
      {"\n", true, Error::AppBackendRefused, "No shells were stopped. Kel.app cannot use this Kel home's backend."},
      {"Kel home is busy\n", false, Error::DaemonEnsureFailedOnDeploy, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    kel::app_home::Refusal slot;
    kel::test::StderrCapture err;
    // The handler is called directly with a made-up exit, so no child process is needed. The app
    // flag is what separates the rows with the same code.
    auto r = o->handleLocalDaemonEnsureResult(Term{Term::Kind::exited, 28}, c.out, "", c.app, &slot);
    err.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    if (c.app) {
      EXPECT_EQ(slot.name, Error::AppBackendRefused);
      EXPECT_EQ(slot.bytes, c.text);
      EXPECT_EQ(o->dupeFailureMessage(), c.text);
      EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::app_backend_refused);
    } else {
      // For an ordinary run target the slot stays empty, and the failure is found in the
      // orchestrator's own store alone.
      EXPECT_FALSE(slot.name);
      EXPECT_EQ(o->failureCode(), kel::session_start_error::Code::daemon_startup_failed);
    }
  }
}

}  // namespace
