/*
 * Checks how a process names itself to tools such as ps, and how other processes are read: their
 * executable, its file format, their ancestors and their foreground name. Parsers and composers
 * are first fed literal input, where exact bounds can be stated, and several are then tried on
 * live processes. Title tests fork a child to change its own argument area, so the test process
 * keeps its arguments. The parent holds that child in place with pipes while it looks.
 */
#include "state/process_identity.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env_vars.h"
#include "state/exe_image.h"
#include "state/process_ancestry.h"
#include "state/process_foreground.h"
#include "support/temp_home.h"

namespace process_identity_test {

namespace pi = kel::process_identity;
using pi::Role;

// The words of a composed argument area (NUL separated, trailing NULs dropped).
std::vector<std::string> words(const std::vector<char>& slot) {
  std::vector<std::string> out;
  std::string cur;
  // An area of nothing but NULs gives no words at all. Without the trimming, the zeroed rest of
  // the area would show up as a run of empty words.
  std::size_t end = slot.size();
  while (end > 0 && slot[end - 1] == '\0') --end;
  for (std::size_t i = 0; i < end; ++i) {
    if (slot[i] == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += slot[i];
    }
  }
  if (end > 0) out.push_back(cur);
  return out;
}

// A home_env of nullopt means HOME is unset, which is kept apart from an empty value. The 300-byte
// row does not use `want`; it has checks of its own.
struct TitleCase {
  std::size_t len;
  const char* subject;
  const char* home;
  std::optional<const char*> home_env;
  std::vector<std::string> want;
};

const std::string kLongHome = "/" + std::string(200, 'x');

TEST(ProcessTitle, ComposedArgumentAreas) {
  // "kel", "shell" and "s3.g7" with their separators take 16 bytes. Of 30 bytes one is kept for
  // the final NUL, leaving 13, exactly "[.e/ann/.kel]". With 19 bytes two are left and the home is
  // dropped; a subject that does not fit goes whole. HOME shortens only at a path boundary, so
  // "/home/an" does not match "/home/ann". In 6 bytes what remains is "kel s", with a space and
  // not a NUL.
  const TitleCase cases[] = {
      {40, "s3.g7", "/home/ann/.kel", "/home/ann", {"kel", "shell", "s3.g7", "[~/.kel]"}},
      {40, "s3.g7", "/home/ann/.kel", std::nullopt, {"kel", "shell", "s3.g7", "[/home/ann/.kel]"}},
      // Too long for the area: a dot and the tail.
      {30, "s3.g7", "/home/ann/.kel", std::nullopt, {"kel", "shell", "s3.g7", "[.e/ann/.kel]"}},
      {40, "s3.g7", "/home/ann/.kel", "/home/an", {"kel", "shell", "s3.g7", "[/home/ann/.kel]"}},
      {40, "s3.g7", "/home/ann/.kel", "/home/ann/.kel", {"kel", "shell", "s3.g7", "[~]"}},
      {40, "s3.g7", "/home/ann/.kel", "", {"kel", "shell", "s3.g7", "[/home/ann/.kel]"}},
      {6, "s3.g7", "/home/ann/.kel", std::nullopt, {"kel s"}},
      {1, "s3.g7", "/home/ann/.kel", std::nullopt, {}},
      {20, "s3.g7.very-long-subject", "/h", std::nullopt, {"kel", "shell"}},
      {19, "s3.g7", "/home/ann/.kel", std::nullopt, {"kel", "shell", "s3.g7"}},
      {300, "s3.g7", kLongHome.c_str(), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " " + c.home);
    // The filler makes a byte that was not overwritten visible to the checks of the tail.
    std::vector<char> slot(c.len, 'Z');
    std::optional<std::string_view> env;
    if (c.home_env) env = *c.home_env;
    pi::Title t{c.subject, c.home, Role::session_shell};
    std::size_t n = pi::writeTitleIntoSlot(slot, t, env);
    EXPECT_LE(n, std::min<std::size_t>(c.len - 1, pi::kTitleMax));
    EXPECT_EQ(slot.back(), '\0');
    // Everything after the title must be zeroed, or the remains of the old arguments would show
    // behind it.
    for (std::size_t i = n; i < slot.size(); ++i) ASSERT_EQ(slot[i], '\0');
    if (c.len == 300) {
      // Never more than 96 title bytes, the home's tail kept.
      EXPECT_EQ(n, pi::kTitleMax);
      auto w = words(slot);
      ASSERT_EQ(w.size(), 4u);
      // The dot after the bracket marks a home whose front was cut off.
      EXPECT_EQ(w[3].substr(0, 2), "[.");
      EXPECT_EQ(w[3].back(), ']');
      continue;
    }
    EXPECT_EQ(words(slot), c.want);
  }
}

TEST(ProcessTitle, ArgumentBoundsFromStat) {
  std::string stat = "12 (a) b) S";
  // The line starts with fields 1 to 3 and a name holding a parenthesis; the loop fills fields 4
  // to 47. The next two, 48 and 49, are the argument bounds.
  for (int f = 4; f <= 47; ++f) stat += " 1";
  EXPECT_FALSE(pi::parseArgumentBounds(stat).has_value());
  auto ok = pi::parseArgumentBounds(stat + " 1000 1040 0 0 0\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->start, 1000u);
  EXPECT_EQ(ok->end, 1040u);
  // A zero start, an empty range and a word that is not a number all give nothing, so no title is
  // written through a bad address.
  EXPECT_FALSE(pi::parseArgumentBounds(stat + " 0 1040").has_value());
  EXPECT_FALSE(pi::parseArgumentBounds(stat + " 1040 1040").has_value());
  EXPECT_FALSE(pi::parseArgumentBounds(stat + " x 1040").has_value());
}

// Forks a child that takes `role`'s identity on its inherited argument area
// and waits; returns its `ps -o args=` line and its comm.
struct Titled {
  std::string args, comm;
};
Titled titledChild(Role role, const char* subject) {
  // `ready` tells the parent that the identity has been taken. `hold` keeps the child alive until
  // ps and comm have been read, because its read returns when the parent closes the other end.
  int ready[2], hold[2];
  EXPECT_EQ(::pipe(ready), 0);
  EXPECT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::setenv(kel::env_vars::name(kel::env_vars::Var::HOME).data(), "/home/ann", 1);
    // HOME was changed just above in the child only, which is why the title shows "~/.kel" while
    // the parent's environment stays as it was.
    pi::applyIdentity(role, subject ? std::optional<std::string_view>(subject) : std::nullopt,
                      "/home/ann/.kel");
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  Titled t;
  auto r = kel::test::run({"/usr/bin/ps", "-o", "args=", "-p", std::to_string(pid)});
  t.args = r.out;
  while (!t.args.empty() && (t.args.back() == '\n' || t.args.back() == ' ')) t.args.pop_back();
  t.comm = kel::test::readFile("/proc/" + std::to_string(pid) + "/comm");
  ::close(hold[1]);
  ::close(ready[0]);
  ::waitpid(pid, nullptr, 0);
  return t;
}

// An area that cannot be read counts as zero bytes, which makes the title test skip.
std::size_t ownArgumentArea() {
  auto b = pi::parseArgumentBounds(kel::test::readFile("/proc/self/stat"));
  return b ? b->end - b->start : 0;
}

TEST(ProcessTitle, SessionHostShowsItsRoleTitle) {
  // The child can only overwrite the area it inherited, whose size comes from the command line of
  // this test run. The expected title needs 25 bytes with its final NUL.
  if (ownArgumentArea() < 40) GTEST_SKIP() << "argument area too short for the title";
  std::string before = kel::test::readFile("/proc/self/cmdline");
  auto t = titledChild(Role::session_shell, "s3.g7");
  EXPECT_EQ(t.args, "kel shell s3.g7 [~/.kel]");
  EXPECT_EQ(t.comm, "kel shell\n");
  // The parent's own arguments are untouched.
  EXPECT_EQ(kel::test::readFile("/proc/self/cmdline"), before);
}

TEST(ProcessTitle, DaemonAndHubChangeOnlyTheirTaskName) {
  // A fork shares its parent's arguments, so the parent's own ps line is what a daemon with
  // untouched arguments must show.
  std::string own = kel::test::run({"/usr/bin/ps", "-o", "args=", "-p", std::to_string(::getpid())}).out;
  auto d = titledChild(Role::control_plane_daemon, nullptr);
  EXPECT_EQ(d.comm, "kel daemon\n");
  EXPECT_EQ(d.args + "\n", own);
  auto h = titledChild(Role::watch_hub, nullptr);
  EXPECT_EQ(h.comm, "kel watch-hub\n");
}

TEST(ExecutablePath, OwnImageAndAMissingPid) {
  // The returned name is a view, so the buffer is kept in the test and outlives it.
  std::array<char, pi::kPathBufferBytes> buf;
  auto self = pi::executablePathOf(::getpid(), buf);
  ASSERT_TRUE(self.has_value());
  EXPECT_NE(self->find("kel_test_state"), std::string_view::npos);
  EXPECT_FALSE(pi::executablePathOf(INT32_MAX, buf).has_value());
  EXPECT_EQ(pi::executablePathForQualification(INT32_MAX, buf).error(), kel::Error::FileNotFound);
}

TEST(ExeImage, Kinds) {
  using kel::exe_image::Arch;
  using kel::exe_image::Format;
  using kel::exe_image::Image;
  auto ls = kel::exe_image::read("/bin/ls");
  ASSERT_TRUE(ls.has_value());
  EXPECT_EQ(*ls, (Image{Format::elf, Arch::x86_64}));
  kel::test::TempDir dir;
  // The leading bytes alone decide the format. "\x7f" and "ELF" are separate literals because E is
  // a hex digit and would be taken into the escape. Four bytes of ELF are too few to hold a
  // machine number, so the architecture is `other`.
  const std::pair<std::string, Image> files[] = {
      {"#!/bin/sh\necho hi\n", {Format::script, std::nullopt}},
      {"#!x", {Format::script, std::nullopt}},
      {"", {Format::unknown, std::nullopt}},
      {"\x7f" "ELF", {Format::elf, Arch::other}},
      {std::string("\xcf\xfa\xed\xfe", 4) + "more", {Format::macho, std::nullopt}},
      {std::string("\xca\xfe\xba\xbe", 4), {Format::macho, std::nullopt}},
      {"plain text", {Format::unknown, std::nullopt}},
  };
  int i = 0;
  for (const auto& [bytes, want] : files) {
    std::string p = dir.file("f" + std::to_string(i++));
    kel::test::writeFile(p, bytes);
    EXPECT_EQ(kel::exe_image::read(p).value(), want) << bytes;
  }
  // aarch64 ELF header: little endian, machine 183.
  std::string arm(20, '\0');
  // Byte 5 set to 1 means little endian, and the machine number sits in bytes 18 and 19. Twenty
  // bytes are therefore the shortest header that can be classified fully.
  arm.replace(0, 4, "\x7f" "ELF");
  arm[5] = 1;
  arm[18] = static_cast<char>(183);
  EXPECT_EQ(kel::exe_image::classify({reinterpret_cast<const std::uint8_t*>(arm.data()), arm.size()}),
            (Image{Format::elf, Arch::aarch64}));
  EXPECT_EQ(kel::exe_image::read(dir.file("absent")).error(), kel::Error::FileNotFound);
  EXPECT_EQ(kel::exe_image::read("relative/path").error(), kel::Error::InvalidArgument);
  // A pipe or a directory at a run target's name is refused at once.
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0700), 0);
  // Opening a pipe for reading normally blocks until a writer comes, so the refusal must not wait
  // for one.
  EXPECT_EQ(kel::exe_image::read(dir.file("pipe")).error(), kel::Error::PrivateFileNotRegular);
  EXPECT_EQ(kel::exe_image::read(dir.path()).error(), kel::Error::IsDir);
}

TEST(ProcessAncestry, ParentsAndTheEnclosingShell) {
  namespace pa = kel::process_ancestry;
  EXPECT_EQ(pa::parentOf(::getpid()), ::getppid());
  // Process 1 has no parent process; its parent number of 0 is not passed on as a pid.
  EXPECT_FALSE(pa::parentOf(1).has_value());
  EXPECT_FALSE(pa::parentOf(0).has_value());
  EXPECT_FALSE(pa::parentOf(INT32_MAX).has_value());
  // The parent is the second field after the last parenthesis, so "(a) (b) R 77" gives 77.
  EXPECT_EQ(pa::parseStatPpid("5 (a) (b) R 77 1 1"), 77);
  std::int32_t self = ::getpid(), parent = ::getppid();
  const std::int32_t shells[] = {0, 999999999, parent, self};
  // The result is an index into the list, and the nearest match wins over list order: self at 3
  // beats parent at 2. Entries that are no ancestor are passed over.
  EXPECT_EQ(pa::enclosing(self, shells), 3u);
  const std::int32_t above[] = {parent};
  EXPECT_EQ(pa::enclosing(self, above), 0u);
  const std::int32_t none[] = {999999999};
  EXPECT_FALSE(pa::enclosing(self, none).has_value());
  EXPECT_FALSE(pa::enclosing(self, {}).has_value());
}

TEST(ProcessForeground, ProgramNames) {
  namespace pf = kel::process_foreground;
  char out[64];
  // The last path part of argv0 is preferred, without a login shell's leading dash or a trailing
  // slash. "my vim" has a space, so the name falls back to comm; with "/" and "bad name" neither
  // source is usable and there is no name.
  const std::tuple<const char*, std::optional<const char*>, std::optional<const char*>> cases[] = {
      {"zsh", "/usr/bin/zsh", "zsh"},
      {"bash", "-bash", "bash"},
      {"vim", "/usr/bin/my vim", "vim"},
      {"node", "/opt/bin/", "bin"},
      {"x", std::nullopt, "x"},
      {"bad name", "/", std::nullopt},
  };
  for (const auto& [comm, argv0, want] : cases) {
    pf::Sample s{comm, argv0 ? std::optional<std::string_view>(*argv0) : std::nullopt};
    auto got = pf::programName(s, out);
    if (want) {
      EXPECT_EQ(got, std::optional<std::string_view>(*want)) << comm;
    } else {
      EXPECT_FALSE(got.has_value()) << comm;
    }
  }
  // A name that does not fit gives nothing, not a shortened name that could be taken for another
  // program.
  char tiny[2];
  EXPECT_FALSE(pf::programName({"zsh", "/usr/bin/zsh"}, tiny).has_value());
  // A real process: sleep started by its full path.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "/bin/sleep", "30", nullptr);
    ::_exit(127);
  }
  // Until the exec has happened the child still carries the test program's name, hence the
  // waiting.
  ASSERT_TRUE(kel::test::waitUntil([&] { return pf::nameOfInto(pid, out) == "sleep"; }));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(pf::nameOfInto(INT32_MAX, out).has_value());
}

}  // namespace
