#include "state/lifecycle_transition.h"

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

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(LifecycleTransition, OnlyExactlyJsonRecords) {
  for (const char* value : {"JSON", "json ", ""}) {
    TempDir dir;
    test::EnvGuard env;
    env.set("KEL_LOG_FORMAT", value);
    recordBackingBelief(dir.path(), Local{}, "s1.g1", Belief::live);
    EXPECT_FALSE(exists(dir.file(std::string(kBeliefsName)))) << value;
    EXPECT_FALSE(exists(dir.file(std::string(kLockName)))) << value;
  }
  TempDir dir;
  test::EnvGuard env;
  env.unset("KEL_LOG_FORMAT");
  recordBackingBelief(dir.path(), Local{}, "s1.g1", Belief::live);
  EXPECT_FALSE(exists(dir.file(std::string(kBeliefsName))));
}

TEST(LifecycleTransition, LiveThenColdWritesOneRecord) {
  TempDir dir;
  std::string home = dir.path() + "/home";
  test::EnvGuard env;
  env.set("KEL_LOG_FORMAT", "json");
  test::FdCapture capture(2);
  recordBackingBelief(home, Local{}, "s1.g2", Belief::live);
  EXPECT_EQ(readFile(home + "/" + std::string(kBeliefsName)), R"({"local":{"s1":"live"}})");
  EXPECT_FALSE(exists(home + "/" + std::string(kLogName)));
  recordBackingBelief(home, Local{}, "s1.g2", Belief::cold);
  std::string err = capture.finish();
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
  recordBackingBelief(home, Remote{"d", std::string("\xff")}, "s2.g1", Belief::live);
  EXPECT_EQ(readFile(home + "/" + std::string(kBeliefsName)), R"({"local":{"s1":"exited"}})");
  recordBackingBelief(home, Remote{"dk", "/h"}, "s2.g1", Belief::cold);
  EXPECT_EQ(readFile(home + "/" + std::string(kBeliefsName)),
            R"({"local":{"s1":"exited"},"remote":{"dk":{"/h":{"s2":"cold"}}}})");
  EXPECT_EQ(readFile(home + "/" + std::string(kLogName)), line);
}

TEST(LifecycleTransition, MalformedEntriesArePrunedAndSequencesCountLines) {
  TempDir dir;
  test::EnvGuard env;
  env.set("KEL_LOG_FORMAT", "json");
  writeFile(dir.file(std::string(kBeliefsName)),
            R"({"other":1,"local":{"s9":"unknown","s3":"cold"},"remote":{}})");
  writeFile(dir.file(std::string(kLogName)), "{}\n\n{}");  // the last line lacks its newline
  test::FdCapture capture(2);
  recordBackingBelief(dir.path(), Local{}, "s3.g4", Belief::live);
  capture.finish();
  EXPECT_EQ(readFile(dir.file(std::string(kBeliefsName))), R"({"local":{"s3":"live"}})");
  std::string log = readFile(dir.file(std::string(kLogName)));
  EXPECT_NE(log.find(R"("sequence":2,"handle":"s3")"), std::string::npos) << log;
}

TEST(LifecycleTransition, EscapesKeepTheirFormAndControlBytesAreEscaped) {
  std::string out;
  writeJsonString(out, std::string("a\"b\\c\td\ne\rf\x01g\x1f") + "\xc3\xa9");
  EXPECT_EQ(out, "a\\\"b\\\\c\\td\\ne\\rf\\u0001g\\u001f\xc3\xa9");
}

}  // namespace
}  // namespace kel::lifecycle_transition
