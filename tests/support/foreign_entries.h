// A walk over the names of a used kel home, this machine's or a host's, in
// which another process put something else at the name of one of kel's
// files: a named pipe, a symbolic link, a second name (a hard link) of a
// file outside the home, a directory, or a file of another account. The
// names are those a listing of the used home finds (so a file kel adds
// later is covered too) and two temporary names older kels wrote by.
//
// For each name, with the file moved aside and the foreign entry in its
// place, `kel ls`, `kel new --no-attach`, `kel send` and `kel history
// --screen` together, then `kel kill` of the shell just started, a stop of
// the home's daemon and a cold `kel ls`, all run from this machine, answer
// within a deadline or refuse naming the file; no listing leaves the
// running shell out (or says there are no shells) without naming the file;
// no link's target changes its bytes, mode or owner. The file is put back
// after each case, and the home must then list its shell again, and not
// the shell it killed.
//
// What differs between this machine's home and a host's is the `Road` the
// test hands the walk: where the home lies and whose it is, how a verb and
// the daemon's stop run, and how a shell's name is written on this machine.
// LocalHomeTest is the fixture of this machine's home that the tests which
// plant entries in it share; the shards of this machine's walk that run in
// one test process walk one used home in turn (`LocalSide`, `UsedHome`).
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace kel::test::foreign_entries {

enum class Kind { fifo, symlink, hardlink, directory, foreign };
inline constexpr Kind kKinds[] = {Kind::fifo, Kind::symlink, Kind::hardlink, Kind::directory, Kind::foreign};

inline const char* kindName(Kind k) {
  switch (k) {
    case Kind::fifo:
      return "Fifo";
    case Kind::symlink:
      return "Symlink";
    case Kind::hardlink:
      return "HardLink";
    case Kind::directory:
      return "Directory";
    case Kind::foreign:
      return "OtherAccount";
  }
  return "?";
}

// Temporary names at which older kels wrote the file beside them.
inline constexpr const char* kOldTemporaries[] = {"daemon-build-order.tmp", "relay-v1/.boot.tmp"};

// `kel args…` in the environment's home, cut at `seconds`: a verb killed
// there shows as status 137.
inline RunResult kelWithin(std::vector<std::string> args, int seconds) {
  args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", std::to_string(seconds), KEL_BINARY});
  return run(args);
}

// This machine's home for a test that plants entries in it: a temporary
// home exported with an account of its own, a directory outside it, and
// `kel` cut at a deadline. `Base` is the GoogleTest fixture it extends. A
// test that ran ends by killing the home's shells and stopping its daemon.
template <class Base = ::testing::Test>
class LocalHomeTest : public Base {
 protected:
  // Exports the home. With `other_account` the test plants another
  // account's file: it takes kel-test as that account, and is skipped where
  // this run cannot give a file to it (that needs root).
  void setUpHome(bool other_account) {
    if (other_account) {
      passwd* pw = ::getpwnam("kel-test");
      if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
      other_uid_ = pw->pw_uid;
      other_gid_ = pw->pw_gid;
    }
    exportHome(env_, account_, home_);
  }
  void TearDown() override {
    if (this->IsSkipped()) return;
    kel({"kill", "--all", "localhost", "--yes"}, 30);
    kel({"daemon", "--stop"}, 30);
  }
  // A verb cut at `seconds`: a verb killed there shows as status 137.
  RunResult kel(std::vector<std::string> args, int seconds) { return kelWithin(std::move(args), seconds); }

  EnvGuard env_;
  TempDir account_;
  TempDir aside_;  // outside the home: what is moved aside or linked to
  TempHome home_;
  uid_t other_uid_ = 0;
  gid_t other_gid_ = 0;
};

// One test of a walk: the names of one kind, every `shards`th from the
// `shard`th on, so that each runs within a test's time and the homes of a
// walk run side by side.
struct Param {
  Kind kind;
  int shard;
};

inline std::vector<Param> params(int shards) {
  std::vector<Param> all;
  for (Kind k : kKinds) {
    for (int s = 0; s < shards; ++s) all.push_back({k, s});
  }
  return all;
}

inline std::string paramName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(kindName(info.param.kind)) + std::to_string(info.param.shard);
}

// One name of the walk: a file kel made, or an old temporary name.
struct Name {
  std::string relative;
  bool temporary = false;
};

// Every regular file under `root`, relative to it, in a stable order.
inline std::vector<std::string> homeFiles(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The names a walk of `kind` goes over: the home's `files`, then the old
// temporary names (kOldTemporaries) where nothing is under `root`: what lies
// at one blocks nothing. kel's own temporary names are fresh each time, so
// no name of them can be planted. At an old temporary name only a directory
// (which neither an unlink nor an exclusive create gets past) and a link
// (which a create that is not exclusive writes through) are put: a pipe, a
// second name or another account's file there meet the same roads.
inline std::vector<Name> homeNames(const std::vector<std::string>& files, const std::string& root, Kind kind) {
  std::vector<Name> names;
  for (const std::string& f : files) names.push_back({f, false});
  if (kind != Kind::directory && kind != Kind::symlink) return names;
  for (const char* t : kOldTemporaries) {
    struct stat st{};
    if (::lstat((root + "/" + t).c_str(), &st) != 0) names.push_back({t, true});
  }
  return names;
}

// What differs between the homes the walk goes over.
struct Road {
  // The home whose names are walked.
  std::string root;
  // A directory outside the home that the home's account can reach: the
  // link's target and the second names lie there, and the files moved aside.
  std::string outside;
  // The home's account, which owns what is planted (but another account's
  // file), and that other account.
  uid_t uid = 0;
  gid_t gid = 0;
  uid_t other_uid = 0;
  gid_t other_gid = 0;
  // The host as this machine's verbs name it; empty for this machine.
  std::string host;
  // `kel args…` run on this machine, killed after `seconds` (status 137).
  std::function<RunResult(std::vector<std::string>, int seconds)> kel;
  // Stops the home's daemon, killed after `seconds` (status 137).
  std::function<RunResult(int seconds)> stop_daemon;
  // What a refusal caused by the file at `relative` must say of it.
  std::function<std::string(const std::string& relative)> named;
  // The deadline of a verb that asks the home.
  int seconds = 10;
};

// A used home's shell as this machine names it.
struct Shell {
  std::string target;   // what verbs take: "s0.g1", "lo/s0.g1"
  std::string handle;   // "s0", "lo/s0"
  std::string backing;  // "s0.g1"
};

// The shell named by the first line of `kel new`'s output ("s0.g1",
// "lo/s0.g1"); empty names when there is none.
inline Shell shellOf(const std::string& printed) {
  Shell s;
  s.target = printed.substr(0, printed.find('\n'));
  const auto dot = s.target.rfind('.');
  if (s.target.empty() || dot == std::string::npos) return {};
  s.handle = s.target.substr(0, dot);
  const auto slash = s.target.rfind('/');
  s.backing = slash == std::string::npos ? s.target : s.target.substr(slash + 1);
  return s;
}

// Whether a listing holds a row for the shell ("lo/s0  s0.g1  live …").
inline bool lists(const std::string& out, const Shell& s) {
  const std::string row = s.handle + "  " + s.backing + "  ";
  return out.starts_with(row) || out.find("\n" + row) != std::string::npos;
}

// A home the tests of one walk share within a test process: the shell
// `useHome` left running and the files it had then, the names every shard
// walks. Each name is put back after its case and the home must then list
// its shell again, so the next shard finds the home as the first left it,
// and pays for its names alone. Empty until a test has used the home; a
// fixture empties it (and ends that home) when a test failed.
struct UsedHome {
  Shell shell;
  std::vector<std::string> files;
};

// This machine's home that the tests of a walk share within a test process:
// a temporary home exported with an account of its own, a directory outside
// it, and kel-test as the other account where this run has it. Ending it
// kills the home's shells and stops its daemon.
struct LocalSide {
  TempDir account;
  TempDir aside;  // outside the home: what is moved aside or linked to
  TempHome home;
  EnvGuard env;
  UsedHome used;
  uid_t other_uid = 0;
  gid_t other_gid = 0;

  LocalSide() {
    exportHome(env, account, home);
    if (const passwd* pw = ::getpwnam("kel-test")) {
      other_uid = pw->pw_uid;
      other_gid = pw->pw_gid;
    }
  }
  ~LocalSide() {
    kelWithin({"kill", "--all", "localhost", "--yes"}, 30);
    kelWithin({"daemon", "--stop"}, 30);
  }
  LocalSide(const LocalSide&) = delete;
  LocalSide& operator=(const LocalSide&) = delete;
};

class Walk {
 public:
  Walk(Kind kind, Road road) : kind_(kind), road_(std::move(road)) {}

  // The link's target, outside the home, of the home's account.
  ::testing::AssertionResult makeTarget() {
    target_ = road_.outside + "/link-target";
    writeFile(target_, "untouched\n");
    if (::chown(target_.c_str(), road_.uid, road_.gid) != 0 || ::chmod(target_.c_str(), 0644) != 0) {
      return ::testing::AssertionFailure() << "cannot make " << target_;
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> newArgs() const {
    if (road_.host.empty()) return {"new", "--no-attach"};
    return {"new", road_.host, "--no-attach"};
  }

  // Uses the home as a day does: a shell that set a title and a directory
  // and was sent text and read, a sibling killed, the daemon stopped and
  // started again by a listing, so the files of every stage are there.
  // Returns that shell; empty names (with a failure) when a step failed.
  Shell useHome() {
    std::vector<std::string> exec = newArgs();
    exec.insert(exec.end(), {"--exec", "--", "/bin/sh", "-c", "printf '\\033]0;titled\\007'; cd /tmp; exec cat"});
    auto made = road_.kel(exec, 60);
    const Shell shell = made.status == 0 ? shellOf(made.out) : Shell{};
    if (shell.target.empty()) {
      ADD_FAILURE() << "new: " << made.out << made.err;
      return {};
    }
    for (const auto& verb : std::vector<std::vector<std::string>>{{"send", shell.target, "used"},
                                                                    {"history", shell.target, "--screen"}}) {
      auto r = road_.kel(verb, 60);
      if (r.status != 0) {
        ADD_FAILURE() << verb[0] << ": " << r.out << r.err;
        return {};
      }
    }
    auto sibling = road_.kel(newArgs(), 60);
    auto ended = road_.kel({"kill", shellOf(sibling.out).target}, 60);
    auto listed = road_.kel({"ls"}, 60);
    auto stopped = road_.stop_daemon(60);
    auto cold = road_.kel({"ls"}, 60);
    for (const RunResult* r : {&sibling, &ended, &listed, &stopped, &cold}) {
      if (r->status != 0) {
        ADD_FAILURE() << "using the home: " << r->out << r->err;
        return {};
      }
    }
    if (!lists(cold.out, shell)) {
      ADD_FAILURE() << "a cold ls left its shell out: " << cold.out << cold.err;
      return {};
    }
    return shell;
  }

  // Uses the home unless `used` already holds it, then walks the names of
  // `param`'s shard of `shards`; the home must hold more than `at_least`
  // names. The wall time it took is printed after `label`.
  void walkShard(const char* label, const Param& param, int shards, std::size_t at_least, UsedHome& used) {
    const auto started_at = std::chrono::steady_clock::now();
    if (used.shell.target.empty()) {
      used.shell = useHome();
      if (used.shell.target.empty()) return;
      used.files = homeFiles(road_.root);
    }
    const auto names = homeNames(used.files, road_.root, kind_);
    ASSERT_GT(names.size(), at_least) << "a used home holds many names";
    int index = 0;
    for (const Name& entry : names) {
      if (index++ % shards != param.shard) continue;
      walkName(entry, index, used.shell);
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::cerr << "[" << label << "] " << kindName(param.kind) << " shard " << param.shard << ": "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at).count()
              << " s\n";
  }

  // One name of the walk; `index` keeps its aside apart from the others'.
  void walkName(const Name& entry, int index, const Shell& shell) {
    namespace fs = std::filesystem;
    const std::string& name = entry.relative;
    SCOPED_TRACE(name);
    const std::string path = road_.root + "/" + name;
    const std::string moved = entry.temporary ? std::string() : road_.outside + "/aside." + std::to_string(index);
    struct stat st{};
    if (entry.temporary) {
      // A temporary name some step has since used: it is not free to plant.
      if (::lstat(path.c_str(), &st) == 0 || ::lstat(fs::path(path).parent_path().c_str(), &st) != 0) return;
    } else {
      // A file some step of the home removed or renamed since the listing.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
      ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0) << path;
    }
    ASSERT_TRUE(plant(path, moved)) << path;
    const std::string named = road_.named(name);
    // An answer, or a refusal that names the file; never a stall, never an
    // empty listing while the shell runs without the file named as its cause.
    auto judge = [&](const std::string& what, const RunResult& r) {
      EXPECT_NE(r.status, 137) << what << " did not answer within its deadline";
      const std::string said = r.out + r.err;
      if (said.find("No shells found") != std::string::npos) {
        EXPECT_NE(said.find(named), std::string::npos) << what << " found no shells without naming " << named << ": "
                                                       << said;
      }
      // A failed listing names the file in the row of the host it could
      // not list; every other verb in its refusal.
      if (r.status != 0 && r.status != 137) {
        const std::string& refusal = what.ends_with("ls") ? said : r.err;
        EXPECT_NE(refusal.find(named), std::string::npos) << what << " refused without naming " << named << ": " << said;
      }
    };
    auto listsShell = [&](const std::string& what, const RunResult& r) {
      if (r.status == 0 && !lists(r.out, shell) && (r.out + r.err).find(named) == std::string::npos) {
        ADD_FAILURE() << what << " left the running shell out without naming " << named << ": " << r.out << r.err;
      }
    };
    const int t = road_.seconds;
    // The verbs that need nothing of each other run together, each under
    // its own deadline, as a user's terminals would run them.
    auto ls_run = std::async(std::launch::async, road_.kel, std::vector<std::string>{"ls"}, t);
    auto fresh_run = std::async(std::launch::async, road_.kel, newArgs(), t);
    auto send_run = std::async(std::launch::async, road_.kel, std::vector<std::string>{"send", shell.target, "x"}, t);
    auto screen_run =
        std::async(std::launch::async, road_.kel, std::vector<std::string>{"history", shell.target, "--screen"}, t);
    const RunResult ls = ls_run.get();
    judge("ls", ls);
    listsShell("ls", ls);
    const RunResult fresh = fresh_run.get();
    judge("new --no-attach", fresh);
    const Shell victim = fresh.status == 0 ? shellOf(fresh.out) : Shell{};
    judge("send", send_run.get());
    judge("history --screen", screen_run.get());
    bool killed = false;
    if (!victim.target.empty()) {
      auto kill = road_.kel({"kill", victim.target}, t + 5);
      judge("kill " + victim.target, kill);
      killed = kill.status == 0;
    }
    judge("daemon --stop", road_.stop_daemon(t + 5));
    auto cold = road_.kel({"ls"}, t);
    judge("a cold ls", cold);
    listsShell("a cold ls", cold);
    expectTargetUntouched();

    // Put the file back; kel may have made a file of its own at the name.
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!entry.temporary) {
      ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0) << path;
    }
    auto healed = road_.kel({"ls"}, 30);
    EXPECT_EQ(healed.status, 0) << "with the file back: " << healed.err;
    EXPECT_TRUE(lists(healed.out, shell)) << "with the file back: " << healed.out << healed.err;
    if (!victim.target.empty()) {
      if (killed) {
        // A record kel could not write leaves no row behind its shell.
        EXPECT_FALSE(lists(healed.out, victim)) << "the killed shell is still listed: " << healed.out;
      } else {
        road_.kel({"kill", victim.handle}, 30);
      }
    }
  }

  // Puts the foreign entry at `path`; `original` is the file kel made there
  // (moved aside), empty at a temporary name.
  bool plant(const std::string& path, const std::string& original) {
    const auto own = [&](const std::string& p) { return ::lchown(p.c_str(), road_.uid, road_.gid) == 0; };
    switch (kind_) {
      case Kind::fifo:
        return ::mkfifo(path.c_str(), 0600) == 0 && own(path);
      case Kind::symlink:
        return ::symlink(target_.c_str(), path.c_str()) == 0 && own(path);
      case Kind::hardlink: {
        // A second name of a file outside the home that holds what kel
        // wrote there, so only its being linked is foreign.
        linked_ = original.empty() ? target_ : road_.outside + "/linked";
        if (!original.empty()) {
          struct stat o{};
          writeFile(linked_, readFile(original));
          if (::stat(original.c_str(), &o) != 0 || ::chmod(linked_.c_str(), o.st_mode & 07777) != 0 ||
              !own(linked_)) {
            return false;
          }
        }
        linked_bytes_ = readFile(linked_);
        return ::link(linked_.c_str(), path.c_str()) == 0;
      }
      case Kind::directory:
        return ::mkdir(path.c_str(), 0700) == 0 && own(path);
      case Kind::foreign:
        writeFile(path, original.empty() ? std::string("another account's\n") : readFile(original));
        return ::chown(path.c_str(), road_.other_uid, road_.other_gid) == 0 && ::chmod(path.c_str(), 0600) == 0;
    }
    return false;
  }

  void expectTargetUntouched() const {
    EXPECT_EQ(readFile(target_), "untouched\n") << "written through the name";
    if (kind_ == Kind::hardlink) {
      EXPECT_EQ(readFile(linked_), linked_bytes_) << "written through the name";
    }
    struct stat target{};
    ASSERT_EQ(::stat(target_.c_str(), &target), 0);
    EXPECT_EQ(target.st_mode & 07777, 0644u) << "the mode changed through the name";
    EXPECT_EQ(target.st_uid, road_.uid) << "the owner changed through the name";
  }

 private:
  Kind kind_;
  Road road_;
  std::string target_;
  std::string linked_;
  std::string linked_bytes_;
};

}  // namespace kel::test::foreign_entries
