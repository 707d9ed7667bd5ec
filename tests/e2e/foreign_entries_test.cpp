// A used home in which another process of the account put something else at
// the name of one of kel's files: a named pipe, a symbolic link or a
// directory. The real kel in a temporary home with one shell running; the
// names are those a listing of the home finds, so a file kel adds later is
// covered too. For each name, with the file moved aside and the foreign
// entry in its place, `kel ls` and `kel new --no-attach`, then
// `kel daemon --stop` and `kel ls` again answer within a short deadline, or
// refuse naming the file; no listing says the home has no shells while its
// shell runs without naming the file as the cause; a link's target is left
// as it was. The file is put back after
// each case, and the home must then list its shell again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel {
namespace foreign_entries_test {

namespace fs = std::filesystem;
using test::readFile;

enum class Kind { fifo, symlink, directory };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::fifo:
      return "Fifo";
    case Kind::symlink:
      return "Symlink";
    case Kind::directory:
      return "Directory";
  }
  return "?";
}

// The names of one home are spread over this many homes of each kind, so
// that each runs within a test's time and the homes run side by side.
constexpr int kShards = 4;

struct Param {
  Kind kind;
  int shard;
};

class ForeignEntries : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    env_.set("HOME", account_.path());
    env_.set("SHELL", "/bin/sh");
    env_.set("KEL_HOME", home_.path());
    for (const char* v : {"DOD_SESSION", "DOD_SESSION_PREFIX", "KEL_AGENT", "ENV", "KEL_PROGRAM_RESUME"}) env_.unset(v);
  }
  void TearDown() override {
    kel({"kill", "--all", "localhost", "--yes"}, 30);
    kel({"daemon", "--stop"}, 30);
  }
  // A verb cut at `seconds`: a verb killed there shows as status 137.
  test::RunResult kel(std::vector<std::string> args, int seconds) {
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds), KEL_BINARY});
    return test::run(args);
  }
  // Every regular file under the home, relative to it, in a stable order.
  std::vector<std::string> regularFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_.path(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
        names.push_back(fs::relative(it->path(), home_.path()).string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  bool plant(const std::string& path) {
    switch (GetParam().kind) {
      case Kind::fifo:
        return ::mkfifo(path.c_str(), 0600) == 0;
      case Kind::symlink:
        return ::symlink(target_.c_str(), path.c_str()) == 0;
      case Kind::directory:
        return ::mkdir(path.c_str(), 0700) == 0;
    }
    return false;
  }

  test::EnvGuard env_;
  test::TempDir account_;
  test::TempDir aside_;
  test::TempHome home_;
  std::string target_;
};

TEST_P(ForeignEntries, AtAnyFileOfAUsedHomeStallNoVerbAndHideNoShell) {
  const auto started_at = std::chrono::steady_clock::now();
  target_ = aside_.file("link-target");
  test::writeFile(target_, "untouched\n");
  // A used home: a shell that set a title and a directory, a daemon stopped
  // and started again, so the files of every stage are there.
  auto made = kel({"new", "--no-attach", "--exec", "--", "/bin/sh", "-c",
                   "printf '\\033]0;titled\\007'; cd /tmp; exec cat"},
                  60);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string shell = made.out.substr(0, made.out.find('\n'));
  ASSERT_FALSE(shell.empty());
  ASSERT_EQ(kel({"ls"}, 60).status, 0);
  ASSERT_EQ(kel({"daemon", "--stop"}, 60).status, 0);
  auto listed = kel({"ls"}, 60);
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_NE(listed.out.find(shell), std::string::npos) << listed.out;

  const auto names = regularFiles();
  ASSERT_GT(names.size(), 20u) << "a used home holds many files";
  int index = 0;
  for (const std::string& name : names) {
    if (index++ % kShards != GetParam().shard) continue;
    SCOPED_TRACE(name);
    const std::string path = home_.file(name);
    const std::string moved = aside_.file("aside." + std::to_string(index));
    struct stat st{};
    // A file some step of the home removed or renamed since the walk.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(plant(path));
    const std::string file = fs::path(name).filename().string();
    // An answer, or a refusal that names the file; never a stall, never an
    // empty listing while the shell runs.
    auto judge = [&](const char* what, const test::RunResult& r) {
      EXPECT_NE(r.status, 137) << what << " did not answer within its deadline";
      // An empty listing while the shell runs is a lie unless the same
      // answer says why, naming the file.
      const std::string said = r.out + r.err;
      if (said.find("No shells found") != std::string::npos) {
        EXPECT_NE(said.find(file), std::string::npos) << what << " found no shells without naming the file: " << said;
      }
      if (r.status != 0 && r.status != 137) {
        EXPECT_NE(r.err.find(file), std::string::npos) << what << " refused without naming the file: " << r.err;
      }
    };
    std::vector<std::string> created;
    auto ls = kel({"ls"}, 10);
    judge("ls", ls);
    if (ls.status == 0 && ls.out.find(shell) == std::string::npos &&
        (ls.out + ls.err).find(file) == std::string::npos) {
      ADD_FAILURE() << "a listing left the running shell out without naming the file: " << ls.out << ls.err;
    }
    auto fresh = kel({"new", "--no-attach"}, 10);
    judge("new --no-attach", fresh);
    if (fresh.status == 0) created.push_back(fresh.out.substr(0, fresh.out.find('\n')));
    judge("daemon --stop", kel({"daemon", "--stop"}, 15));
    auto again = kel({"ls"}, 10);
    judge("ls after the stop", again);
    if (again.status == 0 && again.out.find(shell) == std::string::npos &&
        (again.out + again.err).find(file) == std::string::npos) {
      ADD_FAILURE() << "a listing left the running shell out without naming the file: " << again.out << again.err;
    }
    EXPECT_EQ(readFile(target_), "untouched\n");

    // Put the file back; kel may have made a file of its own at the name.
    std::error_code ec;
    fs::remove_all(path, ec);
    ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
    for (const auto& id : created) {
      if (!id.empty()) kel({"kill", id}, 30);
    }
    auto healed = kel({"ls"}, 30);
    EXPECT_EQ(healed.status, 0) << "with the file back: " << healed.err;
    EXPECT_NE(healed.out.find(shell), std::string::npos) << "with the file back: " << healed.out;
    if (::testing::Test::HasFatalFailure()) return;
  }
  std::cerr << "[foreign entries] " << kindName(GetParam().kind) << " shard " << GetParam().shard << ": "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at).count()
            << " s\n";
}

std::vector<Param> allParams() {
  std::vector<Param> params;
  for (Kind k : {Kind::fifo, Kind::symlink, Kind::directory}) {
    for (int s = 0; s < kShards; ++s) params.push_back({k, s});
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Home, ForeignEntries, ::testing::ValuesIn(allParams()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(kindName(info.param.kind)) + std::to_string(info.param.shard);
                         });

// A pipe at the daemon's pid record, with the daemon running and with it
// stopped: every road that reaches or starts the daemon (new, up, the
// daemon verb's three forms, a listing, an attach) tells the refusal once,
// as a sentence of its own: no log line beside it, no escaped line end, no
// second copy in a trace or in the start's details.
class ForeignPidRecord : public ForeignEntries {};

TEST_F(ForeignPidRecord, EveryRoadThatStartsTheDaemonTellsTheRefusalOnceAndClean) {
  auto made = kel({"new", "--no-attach"}, 60);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string pid = home_.file("kel.pid");
  const std::string sentence =
      pid + " is not a regular file of this account that kel may use (PrivateFileNotRegular): move it aside, then retry";
  struct Road {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Road> running = {{{"new", "--no-attach"}, 27}, {{"up", "--no-attach"}, 27},
                                     {{"daemon", "--ensure"}, 1},  {{"daemon", "--stop"}, 0}};
  const std::vector<Road> stopped = {{{"new", "--no-attach"}, 27},        {{"up", "--no-attach"}, 27},
                                     {{"daemon", "--ensure"}, 1},         {{"daemon", "--start-if-absent"}, 1},
                                     {{"ls"}, 0},                         {{"attach", "s0"}, 1},
                                     {{"daemon", "--stop"}, 0}};
  for (bool daemon_runs : {true, false}) {
    SCOPED_TRACE(daemon_runs ? "daemon running" : "daemon stopped");
    if (!daemon_runs) {
      ::unlink(pid.c_str());
      auto stop = kel({"daemon", "--stop"}, 60);
      ASSERT_EQ(stop.status, 0) << stop.err;
    }
    ::unlink(pid.c_str());
    ASSERT_EQ(::mkfifo(pid.c_str(), 0600), 0);
    for (const Road& road : daemon_runs ? running : stopped) {
      std::string line;
      for (const auto& a : road.args) line += a + " ";
      SCOPED_TRACE(line);
      auto r = kel(road.args, 60);
      const std::string said = r.out + r.err;
      EXPECT_EQ(r.status, road.status) << said;
      std::size_t copies = 0;
      for (auto at = said.find(sentence); at != std::string::npos; at = said.find(sentence, at + 1)) ++copies;
      EXPECT_EQ(copies, 1u) << said;
      for (const char* noise : {"warning (", "\\x0a", "\\x0A", "stderr=", "RpcError"}) {
        EXPECT_EQ(said.find(noise), std::string::npos) << noise << " in\n" << said;
      }
    }
  }
  ::unlink(pid.c_str());
}

}  // namespace
}  // namespace kel
