// A directory of a used home that takes new names but gives none up (an
// administrator's `chattr +a`: files are made there, none is renamed over
// or removed), met by the real kel: every write by rename there fails once
// its temporary exists, and the temporary stays. Whatever stays is never
// unsaid: each `.kel-tmp-*` left anywhere in the home is named by its full
// path in what kel wrote (a verb's standard error or a log of the home),
// and a daemon that cannot start there names the file it could not
// replace. Root only (the append-only flag needs it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/temp_home.h"

namespace kel {
namespace append_only_dirs_test {

namespace fs = std::filesystem;

// Sets or clears the append-only flag of the directory at `path`.
bool appendOnly(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

struct Row {
  const char* name;
  const char* dir;  // relative to the home; empty for the home itself
};

class AppendOnlyDirectories : public test::AccountHomeTest, public ::testing::WithParamInterface<Row> {
 protected:
  void TearDown() override {
    for (const auto& d : held_) appendOnly(d, false);
    test::AccountHomeTest::TearDown();
  }
  std::string hold(const std::string& relative) {
    const std::string dir = relative.empty() ? home_.path() : home_.path() + "/" + relative;
    if (appendOnly(dir, true)) held_.push_back(dir);
    return dir;
  }
  // Every temporary of kel's left under the home.
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().starts_with(".kel-tmp-")) out.push_back(it->path().string());
    }
    return out;
  }
  // What kel wrote: the verbs' standard error and every log of the home.
  std::string told() const {
    std::string all = said_;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file() && (name.ends_with(".log") || it->path().parent_path().filename() == "logs")) {
        all += test::readFile(it->path().string());
      }
    }
    return all;
  }
  test::RunResult verb(std::vector<std::string> args) {
    auto r = within(std::move(args));
    said_ += r.err;
    return r;
  }
  std::vector<std::string> held_;
  std::string said_;
};

// The used home: a shell of it live, sent text, labelled; then the row's
// directory is held and the same verbs run again, and a new shell started.
// (No kill: the end of a shell removes its log, and with it what its
// session host said.)
TEST_P(AppendOnlyDirectories, EveryTemporaryLeftBehindIsNamedByItsPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
  auto made = verb({"new", "--no-attach"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string backing = made.out.substr(0, made.out.find('\n'));
  ASSERT_EQ(verb({"label", backing, "k=v"}).status, 0);
  ASSERT_EQ(verb({"send", backing, "echo hi"}).status, 0);
  const std::string dir = hold(GetParam().dir);
  if (held_.empty()) GTEST_SKIP() << "the file system takes no append-only flag at " << dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"label", backing, "k=w"}, {"send", backing, "echo again"}, {"new", "--no-attach"}}) {
    auto r = verb(args);
    EXPECT_NE(r.status, 137) << args[0] << " did not answer within its deadline";
  }
  // Writers run beside the verbs too (the daemon's maintenance tick tries
  // its cleanup cursor again each second, and leaves a new temporary each
  // time), and each names its temporary only after it failed to rename and
  // remove it: a temporary seen is waited for, bounded, until it is named.
  for (const auto& temporary : temporaries()) {
    const bool named = test::waitUntil([&] { return told().find(temporary) != std::string::npos; },
                                       std::chrono::seconds(20));
    EXPECT_TRUE(named) << temporary << " is named nowhere in:\n" << told();
  }
}

// The home itself is held by the tests below.
const Row kRows[] = {
    {"Dod", "dod"}, {"DodState", "dod/state"}, {"Watch", "dod/watch"}, {"Cli", "cli"}, {"A", "a"},
};

INSTANTIATE_TEST_SUITE_P(Dirs, AppendOnlyDirectories, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A daemon that cannot start in an append-only home says which file it
// could not write, and every temporary it and the verb left is named.
class AppendOnlyHome : public test::AccountHomeTest {};

TEST_F(AppendOnlyHome, ADaemonThatCannotStartThereNamesTheFileAndItsTemporaries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
  if (!appendOnly(home_.path(), true)) GTEST_SKIP() << "the file system takes no append-only flag";
  auto r = within({"daemon", "--ensure"});
  const std::string log = test::readFile(home_.file("daemon-stderr.log"));
  appendOnly(home_.path(), false);
  EXPECT_NE(r.status, 0);
  const std::size_t fatal = log.find("FATAL startup");
  ASSERT_NE(fatal, std::string::npos) << log;
  const std::string line = log.substr(fatal, log.find('\n', fatal) - fatal);
  EXPECT_NE(line.find(home_.path() + "/"), std::string::npos) << line;
  std::size_t named = 0;
  for (const auto& e : fs::directory_iterator(home_.path())) {
    if (!e.path().filename().string().starts_with(".kel-tmp-")) continue;
    ++named;
    EXPECT_NE((r.err + log).find("temporary retained path=" + e.path().string() + " err=AccessDenied"),
              std::string::npos)
        << e.path();
  }
  EXPECT_GT(named, 0u);
}

// A start in a home held whole: the daemon cannot start there, and every
// temporary the start's processes left (the verb's, the ensure child's,
// the daemon's) is named in the verb's standard error or the daemon's log.
TEST_F(AppendOnlyHome, AStartThereNamesEveryTemporaryItsProcessesLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
  if (!appendOnly(home_.path(), true)) GTEST_SKIP() << "the file system takes no append-only flag";
  auto r = within({"new", "--no-attach"});
  appendOnly(home_.path(), false);
  EXPECT_NE(r.status, 0);
  const std::string told = r.err + test::readFile(home_.file("daemon-stderr.log"));
  for (const auto& e : fs::directory_iterator(home_.path())) {
    if (!e.path().filename().string().starts_with(".kel-tmp-")) continue;
    EXPECT_NE(told.find("temporary retained path=" + e.path().string() + " err="), std::string::npos)
        << e.path() << " is named nowhere in:\n" << told;
  }
}

// The home's settings, set there: each verb says the home refused to
// replace that file, and names the temporary it left.
TEST_F(AppendOnlyHome, SettingsSetThereNameTheFileTheHomeRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory append-only";
  struct Case {
    std::vector<std::string> args;
    std::string said;  // what the line says before the file
    std::string file;
  } cases[] = {
      {{"config", "program-resume", "on"}, "kel: ", "program-resume"},
      {{"push", "config", "--terminal-notifications", "on"}, "kel: push config: terminal-notification switch refused: ",
       "push-terminal-notifications"},
      {{"push", "config", "--gateway", "off"}, "kel: push config: gateway refused: ", "push-gateway-url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    if (!appendOnly(home_.path(), true)) GTEST_SKIP() << "the file system takes no append-only flag";
    auto r = within(c.args);
    appendOnly(home_.path(), false);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.said + home_.path() + "/" + c.file + " cannot be replaced in its directory (AccessDenied): "),
              std::string::npos)
        << r.err;
    for (const auto& e : fs::directory_iterator(home_.path())) {
      if (!e.path().filename().string().starts_with(".kel-tmp-")) continue;
      if (r.err.find("temporary retained path=" + e.path().string() + " err=") != std::string::npos) continue;
      ADD_FAILURE() << e.path() << " is named nowhere in:\n" << r.err;
    }
    for (const auto& e : fs::directory_iterator(home_.path())) {
      if (e.path().filename().string().starts_with(".kel-tmp-")) fs::remove(e.path());
    }
  }
}

}  // namespace append_only_dirs_test
}  // namespace kel
