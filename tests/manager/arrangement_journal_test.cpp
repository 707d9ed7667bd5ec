// The arrangement journal as its writers leave it on disk: one JSON line per
// record, private, rotated once past 5 MiB.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "manager/arrangement_journal.h"
#include "support/json.h"
#include "support/temp_home.h"

namespace kel::test {
namespace arrangement_journal_test {

using arrangement_journal::ArrangementJournal;
using arrangement_journal::Operation;

// render() takes the time and pid as arguments, so its text can be compared exactly; append()
// supplies the real pid. An absent slug is written as null, while add_window leaves out its unset
// shell and error.
TEST(ArrangementJournal, LinesAreOneObjectEachInFixedOrder) {
  TempDir dir;
  // Neither directory exists yet, so the journal has to create the whole path before the lines can
  // be read back.
  const std::string home = dir.path() + "/nested/home";
  auto j = ArrangementJournal::init(home, std::nullopt);
  EXPECT_EQ(j.render({Operation::materialize_failed, "s\"1.g1", "UnsafeTerm"}, 7, 42),
            "{\"ts\":7,\"slug\":null,\"pid\":42,\"op\":\"materialize_failed\",\"shell\":\"s\\\"1.g1\","
            "\"error\":\"UnsafeTerm\"}");
  EXPECT_EQ(ArrangementJournal::init(home, "w-1").render({Operation::add_window, std::nullopt, std::nullopt}, 1, 2),
            "{\"ts\":1,\"slug\":\"w-1\",\"pid\":2,\"op\":\"add_window\"}");

  j.append({Operation::materialize_failed, "s1.g1", "UnsafeTerm"});
  j.append({Operation::materialize_failed, "s2.g1", "DaemonBusy"});
  const std::string text = readFile(home + "/logs/arrangement-journal.jsonl");
  // One newline per append is what lets a reader split the file into records.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(first["shell"], "s1.g1");
  EXPECT_EQ(first["error"], "UnsafeTerm");
  EXPECT_EQ(first["pid"], static_cast<int>(::getpid()));
  struct stat st{};
  ASSERT_EQ(::stat((home + "/logs/arrangement-journal.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The size is tested before a line is written, not after.
TEST(ArrangementJournal, RotatesOnlyPastFiveMebibytes) {
  TempDir dir;
  auto j = ArrangementJournal::init(dir.path(), std::nullopt);
  const std::string path = j.path();
  // Exactly 5 MiB stays; one byte more is moved aside before the next line.
  writeFile(path, std::string(arrangement_journal::kRotateAboveBytes, 'x'));
  // The file is exactly at the limit, so this line is added and takes it past 5 MiB without a
  // rotation. The next append finds it too large and moves it to ".1" first.
  j.append({Operation::materialize_failed, "a", std::nullopt});
  EXPECT_NE(::access((path + ".1").c_str(), F_OK), 0);
  j.append({Operation::materialize_failed, "b", std::nullopt});
  EXPECT_EQ(::access((path + ".1").c_str(), F_OK), 0);
  const std::string fresh = readFile(path);
  // Only the line written after the move is in the new file; "b" is there and "a" went with the
  // old one.
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  EXPECT_NE(fresh.find("\"shell\":\"b\""), std::string::npos);
  EXPECT_EQ(fresh.find("\"error\""), std::string::npos);
}

TEST(ArrangementJournal, PrivateDirectoriesAndProbeRecords) {
  TempDir dir;
  const std::string home = dir.path() + "/a/b";
  // With a mask of 0 the modes seen below are the ones the journal asks for, not the result of the
  // user's umask. The mask belongs to the whole process, so it is restored right after the append.
  const mode_t old = ::umask(0);
  auto j = ArrangementJournal::init(home, std::nullopt);
  j.append({Operation::add_window, std::nullopt, std::nullopt});
  ::umask(old);
  // Parents made on the way must be private as well, not just the last directory.
  for (const std::string& p : {dir.path() + "/a", home, home + "/logs"}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  struct stat st{};
  ASSERT_EQ(::stat(j.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unlike add_window, a probe record writes its unset error as null.
  arrangement_journal::Entry probe;
  probe.op = Operation::reconnect_grace_probe;
  probe.shell = "s1.g1";
  probe.belief = arrangement_journal::Belief::unknown;
  probe.probe_outcome = arrangement_journal::ProbeOutcome::present;
  EXPECT_EQ(j.render(probe, 1, 2),
            R"({"ts":1,"slug":null,"pid":2,"op":"reconnect_grace_probe","shell":"s1.g1","belief":"unknown",)"
            R"("probe_outcome":"present","error":null})");
  // The output order is fixed by the writer: windows_read comes before tab_id although it is
  // assigned later here.
  arrangement_journal::Entry tab;
  tab.op = Operation::add_tab;
  tab.shell = "s1.g1";
  tab.window_id = 3;
  tab.tab_id = 4;
  tab.windows_read = 2;
  EXPECT_EQ(ArrangementJournal::init(home, "w").render(tab, 1, 2),
            R"({"ts":1,"slug":"w","pid":2,"op":"add_tab","shell":"s1.g1","window_id":3,"windows_read":2,"tab_id":4})");
}

}  // namespace
}  // namespace kel::test
