/*
 * Checks what a belief about a backing leaves in a home: a file with the last belief per handle, a
 * log with one JSON line per recorded transition, and a lock file, all written only while
 * KEL_LOG_FORMAT is exactly json. One call compares the new belief with the stored one, stores it
 * and, for a change such as live to cold, adds a line to the log and to stderr. The tests
 * therefore set the variable first, make calls in sequence and compare the files, their modes and
 * the captured output. The JSON string escaper is checked by itself.
 */
#include "state/lifecycle_transition.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/stderr_capture.h"
#include "support/temp_home.h"

namespace kel::lifecycle_transition {
namespace lifecycle_transition_test {

using test::readFile;
using test::TempDir;
using test::writeFile;

// access() follows links, so a link whose target is missing counts as absent.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
mode_t modeOf(const std::string& p) {
  // Starts zeroed because the result of stat() is not looked at: a missing path then gives mode 0,
  // which equals none of the modes expected in these tests.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask keeps the set-id and sticky bits as well, so a comparison with 0700 also fails when
  // one of those is set.
  return st.st_mode & 07777;
}

TEST(LifecycleTransition, OnlyExactlyJsonRecords) {
  for (const char* value : {"JSON", "json ", ""}) {
    TempDir dir;
    test::EnvGuard env;
    env.set("KEL_LOG_FORMAT", value);
    recordBackingBelief(dir.path(), Local{}, "s1.g1", Belief::live);
    EXPECT_FALSE(exists(dir.file(std::string(kBeliefsName)))) << value;
    // The missing lock file shows that the call gave up before it wrote anything, not merely
    // before it stored the belief.
    EXPECT_FALSE(exists(dir.file(std::string(kLockName)))) << value;
  }
  TempDir dir;
  test::EnvGuard env;
  env.unset("KEL_LOG_FORMAT");
  recordBackingBelief(dir.path(), Local{}, "s1.g1", Belief::live);
  EXPECT_FALSE(exists(dir.file(std::string(kBeliefsName))));
}

// Where the records' directory is not a directory of this account, nothing
// is written there or through it; a home that is a link is followed, as
// every verb follows it, and its directory is made private on its handle.
TEST(LifecycleTransition, WritesOnlyIntoADirectoryOfThisAccount) {
  test::EnvGuard env;
  env.set("KEL_LOG_FORMAT", "json");
  const passwd* other = ::getpwnam("kel-test");
  struct Case {
    const char* what;
    bool needs_other;
    // Plants what lies at `at`; `outside` is beside it.
    bool (*plant)(const std::string& at, const std::string& outside, const passwd* other);
  };
  const Case cases[] = {
      {"a file at the directory", false,
       [](const std::string& at, const std::string&, const passwd*) {
         writeFile(at, "untouched\n");
         return true;
       }},
      {"a link to a file at the directory", false,
       [](const std::string& at, const std::string& outside, const passwd*) {
         writeFile(outside + "/file", "untouched\n");
         return ::symlink((outside + "/file").c_str(), at.c_str()) == 0;
       }},
      {"another account's directory", true,
       [](const std::string& at, const std::string&, const passwd* o) {
         // mkdir() has its mode cut by the umask, so chmod() sets the full 0777 afterwards. The
         // directory is then open to all, and its owner is what sets it apart from a usable home.
         return ::mkdir(at.c_str(), 0777) == 0 && ::chown(at.c_str(), o->pw_uid, o->pw_gid) == 0 &&
                ::chmod(at.c_str(), 0777) == 0;
       }},
  };
  for (const Case& c : cases) {
    // chown() to another account needs root, and the account must exist; elsewhere the case is
    // passed over without failing.
    if (c.needs_other && (::geteuid() != 0 || other == nullptr)) continue;
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir outside;
    const std::string at = dir.path() + "/home";
    ASSERT_TRUE(c.plant(at, outside.path(), other));
    struct stat before {};
    // lstat() describes the planted entry itself. With stat(), a link that had been replaced by
    // another link to the same file would look unchanged.
    ASSERT_EQ(::lstat(at.c_str(), &before), 0);
    recordBackingBelief(at, Local{}, "s1.g1", Belief::live);
    // The second call matters for the log: in a usable home a first live belief writes no log
    // line, and only the step from live to cold would create that file.
    recordBackingBelief(at, Local{}, "s1.g1", Belief::cold);
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    for (const auto name : {kLockName, kBeliefsName, kLogName}) {
      EXPECT_FALSE(exists(at + "/" + std::string(name))) << name;
    }
    // Only the case with the link plants this file, so the others have nothing to compare here.
    if (exists(outside.file("file"))) {
      EXPECT_EQ(readFile(outside.file("file")), "untouched\n");
    }
  }
  // A home that is a link to a directory of this account is that home.
  TempDir dir;
  const std::string real = dir.path() + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(real.c_str(), (dir.path() + "/home").c_str()), 0);
  test::StderrCapture err;
  recordBackingBelief(dir.path() + "/home", Local{}, "s1.g1", Belief::live);
  EXPECT_TRUE(exists(real + "/" + std::string(kBeliefsName)));
  EXPECT_EQ(modeOf(real), 0700u);
}

TEST(LifecycleTransition, LiveThenColdWritesOneRecord) {
  TempDir dir;
  std::string home = dir.path() + "/home";
  test::EnvGuard env;
  env.set("KEL_LOG_FORMAT", "json");
  test::FdCapture capture(2);
  recordBackingBelief(home, Local{}, "s1.g2", Belief::live);
  EXPECT_EQ(readFile(home + "/" + std::string(kBeliefsName)), R"({"local":{"s1":"live"}})");
  // A first belief has no earlier one to move from, so it is stored but not logged.
  EXPECT_FALSE(exists(home + "/" + std::string(kLogName)));
  recordBackingBelief(home, Local{}, "s1.g2", Belief::cold);
  std::string err = capture.finish();
  // The sequence is 0 because the log had no lines yet, and the handle is the backing id without
  // its generation, s1 out of s1.g2. The same bytes must reach the log and stderr.
  const std::string line =
      R"({"schema":"kel.transition.v1","sequence":0,"handle":"s1","backing_id":"s1.g2","from_belief":"live",)"
      R"("to_belief":"cold","outcome":"committed"})"
      "\n";
  EXPECT_EQ(readFile(home + "/" + std::string(kLogName)), line);
  EXPECT_EQ(err, line);
  EXPECT_EQ(readFile(home + "/" + std::string(kBeliefsName)), R"({"local":{"s1":"cold"}})");
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(home + "/" + std::string(kLogName)), 0600u);
  EXPECT_EQ(modeOf(home + "/" + std::string(kBeliefsName)), 0600u);
  EXPECT_EQ(modeOf(home + "/" + std::string(kLockName)), 0600u);

  // Exited, repeats, unknown beliefs and unsplittable ids add no record.
  recordBackingBelief(home, Local{}, "s1.g2", Belief::exited);
  recordBackingBelief(home, Local{}, "s1.g2", Belief::exited);
  recordBackingBelief(home, Local{}, "s1.g2", Belief::unknown);
  recordBackingBelief(home, Local{}, "nonsense", Belief::live);
  // The id splits well here; what sets this call apart is the remote path, a lone 0xff byte that
  // is not valid UTF-8.
  recordBackingBelief(home, Remote{"d", std::string("\xff")}, "s2.g1", Belief::live);
  EXPECT_EQ(readFile(home + "/" + std::string(kBeliefsName)), R"({"local":{"s1":"exited"}})");
  // Remote beliefs nest under both fields of Remote, apart from the local ones. This first belief
  // is cold, yet it adds no log line, as no live belief came before it.
  recordBackingBelief(home, Remote{"dk", "/h"}, "s2.g1", Belief::cold);
  EXPECT_EQ(readFile(home + "/" + std::string(kBeliefsName)),
            R"({"local":{"s1":"exited"},"remote":{"dk":{"/h":{"s2":"cold"}}}})");
  EXPECT_EQ(readFile(home + "/" + std::string(kLogName)), line);
}

TEST(LifecycleTransition, MalformedEntriesArePrunedAndSequencesCountLines) {
  TempDir dir;
  test::EnvGuard env;
  env.set("KEL_LOG_FORMAT", "json");
  // The foreign key, the entry with the belief unknown and the empty remote object must all be
  // gone after the rewrite, while s3 survives as the belief that the new one replaces.
  writeFile(dir.file(std::string(kBeliefsName)),
            R"({"other":1,"local":{"s9":"unknown","s3":"cold"},"remote":{}})");
  writeFile(dir.file(std::string(kLogName)), "{}\n\n{}");  // the last line lacks its newline
  test::FdCapture capture(2);
  recordBackingBelief(dir.path(), Local{}, "s3.g4", Belief::live);
  capture.finish();
  EXPECT_EQ(readFile(dir.file(std::string(kBeliefsName))), R"({"local":{"s3":"live"}})");
  std::string log = readFile(dir.file(std::string(kLogName)));
  // The number follows from the text already in the log: 2 here, where a home without a log starts
  // at 0.
  EXPECT_NE(log.find(R"("sequence":2,"handle":"s3")"), std::string::npos) << log;
}

TEST(LifecycleTransition, EscapesKeepTheirFormAndControlBytesAreEscaped) {
  std::string out;
  // The g after \x01 is no hex digit and so ends the escape; a letter from a to f in its place
  // would be read as part of the number.
  writeJsonString(out, std::string("a\"b\\c\td\ne\rf\x01g\x1f") + "\xc3\xa9");
  EXPECT_EQ(out, "a\\\"b\\\\c\\td\\ne\\rf\\u0001g\\u001f\xc3\xa9");
}

}  // namespace
}  // namespace kel::lifecycle_transition
