/*
 * Checks how a refused attach ends the process: which exit status each channel reports and which
 * line reaches stderr. The status table is read by calling refusalStatus directly, while the
 * Report methods that end the process run in child processes through death tests. A Report joins a
 * print function with a channel, and the channel decides the status but not the wording. The last
 * test covers the length limit on a line.
 */
#include "app/attach_refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kel {
namespace attach_refusal_test {

using attach_refusal::Absence;
using attach_refusal::Channel;
using attach_refusal::GoneProof;
using attach_refusal::Refusal;
using attach_refusal::Report;

// Puts the line together first and writes it straight to the descriptor in one call. No stream
// buffer is involved, so the text is out even if the process ends at once. The negation before the
// cast keeps compilers from warning about the ignored result.
void printAttachLine(std::string_view line) {
  std::string s = "kel: ";
  s += line;
  s += "\n";
  (void)!::write(STDERR_FILENO, s.data(), s.size());
}

TEST(AttachRefusal, StatusTable) {
  using T = Refusal::Tag;
  struct Row {
    Refusal refusal;
    int pty, active;
  };
  const Row rows[] = {
      {Refusal::gone(GoneProof::connect_refused), 42, 70},
      {Refusal::gone(GoneProof::successor_generation), 42, 70},
      {Refusal::of(T::lineage_retired), 42, 71},
      {Refusal::of(T::generation_ended), 42, 72},
      {Refusal::of(T::unresolvable_identity), 1, 73},
      {Refusal::absentBy(Absence::probe_absent), 43, 74},
      {Refusal::absentBy(Absence::name_reused), 43, 74},
      {Refusal::of(T::shell_exited_clean), 0, 75},
  };
  for (const Row& r : rows) {
    // The pty and native_v1 channels share one status column; native_active alone has a separate
    // status for each kind of refusal, 70 to 75.
    EXPECT_EQ(Report::refusalStatus(Channel::pty, r.refusal), r.pty);
    EXPECT_EQ(Report::refusalStatus(Channel::native_v1, r.refusal), r.pty);
    EXPECT_EQ(Report::refusalStatus(Channel::native_active, r.refusal), r.active);
  }
  // The extra parentheses are needed: without them the preprocessor would take the comma inside
  // the braces as a separator between macro arguments.
  EXPECT_TRUE((Report{printAttachLine, Channel::pty}.journalsAtConnect()));
  EXPECT_FALSE((Report{printAttachLine, Channel::native_v1}.journalsAtConnect()));
  EXPECT_TRUE((Report{printAttachLine, Channel::native_active}.typesRefusedConnect()));
  EXPECT_FALSE((Report{printAttachLine, Channel::native_v1}.typesUnresolvedBacking()));
}

// Each line ends the process: run it in a child and check status and text.
TEST(AttachRefusalDeathTest, MessagesAndStatuses) {
  // In this style the child starts the test program anew and runs this test from its beginning up
  // to the statement in question, so the setup before it must give the same result each time.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Channel channel;
    std::function<void(const Report&)> call;
    int status;
    std::string line;
  };
  // Some statuses depend on the channel, such as 1 or 73 for an unresolvable identity. The shell's
  // own status appears only in the text: a shell that exited with 3 still ends the attach with 42.
  const Case cases[] = {
      {Channel::pty, [](const Report& r) { r.unresolvableIdentity("web"); }, 1,
       "kel: unresolvable identity: shell slot not found for 'web'"},
      {Channel::native_active, [](const Report& r) { r.unresolvableIdentity("web"); }, 73,
       "kel: unresolvable identity: shell slot not found for 'web'"},
      {Channel::pty, [](const Report& r) { r.noSocketPath("web"); }, 43,
       "kel: backing absent: shell 'web' has no socket path. If its process was killed outside kel, reap the row "
       "with: kel kill web --prove-gone"},
      {Channel::native_active, [](const Report& r) { r.noSocketPath("web"); }, 74,
       "kel: backing absent: shell 'web' has no socket path. If its process was killed outside kel, reap the row "
       "with: kel kill web --prove-gone"},
      {Channel::native_active, [](const Report& r) { r.noDeathProof("web"); }, 74,
       "kel: backing absent: shell 'web' has no positive death proof"},
      {Channel::native_active, [](const Report& r) { r.shellExited("web", 3); }, 42,
       "kel: shell ended: 'web' exited with status 3"},
      {Channel::native_active, [](const Report& r) { r.closedWithoutReason("web"); }, 43,
       "kel: attach ended: 'web' closed without a reason and does not answer"},
      {Channel::pty, [](const Report& r) { r.fellBehind("web"); }, 49,
       "kel: attach ended: this terminal fell too far behind the output of 'web'"},
      {Channel::pty, [](const Report& r) { r.killedBeforeConnect("web", 9, GoneProof::journaled_death_at_check); },
       42, "kel: shell ended: 'web' was killed by signal 9 before the attach connected"},
      {Channel::native_active, [](const Report& r) { r.exactBackingChanged("b-1", "b-2"); }, 70,
       "kel: exact backing changed: b-1 is no longer live; its handle now resolves to b-2. --exact-backing "
       "attaches only the named generation"},
      {Channel::native_active, [](const Report& r) { r.lineageRetiredAtSpawn("retired by kill"); }, 71,
       "kel: lineage retired: retired by kill; nothing was started"},
      {Channel::native_active, [](const Report& r) { r.generationEnded("slot taken over"); }, 72,
       "kel: slot taken over"},
  };
  for (const Case& c : cases) {
    Report report{printAttachLine, c.channel};
    // The expected line is matched as literal text and not as a pattern, so its dots and dashes
    // need no escaping.
    EXPECT_EXIT(c.call(report), testing::ExitedWithCode(c.status), testing::HasSubstr(c.line)) << c.line;
  }
  Report clean{printAttachLine, Channel::pty};
  // The pattern matches only empty stderr: a shell that exited cleanly ends the attach without a
  // line, and the status alone tells the channels apart.
  EXPECT_EXIT(clean.refuseShellExitedClean(), testing::ExitedWithCode(0), "^$");
  Report clean_active{printAttachLine, Channel::native_active};
  EXPECT_EXIT(clean_active.refuseShellExitedClean(), testing::ExitedWithCode(75), "^$");
}

TEST(AttachRefusal, LongLineIsCutWithDots) {
  std::array<char, attach_refusal::kLineMax> buf;
  std::string name(2000, 'n');
  auto line = attach_refusal::formatLine("unresolvable identity: shell slot not found for '" + name + "'", buf);
  // The dots count towards the limit: 1021 characters of the text are kept and the dots fill 1021
  // to 1023.
  EXPECT_EQ(line.size(), 1024u);
  EXPECT_EQ(line.substr(1021), "...");
  // Exactly 1024 characters pass uncut. The buffer is used again here, so the checks on the first
  // line have to come before this call.
  auto fits = attach_refusal::formatLine(std::string(1024, 'x'), buf);
  EXPECT_EQ(fits, std::string(1024, 'x'));
}

}  // namespace
}  // namespace kel
