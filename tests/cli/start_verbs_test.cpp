// The start verbs' own rules as library calls: the start-failure table with
// its exit statuses, the forward checks and the declared environment, the
// mint-refusal line, the detached attach child's standard error, and the
// reservation owner that a forked child never acts on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cli/attach_verb.h"
#include "cli/new_verb.h"
#include "support/fake_rpc_daemon.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::test {
namespace start_verbs_test {

using new_verb::MintEnvOptions;

// Calls the start and attach helpers directly and compares the exact statuses and sentences a user
// would see, so a wording change in a helper needs the same change in the expected strings here.
// The earlier tests pass in an error, a host or an environment map and check what comes back. The
// last two involve real processes: one runs a shell child while this process's standard error is
// captured, the other forks a process that holds an armed reservation beside a fake daemon. Those
// two depend on order, since the capture or daemon must exist before the process starts and the
// child must have ended before its effects are judged.
TEST(StartFailures, EachErrorHasItsStatusAndText) {
  // Several errors may share one status, as 22 covers both an unreachable daemon and an ensure
  // timeout, so the status alone does not identify the error. Rows built from `errorName` pin the
  // errors that have no sentence of their own and show their plain name.
  struct Row {
    Error error;
    int status;
    std::string text;
  } rows[] = {
      {Error::ArchDetectionFailed, 10, "failed to detect remote architecture"},
      {Error::NoBinaryForArch, 11, "no local binary for remote architecture"},
      {Error::RemoteDeployNoSpace, 12, "Couldn't deploy kel daemon: not enough free space on the remote home volume"},
      {Error::RemoteDeployPermissionDenied, 13,
       "Couldn't deploy kel daemon: permission denied writing the kel bin directory on the remote host"},
      {Error::RemoteDeployFailed, 14, "Couldn't deploy kel daemon: remote install failed"},
      {Error::DeployTimeout, 15, "Couldn't deploy kel daemon: deploy timed out"},
      {Error::LocalBinaryMissing, 16, "Local kel binary missing during deploy"},
      {Error::RemoteHashCheckFailed, 17, "Couldn't deploy kel daemon: remote hash check failed"},
      {Error::SshConnectFailed, 20, std::string(errorName(Error::SshConnectFailed))},
      {Error::OwnerUnsupported, 20, std::string(errorName(Error::OwnerUnsupported))},
      {Error::SshMasterUnhealthy, 20,
       "could not bring up a working SSH ControlMaster (MasterUnhealthy; is the host reachable? try 'ssh box true' "
       "first)"},
      {Error::RpcMasterLost, 20,
       "the SSH ControlMaster became unavailable while verifying the remote kel daemon. Retry the start."},
      {Error::RpcTunnelFailed, 21, "failed to forward the remote RPC socket (SSH tunnel did not come up)"},
      {Error::RpcDaemonUnreachable, 22, "remote kel daemon did not respond on the forwarded port"},
      {Error::DaemonEnsureTimeout, 22, std::string(errorName(Error::DaemonEnsureTimeout))},
      {Error::DaemonVersionMismatch, 25, std::string(errorName(Error::DaemonVersionMismatch))},
      {Error::DaemonStartupFailed, 27, "remote kel daemon died at startup (see the home's daemon-stderr.log)"},
      {Error::DaemonEnsureFailedOnDeploy, 27, "remote kel daemon died at startup (see the home's daemon-stderr.log)"},
      {Error::AppBackendRefused, 28, "No shells were stopped. Kel.app cannot use this Kel home's backend."},
      {Error::RpcRouteLost, 29, "the SSH RPC forward to the remote kel daemon was withdrawn. Retry the start."},
      {Error::ProjectRootEmptyPath, 1,
       "project_root resolution failed: EmptyPath (check kel daemon log for details)"},
      {Error::ProjectRootNotADirectory, 1,
       "project_root resolution failed: NotADirectory (check kel daemon log for details)"},
      {Error::BackendTargetMismatch, 1, std::string(errorName(Error::BackendTargetMismatch))},
      {Error::UnusableHost, 1, std::string(errorName(Error::UnusableHost))},
      {Error::SshExecutableNotFound, 20,
       "no ssh was found on PATH for the connection to box (SshExecutableNotFound); install ssh or put one on PATH, "
       "then run the command again"},
      {Error::SshExecutableChanged, 20,
       "the ssh that created the connection to box has been replaced (SshExecutableChanged). Run these commands in "
       "order.\n  kel down box\n  kel up box"},
  };
  // The first `std::nullopt` is the start's own diagnostic; it is left out so that the table's
  // text is what comes back. The host `box` is woven into some of the sentences, such as the `ssh
  // box true` hint.
  for (const auto& r : rows) {
    SCOPED_TRACE(errorName(r.error));
    auto f = new_verb::startFailure(r.error, std::nullopt, std::nullopt, "box");
    EXPECT_EQ(f.status, r.status);
    EXPECT_EQ(f.text, r.text);
  }
  // A diagnostic of the start wins over the table.
  auto d = new_verb::startFailure(Error::RpcTunnelFailed, std::string("the tunnel said no"), std::nullopt, "box");
  // Only the text is replaced by the diagnostic. The status still comes from the error, so
  // `RpcTunnelFailed` stays 21.
  EXPECT_EQ(d.status, 21);
  EXPECT_EQ(d.text, "the tunnel said no");
}

// A local start names this home's daemon and its log, never a forward or a
// remote daemon; a start on a host keeps the remote words.
TEST(StartFailures, ALocalStartNamesTheLocalDaemon) {
  // No home is passed to `startFailure`, yet the expected text holds this directory's path, so the
  // temporary home must exist before the calls below.
  TempHome home;
  const std::string log = home.path() + "/daemon-stderr.log";
  // `local` is the text expected for a start on this machine and `remote` the text for the same
  // error on `box`.
  const struct {
    Error error;
    std::string local, remote;
  } rows[] = {
      {Error::RpcDaemonUnreachable, "the local kel daemon did not respond on its socket (see " + log + ")",
       "remote kel daemon did not respond on the forwarded port"},
      {Error::DaemonStartupFailed, "the local kel daemon died at startup (see " + log + ")",
       "remote kel daemon died at startup (see the home's daemon-stderr.log)"},
      {Error::DaemonEnsureFailedOnDeploy, "the local kel daemon died at startup (see " + log + ")",
       "remote kel daemon died at startup (see the home's daemon-stderr.log)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(errorName(r.error));
    // Both spellings of this machine must select the local words.
    for (std::string_view here : {"localhost", "local"}) {
      const auto f = new_verb::startFailure(r.error, std::nullopt, std::nullopt, here);
      EXPECT_EQ(f.text, r.local) << here;
      // The host changes the words but not the status: it is compared with the status the same
      // error gets on `box`, so scripts can test one number for both.
      EXPECT_EQ(f.status, new_verb::startFailure(r.error, std::nullopt, std::nullopt, "box").status);
    }
    EXPECT_EQ(new_verb::startFailure(r.error, std::nullopt, std::nullopt, "box").text, r.remote);
  }
  // A home it cannot name, or one that holds a control byte, is not printed raw.
  EXPECT_EQ(new_verb::localStartFailureText(Error::RpcDaemonUnreachable, std::nullopt),
            "the local kel daemon did not respond on its socket (see the home's daemon-stderr.log)");
  // An escape byte followed by `]` opens a terminal control sequence, so a path printed raw could
  // make the terminal act on it. Only the absence of the byte is checked, not the wording that
  // stands in for the path.
  EXPECT_EQ(new_verb::localStartFailureText(Error::RpcDaemonUnreachable, "/tmp/a\x1b]b")->find('\x1b'),
            std::string::npos);
  // An error without local wording gives no text at all instead of a generic sentence. A tunnel
  // failure is such an error, as a local start has no forward.
  EXPECT_EQ(new_verb::localStartFailureText(Error::RpcTunnelFailed, "/tmp/h"), std::nullopt);
}

// These sentences hold `kel down` and `kel up` commands for the user to copy, so the host is
// printed only if it works as a plain argument there. Otherwise a placeholder takes its place
// everywhere in the message.
TEST(StartVerbsText, CreatorFailuresShowTheHostOnlyWhenItCanBeTypedBack) {
  EXPECT_EQ(new_verb::creatorFailureMessage(Error::SshExecutableUnavailable, "work.example"),
            "the ssh that created the connection to work.example is no longer available (SshExecutableUnavailable). "
            "Run these commands in order.\n  kel down work.example\n  kel up work.example");
  // One constant serves all the rejected hosts, which also proves that no part of the rejected
  // name leaks into the message.
  const std::string hidden =
      "the ssh that created the connection to <configured-host> has been replaced (SshExecutableChanged). Use a "
      "valid host alias in place of <configured-host> in these commands.\n  kel down <configured-host>\n  kel up "
      "<configured-host>";
  // Each host fails differently: a leading dash would be read as an option, the second holds an
  // escape byte, the empty one leaves nothing to type, and the last starts with a slash, the
  // character that separates host from shell name.
  for (const char* host : {"-oProxyCommand=x", "bad\x1bhost", "", "/srv"}) {
    EXPECT_EQ(new_verb::creatorFailureMessage(Error::SshExecutableChanged, host), hidden) << host;
  }
  // Errors that are not about the ssh executable get no message here; the failure table has its
  // own sentence for this one.
  EXPECT_EQ(new_verb::creatorFailureMessage(Error::SshMasterUnhealthy, "box"), std::nullopt);
}

// The IPv6 loopback address counts as local just like `localhost`. A 400-character host is left
// out of the line altogether rather than cut short; the exact length limit is not pinned here.
TEST(StartVerbsText, ProgressLineByHost) {
  EXPECT_EQ(new_verb::upStartMessage("localhost"), "Starting local session...");
  EXPECT_EQ(new_verb::upStartMessage("::1"), "Starting local session...");
  EXPECT_EQ(new_verb::upStartMessage("box"), "Starting session for box...");
  EXPECT_EQ(new_verb::upStartMessage(std::string(400, 'b')), "Starting session...");
}

TEST(MintEnvironment, ForwardsAreCheckedByName) {
  using K = command::MintEnvForwards::Kind;
  // `kind` decides how `arg` is read: `assign` expects NAME=VALUE, while `inherit` takes a bare
  // name whose value comes from the caller's environment.
  struct Row {
    std::string_view arg;
    K kind;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"A=", K::assign, ""},
      {"A=b=c", K::assign, ""},
      {"A", K::assign, "--env takes NAME=VALUE, got 'A'"},
      {"=b", K::assign, "--env takes NAME=VALUE, got '=b'"},
      {"1A=b", K::assign, "'1A' is not a variable name a shell can set"},
      {"A-B=1", K::assign, "'A-B' is not a variable name a shell can set"},
      {"A B=1", K::assign, "'A B' is not a variable name a shell can set"},
      {"OSC7577_TOKEN", K::inherit, "'OSC7577_TOKEN' belongs to the pane it was issued to and cannot be forwarded"},
      {"KEL_PROGRAM_RESUME=1", K::assign,
       "'KEL_PROGRAM_RESUME' belongs to the pane it was issued to and cannot be forwarded"},
      {"_x9", K::inherit, ""},
  };
  // The name ends at the first equals sign. `A=b=c` therefore passes with the name `A`, whereas a
  // split at the last one would give `A=b`, which is not a settable name. Names reserved to a pane
  // are refused for both kinds.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.arg);
    auto checked = new_verb::checkMintEnvForward({r.arg, r.kind});
    // The check returns either a forward or a refusal sentence, never both, so the alternative
    // held is itself the verdict.
    if (r.refusal.empty()) {
      EXPECT_TRUE(std::holds_alternative<new_verb::MintForward>(checked));
    } else {
      // This has to be an assertion that ends the test, because `std::get` throws when the other
      // alternative is held.
      ASSERT_TRUE(std::holds_alternative<std::string>(checked));
      EXPECT_EQ(std::get<std::string>(checked), r.refusal);
    }
  }
  // `E=` assigns an empty string, which differs from having no value: an absent value means that
  // the caller's own variable is to be copied.
  auto empty = std::get<new_verb::MintForward>(new_verb::checkMintEnvForward({"E=", K::assign}));
  ASSERT_TRUE(empty.value);
  EXPECT_EQ(*empty.value, "");
}

TEST(MintEnvironment, TheMapIsTheDeclaredBaselineWithForwardsLast) {
  // The entries sit at the edges of the selection: plain names, names that match a kept prefix,
  // the bare prefix `LC_`, and `KEL`, which lacks the underscore of `KEL_`.
  const io_ctx::EnvMap caller = {{"HOME", "/h"},           {"PATH", "/bin"},        {"FOO", "1"},
                                 {"LC_T", "2"},            {"KEL_X", "3"},          {"DOD_Y", "4"},
                                 {"KEL_PROGRAM_RESUME", "on"}, {"KEL_TERM_PREFERENCE", "x"}, {"TERMINFO_DIRS", "/t"},
                                 {"TERM", "vt100"},        {"LC_", "short"},        {"KEL", "short"}};
  MintEnvOptions o;
  o.kel_home = "/k1";
  // The last argument is the terminal preference to fall back on when no TERM is known. The caller
  // has `vt100`, so `xterm` must not show up in this map.
  auto map = new_verb::buildMintMap(caller, o, "xterm");
  ASSERT_TRUE(map);
  for (const char* kept : {"HOME", "PATH", "LC_T", "KEL_X", "DOD_Y", "LC_"}) EXPECT_TRUE(map->contains(kept)) << kept;
  // `KEL_PROGRAM_RESUME` has the same prefix as the kept `KEL_X` but belongs to one pane, so the
  // exclusion must win over the prefix rule.
  for (const char* dropped : {"FOO", "KEL_PROGRAM_RESUME", "TERMINFO_DIRS", "KEL"}) {
    EXPECT_FALSE(map->contains(dropped)) << dropped;
  }
  // These values are derived, not copied: KEL_HOME and ZDOTDIR come from `kel_home`, and TERMINFO
  // is the caller's HOME, `/h`, with `/.terminfo` added.
  EXPECT_EQ(map->at("KEL_HOME"), "/k1");
  EXPECT_EQ(map->at("TERMINFO"), "/h/.terminfo");
  EXPECT_EQ(map->at("ZDOTDIR"), "/k1/zdot");
  // The caller's own preference, `x`, is overwritten by its TERM, so a value set for an outer
  // session does not carry over.
  EXPECT_EQ(map->at("KEL_TERM_PREFERENCE"), "vt100");
  // The agent socket appears only when the options supply one.
  EXPECT_FALSE(map->contains("SSH_AUTH_SOCK"));

  // A forward without a value copies the caller's variable, so `FOO` brings back the `1` that the
  // baseline dropped. `NOPE` is unset in the caller and must stay unset, not become an empty
  // string.
  o.forwards = {{"FOO", std::nullopt}, {"NOPE", std::nullopt}, {"TERM", "xterm-256color"}, {"KEL_HOME", "/other"}};
  o.ssh_auth_sock = "/agent.sock";
  auto forwarded = new_verb::buildMintMap(caller, o, "xterm");
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->at("FOO"), "1");
  EXPECT_FALSE(forwarded->contains("NOPE"));
  EXPECT_EQ(forwarded->at("TERM"), "xterm-256color");
  // The preference follows the forwarded TERM and not the caller's `vt100`, so the two variables
  // agree in the new shell.
  EXPECT_EQ(forwarded->at("KEL_TERM_PREFERENCE"), "xterm-256color");
  // An explicit forward beats even the value that the options supply, here `/k1`.
  EXPECT_EQ(forwarded->at("KEL_HOME"), "/other");
  EXPECT_EQ(forwarded->at("SSH_AUTH_SOCK"), "/agent.sock");

  // The account's terminfo without HOME leaves neither terminfo variable.
  io_ctx::EnvMap homeless = {{"TERMINFO", "/x"}, {"TERMINFO_DIRS", "/y"}};
  // With no HOME there is no directory to derive TERMINFO from. The inherited `/x` and `/y` must
  // not slip through as substitutes.
  MintEnvOptions bare;
  bare.kel_home = "/k1";
  auto none = new_verb::buildMintMap(homeless, bare, "xterm");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->contains("TERMINFO"));
  EXPECT_FALSE(none->contains("TERMINFO_DIRS"));
  // Neither the caller nor a forward gives a TERM here, so the fallback argument is used.
  EXPECT_EQ(none->at("KEL_TERM_PREFERENCE"), "xterm");
}

// The second argument tells whether the reservation was released. The suffix appears only then, so
// a plain refusal makes no claim about the reservation.
TEST(MintRefusal, TheLineNamesTheBackingAndItsReleasedReservation) {
  EXPECT_EQ(attach_verb::mintRefusedSentence("s3.g1", true), "mint refused for s3.g1 (reservation released, mint-refusal-v1)");
  EXPECT_EQ(attach_verb::mintRefusedSentence("s3.g1", false), "mint refused for s3.g1");
}

// The child's standard error reaches ours unchanged and its tail is kept
// for judging it; a process it leaves behind holding the pipe open does not
// keep the run from ending.
TEST(DetachedAttachChild, PassesItsStandardErrorOnAndKeepsTheTail) {
  TempHome home;
  const std::string line = "kel: " + attach_verb::mintRefusedSentence("s3.g1", true);
  // The shell writes the background process's pid here, so that the test can end it instead of
  // leaving it to sleep.
  const std::string holder = home.path() + "/holder.pid";
  const io_ctx::EnvMap env = {{"PATH", "/usr/bin:/bin"}};
  // The capture must be in place before the child runs, or the output passed on would go past it.
  StderrCapture err;
  // The script prints two lines to standard error, starts a `sleep` that inherits the same
  // descriptor, records its pid from `$!` and exits with 48. The pipe therefore has a writer after
  // the shell is gone, and waiting for end of file would last as long as the sleep.
  const new_verb::DetachedRun run = new_verb::spawnDetachedAttachChild(
      {"printf 'noise\\n%s\\n' '" + line + "' >&2; sleep 60 & echo $! > " + holder + "; exit 48", -1}, env,
      std::nullopt, 60000);
  const std::string shown = err.finish();
  // Done before the first assertion that can return early, so the sleeper is killed on failure
  // too. The emptiness check matters because `std::stoi` throws on an empty string.
  if (const std::string pid = readFile(holder); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  ASSERT_TRUE(run.term);
  EXPECT_EQ(*run.term, (process_compat::Term{process_compat::Term::Kind::exited, 48}));
  EXPECT_EQ(shown, "noise\n" + line + "\n");
  // The output is short enough for the tail to hold all of it, so both copies must match byte for
  // byte.
  EXPECT_EQ(run.stderr_tail, "noise\n" + line + "\n");
}

// A forked child of the owner's process that calls exit releases nothing;
// the owner's own release after a disarm sends nothing either.
TEST(CliSessionOwner, AForkedChildNeverReleasesTheParentsReservation) {
  TempHome home;
  // The fake daemon answers every request with an empty object and records what it receives, so a
  // stray release would succeed and show up in its payloads.
  FakeRpcDaemon daemon(home.path() + "/kel.sock",
                       [](std::uint8_t, const std::string&) { return std::optional<std::string>("{}"); });
  orchestrator::InitOptions opts;
  opts.self_identity.kind = orchestrator::SelfIdentitySource::Kind::none;
  auto orch = std::move(*orchestrator::SessionOrchestrator::init("localhost", opts));
  auto sm = std::make_unique<session_manager::SessionManager>(*orch, "w-1", "kel-", std::nullopt);
  // Claiming comes before arming: the owner exists first and is then given the reservation it
  // would have to release.
  const auto owner = new_verb::CliSessionOwner::claim(*sm);
  shell_rpc::MintedIdentity id;
  id.handle = "s1";
  id.backing_id = "s1.g1";
  // The identity carries a release token, so there is a real reservation to give back. With
  // nothing armed, the empty payload lists below would prove nothing.
  id.release_token = *release_authority::ReleaseAuthority::create("tok");
  new_verb::CliSessionOwner::arm(*sm, std::move(id));
  // The child runs the exit hook itself and ends with _exit: a full exit()
  // in a child forked from this threaded test process runs static
  // destructors and the leak checker against locks other threads held at
  // the fork, and can hang there.
  const pid_t child = ::fork();
  if (child == 0) {
    // The forked child has a copy of the armed state in its memory, so the hook must tell the
    // processes apart by something other than that state.
    new_verb::CliSessionOwner::releaseAtProcessExit();
    ::_exit(0);
  }
  int status = 0;
  // Polling with `WNOHANG` lets a hung child fail the test instead of blocking it for good.
  const bool ended = waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  // A child that did not finish is killed and reaped here, before the assertion below leaves the
  // test.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Read only after the child has ended, so a release it sent would already have been on its way.
  EXPECT_TRUE(daemon.payloads(16).empty());
  // The parent's own record must be untouched too: what the child did may not mark the reservation
  // as dispatched here.
  EXPECT_FALSE(new_verb::CliSessionOwner::wasDispatched(*sm));
  // The order is the point: disarming first takes away the duty to release, so the owner's release
  // that follows has nothing to send.
  new_verb::CliSessionOwner::disarm(*sm);
  owner.release();
  EXPECT_TRUE(daemon.payloads(16).empty());
}

}  // namespace
}  // namespace kel::test
