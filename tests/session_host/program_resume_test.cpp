// Program resume reports from the body to the store: the verdicts of the
// report check, the record table's slot rules and expiry, the owner check
// against real processes on a real pseudo-terminal, the watcher of owners,
// the store file's atomic write, read and removal, and the capture that
// settles a read's reports.
#include "program/program_resume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io_ctx.h"
#include "base/posix_compat.h"
#include "base/sha256.h"
#include "program/program_resume_launch.h"
#include "program/program_resume_owner.h"
#include "program/program_resume_store.h"
#include "program/resume_capture.h"
#include "state/process_birth.h"
#include "support/temp_home.h"

namespace kel::program_resume {
namespace program_resume_test {

using namespace std::chrono_literals;
using test::readFile;
using test::waitUntil;

// 43 characters, within the permitted 22 to 64, drawn from letters, digits, "-" and "_".
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE";
// The clock that validate is given. The times in the signed bodies are written relative to it, so
// no verdict depends on when the test runs.
constexpr std::int64_t kNow = 1'700'000'000;

Token token() { return *Token::parse(kToken); }

// SHA-256 over the payload, a colon and the token, as 64 lower-case hex digits. The ":mac=" that
// introduces the result is not covered by it.
std::string mac(std::string_view payload, std::string_view tok = kToken) {
  const auto d = sha256::digest(std::string(payload) + ":" + std::string(tok));
  const auto h = sha256::hex(d);
  return std::string(h.data(), h.size());
}
std::string signedBody(std::string_view payload) { return std::string(payload) + ":mac=" + mac(payload); }
std::string at(std::int64_t t) { return std::to_string(t); }

// Turns a verdict into one string so that tables can compare it whole. A rejection carries its
// owner only if there is one, whereas a set and a clear must have one.
std::string describe(const Verdict& v) {
  switch (v.tag) {
    case Verdict::Tag::ignored: return "ignored " + std::to_string(static_cast<int>(v.ignored));
    case Verdict::Tag::rejected:
      return "rejected " + std::to_string(static_cast<int>(v.reason)) + (v.owner ? " " + at(*v.owner) : "");
    case Verdict::Tag::set: return "set " + at(*v.owner);
    case Verdict::Tag::clear: return "clear " + at(*v.owner);
  }
  return "?";
}
std::string ign(Ignored i) { return "ignored " + std::to_string(static_cast<int>(i)); }
// The owner argument brings its own leading blank, to match the form that describe produces.
std::string rej(Refusal r, std::string owner = " 42") {
  return "rejected " + std::to_string(static_cast<int>(r)) + owner;
}

// The parsed command is thrown away here; the tests of check look at it.
std::string validated(std::string_view body, const Marks& marks = {}) {
  Command cmd;
  return describe(validate(token(), body, kNow, marks, cmd));
}

TEST(ProgramResumeToken, ParsesOnlyItsOwnAlphabetAndLength) {
  EXPECT_TRUE(Token::parse(std::string(22, 'a')));
  EXPECT_TRUE(Token::parse(std::string(64, '_')));
  EXPECT_FALSE(Token::parse(std::string(21, 'a')));
  EXPECT_FALSE(Token::parse(std::string(65, 'a')));
  // This one is 22 characters long, so the length is right and the dot alone makes it fail.
  EXPECT_FALSE(Token::parse(std::string(21, 'a') + "."));
  EXPECT_FALSE(Token::parseChildEnv("OSC7577_TOKEX=" + std::string(kToken)));
  EXPECT_EQ(Token::parseChildEnv("OSC7577_TOKEN=" + std::string(kToken))->view(), kToken);
  std::array<char, 256> buf{};
  const auto osc = token().signOsc("pid=1", buf);
  ASSERT_TRUE(osc);
  // The payload travels between the escape sequence's opening and its terminator, with the MAC as
  // the last pair.
  EXPECT_EQ(*osc, "\x1b]7577;pid=1:mac=" + mac("pid=1") + "\x1b\\");
  // With room for ten bytes nothing is produced, since a shortened sequence would carry a MAC that
  // cannot match.
  EXPECT_FALSE(token().signOsc("pid=1", std::span<char>(buf).first(10)));
}

TEST(ProgramResumeValidate, VerdictsOfOneBody) {
  const std::string pt = "pid=42:time=" + at(kNow);
  // A valid body whose last 64 characters, the MAC, are put in upper case. The value is the same,
  // but this spelling does not count as a MAC.
  const std::string upper = [&] {
    std::string b = signedBody(pt + ":argv=dmlt");
    for (std::size_t i = b.size() - 64; i < b.size(); ++i) b[i] = static_cast<char>(std::toupper(b[i]));
    return b;
  }();
  // 256 elements are the most a report may carry. The second list has one more.
  std::string items256, items257;
  for (int i = 0; i < 256; ++i) items256 += (i ? ",dg" : "dg");
  items257 = items256 + ",dg";
  // Two kinds of failure are kept apart. A body that fails on size, MAC or time is ignored, as
  // nothing in it can be relied on. A correctly signed one with wrong content is rejected, and the
  // verdict names the owner if the pid could be read.
  const struct {
    // Several bodies sit on an edge. A time 60 seconds before or after the clock passes and 61
    // ahead does not. The largest pid is 2147483647. A leading zero spoils either number, but the
    // bad time is ignored while the bad pid is rejected.
    std::string body;
    // A mac pair inside the signed payload gives a repeated key, because the signature at the end
    // is a pair of the same name. An unknown word in need is refused as unimplemented, but a
    // misspelt form of it as malformed.
    std::string verdict;
  } cases[] = {
      {"?", ign(Ignored::reserved)},
      {std::string(4097, 'a'), ign(Ignored::oversize)},
      {signedBody(""), "rejected 0"},  // 69 bytes, empty payload: no effect
      {upper, ign(Ignored::missing_mac)},
      {pt + ":argv=dmlt:mac=" + mac(pt + ":argv=dmlt:mac="), ign(Ignored::mac_mismatch)},
      {pt + ":argv=dmlt:mac=" + mac(pt + ":argv=dmlt", "another-token-of-22-chars"), ign(Ignored::mac_mismatch)},
      {signedBody("pid=42:time=" + at(kNow + 60) + ":argv=dmlt"), "set 42"},
      {signedBody("pid=42:time=" + at(kNow - 60) + ":argv=dmlt"), "set 42"},
      {signedBody("pid=42:time=" + at(kNow + 61) + ":argv=dmlt"), ign(Ignored::outside_window)},
      {signedBody("pid=42:time=0" + at(kNow) + ":argv=dmlt"), ign(Ignored::unreadable_time)},
      {signedBody("pid=042:time=" + at(kNow) + ":argv=dmlt"), "rejected 0"},
      {signedBody("pid=2147483648:time=" + at(kNow) + ":argv=dmlt"), "rejected 0"},
      {signedBody("pid=2147483647:time=" + at(kNow) + ":argv=dmlt"), "set 2147483647"},
      {signedBody("time=" + at(kNow) + ":argv=dmlt"), "rejected 0"},
      {signedBody(pt + ":argv="), rej(Refusal::empty_program)},
      {signedBody(pt + ":argv=,dmlt"), rej(Refusal::empty_program)},
      {signedBody(pt + ":argv=" + items256), "set 42"},
      {signedBody(pt + ":argv=" + items257), rej(Refusal::too_many_elements)},
      {signedBody(pt + ":clear=1:cwd=cmVs"), "clear 42"},
      {signedBody(pt + ":clear=0"), rej(Refusal::clear_value)},
      {signedBody(pt + ":argv=dmlt:clear=1"), rej(Refusal::argv_and_clear)},
      {signedBody(pt), rej(Refusal::neither_argv_nor_clear)},
      {signedBody(pt + ":argv=dmlt:need=argv,cwd"), "set 42"},
      {signedBody(pt + ":argv=dmlt:need="), rej(Refusal::malformed_pair)},
      {signedBody(pt + ":argv=dmlt:need=Argv"), rej(Refusal::malformed_pair)},
      {signedBody(pt + ":argv=dmlt:need=argv,color"), rej(Refusal::needs_unimplemented)},
      {signedBody(pt + ":mac=00:argv=dmlt"), rej(Refusal::repeated_key)},
      {signedBody(pt + ":argv=dmlt:argv=dmlt"), rej(Refusal::repeated_key)},
      {signedBody(pt + "::argv=dmlt"), rej(Refusal::malformed_pair)},
      {signedBody(pt + ":argv=dm!t"), rej(Refusal::malformed_pair)},
      {signedBody(pt + ":argv=Li9ydW4"), rej(Refusal::relative_program)},     // ./run
      {signedBody(pt + ":argv=LWJhc2g"), rej(Refusal::dash_program)},         // -bash
      {signedBody(pt + ":argv=Lg"), rej(Refusal::dot_program)},               // .
      {signedBody(pt + ":argv=Li4="), rej(Refusal::dot_program)},             // ..
      {signedBody(pt + ":argv=L3Vzci9iaW4vdmlt"), "set 42"},                  // /usr/bin/vim
      {signedBody(pt + ":argv=dmlt:cwd=c3J2"), rej(Refusal::relative_cwd)},   // srv
      {signedBody(pt + ":argv=dmlt:cwd="), rej(Refusal::relative_cwd)},
      {signedBody(pt + ":argv=dmlt,YQli"), rej(Refusal::text)},               // "a\tb"
      {signedBody(pt + ":argv=dmlt,woU"), rej(Refusal::text)},                // U+0085
      {signedBody(pt + ":argv=dmlt,a"), rej(Refusal::base64)},
      {signedBody(pt + ":argv=dmlt,dg=="), "set 42"},
      {signedBody(pt + ":argv=dmlt,dg="), rej(Refusal::base64)},
  };
  // The message is cut to 120 characters, as some of the bodies run to thousands.
  for (const auto& c : cases) EXPECT_EQ(validated(c.body), c.verdict) << c.body.substr(0, 120);
}

TEST(ProgramResumeValidate, MarksRefuseReplayedAndOutOfOrderReports) {
  auto report = [](std::int64_t t, std::string_view rest) {
    return signedBody("pid=42:time=" + at(t) + std::string(rest));
  };
  Marks marks;
  marks.raise(42, kNow, false);  // a set at T
  // At an equal time a clear may follow a set, and so may another set. One second earlier is
  // already stale.
  EXPECT_EQ(validated(report(kNow, ":clear=1"), marks), "clear 42");
  EXPECT_EQ(validated(report(kNow, ":argv=dmlt"), marks), "set 42");
  EXPECT_EQ(validated(report(kNow - 1, ":clear=1"), marks), ign(Ignored::stale));
  marks.raise(42, kNow, true);  // then a clear at T
  // After a clear the equal time no longer passes for a set, so a repeat of the old set cannot
  // bring back what was cleared. A set one second later is new and goes through.
  EXPECT_EQ(validated(report(kNow, ":argv=dmlt"), marks), ign(Ignored::stale));
  EXPECT_EQ(validated(report(kNow + 1, ":argv=dmlt"), marks), "set 42");
  // Sixteen marks at most: the one raised longest ago goes.
  for (int pid = 100; pid < 116; ++pid) marks.raise(pid, kNow, false);
  EXPECT_EQ(marks.count, 16);
  // The sixteen pids raised in the loop fill the list, which pushes out 42 as the oldest.
  EXPECT_EQ(marks.find(42), nullptr);
  marks.forget(100);
  EXPECT_EQ(marks.find(100), nullptr);
  EXPECT_NE(marks.find(115), nullptr);
}

TEST(ProgramResumeCheck, SetReportCarriesItsCommandAndDirectory) {
  Command cmd;
  // check reads the payload alone: there is no MAC, and the time of 1 is not held against a clock.
  // The comma that ends argv adds an empty third element.
  auto k = check("pid=4242:time=1:argv=dmlt,bm90ZXMudHh0,:cwd=L3Nydi93b3Jr", cmd);
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, Kind::set);
  ASSERT_EQ(cmd.argc, 3);
  EXPECT_EQ(cmd.arg(0), "vim");
  EXPECT_EQ(cmd.arg(1), "notes.txt");
  EXPECT_EQ(cmd.arg(2), "");
  EXPECT_EQ(cmd.reportedCwd(), "/srv/work");
  // The elements and the directory share one store without separators: 3 for vim, 9 for notes.txt,
  // 0 for the empty one and 9 for /srv/work.
  EXPECT_EQ(cmd.used(), 21u);
  // A key given twice is reported as repeated and neither value is picked. Keys are compared with
  // their case, so Pid is not pid.
  EXPECT_EQ(singleValue("a=1:pid=2:pid=3", "pid").tag, OccurrenceTag::repeated);
  EXPECT_EQ(singleValue("a=1:Pid=2", "pid").tag, OccurrenceTag::none);
}

// Stands in for the check of a real process. The birth is the same for any pid, and the ancestry
// begins with the owner itself, as the real check delivers it.
OwnerFacts facts(std::initializer_list<std::int32_t> ancestry, std::optional<std::string_view> cwd = std::nullopt) {
  OwnerFacts f;
  f.birth.start = 77;
  f.birth.boot.fill('b');
  f.cwd = cwd;
  for (std::int32_t p : ancestry) f.ancestry[f.ancestry_len++] = p;
  return f;
}
Command command(std::string_view payload) {
  Command c;
  // EXPECT and not ASSERT, since a fatal assertion can be used only in a function that returns
  // void.
  EXPECT_TRUE(check(payload, c));
  return c;
}

TEST(ProgramResumeTable, SlotsDirectoriesAndGenerations) {
  Table t;
  const Command vim = command("argv=dmlt");
  for (std::int32_t pid = 1; pid <= 8; ++pid) t.accept(pid, kNow, facts({pid}), vim, kNow);
  EXPECT_EQ(t.count, 8);
  // A new report refreshes pid 1; the ninth pid then replaces pid 2.
  t.accept(1, kNow, facts({1}), vim, kNow);
  t.accept(9, kNow, facts({9}), vim, kNow);
  EXPECT_EQ(t.count, 8);
  // The slot to give up is chosen by the last acceptance, not by pid or position. The refresh made
  // 1 newer than 2, so 2 is the one that goes.
  EXPECT_TRUE(t.find(1));
  EXPECT_FALSE(t.find(2));
  EXPECT_TRUE(t.find(9));

  // A reported directory wins over the process's own; without one the
  // process's directory is kept only when it is absolute and plain text.
  Table d;
  d.accept(1, kNow, facts({1}, "/home/u"), command("argv=dmlt:cwd=L3Nydi93b3Jr"), kNow);
  d.accept(2, kNow, facts({2}, "/home/u"), vim, kNow);
  d.accept(3, kNow, facts({3}, "home/u"), vim, kNow);
  d.accept(4, kNow, facts({4}, "/home/\tu"), vim, kNow);
  // With its slash this path is 4097 bytes, one more than the store for a command's text can hold.
  const std::string long_dir = "/" + std::string(4096, 'd');
  d.accept(5, kNow, facts({5}, long_dir), vim, kNow);
  EXPECT_EQ(d.records[*d.find(1)].cwd(), "/srv/work");
  EXPECT_EQ(d.records[*d.find(1)].cwd_source, CwdSource::report);
  EXPECT_EQ(d.records[*d.find(2)].cwd(), "/home/u");
  EXPECT_EQ(d.records[*d.find(2)].cwd_source, CwdSource::owner);
  // The relative path, the one with a tab and the overlong one are dropped alone. The records
  // themselves are still accepted, without a directory.
  for (std::int32_t pid : {3, 4, 5}) EXPECT_FALSE(d.records[*d.find(pid)].cwd()) << pid;

  // A clear without a record still changes the generation; a refusal
  // without one changes nothing.
  const std::uint64_t g = d.generation;
  d.clear(77, kNow);
  EXPECT_EQ(d.generation, g + 1);
  // The clear leaves a mark even without a record, so a set for 77 that is older but arrives later
  // will be judged stale.
  ASSERT_NE(d.marks.find(77), nullptr);
  EXPECT_TRUE(d.marks.find(77)->cleared);
  d.reject(78);
  EXPECT_EQ(d.generation, g + 1);
  d.reject(1);
  // This refusal meets a record of its owner and removes it, which is the change that the
  // generation counts.
  EXPECT_EQ(d.generation, g + 2);
  EXPECT_FALSE(d.find(1));
}

TEST(ProgramResumeTable, ExitedOwnersExpireAfterTwoSeconds) {
  Table t;
  t.accept(7, kNow, facts({7}), command("argv=dmlt"), kNow);
  t.accept(8, kNow, facts({8}), command("argv=dmlt"), kNow);
  // Without an exited owner there is nothing to wait for, hence no deadline.
  EXPECT_FALSE(t.nextDeadline());
  const std::uint64_t g = t.generation;
  t.ownerExited(7, 1000);
  t.ownerExited(7, 1500);  // the first exit time stays
  // An exit alone does not change the generation, as the record is still held. Its removal by
  // expire does.
  EXPECT_EQ(t.generation, g);
  // The first exit at 1000 plus the 2000 ms of grace. Had the second call moved the time, this
  // would be 3500.
  EXPECT_EQ(t.nextDeadline(), 3000);
  EXPECT_FALSE(t.expire(2999));
  EXPECT_TRUE(t.find(7));
  EXPECT_TRUE(t.expire(3000));
  EXPECT_FALSE(t.find(7));
  EXPECT_TRUE(t.find(8));
  EXPECT_EQ(t.generation, g + 1);
  // Its mark went with it: a new process with that pid is not blocked.
  EXPECT_EQ(t.marks.find(7), nullptr);
}

TEST(ProgramResumeTable, ChoosesTheOutermostThenTheNewest) {
  Table t;
  EXPECT_EQ(t.choose(), nullptr);
  // The ancestry of 20 contains 10, which has a record of its own from the next line on, so 20
  // lies inside 10 and is passed over.
  t.accept(20, kNow, facts({20, 10, 1}), command("argv=dmlt"), kNow);  // B under A
  t.accept(10, kNow, facts({10, 1}), command("argv=dmlt"), kNow);      // A
  EXPECT_EQ(t.choose()->owner, 10);
  Table u;
  u.accept(30, kNow, facts({30, 1}), command("argv=dmlt"), kNow);
  u.accept(31, kNow, facts({31, 1}), command("argv=dmlt"), kNow);
  // Neither owner is in the other's ancestry, and their common parent has no record. Both are
  // outermost, so the later acceptance decides.
  EXPECT_EQ(u.choose()->owner, 31);
}

// ---- the owner check --------------------------------------------------------

// A child process whose controlling terminal is a fresh pseudo-terminal; it
// waits until the test closes `release`.
struct OnTerminal {
  pid_t pid = -1;
  // Must stay open while the child runs: closing the master hangs up the terminal, and the hangup
  // signal would end the child that leads its session.
  int master = -1;
  int release = -1;
  // The major number in the upper 32 bits and the minor in the lower 32, the form in which inspect
  // takes a terminal.
  std::uint64_t device = 0;
  // `depth` processes in a chain below this one; the deepest is the one on
  // the terminal, and `pid` names it.
  explicit OnTerminal(int depth = 1) {
    // O_NOCTTY keeps the test process from acquiring this terminal, which would spoil the check
    // that it is not on it.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master);
    ::unlockpt(master);
    // Copied at once, because ptsname returns storage that a later call overwrites. The slave can
    // be opened only after the unlock above.
    const std::string slave = ::ptsname(master);
    struct stat st {};
    ::stat(slave.c_str(), &st);
    device = static_cast<std::uint64_t>(major(st.st_rdev)) << 32 | minor(st.st_rdev);
    // The first pipe holds the chain alive until its write end closes. The second carries the
    // deepest pid back, which fork cannot tell this process when the depth is more than 1.
    int p[2], named[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(named, O_CLOEXEC), 0);
    top = ::fork();
    if (top == 0) {
      ::close(p[1]);
      ::close(named[0]);
      // Each parent stays in waitpid while its child goes on to the next level, so the chain of
      // parents stays whole. A depth of 20 makes 19 forks below top, 20 processes in all.
      for (int level = 1; level < depth; ++level) {
        const pid_t below = ::fork();
        if (below < 0) ::_exit(1);
        if (below > 0) {
          ::close(named[1]);
          int st = 0;
          ::waitpid(below, &st, 0);
          ::_exit(0);
        }
      }
      ::setsid();
      // setsid above made this process a session leader without a terminal, and on Linux the first
      // terminal such a process opens without O_NOCTTY becomes its own.
      const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
      (void)fd;
      const pid_t self = ::getpid();
      (void)!::write(named[1], &self, sizeof self);
      ::close(named[1]);
      // The read ends when the last write end is closed. That is why the child closed its own copy
      // of it first.
      char b;
      (void)!::read(p[0], &b, 1);
      ::_exit(0);
    }
    ::close(p[0]);
    ::close(named[1]);
    release = p[1];
    EXPECT_EQ(::read(named[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(named[0]);
    // Until the child has its terminal.
    EXPECT_TRUE(waitUntil([&] {
      auto s = readFile("/proc/" + std::to_string(pid) + "/stat");
      auto st = program_resume_owner::parseProcStat(s);
      return st && st->tty_nr > 0;
    }));
  }
  // Closing release lets the deepest process exit, and the parents follow one by one until top can
  // be reaped. A fixture built later inherits a copy of an earlier one's release end through fork,
  // so the later one has to go first. Locals are destroyed in that order.
  ~OnTerminal() {
    if (release >= 0) ::close(release);
    if (top > 0) ::waitpid(top, nullptr, 0);
    ::close(master);
  }
  // The direct child, and so the only one this process can reap. It equals pid when the depth is
  // 1.
  pid_t top = -1;
};

TEST(ProgramResumeCommand, InitElementsFollowsTheReportRules) {
  using E = Command::ElementsError;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    // Empty for a command that must be accepted.
    std::optional<E> error;
  };
  // This fills the 4096 bytes that elements and directory share, so one byte more is too long,
  // whether it comes as a second element or as the directory "/".
  const std::string big(4096, 'a');
  const std::vector<Case> cases = {
      {{"vim", "notes.txt"}, "/srv/work", std::nullopt},
      {{"/usr/bin/vim"}, std::nullopt, std::nullopt},
      {{}, std::nullopt, E::Program},
      {{""}, std::nullopt, E::Program},
      {{"./run"}, std::nullopt, E::Program},
      {{"-bash"}, std::nullopt, E::Program},
      {{".."}, std::nullopt, E::Program},
      {std::vector<std::string>(257, "x"), std::nullopt, E::TooManyElements},
      {{big, "y"}, std::nullopt, E::TooLong},
      {{big}, "/", E::TooLong},
      {{"vim", "a\tb"}, std::nullopt, E::Text},
      {{"vim"}, "/srv/\x1b", E::Text},
      {{"vim"}, "srv", E::Cwd},
      {{"vim"}, "", E::Cwd},
  };
  for (const Case& c : cases) {
    Command cmd;
    const auto r = cmd.initElements(c.args, c.cwd ? std::optional<std::string_view>(*c.cwd) : std::nullopt);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.args.size();
      continue;
    }
    ASSERT_TRUE(r) << c.args.size();
    ASSERT_EQ(cmd.argc, c.args.size());
    for (std::size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(cmd.arg(i), c.args[i]);
    // No directory and an empty one differ: the first is accepted and reads back as none, the
    // second is a Cwd error.
    EXPECT_EQ(cmd.reportedCwd(), c.cwd ? std::optional<std::string_view>(*c.cwd) : std::nullopt);
  }
  Command many;
  EXPECT_TRUE(many.initElements(std::vector<std::string>(256, "x"), std::nullopt));
}

TEST(ProgramResumeDisplay, QuotesWhatAShellWouldSplitAndCutsAtACharacter) {
  auto shown = [](std::vector<std::string> args, std::size_t room = 256) {
    Command c;
    EXPECT_TRUE(c.initElements(args, std::nullopt));
    std::vector<char> out(room);
    return std::string(formatDisplayCommand(c, out));
  };
  // Plain words stay bare and an empty element shows as a pair of quotes, since it would vanish
  // otherwise.
  EXPECT_EQ(shown({"vim", "it's", ""}), "vim 'it'\"'\"'s' ''");
  EXPECT_EQ(shown({"sleep", "300"}), "sleep 300");
  EXPECT_EQ(shown({"ls", "a b", "x@y:%+,=./_-"}), "ls 'a b' x@y:%+,=./_-");
  // Too long for the room: cut before a whole character, then "…".
  const std::string ellipsis = "\xe2\x80\xa6";
  // The whole text takes 15 bytes. After "echo '" and one two-byte character 8 are used, and the 3
  // of the ellipsis make 11. A second character would bring it to 13, past the room of 12.
  const std::string cut = shown({"echo", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, 12);
  EXPECT_EQ(cut, "echo '\xc3\xa9" + ellipsis);
  EXPECT_LE(cut.size(), 12u);
  const std::string wide = shown({"echo", std::string(300, 'z')}, 240);
  EXPECT_LE(wide.size(), 240u);
  EXPECT_TRUE(wide.ends_with(ellipsis));
}

TEST(ProgramResumeTable, RestoreRefusesANinthAndARepeatedOwner) {
  Table t;
  Record r;
  ASSERT_TRUE(r.command.initElements(std::vector<std::string>{"vim"}, std::nullopt));
  for (std::int32_t pid = 1; pid <= 8; ++pid) {
    r.owner = pid;
    // An exit time is set only to show that restore drops it: this run has not seen the owner
    // exit.
    r.exited_ms = 5;
    ASSERT_TRUE(t.restore(r)) << pid;
  }
  EXPECT_EQ(t.count, 8);
  EXPECT_EQ(t.generation, 8u);
  EXPECT_FALSE(t.records[0].exited_ms);
  // The order of the calls becomes the order of age, which the choice among records and the
  // replacement of old ones rest on.
  EXPECT_LT(t.records[0].seq, t.records[7].seq);
  r.owner = 9;
  // accept would replace the oldest record here. restore refuses, as a file with nine records is
  // not one that the table could have written.
  EXPECT_EQ(t.restore(r).error(), Error::InvalidRecordFile);
  Table u;
  r.owner = 3;
  ASSERT_TRUE(u.restore(r));
  EXPECT_EQ(u.restore(r).error(), Error::InvalidRecordFile);
}


TEST(ProgramResumeOwner, ProcessOnTheShellTerminalIsAccepted) {
  OnTerminal child;
  std::array<char, 4096> buf{};
  auto f = program_resume_owner::inspect(child.pid, child.device, posix_compat::geteuid(), buf);
  ASSERT_TRUE(f) << errorName(f.error());
  const auto id = process_birth::Identity::capture(child.pid);
  ASSERT_TRUE(id);
  EXPECT_EQ(f->birth.start, id->start);
  EXPECT_EQ(std::string_view(f->birth.boot.data(), 36), id->bootId());
  ASSERT_GE(f->ancestry_len, 2);
  EXPECT_EQ(f->ancestry[0], child.pid);
  // With a depth of 1 the owner is a direct child, so its parent is this test. It also shares the
  // test's working directory, which fork passes on.
  EXPECT_EQ(f->ancestry[1], ::getpid());
  EXPECT_EQ(f->cwd, std::filesystem::current_path().string());

  // The chain runs from the owner to pid 1, each entry the parent of the
  // one before; one deeper than sixteen is cut at sixteen.
  if (f->ancestry_len < program_resume::kMaxAncestry) {
    EXPECT_EQ(f->ancestry[f->ancestry_len - 1], 1);
  }
  OnTerminal deep(20);
  auto d = program_resume_owner::inspect(deep.pid, deep.device, posix_compat::geteuid(), buf);
  ASSERT_TRUE(d) << errorName(d.error());
  // Of the longer chain the sixteen entries nearest to the owner are kept, counted from the owner
  // upwards.
  ASSERT_EQ(d->ancestry_len, program_resume::kMaxAncestry);
  EXPECT_EQ(d->ancestry[0], deep.pid);
  for (std::size_t i = 1; i < d->ancestry_len; ++i) {
    // The parent can be read again without a race, because every process of the chain is blocked
    // until the fixture goes.
    auto st = program_resume_owner::parseProcStat(readFile("/proc/" + std::to_string(d->ancestry[i - 1]) + "/stat"));
    ASSERT_TRUE(st);
    EXPECT_EQ(d->ancestry[i], st->ppid) << i;
  }

  using program_resume_owner::inspect;
  // The arguments that were accepted above are now wrong by one, one at a time, so each error has
  // a single cause.
  EXPECT_EQ(inspect(child.pid, child.device + 1, posix_compat::geteuid(), buf).error(), Error::OwnerWrongTerminal);
  EXPECT_EQ(inspect(child.pid, child.device, posix_compat::geteuid() + 1, buf).error(), Error::OwnerWrongUser);
  // This test process has no terminal of its own, or another one.
  EXPECT_EQ(inspect(::getpid(), child.device, posix_compat::geteuid(), buf).error(), Error::OwnerWrongTerminal);
}

TEST(ProgramResumeOwner, GoneAndZombieProcesses) {
  std::array<char, 4096> buf{};
  const pid_t z = ::fork();
  if (z == 0) ::_exit(0);
  // An exited child stays a zombie until it is reaped, so the state is certain to come and lasts
  // until the waitpid below.
  ASSERT_TRUE(waitUntil([&] {
    auto st = program_resume_owner::parseProcStat(readFile("/proc/" + std::to_string(z) + "/stat"));
    return st && st->state == 'Z';
  }));
  // The device is an arbitrary one. The zombie is reported as such, before any terminal is
  // compared.
  EXPECT_EQ(program_resume_owner::inspect(z, 1, posix_compat::geteuid(), buf).error(), Error::OwnerZombie);
  ::waitpid(z, nullptr, 0);
  EXPECT_EQ(program_resume_owner::inspect(z, 1, posix_compat::geteuid(), buf).error(), Error::OwnerGone);

  // The last ")" ends the command name, whatever it holds.
  auto st = program_resume_owner::parseProcStat("12 (a) S 9 (b) R 34 5 6 34817 7 8");
  ASSERT_TRUE(st);
  // After the last bracket come the state, the parent 34, the process group 5, the session 6 and
  // the terminal 34817.
  EXPECT_EQ(st->state, 'R');
  EXPECT_EQ(st->ppid, 34);
  EXPECT_EQ(st->tty_nr, 34817);
  // A line that ends before the terminal's number and one without brackets are both refused.
  EXPECT_FALSE(program_resume_owner::parseProcStat("12 (a) S 9"));
  EXPECT_FALSE(program_resume_owner::parseProcStat("12 a S 9 1 2 3"));
}

// ---- the owner watcher ------------------------------------------------------

Record ownerRecord(pid_t pid) {
  Record r;
  r.owner = pid;
  const auto id = process_birth::Identity::capture(pid);
  EXPECT_TRUE(id);
  r.birth.start = id->start;
  r.birth.micros = id->micros;
  std::copy(id->boot_id.begin(), id->boot_id.end(), r.birth.boot.begin());
  return r;
}

// A child that lives until `release` closes.
struct Waiting {
  pid_t pid = -1;
  int release = -1;
  Waiting() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      char b;
      (void)!::read(p[0], &b, 1);
      ::_exit(0);
    }
    ::close(p[0]);
    release = p[1];
  }
  // The child's read ends and it exits, but it stays a zombie until the destructor reaps it, so
  // its pid cannot pass to another process during the test. The -1 keeps the destructor from
  // closing twice.
  void end() {
    ::close(release);
    release = -1;
  }
  ~Waiting() {
    if (release >= 0) ::close(release);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(ProgramResumeWatcher, PidfdSeesTheOwnerExit) {
  Waiting child;
  Table t;
  // Put in directly and not through accept, so that the record holds the real birth of the child.
  t.records[t.count++] = ownerRecord(child.pid);
  program_resume_launch::OwnerWatcher w;
  w.sync(t, 100);
  ASSERT_TRUE(w.slots()[0]);
  EXPECT_EQ(w.slots()[0]->mode, program_resume_launch::OwnerWatcher::Mode::linux_pidfd);
  // The descriptor wakes the poll when the owner exits, so no timeout is needed while it lives.
  EXPECT_FALSE(w.pollTimeoutMs(t, 100));

  child.end();
  // poll skips a negative descriptor. The entry shows that the watcher finds its own place in the
  // list and does not count from the front.
  std::vector<pollfd> fds{{-1, 0, 0}};  // entries of others come first
  w.appendPollFds(fds);
  ASSERT_EQ(fds.size(), 2u);
  ASSERT_EQ(::poll(fds.data(), fds.size(), 5000), 1);
  // False means that no record was removed. The exit is only noted, at 200, and the descriptor is
  // given up.
  EXPECT_FALSE(w.service(t, fds, 200));
  EXPECT_EQ(t.records[0].exited_ms, 200);
  EXPECT_FALSE(w.slots()[0]);
  // The record expires at 200 + 2000, which is 1000 ms after 1200.
  EXPECT_EQ(w.pollTimeoutMs(t, 1200), 1000);
  // Expiry needs no descriptor, so an empty poll list will do.
  EXPECT_TRUE(w.service(t, {}, 2200));
  EXPECT_EQ(t.count, 0);
}

TEST(ProgramResumeWatcher, ReusedPidsZombiesAndPolling) {
  // A record whose process is not the one that now has the pid counts as
  // exited at once.
  Waiting other;
  Table t;
  Record stale = ownerRecord(other.pid);
  // One step off in the start time is enough to stand for another process that had this pid
  // before.
  stale.birth.start += 1;
  t.records[t.count++] = stale;
  program_resume_launch::OwnerWatcher w;
  w.sync(t, 50);
  EXPECT_EQ(t.records[0].exited_ms, 50);
  EXPECT_FALSE(w.slots()[0]);

  // Watched by polling: a zombie owner is found exited at the next check.
  Waiting child;
  Table u;
  u.records[u.count++] = ownerRecord(child.pid);
  program_resume_launch::OwnerWatcher p;
  // Must be set before sync, which picks the way of watching when it fills the slot.
  p.force_poll_fallback = true;
  p.sync(u, 0);
  ASSERT_TRUE(p.slots()[0]);
  EXPECT_EQ(p.slots()[0]->mode, program_resume_launch::OwnerWatcher::Mode::poll_fallback);
  EXPECT_EQ(p.pollTimeoutMs(u, 0), 1000);
  EXPECT_TRUE(program_resume_launch::isIdentityAlive(p.slots()[0]->identity));
  p.service(u, {}, 500);  // not due yet: the check stays where it was
  // The check due at 1000 has not moved. Were each call to service to restart the interval, a busy
  // loop could put it off without end.
  EXPECT_EQ(p.pollTimeoutMs(u, 500), 500);
  ::kill(child.pid, SIGKILL);
  // Nobody has reaped the killed child, so it still exists as a zombie. The identity must count as
  // dead all the same.
  ASSERT_TRUE(waitUntil([&] { return !program_resume_launch::isIdentityAlive(p.slots()[0]->identity); }));
  p.service(u, {}, 1000);
  EXPECT_EQ(u.records[0].exited_ms, 1000);
  EXPECT_FALSE(p.slots()[0]);
}

TEST(ProgramResumeMint, EntryHoldsAFreshUrlSafeToken) {
  auto checkEntry = [](const embedder::ChildEnv& e) {
    const std::string_view v = e.view();
    // The variable's name and its equals sign take 14 bytes and the token 43. The terminator comes
    // after them and is not counted in the length.
    ASSERT_EQ(e.len, 57);
    EXPECT_EQ(e.entry[57], '\0');
    ASSERT_TRUE(v.starts_with("OSC7577_TOKEN="));
    EXPECT_TRUE(Token::parseChildEnv(v));
  };
  embedder::ChildEnv env;
  // The hook goes by the effective user, so an ordinary run can test only this branch. A run as
  // root tests the two below.
  if (::geteuid() != 0) {
    ASSERT_TRUE(program_resume_launch::mintChildEnvHook(env));
    checkEntry(env);
    return;
  }
  // A root shell gets no token.
  env.len = 3;
  ASSERT_TRUE(program_resume_launch::mintChildEnvHook(env));
  // The length was 3 before the call, so the 0 shows that the hook clears the entry and does not
  // merely leave it alone.
  EXPECT_EQ(env.len, 0);
  EXPECT_EQ(env.entry[0], '\0');
  // Another user's gets one, different every time.
  std::string seen[2];
  for (auto& s : seen) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Giving up root cannot be undone, so it happens in a child, which sends the entry back
    // through the pipe.
    const pid_t c = ::fork();
    if (c == 0) {
      embedder::ChildEnv e;
      if (::setresuid(65534, 65534, 65534) != 0 || !program_resume_launch::mintChildEnvHook(e)) ::_exit(1);
      (void)!::write(p[1], e.entry.data(), e.len + 1u);
      ::_exit(0);
    }
    ::close(p[1]);
    char buf[128];
    const ssize_t n = ::read(p[0], buf, sizeof buf);
    ::close(p[0]);
    int st = 0;
    ::waitpid(c, &st, 0);
    ASSERT_EQ(st, 0);
    ASSERT_GT(n, 0);
    embedder::ChildEnv e;
    std::copy(buf, buf + n, e.entry.begin());
    // The child sent the terminator as well, so the length is one less than the bytes read.
    e.len = static_cast<std::uint8_t>(n - 1);
    checkEntry(e);
    s = std::string(e.view());
  }
  EXPECT_NE(seen[0], seen[1]);
}

// ---- the store --------------------------------------------------------------

class StoreTest : public ::testing::Test {
 protected:
  // The store works relative to an open directory, which is why the fixture keeps a descriptor
  // next to the path.
  void SetUp() override { dir_ = ::open(home_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  void TearDown() override { ::close(dir_); }
  std::string file() const { return home_.path() + "/program-resume"; }
  // Lists all entries of the directory, so a temporary file left behind by a write shows up.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home_.path())) out.push_back(e.path().filename());
    return out;
  }
  test::TempHome home_;
  int dir_ = -1;
};

using program_resume_store::Staged;
namespace store = program_resume_store;

TEST_F(StoreTest, WritesAtomicallyReadsWhatItWroteAndRemoves) {
  std::array<char, 64> buf{};
  // An absent file is a success without a value, not an error.
  EXPECT_EQ(store::read(dir_, buf).value(), std::nullopt);
  const std::string doc = R"({"schema":1,"uid":0,"records":[]})";
  // Every length reads back byte for byte, and only with room for it.
  for (std::size_t n = 0; n <= doc.size(); ++n) {
    ASSERT_TRUE(store::commit(dir_, Staged{Staged::Kind::write, doc.substr(0, n)}));
    auto got = store::read(dir_, std::span<char>(buf).first(n));
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(**got, doc.substr(0, n));
    if (n > 0) {
      // With one byte too few the read fails and does not hand out a shortened document.
      EXPECT_EQ(store::read(dir_, std::span<char>(buf).first(n - 1)).error(), Error::RecordReadFailed);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"program-resume"});

  ASSERT_TRUE(store::commit(dir_, Staged{Staged::Kind::remove, {}}));
  EXPECT_EQ(store::read(dir_, buf).value(), std::nullopt);
  EXPECT_TRUE(store::remove(dir_));  // already absent

  // A symbolic link is not followed; a write that cannot replace the file
  // leaves no temporary behind.
  ASSERT_EQ(::symlink("/etc/passwd", file().c_str()), 0);
  EXPECT_EQ(store::read(dir_, buf).error(), Error::RecordReadFailed);
  ::unlink(file().c_str());
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
  // The entry inside makes the directory non-empty, so a rename onto it is bound to fail even
  // though the temporary file could be written.
  ASSERT_EQ(::mkdir((file() + "/x").c_str(), 0700), 0);
  EXPECT_EQ(store::commit(dir_, Staged{Staged::Kind::write, doc}).error(), Error::RecordWriteFailed);
  EXPECT_EQ(store::read(dir_, buf).error(), Error::RecordReadFailed);
  EXPECT_EQ(names(), std::vector<std::string>{"program-resume"});
}

TEST_F(StoreTest, WriterKeepsOnlyTheNewestAndStopsEitherWay) {
  auto w = store::Writer::start(dir_);
  ASSERT_TRUE(w);
  for (int i = 0; i < 10; ++i) (*w)->stage(Staged{Staged::Kind::write, "doc" + std::to_string(i)});
  (*w)->stopAndFlush();
  // Stages that come faster than commits replace one another. The flush then writes the last one
  // without losing it to the spacing between commits.
  EXPECT_EQ(readFile(file()), "doc9");
  EXPECT_EQ((*w)->failures(), 0u);

  // A staged document dropped at the end leaves the file as it was. That
  // needs the second stage within the 250 ms after the first commit, which
  // a loaded machine can miss by seeing the commit late: a few tries.
  bool kept_first = false;
  for (int attempt = 0; attempt < 5 && !kept_first; ++attempt) {
    // Stopping ends a writer for good, so every try starts another one on the same directory.
    auto v = store::Writer::start(dir_);
    ASSERT_TRUE(v);
    (*v)->stage(Staged{Staged::Kind::write, "first"});
    // The first document has to be on the disk before the second is staged, or the second would
    // replace it and neither would be written.
    ASSERT_TRUE(waitUntil([&] { return readFile(file()) == "first"; }));
    (*v)->stage(Staged{Staged::Kind::write, "second"});
    (*v)->stopAndDiscard();
    kept_first = readFile(file()) == "first";
  }
  EXPECT_TRUE(kept_first);

  auto r = store::Writer::start(dir_);
  ASSERT_TRUE(r);
  (*r)->stage(Staged{Staged::Kind::remove, {}});
  (*r)->stopAndFlush();
  EXPECT_TRUE(names().empty());
}

TEST(ProgramResumeMailbox, CommitsAreSpacedAndOnlyTheNewestIsTaken) {
  store::Mailbox m;
  // Empty is distinct from wait: the first has nothing to commit, the second has a document that
  // is not due yet.
  EXPECT_EQ(m.take(0).kind, store::Mailbox::Take::Kind::empty);
  m.stage(Staged{Staged::Kind::write, "a"});
  auto first = m.take(1000);
  ASSERT_EQ(first.kind, store::Mailbox::Take::Kind::due);
  EXPECT_EQ(first.work->bytes, "a");
  // Changes within the next 250 ms wait, and coalesce into the last one.
  for (int i = 0; i < 10; ++i) {
    auto replaced = m.stage(Staged{Staged::Kind::write, "b" + std::to_string(i)});
    // stage hands back what it replaced. The first of the ten replaces nothing, because "a" has
    // already been taken.
    EXPECT_EQ(replaced.has_value(), i > 0);
    auto t = m.take(1000 + 10 * i);
    ASSERT_EQ(t.kind, store::Mailbox::Take::Kind::wait);
    // The wait counts from the take at 1000, not from the latest stage, so steady changes cannot
    // put a commit off. At 1030, for example, 220 ms are left.
    EXPECT_EQ(t.wait_ms, 250 - 10 * i);
  }
  // Exactly 250 ms after the first take is late enough.
  auto second = m.take(1250);
  ASSERT_EQ(second.kind, store::Mailbox::Take::Kind::due);
  EXPECT_EQ(second.work->bytes, "b9");
  EXPECT_EQ(m.take(5000).kind, store::Mailbox::Take::Kind::empty);
}

// ---- the capture ------------------------------------------------------------

TEST_F(StoreTest, CaptureSettlesAReadsReportsIntoTheStore) {
  const std::string env = "OSC7577_TOKEN=" + std::string(kToken);
  host_loop::ResumeStart start{env, home_.path(), 99, posix_compat::geteuid()};
  std::vector<std::int32_t> inspected;
  // Takes the place of the check against real processes and notes the order in which it is asked.
  // It accepts any owner but 666.
  auto inspect = [&](std::int32_t pid, std::uint64_t device, std::uint32_t, std::span<char, 4096>)
      -> Result<OwnerFacts> {
    EXPECT_EQ(device, 99u);
    inspected.push_back(pid);
    if (pid == 666) return fail(Error::OwnerWrongTerminal);
    return facts({pid, 1});
  };
  auto host = resume_capture::make(start, inspect);
  ASSERT_TRUE(host);
  auto* cap = (*host)->capture();
  ASSERT_NE(cap, nullptr);
  // The capture reads the real clock, so these reports carry the present time and not kNow, which
  // would fall outside the window.
  const std::string now = at(io_ctx::systemClock().wallSeconds());
  auto report = [&](int pid) { return signedBody("pid=" + at(pid) + ":time=" + now + ":argv=dmlt"); };
  // Nine in one read: the ninth is dropped; a wrong MAC never queues.
  for (int pid = 1; pid <= 9; ++pid) cap->offer(report(pid));
  cap->offer("pid=10:time=" + now + ":argv=dmlt:mac=" + std::string(64, '0'));
  (*host)->settleAndPublish();
  // The queue holds eight reports for one read and they are settled in order. Pid 10 is missing
  // because its MAC was checked before it could queue.
  EXPECT_EQ(inspected, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The next read takes reports again; a refused owner leaves no record.
  cap->offer(report(9));
  cap->offer(report(666));
  (*host)->settleAndPublish();
  (*host)->stopAndFlush();
  const std::string doc = readFile(file());
  // Pids 1 to 8 fill the table and 9 then replaces 1, so the list opens with 2. The start of 77
  // and the row of b come from facts.
  EXPECT_TRUE(doc.starts_with(R"({"schema":1,"uid":)" + std::to_string(posix_compat::geteuid()) +
                              R"(,"records":[{"owner":{"pid":2,"start":77,"micros":0,"boot":"bbbb)"))
      << doc;
  EXPECT_NE(doc.find(R"({"owner":{"pid":9,)"), std::string::npos) << doc;
  EXPECT_EQ(doc.find(R"("pid":1,)"), std::string::npos) << doc;  // the oldest made way
  // Neither as an owner nor in an ancestry: a bare "666" would also match
  // the acceptance time, whose seconds hold it for some minutes of a day.
  EXPECT_EQ(doc.find(R"("pid":666,)"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("[666,"), std::string::npos) << doc;
  // The report named no directory and the inspection found none, so null is written.
  EXPECT_NE(doc.find(R"("ancestry":[9,1],"argv":["vim"],"cwd":null})"), std::string::npos) << doc;
}

TEST_F(StoreTest, NoTokenOrNoTerminalCapturesNothing) {
  const std::string short_token = "OSC7577_TOKEN=" + std::string(21, 'a');
  const std::string good = "OSC7577_TOKEN=" + std::string(kToken);
  // Each start lacks one thing: the token, a token of permitted length, or the terminal's device.
  const host_loop::ResumeStart starts[] = {
      {"", home_.path(), 99, 0}, {short_token, home_.path(), 99, 0}, {good, home_.path(), std::nullopt, 0}};
  for (const auto& s : starts) {
    auto host = resume_capture::make(s);
    // Missing input is not an error: the host is made all the same and just offers no capture, so
    // its caller can carry on.
    ASSERT_TRUE(host);
    EXPECT_EQ((*host)->capture(), nullptr);
  }
}


// ---- reading the store back ---------------------------------------------------


std::string boot36() { return std::string(36, 'b'); }

// One well-formed entry with the given pieces.
std::string entry(std::string pid = "7", std::string argv = R"(["sleep","300"])",
                  std::string cwd = R"({"path":"/tmp","source":"report"})", std::string boot = boot36(),
                  std::string ancestry = "[7,1]") {
  // The pieces go in as raw JSON text, unquoted and unescaped but for the boot id, so that a case
  // can pass a malformed one.
  return R"({"owner":{"pid":)" + pid + R"(,"start":123,"micros":0,"boot":")" + boot + R"("},"accepted_s":1700000000,)" +
         R"("ancestry":)" + ancestry + R"(,"argv":)" + argv + R"(,"cwd":)" + cwd + "}";
}
// The schema is text too, which lets a case ask for another version around the same records.
std::string doc(std::string entries, std::string schema = "1") {
  return R"({"schema":)" + schema + R"(,"uid":1000,"records":[)" + entries + "]}";
}


TEST(ProgramResumeStoreDecode, RestoresWhatTheEncoderWrote) {
  Table t;
  t.accept(41, kNow, facts({41, 1}, "/home/u"), command("argv=dmlt"), kNow);
  t.accept(42, kNow, facts({42, 41, 1}), command("argv=dmlt,bm90ZXMudHh0:cwd=L3Nydi93b3Jr"), kNow + 1);
  const auto bytes = resume_stage::encodeDocument(*store::recordViews(t), 1000);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with(R"({"schema":1,"uid":1000,"records":[{"owner":{"pid":41,)")) << *bytes;
  Table back;
  // The uid comes back as the result and the records through the table, so the caller can judge
  // whose file it is.
  ASSERT_EQ(store::decode(*bytes, back).value(), 1000u);
  ASSERT_EQ(back.count, 2);
  const Record& a = back.records[*back.find(41)];
  const Record& b = back.records[*back.find(42)];
  EXPECT_EQ(a.cwd(), "/home/u");
  EXPECT_EQ(a.cwd_source, CwdSource::owner);
  EXPECT_EQ(b.cwd(), "/srv/work");
  EXPECT_EQ(b.cwd_source, CwdSource::report);
  EXPECT_EQ(b.command.argc, 2);
  EXPECT_EQ(b.command.arg(1), "notes.txt");
  EXPECT_EQ(std::vector<std::int32_t>(b.ancestors().begin(), b.ancestors().end()), (std::vector<std::int32_t>{42, 41, 1}));
  EXPECT_EQ(b.accepted_s, kNow + 1);
  // 41 is in the ancestry of 42, so it wins although 42 was accepted later. That works only if the
  // ancestry survives the round trip.
  EXPECT_EQ(back.choose()->owner, 41);
  // A missing "cwd" is no directory, as null is.
  Table none;
  std::string without = entry();
  // Cuts the member together with the comma before it, so the entry stays well-formed JSON.
  without.erase(without.find(R"(,"cwd":)"), std::string(R"(,"cwd":{"path":"/tmp","source":"report"})").size());
  ASSERT_TRUE(store::decode(doc(without), none));
  EXPECT_FALSE(none.records[0].cwd());
}

TEST(ProgramResumeStoreDecode, RefusesEveryOtherShape) {
  const std::string e = entry();
  std::string nine;
  for (int i = 1; i <= 9; ++i) nine += (i > 1 ? "," : "") + entry(std::to_string(i));
  // One entry more than the sixteen that a record can hold.
  std::string ancestry17 = "[";
  for (int i = 0; i < 17; ++i) ancestry17 += (i ? "," : "") + std::to_string(i + 1);
  ancestry17 += "]";
  struct Case {
    std::string name;
    std::string bytes;
    Error error;
  };
  // The two rows for schema 2 fix an order. A well-shaped document of that version is reported as
  // unsupported, while a badly shaped one is simply invalid, so the shape is checked whatever the
  // version says.
  const std::vector<Case> cases = {
      {"duplicate member", R"({"schema":1,"schema":1,"uid":1000,"records":[]})", Error::InvalidRecordFile},
      {"unknown member", R"({"schema":1,"uid":1000,"records":[],"x":1})", Error::InvalidRecordFile},
      {"35-character boot", doc(entry("7", R"(["a"])", "null", std::string(35, 'b'))), Error::InvalidRecordFile},
      {"nine records", doc(nine), Error::InvalidRecordFile},
      {"17 ancestry entries", doc(entry("7", R"(["a"])", "null", boot36(), ancestry17)), Error::InvalidRecordFile},
      {"pid 0", doc(entry("0")), Error::InvalidRecordFile},
      {"empty argv", doc(entry("7", "[]")), Error::InvalidRecordFile},
      {"relative reported path", doc(entry("7", R"(["a"])", R"({"path":"tmp","source":"report"})")),
       Error::InvalidRecordFile},
      {"owner path with a control", doc(entry("7", R"(["a"])", R"({"path":"/t\u0001","source":"owner"})")),
       Error::InvalidRecordFile},
      {"report path with a control", doc(entry("7", R"(["a"])", R"({"path":"/t\u0001","source":"report"})")),
       Error::InvalidRecordFile},
      {"unknown source", doc(entry("7", R"(["a"])", R"({"path":"/t","source":"x"})")), Error::InvalidRecordFile},
      {"repeated owner", doc(e + "," + e), Error::InvalidRecordFile},
      {"six levels", doc(entry("7", R"([[["a"]]])")), Error::InvalidRecordFile},
      {"fraction", doc(entry("7.0")), Error::InvalidRecordFile},
      {"not UTF-8", doc(entry("7", "[\"\xff\"]")), Error::InvalidRecordFile},
      {"schema 2", doc(e, "2"), Error::UnsupportedSchema},
      {"schema 2, badly shaped", doc(R"({"owner":1})", "2"), Error::InvalidRecordFile},
      {"too large", doc(e) + std::string(262145, ' '), Error::InvalidRecordFile},
  };
  for (const Case& c : cases) {
    Table t;
    EXPECT_EQ(store::decode(c.bytes, t).error(), c.error) << c.name;
    // The table stays empty even where the first of two records was good, as with the repeated
    // owner, so a caller never sees half a file.
    EXPECT_EQ(t.count, 0) << c.name;
  }
  // Every cut of a valid document is refused as a whole.
  const std::string whole = doc(e);
  // Starts with the empty text and stops one byte short of the whole document, whose last byte is
  // the closing brace.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    Table t;
    EXPECT_FALSE(store::decode(whole.substr(0, n), t)) << n;
    EXPECT_EQ(t.count, 0);
  }
}

TEST_F(StoreTest, ReadTakesExactlyTheBufferAndNoMore) {
  std::vector<char> buf(store::kReadBufferBytes);
  // Blanks are no document, but read looks at the size alone and leaves the content to decode.
  const std::string exact(store::kReadBufferBytes, ' ');
  ASSERT_TRUE(store::commit(dir_, Staged{Staged::Kind::write, exact}));
  auto got = store::read(dir_, buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size(), exact.size());
  ASSERT_TRUE(store::commit(dir_, Staged{Staged::Kind::write, exact + " "}));
  // One byte beyond the buffer is an error, so a file that is too large cannot pass as its own
  // beginning.
  EXPECT_EQ(store::read(dir_, buf).error(), Error::RecordReadFailed);
}
}  // namespace
}  // namespace kel::program_resume
