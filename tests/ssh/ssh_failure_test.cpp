/*
 * Sorts the stderr text of an ssh run, together with facts about how the run ended and how far the
 * session had got, into a failure kind, and checks what is kept of it. The table cases build their
 * facts with exitWith or atDeadline and hand them to classifyFailure; stderrReason and
 * EstablishFailure then cover the line shown to a user and the stored record. The last test sends
 * output of the installed ssh through the same functions, so a change in that program's wording
 * shows up here.
 */
#include <gtest/gtest.h>

#include "ssh/ssh.h"
#include "ssh/ssh_command.h"

namespace kel::ssh {
namespace ssh_failure_test {

using S = SessionOutcome::Kind;

// Both helpers leave the session's own value at 0. The remote_exit case in the table is written
// out by hand because it needs a 3 there.
FailureFacts exitWith(S s, std::uint8_t code) { return {{s, 0}, {Completion::Kind::ssh_exit, code}}; }
FailureFacts atDeadline(S s) { return {{s, 0}, {Completion::Kind::deadline, 0}}; }

TEST(SshFailure, ClassifiesTheEdgeCases) {
  struct Case {
    const char* stderr_text;
    FailureFacts facts;
    FailureKind want;
  };
  // Neight
  const Case cases[] = {
      {"ssh: connect to host h port 22: Connection refused\n", exitWith(S::establishing, 255), FailureKind::refused},
      {"ssh: connect to host h port 22: Connection timed out\n", exitWith(S::establishing, 255), FailureKind::timed_out},
      {"ssh: connect to host h port 22: No route to host", exitWith(S::establishing, 255), FailureKind::host_unreachable},
      {"ssh: connect to host h port 22: Network is unreachable\r\n\n", exitWith(S::unknown, 255), FailureKind::host_unreachable},
      {"Connection timed out during banner exchange", exitWith(S::establishing, 255), FailureKind::timed_out},
      {"ssh: Could not resolve hostname x: Name or service not known\n", exitWith(S::establishing, 255), FailureKind::dns_failed},
      {"ssh: Could not resolve hostname x: Name or service not known\n", atDeadline(S::establishing), FailureKind::dns_failed},
      {"user@h: Permission denied (publickey).\n", exitWith(S::establishing, 255), FailureKind::unknown},
      {"user@h: Permission denied (publickey).\n", atDeadline(S::establishing), FailureKind::timed_out},
      {"(empty)", atDeadline(S::establishing), FailureKind::silent_timeout},
      {"(no pipe)", atDeadline(S::establishing), FailureKind::timed_out},
      {"(empty)", exitWith(S::establishing, 255), FailureKind::unknown},
      {"(no pipe)", exitWith(S::establishing, 255), FailureKind::unknown},
      {"client_loop: send disconnect: Broken pipe\nsomething else\n", exitWith(S::unknown, 255), FailureKind::lost},
      {"client_loop: send disconnect: Broken pipe\nssh: connect to host h port 22: Connection refused\n",
       exitWith(S::establishing, 255), FailureKind::refused},
      {"Connection to host closed.\n", exitWith(S::established, 255), FailureKind::unknown},
      {"Connection to host closed by remote host.\n", exitWith(S::established, 255), FailureKind::lost},
      {"Shared connection to host closed.", exitWith(S::established, 255), FailureKind::unknown},
      {"nothing", exitWith(S::established, 255), FailureKind::lost},
      {"Connection to host closed.\n", atDeadline(S::established), FailureKind::lost},
      {"anything", exitWith(S::transport_lost, 1), FailureKind::unknown},
      {"Connection refused", exitWith(S::establishing, 1), FailureKind::unknown},
      {"anything", exitWith(S::transport_lost, 255), FailureKind::lost},
      {"Timeout, server h not responding.", exitWith(S::ended_without_status, 255), FailureKind::lost},
      {"bye", exitWith(S::ended_without_status, 255), FailureKind::unknown},
      {"x", {{S::remote_exit, 3}, {Completion::Kind::ssh_exit, 255}}, FailureKind::unknown},
  };
  for (const auto& c : cases) {
    // Names are compared instead of enum values so that a failed row prints readable kinds.
    EXPECT_EQ(failureKindName(classifyFailure(c.stderr_text, c.facts)), failureKindName(c.want)) << c.stderr_text;
  }
}

TEST(SshFailure, ReasonIsTheLastNonBlankLine) {
  EXPECT_EQ(stderrReason("a\nlast line \r\n\n"), "last line");
  EXPECT_EQ(stderrReason("only"), "only");
  // The "(empty)" marker stands for missing output and must not be shown as if ssh had said it.
  EXPECT_FALSE(stderrReason("(empty)"));
  EXPECT_FALSE(stderrReason(" \r\n\t"));
  EXPECT_EQ(description(FailureKind::refused), "SSH connection refused");
  EXPECT_EQ(description(FailureKind::silent_timeout), "SSH connection timed out");
  EXPECT_EQ(description(FailureKind::dns_failed), "SSH hostname resolution failed");
  EXPECT_EQ(description(FailureKind::unknown), "SSH connection failed");
}

TEST(SshFailure, RecordCutsTheReasonAndClearResets) {
  EstablishFailure f;
  // Set before record() to show that recording text and kind leaves an earlier error in place,
  // while clear() drops it.
  f.ssh_error = ssh_failure::Failure::local(Error::OwnerUnsupported);
  f.record(std::string(3000, 'r'), FailureKind::lost);
  EXPECT_TRUE(f.attempted);
  EXPECT_EQ(f.text().size(), 2048u);
  EXPECT_EQ(f.kind, FailureKind::lost);
  ASSERT_TRUE(f.ssh_error);
  EXPECT_EQ(f.ssh_error->code(), "OwnerUnsupported");
  // A missing text replaces the earlier 2048 bytes with nothing, so an old reason cannot stand
  // beside a new kind.
  f.record(std::nullopt, FailureKind::refused);
  EXPECT_EQ(f.text(), "");
  f.clear();
  EXPECT_FALSE(f.attempted);
  EXPECT_EQ(f.kind, FailureKind::unknown);
  EXPECT_FALSE(f.ssh_error);
  EXPECT_FALSE(ssh_failure::Failure::fromName("bad-name"));
  // 128 characters is the longest name taken, and 129 is refused rather than cut.
  EXPECT_FALSE(ssh_failure::Failure::fromName(std::string(129, 'a')));
  EXPECT_TRUE(ssh_failure::Failure::fromName(std::string(128, 'a')));
}

// Real runs of the system's ssh against nothing that listens.
TEST(SshFailure, RealSshFailuresClassifyAsTheirCause) {
  struct Case {
    std::vector<std::string> argv;
    std::string_view reason_prefix;
    FailureKind want;
    std::string_view text;
  };
  // "-F none" keeps the user's own configuration out and BatchMode stops ssh from prompting. Names
  // under .invalid are reserved and do not resolve, and port 1 on loopback is expected to have no
  // listener.
  const Case cases[] = {
      {{"/usr/bin/ssh", "-F", "none", "-o", "BatchMode=yes", "-p", "1", "127.0.0.1", "true"},
       "ssh: connect to host 127.0.0.1 port 1: Connection refused", FailureKind::refused, "SSH connection refused"},
      {{"/usr/bin/ssh", "-F", "none", "-o", "BatchMode=yes", "nonexistent.invalid", "true"},
       "ssh: Could not resolve hostname ", FailureKind::dns_failed, "SSH hostname resolution failed"},
  };
  for (const auto& c : cases) {
    auto r = runBoundedInScope(c.argv, ssh_command::CallerEnv{}, 20000, 65536, ChildScope::child);
    ASSERT_TRUE(r) << errorName(r.error());
    ASSERT_EQ(r->term.kind, Term::Kind::exited);
    auto reason = stderrReason(r->stderr_bytes);
    ASSERT_TRUE(reason) << r->stderr_bytes;
    // Only the start is compared, because the resolver's wording after the host name differs
    // between systems.
    EXPECT_TRUE(reason->starts_with(c.reason_prefix)) << *reason;
    // The session state is given by hand, since neither run gets past connecting, but the exit
    // status is the real one.
    auto kind = classifyFailure(r->stderr_bytes,
                                exitWith(S::establishing, static_cast<std::uint8_t>(r->term.value)));
    EXPECT_EQ(failureKindName(kind), failureKindName(c.want)) << r->stderr_bytes;
    EXPECT_EQ(description(kind), c.text);
  }
}

}  // namespace
}  // namespace kel::ssh
