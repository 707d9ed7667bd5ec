// What one damaged or missing file, one odd word or one stranger costs a
// home, through the real kel in a fresh private home: the daemon comes back
// after one start, says once which file is wrong and how, and loses no more
// than the file held; refusals say what they refuse; no other account reads
// a shell's endpoints.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "session_host/dod_dir.h"
#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/listed_shells.h"
#include "support/remedy_words.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::home_resilience_test {

namespace fs = std::filesystem;
using test::readFile;
using test::run;
using test::RunResult;
using test::waitUntil;
using test::writeFile;

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A process's command line with its words joined by spaces.
std::string cmdline(const fs::path& proc) {
  std::string words = readFile(proc.string() + "/cmdline");
  while (!words.empty() && words.back() == '\0') words.pop_back();
  for (char& c : words) {
    if (c == '\0') c = ' ';
  }
  return words;
}

class HomeResilience : public ::testing::Test {
 protected:
  void SetUp() override {
    test::exportAccount(env_, account_);
  }
  void TearDown() override {
    for (const auto& s : panes_) (void)std::system(("tmux -L " + s + " kill-server >/dev/null 2>&1").c_str());
    kel({"kill", "--all", "localhost", "--yes"});
    kel({"daemon", "--stop"});
    // Hosts no slot owns any more are not reached by a kill: end them by
    // their environment, which names the home whole where a title may not.
    test::killHomeProcesses(home_.path());
  }

  RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return run(args, {"KEL_HOME=" + home_.path()});
  }
  // `cmd` run in a real terminal: a detached tmux pane, 100x30 unless said.
  std::string pane(const std::string& cmd, int cols = 100) {
    std::string s = "kelhr" + std::to_string(::getpid()) + "x" + std::to_string(panes_.size());
    panes_.push_back(s);
    std::string full = "env KEL_HOME=" + home_.path() + " HOME=" + account_.path() + " SHELL=/bin/sh " + cmd +
                       "; sleep 600";
    EXPECT_EQ(std::system(("tmux -L " + s + " -f /dev/null new-session -d -x " + std::to_string(cols) + " -y 30 \"" + full +
                          "\"").c_str()),
              0);
    return s;
  }
  // What the pane `session` shows now.
  std::string paneScreen(const std::string& session) { return kel::test::paneScreen(session); }
  // The pid of the session host serving `backing`, or 0.
  pid_t hostOf(const std::string& backing) {
    std::string mark = "kel shell " + backing + " [" + home_.path() + "]";
    pid_t host = 0;
    waitUntil([&] {
      for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (cmdline(e.path()).find(mark) != std::string::npos) host = static_cast<pid_t>(std::stol(name));
      }
      return host > 0;
    });
    return host;
  }
  std::string path(const std::string& name) const { return home_.file(name); }
  // This home's daemon, stopped until the guard goes.
  struct StoppedDaemon {
    pid_t pid;
    ~StoppedDaemon() { ::kill(pid, SIGCONT); }
  };
  StoppedDaemon stopDaemon() {
    const pid_t daemon = static_cast<pid_t>(std::stol(readFile(path("kel.pid"))));
    EXPECT_EQ(::kill(daemon, SIGSTOP), 0);
    return StoppedDaemon{daemon};
  }
  std::string created(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"new", "--no-attach"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = kel(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string id = r.out;
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }
  // Waits until the events journal holds the death of `backing`.
  bool deathMirrored(const std::string& backing) {
    return waitUntil([&] {
      return readFile(path("dod/watch/events.jsonl")).find("\"t\":\"shell_died\",\"name\":\"" + backing + "\"") !=
             std::string::npos;
    });
  }
  std::vector<std::string> corruptCopies(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path(dir))) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  test::TempDir account_;
  test::EnvGuard env_;
  test::TempHome home_;
  std::vector<std::string> panes_;
};

// A flipped byte and a cut-off end of the deaths journal: the next start
// moves the file aside, serves the running shell, and deaths after it are
// mirrored again under cursors above every cursor the journal ever wrote.
TEST_F(HomeResilience, DamagedDeathsJournalLeavesTheHomeServing) {
  struct Case {
    const char* name;
    void (*damage)(const std::string& journal);
  };
  const Case cases[] = {
      {"flipped byte",
       [](const std::string& journal) {
         std::string bytes = readFile(journal);
         bytes[bytes.find("\"event\"") + 2] ^= 0x20;
         writeFile(journal, bytes);
       }},
      {"cut end", [](const std::string& journal) { fs::resize_file(journal, fs::file_size(journal) - 30); }},
  };
  std::string live = created();
  ASSERT_FALSE(live.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string task = created({"--exec", "--", "sh", "-c", "exit 3"});
    ASSERT_TRUE(deathMirrored(task));
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
    std::string journal = path("dod/watch/deaths.jsonl");
    std::size_t copies = corruptCopies("dod/watch", "deaths.jsonl.corrupt-").size();
    c.damage(journal);

    auto ls = kel({"ls"});
    EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
    EXPECT_NE(ls.out.find(live + "  live"), std::string::npos) << ls.out << ls.err;
    EXPECT_EQ(ls.out.find("unreachable"), std::string::npos) << ls.out;
    EXPECT_EQ(corruptCopies("dod/watch", "deaths.jsonl.corrupt-").size(), copies + 1);
    EXPECT_EQ(readFile(path("daemon-stderr.log")).find("FATAL"), std::string::npos)
        << readFile(path("daemon-stderr.log"));

    std::string after = created({"--exec", "--", "sh", "-c", "exit 4"});
    EXPECT_TRUE(deathMirrored(after)) << readFile(path("dod/watch/events.jsonl"));
  }
}

// A damaged number in a slot of the daemon's document: one sentence names
// the file, the slot and the damage, and is said once.
TEST_F(HomeResilience, DamagedSlotIsNamedOnce) {
  ASSERT_FALSE(created().empty());
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  std::string doc = readFile(path("keld-state.json"));
  std::size_t at = doc.find("\"reserved_at_ms\":");
  ASSERT_NE(at, std::string::npos) << doc;
  doc[at + 20] = 'e';
  writeFile(path("keld-state.json"), doc);

  auto ls = kel({"ls"});
  std::string said = ls.out + ls.err;
  std::string sentence = "session state at " + path("keld-state.json") +
                         " has a damaged shell slot: entry 1 of \"shell_slots\" (handle \"s0\") does not read "
                         "(InvalidShellSlot)";
  EXPECT_EQ(countOf(said, sentence), 1) << said;
  EXPECT_EQ(countOf(said, "this Kel reads schema 1 through 5"), 0) << said;
  EXPECT_NE(ls.out.find("Shells not listed: no host answered."), std::string::npos) << said;
  EXPECT_EQ(ls.status, 1) << said;
  EXPECT_EQ(kel({"ls", "localhost"}).status, 1);
}

// A daemon that cannot start is a listing that could not look: the row says
// on one line which file stopped it and what to do, the listing never says
// no shell runs, and it fails.
TEST_F(HomeResilience, ADaemonThatCannotStartFailsTheListing) {
  const std::string backing = created();
  ASSERT_FALSE(backing.empty());
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  const std::string order = path("daemon-build-order");
  ASSERT_EQ(::unlink(order.c_str()), 0);
  ASSERT_EQ(::mkdir(order.c_str(), 0700), 0);
  auto ls = kel({"ls"});
  const std::string said = ls.out + ls.err;
  EXPECT_EQ(ls.status, 1) << said;
  EXPECT_EQ(said.find("No shells found"), std::string::npos) << said;
  EXPECT_EQ(said.find("\\x0A"), std::string::npos) << said;
  EXPECT_TRUE(ls.out.ends_with("\nShells not listed: no host answered.\n")) << said;
  const std::string sentence = order + " is not a regular file of this account that kel may use (IsDir): move it "
                                       "aside, then retry.\n";
  EXPECT_NE(ls.out.find(sentence), std::string::npos) << said;
  ASSERT_EQ(::rmdir(order.c_str()), 0);
  auto again = kel({"ls"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(test::listedByBacking(again.out, backing)) << again.out << again.err;
}

// Something other than a file at a kill receipt's names stops the kill: it
// says which name and what to do, the shell stays listed, and once the entry
// is moved aside the same kill ends the shell.
TEST_F(HomeResilience, AForeignEntryAtAKillReceiptIsNamedAndMovedAside) {
  for (const std::string suffix : {"", ".pending"}) {
    const std::string backing = created();
    ASSERT_FALSE(backing.empty());
    const std::string receipt = path("dod/kill-errors/" + backing + suffix);
    fs::create_directories(path("dod/kill-errors"));
    if (suffix.empty()) {
      ASSERT_EQ(::mkdir(receipt.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(::mkfifo(receipt.c_str(), 0600), 0);
    }
    auto refused = kel({"kill", backing});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "kel: kill failed: " + receipt +
                               " is not a regular file of this account that kel may use (PrivateFileNotRegular): "
                               "move it aside, then retry\n");
    EXPECT_NE(kel({"ls"}).out.find(backing + "  live"), std::string::npos) << suffix;
    ASSERT_EQ(::rename(receipt.c_str(), path("aside" + suffix).c_str()), 0);
    auto killed = kel({"kill", backing});
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
    EXPECT_FALSE(test::listedByBacking(kel({"ls"}).out, backing)) << suffix;
  }
}

// A state document no Kel writes, one member twice or past the size cap, is
// named as damage with the file and what to do, never as a version skew.
TEST_F(HomeResilience, DoubledOrOversizedStateIsNamedAsDamage) {
  const std::string oversized(5u << 20, ' ');
  struct Case {
    std::string file, doc, cause;
  };
  const Case cases[] = {
      {"keld-state.json", R"({"version":5,"shell_slots":[],"shell_slots":[]})",
       "is damaged: an object in it holds one member twice, which no Kel writes (DuplicateField); this Kel reads "
       "its schema (5) but will not repair it."},
      {"libkel-sessions.json", R"({"version":5,"sessions":[],"sessions":[]})",
       "is damaged: an object in it holds one member twice, which no Kel writes (DuplicateField); this Kel reads "
       "its schema (5) but will not repair it."},
      {"keld-state.json", R"({"version":5,"shell_slots":[)" + oversized + "]}",
       "is larger than the 4 MiB a state document may hold (StreamTooLong); this Kel will not read it."},
      {"libkel-sessions.json", R"({"version":5,"sessions":[)" + oversized + "]}",
       "is larger than the 4 MiB a state document may hold (StreamTooLong); this Kel will not read it."},
  };
  ASSERT_FALSE(created().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.cause.substr(0, 20));
    ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
    const std::string kept = readFile(path(c.file));
    writeFile(path(c.file), c.doc);
    auto made = kel({"new", "--no-attach"});
    const std::string said = made.out + made.err;
    EXPECT_NE(made.status, 0) << said;
    EXPECT_NE(said.find("session state at " + path(c.file) + " " + c.cause +
                        " Move the file aside and restart the sessions it listed."),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Run the Kel version"), std::string::npos) << said;
    EXPECT_EQ(readFile(path(c.file)), c.doc);
    writeFile(path(c.file), kept);
  }
}

// A kill that proves a shell gone, while its session host is stopped: the
// host is named with the way to resume it, and the plain kill it then names
// ends the shell.
TEST_F(HomeResilience, AProveGoneKillOfAStoppedHostSaysHowToResumeIt) {
  const std::string id = created();
  const pid_t host = hostOf(id);
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{host};
  const std::string handle = id.substr(0, id.find('.'));
  auto killed = kel({"kill", "--prove-gone", handle});
  EXPECT_EQ(killed.status, 1) << killed.out << killed.err;
  const std::string h = std::to_string(host);
  EXPECT_TRUE(killed.err.starts_with("kel: kill refused: shell '" + handle +
                                      "' did not answer on its socket in time, so kel cannot tell whether it is gone, "
                                      "and nothing was removed. Its session host (pid " + h +
                                      ") is stopped, so it did not answer within 1000 ms, and "))
      << killed.err;
  EXPECT_TRUE(killed.err.ends_with(" hold its socket: resume it with `kill -CONT " + h + "`, then run: kel kill " +
                                   handle + "\n"))
      << killed.err;
  ASSERT_EQ(::kill(host, SIGCONT), 0);
  auto again = kel({"kill", handle});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(again.out.starts_with("killed: ")) << again.out << again.err;
}

// The listing of a home whose daemon is stopped says so, with its pid and
// the resume it needs, not that the daemon refused the inventory.
TEST_F(HomeResilience, AListingOfAStoppedDaemonSaysHowToResumeIt) {
  created();
  const auto stopped = stopDaemon();
  const pid_t daemon = stopped.pid;
  auto ls = kel({"ls"});
  const std::string d = std::to_string(daemon);
  const std::string said = ls.out + ls.err;
  EXPECT_NE(said.find("this home's daemon (pid " + d + ") is stopped, so it did not answer within "), std::string::npos)
      << said;
  EXPECT_NE(said.find("; resume it with `kill -CONT " + d + "`"), std::string::npos) << said;
  EXPECT_EQ(said.find("inventory refused"), std::string::npos) << said;
}

// Every verb that gives up on a stopped daemon says which process did not
// answer within how long, with the resume it needs, and destroys or emits
// nothing: each names the daemon before its own failure line.
TEST_F(HomeResilience, VerbsThatGiveUpOnAStoppedDaemonSayWhatTheySaw) {
  const std::string id = created();
  const std::string handle = id.substr(0, id.find('.'));
  const auto resume = stopDaemon();
  const pid_t daemon = resume.pid;
  const std::string d = std::to_string(daemon);
  const std::string stopped = "(pid " + d + ") is stopped, so it did not answer within ";
  const std::string resumed = "resume it with `kill -CONT " + d + "`";
  // The verbs wait out their deadlines side by side.
  test::RunResult ids, all, label, dismiss, wait, doctor, send;
  std::vector<std::thread> verbs;
  verbs.emplace_back([&] { ids = kel({"ls", "--backing-ids"}); });
  // The test build's doctor budget, shorter than a user's 30 s.
  verbs.emplace_back(
      [&] { doctor = run({KEL_BINARY, "doctor"}, {"KEL_HOME=" + home_.path(), "KEL_TEST_DOCTOR_BUDGET_MS=3000"}); });
  verbs.emplace_back([&] { label = kel({"label", id}); });
  verbs.emplace_back([&] { dismiss = kel({"attention", "dismiss", handle}); });
  verbs.emplace_back([&] { wait = kel({"wait", id, "--timeout", "1"}); });
  verbs.emplace_back([&] { send = kel({"send", handle, "--", "true"}); });
  all = kel({"kill", "--all", "localhost", "--yes"});
  for (auto& t : verbs) t.join();
  // What was seen of the daemon, then the verb's own last line.
  struct Row {
    const char* verb;
    const test::RunResult& r;
    std::string seen, last;
    int status = 1;
  };
  for (const Row& row : {
           Row{"ls --backing-ids", ids, "unreachable  localhost  this home's daemon " + stopped,
               "\nkel: authoritative backing-id walk failed: 1 of 1 selected host(s) did not answer; no ids were "
               "emitted\n"},
           // Seen stopped before it was asked anything.
           Row{"kill --all", all, "This home's daemon (pid " + d + ") is stopped, and ",
               "\nkel: kill-all daemon for localhost unreachable: "},
           Row{"label", label, "This home's daemon " + stopped,
               "\nkel: label got no answer from the daemon for backing '" + id + "': Timeout"},
           Row{"attention dismiss", dismiss, "This home's daemon " + stopped,
               "\nkel: dismiss for '" + handle + "' failed: "},
           Row{"wait", wait, "This home's daemon " + stopped,
               "\nkel: wait timed out after 1s: the daemon that owns " + id + " did not answer (", 3},
           Row{"send of a handle", send,
               "kel: send refuses '" + handle +
                   "': a handle is lineage-blind and the daemon that owns it named no backing: this home's daemon " +
                   stopped,
               ". Run 'kel ls', then name the backing: kel send " + handle + ".g<N> ..."},
       }) {
    EXPECT_EQ(row.r.status, row.status) << row.verb << ": " << row.r.err;
    EXPECT_EQ(row.r.out, "") << row.verb;
    const std::size_t seen = row.r.err.find(row.seen), resume_at = row.r.err.find(resumed, seen),
                      last = row.r.err.rfind(row.last);
    EXPECT_NE(seen, std::string::npos) << row.verb << ": " << row.r.err;
    EXPECT_NE(resume_at, std::string::npos) << row.verb << ": " << row.r.err;
    EXPECT_NE(last, std::string::npos) << row.verb << ": " << row.r.err;
    EXPECT_LE(seen, last) << row.verb << ": " << row.r.err;
    EXPECT_EQ(row.r.err.find('\n', last + 1), row.r.err.size() - 1) << row.verb << ": " << row.r.err;
  }
  // The doctor's row of the daemon names it the same way, seen stopped
  // before it waited on it.
  EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
  const std::size_t row = doctor.out.find(home_.path() + "/kel.sock; this home's daemon (pid " + d + ") is stopped, and ");
  ASSERT_NE(row, std::string::npos) << doctor.out;
  const std::string row_text = doctor.out.substr(row, doctor.out.find('\n', row) - row);
  EXPECT_NE(row_text.find(resumed), std::string::npos) << row_text;
  EXPECT_EQ(row_text.find("did not answer"), std::string::npos) << row_text;
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  EXPECT_NE(kel({"ls", "--backing-ids"}).out, "");
}

// A daemon that answers the listing with a refusal did answer: `ls
// --backing-ids` says what it refused, names no process that did not
// answer, and emits no ids.
TEST_F(HomeResilience, ARefusedBackingIdListingSaysWhatTheDaemonRefused) {
  const std::string id = created();
  // A link where the shells' kill receipts go, which every shell verb and
  // the listing refuse to walk through.
  ASSERT_EQ(::symlink("/tmp", path("dod/kill-errors").c_str()), 0);
  auto ids = kel({"ls", "--backing-ids"});
  EXPECT_EQ(ids.status, 1) << ids.err;
  EXPECT_EQ(ids.out, "");
  const std::string refused = path("dod/kill-errors") + " is not a directory (NotDir)";
  EXPECT_TRUE(ids.err.starts_with("unreachable  localhost  " + refused + ": move it aside")) << ids.err;
  EXPECT_TRUE(ids.err.ends_with("\nkel: authoritative backing-id walk failed: 1 of 1 selected host(s) refused the "
                                "listing; no ids were emitted\n"))
      << ids.err;
  // A home that lists no host lists this machine alone.
  ASSERT_EQ(::unlink(path("config.json").c_str()), 0);
  auto alone = kel({"ls", "--backing-ids"});
  EXPECT_EQ(alone.status, 1) << alone.err;
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, "unreachable  local  daemon refused shell_list (" + refused +
                           ")\nkel: failed to render this home's shells: RpcError\n");
}

// A send that expects a foreground its session host has not recorded yet
// says so; an older daemon is named only by a listing that shows one.
TEST_F(HomeResilience, AnUnrecordedForegroundIsNotCalledAnOlderDaemon) {
  const std::string id = created();
  const std::string fg = *dod_dir::shellStateDirPath(home_.path(), id) + "/kel-fg";
  ASSERT_TRUE(waitUntil([&] { return !readFile(fg).empty(); })) << fg;
  // The host writes the file again only when its foreground changes.
  ASSERT_EQ(::unlink(fg.c_str()), 0);
  auto sent = kel({"send", id, "--expect-fg", "sh", "--", "hello"});
  EXPECT_EQ(sent.status, 1) << sent.err;
  EXPECT_EQ(sent.err, "kel: send refused: --expect-fg sh, but " + id +
                          "'s session host has not recorded its foreground command yet, so --expect-fg cannot be "
                          "checked. No input was delivered. Send again once the shell has started its command.\n");
}

// Every verb that gives up on the socket of a stopped session host, whose
// socket other connections of the account crowd, says which process did not
// answer within how long and how many connections hold its socket, and
// offers the resume a stopped host needs; none guesses an older peer or a
// dialog, and the listing shows the shell's host stopped.
TEST_F(HomeResilience, VerbsThatGiveUpOnAStoppedCrowdedHostSayWhatTheySaw) {
  const std::string id = created();
  const std::string handle = id.substr(0, id.find('.'));
  const pid_t host = hostOf(id);
  ASSERT_GT(host, 0);
  ASSERT_EQ(kel({"ls"}).out.find("  stopped  "), std::string::npos);
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    std::vector<int> fds;
    ~Resume() {
      ::kill(pid, SIGCONT);
      for (int fd : fds) ::close(fd);
    }
  } resume{host, {}};
  // Idle connections of the account, waiting in the stopped host's backlog.
  constexpr int kCrowd = 24;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path("dod/" + id).c_str());
  for (int i = 0; i < kCrowd; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i << " " << std::strerror(errno);
    resume.fds.push_back(fd);
  }
  const std::string h = std::to_string(host);
  const std::string stopped = "its session host (pid " + h + ") is stopped, so it did not answer within ";
  // The connections counted: the crowd, and whatever kel's own probes left
  // in the backlog.
  auto counted = [&](const std::string& err) -> long {
    const std::size_t at = err.find(" ms, and ");
    if (at == std::string::npos) return -1;
    return std::strtol(err.c_str() + at + 9, nullptr, 10);
  };
  auto said = [&](const test::RunResult& r, int status, const std::string& opening, const std::string& ms,
                  const std::string& closing) {
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_TRUE(r.err.starts_with("kel: " + opening + ms + " ms, and ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" connections hold its socket" + closing + "\n")) << r.err;
    EXPECT_GE(counted(r.err), kCrowd) << r.err;
    for (const char* guess : {"may be old", "Older", "older", "permission dialog", "may be stopped"}) {
      EXPECT_EQ(r.err.find(guess), std::string::npos) << guess << ": " << r.err;
    }
  };
  // The verbs wait out their deadlines side by side.
  test::RunResult tail, all, send, kill, ls, screen, answer, expecting;
  std::vector<std::thread> verbs;
  verbs.emplace_back([&] { tail = kel({"history", id, "--tail", "5"}); });
  verbs.emplace_back([&] { all = kel({"history", id, "--all"}); });
  verbs.emplace_back([&] { send = kel({"send", id, "--", "hello"}); });
  verbs.emplace_back([&] { expecting = kel({"send", id, "--expect-fg", "sh", "--", "hello"}); });
  verbs.emplace_back([&] { kill = kel({"kill", handle}); });
  verbs.emplace_back([&] { ls = kel({"ls"}); });
  verbs.emplace_back([&] { screen = kel({"history", id, "--screen"}); });
  verbs.emplace_back(
      [&] { answer = kel({"send", id, "--answer-from-human", "--expect-screen", std::string(64, '0'), "--", "y"}); });
  const std::string attach = pane(std::string(KEL_BINARY) + " attach " + handle);
  for (auto& t : verbs) t.join();
  said(tail, 1, "ReadUnavailable: shell '" + handle + "' sent no history reply: " + stopped, "3000",
       "; resume it with `kill -CONT " + h + "`");
  said(all, 1, "ReadUnavailable: shell '" + handle + "' sent no history page: " + stopped, "3000",
       "; resume it with `kill -CONT " + h + "`");
  said(send, 46, "send refused: " + id + "'s foreground could not be sampled: " + stopped, "1000",
       "; nothing was delivered. Resume it with `kill -CONT " + h + "`, then send again.");
  said(expecting, 1,
       "send refused: --expect-fg sh, but " + id + "'s foreground command could not be sampled: " + stopped, "1000",
       ". No input was delivered. Resume it with `kill -CONT " + h + "`, then send again.");
  said(kill, 1,
       "kill not delivered: shell '" + handle + "' did not answer within its probe budget, so nothing was killed. I" + stopped.substr(1),
       "1000", ": resume it with `kill -CONT " + h + "`, then retry: kel kill " + handle);
  // The screen socket is the host's too, and the crowd is not at it.
  EXPECT_EQ(screen.status, 1) << screen.err;
  EXPECT_TRUE(screen.err.starts_with("kel: ScreenTimeout: screen exchange for '" + id + "' exceeded 5 s: " + stopped +
                                     "5000 ms, and "))
      << screen.err;
  EXPECT_TRUE(screen.err.ends_with(" its socket; resume it with `kill -CONT " + h + "`\n")) << screen.err;
  said(answer, 1, "send refused: nothing was delivered to " + id + ": " + stopped, "5000",
       ". Resume it with `kill -CONT " + h + "`, then send again.");
  // The listing says the host is stopped, and how to resume it.
  EXPECT_NE(ls.out.find(handle + "  " + id + "  stopped  "), std::string::npos) << ls.out << ls.err;
  const auto note = ls.out.find("\n" + handle + ": its session host (pid " + h + ") is stopped, and ");
  ASSERT_NE(note, std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(" connections hold its socket; resume it with `kill -CONT " + h + "`\n", note),
            std::string::npos)
      << ls.out;
  // An attach from a terminal says the same of the host it could not reach.
  EXPECT_TRUE(waitUntil([&] {
    const std::string screen = test::paneScreen(attach, {"-J"});
    return screen.find("SocketProbeTimeout: " + stopped + "1000 ms") != std::string::npos &&
           screen.find("resume it with `kill -CONT " + h + "`") != std::string::npos;
  })) << test::paneScreen(attach, {"-J"});
  EXPECT_EQ(test::paneScreen(attach, {"-J"}).find("permission dialog"), std::string::npos);
}

// A program that cannot be found is a definite failure of the creation, not
// an unknown outcome, and it reserves nothing.
TEST_F(HomeResilience, DetachedExecOfAMissingProgramFailsAndHoldsNoSlot) {
  auto r = kel({"new", "--no-attach", "--exec", "--", "kel-test-no-such-program"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("kel: detached create failed: could not resolve exec program 'kel-test-no-such-program': "
                       "FileNotFound"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("outcome unknown"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(path("keld-state.json")).find("\"materialized\":false"), std::string::npos)
      << readFile(path("keld-state.json"));
}

// A shell whose session host is gone is named as cold by a history read,
// with the verb that revives it.
TEST_F(HomeResilience, HistoryOfAColdShellSaysItIsCold) {
  std::string backing = created();
  ASSERT_FALSE(backing.empty());
  pid_t host = hostOf(backing);
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0; }));
  for (const std::vector<std::string>& read : {std::vector<std::string>{"--tail", "2"}, {"--all"}}) {
    std::vector<std::string> args{"history", "s0"};
    args.insert(args.end(), read.begin(), read.end());
    auto r = kel(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("kel: shell 's0' is cold: its session host is not running, so its history cannot be "
                         "read; `kel attach s0` revives it"),
              std::string::npos)
        << r.err;
  }
}

// A removed daemon document: the next shell never takes the handle or the
// generation of a host still running.
TEST_F(HomeResilience, RemovedStateNeverReusesALiveHandle) {
  std::string live = created();
  ASSERT_EQ(live, "s0.g1");
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  ASSERT_EQ(::unlink(path("keld-state.json").c_str()), 0);
  std::string next = created();
  EXPECT_EQ(next.rfind("s0.", 0), std::string::npos) << next;
  EXPECT_NE(next, live);
  // Both running hosts are listed, the one no slot carries among them.
  auto ls = kel({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  for (const std::string& backing : {live, next}) {
    const std::string handle = backing.substr(0, backing.find('.'));
    EXPECT_NE(ls.out.find(handle + "  " + backing + "  live"), std::string::npos) << ls.out;
  }
  EXPECT_EQ(ls.out.find("No shells found"), std::string::npos) << ls.out;
  // The handle still reaches the running host, as before.
  auto history = kel({"history", "s0", "--tail", "1"});
  EXPECT_EQ(history.status, 0) << history.err;
  EXPECT_GT(hostOf(live), 0);
}

// A home on a small tmpfs of its own (root only), with room for the home's
// copies of this build (the daemon's, the launcher's) and some, which
// `fill()` then takes to the last byte. Its daemon and hosts end with it.
class FullDiskHome {
 public:
  FullDiskHome() {
    const std::string size = "size=" + std::to_string(3 * (fs::file_size(KEL_BINARY) >> 20) + 48) + "m,mode=0700";
    mounted_ = ::mount("tmpfs", mnt_.path().c_str(), "tmpfs", 0, size.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~FullDiskHome() {
    if (!mounted_) return;
    fs::remove(mnt_.path() + "/fill");
    (void)run({KEL_BINARY, "daemon", "--stop"}, {"KEL_HOME=" + home_});
    test::killHomeProcesses(home_);
    ::umount2(mnt_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& home() const { return home_; }
  RunResult kel(std::vector<std::string> args) const {
    args.insert(args.begin(), KEL_BINARY);
    return run(args, {"KEL_HOME=" + home_});
  }
  // A detached shell of the home and the pid of its session host.
  std::pair<std::string, pid_t> shell() const {
    auto made = kel({"new", "--no-attach"});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string backing = made.out.substr(0, made.out.find('\n'));
    const std::string mark = "kel shell " + backing + " [" + home_ + "]";
    pid_t host = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") == std::string::npos && cmdline(e.path()).find(mark) != std::string::npos)
        host = std::stoi(name);
    }
    EXPECT_GT(host, 0) << mark;
    return {backing, host};
  }
  // Takes every free byte; false when some is left.
  bool fill() const {
    (void)std::system(("dd if=/dev/zero of=" + mnt_.path() + "/fill bs=1M >/dev/null 2>&1").c_str());
    struct statvfs vfs {};
    return ::statvfs(mnt_.path().c_str(), &vfs) == 0 && vfs.f_bavail == 0;
  }
  void free() const { fs::remove(mnt_.path() + "/fill"); }

 private:
  test::TempDir mnt_;
  std::string home_ = mnt_.path() + "/home";
  bool mounted_ = false;
  std::string error_;
};

// A shell whose ticks fail on a full disk loses only what came after its
// last tick that succeeded: typed through an attach, persisted, then more
// typed on the full disk (the attached terminal is told its shell can't be
// saved), the host killed and the room given back, the revived shell shows
// every line that tick kept.
TEST_F(HomeResilience, AFullDiskKeepsWhatTheLastTickPersisted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  FullDiskHome disk;
  ASSERT_TRUE(disk.mounted()) << disk.error();
  const std::string& home = disk.home();
  const std::string env = "env KEL_HOME=" + home + " HOME=" + account_.path() + " SHELL=/bin/sh KEL_PERSIST_INTERVAL_MS=300 ";
  test::TmuxPane first("kelfd" + std::to_string(::getpid()) + "a");
  ASSERT_EQ(first.start(env + KEL_BINARY + " new; sleep 600", 100, 30), 0);
  ASSERT_TRUE(first.shellAnswers());
  const std::string log = home + "/dod/logs/s0.g1.log";
  auto ticks = [&](const std::string& word) { return countOf(readFile(log), word); };
  for (int i = 1; i <= 5; ++i) first.type("echo kept-$((" + std::to_string(i) + "*11))");
  ASSERT_TRUE(first.shows("kept-55"));
  // The second tick that ends from now on began after the lines were
  // shown, so it has them; a line typed before each keeps the terminal
  // changed, so that each tick comes.
  const int ok = ticks("outcome=ok");
  for (int i = 1; i <= 2; ++i) {
    first.type("echo more-" + std::to_string(i));
    ASSERT_TRUE(waitUntil([&] { return ticks("outcome=ok") >= ok + i; }));
  }
  ASSERT_TRUE(disk.fill());
  for (int i = 1; i <= 5; ++i) first.type("echo late-$((" + std::to_string(i) + "*11))");
  ASSERT_TRUE(first.shows("late-55"));
  ASSERT_TRUE(waitUntil([&] { return ticks("persist snapshot failed (will retry) session=s0.g1 err=NoSpaceLeft") > 1; }));
  // The attached terminal is told, once, on its last row.
  EXPECT_TRUE(first.shows("kel: this shell can't be saved (NoSpaceLeft): what it shows from now on is lost if its host "
                          "ends"))
      << first.screen();
  EXPECT_EQ(countOf(first.screen(), "can't be saved"), 1) << first.screen();
  // The listing and the doctor say it too, from the host's own answer.
  const auto listed = disk.kel({"ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("saving=failing"), std::string::npos) << listed.out;
  const auto doctor = disk.kel({"doctor"});
  EXPECT_NE(doctor.out.find("1 shell can't be saved"), std::string::npos) << doctor.out << doctor.err;
  const pid_t host = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") == std::string::npos &&
          cmdline(e.path()).find("kel shell s0.g1 [" + home + "]") != std::string::npos)
        return static_cast<pid_t>(std::stoi(name));
    }
    return pid_t{0};
  }();
  ASSERT_GT(host, 0);
  ::kill(host, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0; }));
  first.end();
  disk.free();

  test::TmuxPane again("kelfd" + std::to_string(::getpid()) + "b");
  ASSERT_EQ(again.start(env + KEL_BINARY + " attach s0; sleep 600", 100, 30), 0);
  ASSERT_TRUE(again.shellAnswers());
  const std::string screen = again.screen();
  for (int i = 1; i <= 5; ++i) EXPECT_NE(screen.find("kept-" + std::to_string(i * 11)), std::string::npos) << screen;
  again.end();
}

// A home whose disk is full: a kill still ends the shell's processes, and
// says what it could not record and what frees the row.
TEST_F(HomeResilience, AKillOnAFullDiskEndsTheShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  FullDiskHome disk;
  ASSERT_TRUE(disk.mounted()) << disk.error();
  const std::string& home = disk.home();
  auto [backing, host] = disk.shell();
  ASSERT_GT(host, 0);
  ASSERT_TRUE(disk.fill());

  auto killed = disk.kel({"kill", "s0"});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_NE(killed.out.find("killed: s0\nnote: the disk under " + home +
                            " is full, so kel could not record the kill of shell 's0'; its processes have ended. Free some "
                            "space: `kel ls` then drops it once its end is recorded, and `kel kill --prove-gone s0` "
                            "removes a row that stays.\n"),
            std::string::npos)
      << killed.out << killed.err;
  EXPECT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0; }));
  disk.free();
  auto ls = disk.kel({"ls"});
  EXPECT_FALSE(test::listedByBacking(ls.out, backing)) << ls.out << ls.err;
}

// `kel kill --all` on the same full disk ends every shell as the single kill
// does, and says once that the disk is full and what to do next.
TEST_F(HomeResilience, AKillAllOnAFullDiskEndsEveryShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  FullDiskHome disk;
  ASSERT_TRUE(disk.mounted()) << disk.error();
  const std::string& home = disk.home();
  const auto first = disk.shell();
  const auto second = disk.shell();
  ASSERT_GT(first.second, 0);
  ASSERT_GT(second.second, 0);
  ASSERT_TRUE(disk.fill());

  auto all = disk.kel({"kill", "--all", "localhost", "--yes"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  for (const auto& s : {first, second}) {
    EXPECT_NE(all.out.find("Killed: " + s.first + "\n"), std::string::npos) << all.out;
    EXPECT_TRUE(waitUntil([&] { return ::kill(s.second, 0) != 0; })) << s.first;
  }
  // The first kill frees what its shell held, so later ones may find room
  // for their records: the note names those that found none, the first
  // among them.
  const std::string note = "note: the disk under " + home + " is full, so kel could not record the kill";
  const auto at = all.out.find(note);
  ASSERT_NE(at, std::string::npos) << all.out;
  const std::string line = all.out.substr(at, all.out.find('\n', at) - at);
  EXPECT_NE(line.find(first.first), std::string::npos) << line;
  EXPECT_NE(line.find("processes have ended. Free some space: `kel ls` then drops "), std::string::npos) << line;
  EXPECT_NE(line.find("`kel kill --prove-gone "), std::string::npos) << line;
  EXPECT_EQ(countOf(all.out, "note: "), 1) << all.out;
  EXPECT_EQ(all.out.find("Failed"), std::string::npos) << all.out;
  EXPECT_EQ(all.err.find("kel: "), std::string::npos) << all.err;
  disk.free();
  // The listing the note names, typed once the room is back, drops them.
  auto named = kel::test::remediesIn(line);
  ASSERT_EQ(named.size(), 2u) << line;
  ASSERT_EQ(kel::test::joinedCommand(named[0]), "kel ls") << line;
  auto ls = disk.kel(named[0]);
  for (const auto& s : {first, second}) EXPECT_FALSE(test::listedByBacking(ls.out, s.first)) << ls.out << ls.err;
}

// A daemon killed in the middle of `kel kill --all`: the verb says that some
// shells may be gone already and that running it again finishes the work,
// and a second run does.
TEST_F(HomeResilience, ADaemonKilledDuringKillAllSaysToRunItAgain) {
  // Shells that outlive their hang-up until the kill's SIGKILL: each entry
  // of the batch then takes a while, and the daemon dies inside it.
  std::vector<pid_t> hosts;
  for (int i = 0; i < 12; ++i) {
    std::string backing = created({"--exec", "--", "sh", "-c", "trap '' HUP; while :; do sleep 1; done"});
    ASSERT_FALSE(backing.empty());
    hosts.push_back(hostOf(backing));
    ASSERT_GT(hosts.back(), 0);
  }
  const pid_t daemon = static_cast<pid_t>(std::stol(readFile(path("kel.pid"))));
  auto gone = [&](pid_t p) { return ::kill(p, 0) != 0; };
  RunResult all;
  std::thread batch([&] { all = kel({"kill", "--all", "localhost", "--yes"}); });
  const bool one_ended = waitUntil([&] { return std::any_of(hosts.begin(), hosts.end(), gone); });
  ::kill(daemon, SIGKILL);
  batch.join();
  ASSERT_TRUE(one_ended);
  EXPECT_NE(all.status, 0) << all.out;
  EXPECT_NE(all.err.find("kel: kill-all for localhost ended before the daemon answered ("), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("); some of the 12 shells may already be gone. Running `kel kill --all localhost --yes` "
                         "again finishes the work\n"),
            std::string::npos)
      << all.err;
  // The run it names, typed, finishes the work.
  auto named = kel::test::remediesIn(all.err);
  ASSERT_EQ(named.size(), 1u) << all.err;
  auto again = kel(named[0]);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  for (pid_t h : hosts) EXPECT_TRUE(waitUntil([&] { return gone(h); })) << h;
}

// A removed daemon document under a daemon killed at once: the next daemon
// gives the running hosts their slots back, and every running shell takes
// send, attach and kill again.
TEST_F(HomeResilience, RemovedStateLeavesEveryRunningShellReachable) {
  const std::vector<std::string> backings = {created(), created()};
  for (const auto& b : backings) ASSERT_FALSE(b.empty());
  const pid_t daemon = static_cast<pid_t>(std::stol(readFile(path("kel.pid"))));
  ASSERT_EQ(::unlink(path("keld-state.json").c_str()), 0);
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return ::kill(daemon, 0) != 0; }));
  auto ls = kel({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  for (std::size_t i = 0; i < backings.size(); ++i) {
    const std::string mark = "MARK" + std::to_string(i) + "X";
    auto sent = kel({"send", backings[i], "echo " + mark});
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    EXPECT_EQ(sent.err.find("refused"), std::string::npos) << sent.err;
  }
  const std::string handle = backings[1].substr(0, backings[1].find('.'));
  const std::string session = pane(KEL_BINARY + std::string(" attach ") + handle);
  EXPECT_TRUE(waitUntil([&] { return paneScreen(session).find("MARK1X") != std::string::npos; }))
      << paneScreen(session);
  EXPECT_EQ(paneScreen(session).find("never started"), std::string::npos) << paneScreen(session);
  const pid_t host = hostOf(backings[0]);
  auto killed = kel({"kill", backings[0].substr(0, backings[0].find('.'))});
  EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
  EXPECT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0; }));
}

// A damaged daemon document under a daemon that died: the refusal says to
// move the file aside, and once it is moved the very next verb starts a
// daemon and lists the running shell (the refused start must not leave a
// socket that no later start can tell from a hidden owner).
TEST_F(HomeResilience, MovedAsideStateListsTheShellsAtTheFirstVerb) {
  const std::string backing = created();
  ASSERT_FALSE(backing.empty());
  const pid_t daemon = static_cast<pid_t>(std::stol(readFile(path("kel.pid"))));
  const pid_t hub = static_cast<pid_t>(std::stol(readFile(path("hub.pid"))));
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  // The hub ends by itself once its lifeline to the daemon closes, and may
  // already have.
  ASSERT_TRUE(::kill(hub, SIGKILL) == 0 || errno == ESRCH) << std::strerror(errno);
  ASSERT_TRUE(waitUntil([&] { return ::kill(daemon, 0) != 0 && ::kill(hub, 0) != 0; }));
  std::string doc = readFile(path("keld-state.json"));
  ASSERT_FALSE(doc.empty());
  doc[0] ^= 1;
  writeFile(path("keld-state.json"), doc);
  auto refused = kel({"daemon", "--ensure"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("move the file aside and restart the sessions it listed"), std::string::npos)
      << refused.err;
  ASSERT_EQ(::rename(path("keld-state.json").c_str(), path("keld-state.json.aside").c_str()), 0);
  auto ls = kel({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("s0  " + backing + "  live"), std::string::npos) << ls.out << ls.err;
  EXPECT_EQ(ls.out.find("unreachable"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("No shells found"), std::string::npos) << ls.out;
}

// A daemon document put back from a backup older than some running shells:
// the next daemon gives those shells their slots, so send reaches them and
// kill --all ends them with the rest.
TEST_F(HomeResilience, OlderStateAdoptsTheShellsBornSince) {
  const std::string old_shell = created();
  ASSERT_FALSE(old_shell.empty());
  const std::string backup = readFile(path("keld-state.json"));
  const std::string newer = created();
  ASSERT_FALSE(newer.empty());
  const pid_t newer_host = hostOf(newer);
  ASSERT_GT(newer_host, 0);
  ASSERT_EQ(kel({"daemon", "--stop"}).status, 0);
  writeFile(path("keld-state.json"), backup);
  auto sent = kel({"send", newer, "echo ADOPTEDX"});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_NE(readFile(path("keld-state.json")).find("\"backing_id\":\"" + newer + "\""), std::string::npos);
  auto all = kel({"kill", "--all", "localhost", "--yes"});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_TRUE(waitUntil([&] { return ::kill(newer_host, 0) != 0; })) << all.out << all.err;
}

// One flipped bit in a shell's saved screen costs that screen, and one in a
// page of its saved history costs that page: the revived shell gets back the
// history pages that verify, a line under the divider says the screen was
// lost, and a line where the damaged page was says that page is lost.
TEST_F(HomeResilience, DamagedSnapshotKeepsTheVerifiedHistory) {
  env_.set("KEL_PERSIST_INTERVAL_MS", "200");
  std::string backing = created();
  ASSERT_FALSE(backing.empty());
  ASSERT_EQ(kel({"send", backing, "--enter", "--", "seq 1 3000"}).status, 0);
  std::string dir = path("dod/state/" + backing);
  auto named = [&](const std::string& prefix) {
    std::string found;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) found = e.path();
    }
    return found;
  };
  // Persisted once the history holds thousands of rows and the manifest,
  // which commits what a revive reads, was written after them: a host killed
  // between the history's append and the manifest's rewrite leaves the
  // previous commit, whose history is empty.
  ASSERT_TRUE(waitUntil([&] {
    std::string history = named("history.");
    std::error_code ec;
    const auto committed = fs::last_write_time(dir + "/manifest", ec);
    return !ec && !history.empty() && fs::file_size(history) > 15000 && !named("ready.").empty() &&
           committed >= fs::last_write_time(history);
  }, std::chrono::seconds(30)));
  pid_t host = hostOf(backing);
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return ::kill(host, 0) != 0; }));
  std::string ready = named("ready.");
  std::string bytes = readFile(ready);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] ^= 0x10;
  writeFile(ready, bytes);
  // A bit inside the oldest page of each history file (the committed one
  // among them): the last page of its first sequence, whose pages follow
  // their history record newest first. A record is a 10-byte header (tag
  // u16, payload length u32, CRC u32, little-endian) and its payload; a
  // history record's payload is a key u16 and the page count u32.
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("history.", 0) != 0) continue;
    std::string history = readFile(e.path());
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(history[at + i]);
      return v;
    };
    if (history.size() < 16) continue;
    const std::uint32_t pages = u32(12);
    std::size_t at = 16;
    for (std::uint32_t page = 1; page < pages && at + 10 <= history.size(); ++page) at += 10 + u32(at + 2);
    if (pages == 0 || at + 10 > history.size() || at + 10 + u32(at + 2) > history.size()) continue;
    history[at + 10 + u32(at + 2) / 2] ^= 0x10;
    writeFile(e.path(), history);
  }

  std::string p = pane(std::string(KEL_BINARY) + " attach s0");
  // The revived shell's scrollback is the old history: its newest rows are
  // numbers printed by seq, well into the thousands.
  // The attach shows the revived screen's note once the host has restored
  // the old history; history then reads it, once.
  ASSERT_TRUE(waitUntil([&] { return paneScreen(p).find("history pages above were restored]") != std::string::npos; },
                        std::chrono::seconds(60)))
      << "the pane:\n" << paneScreen(p);
  auto last = kel({"history", "s0", "--tail", "1"});
  const std::string& tail = last.out;
  ASSERT_EQ(last.status, 0) << last.err;
  ASSERT_TRUE(!tail.empty() && tail.find_first_not_of("0123456789\n") == std::string::npos) << tail << last.err;
  EXPECT_GT(std::stoi(tail), 2000) << tail;
  auto screen = kel({"history", "s0", "--screen"});
  EXPECT_NE(screen.out.find("[The saved screen was damaged and is lost; "), std::string::npos)
      << screen.out << screen.err;
  EXPECT_NE(screen.out.find("history pages above were restored]"), std::string::npos) << screen.out;
  // The oldest page's place is the top of the history.
  auto all = kel({"history", "s0", "--all"});
  EXPECT_EQ(countOf(all.out, "[A saved history page was damaged and is lost here]\n"), 1) << all.out << all.err;
  EXPECT_LT(all.out.find("[A saved history page"), all.out.find("\n2000\n")) << all.out;
}

// A screen left wider than a screen read takes: the refusal names its size
// and the attach that resizes it, not a busy shell.
TEST_F(HomeResilience, OversizedScreenRefusalNamesTheSize) {
  env_.set("KEL_PERSIST_INTERVAL_MS", "200");
  ASSERT_FALSE(created().empty());
  std::string p = pane(std::string(KEL_BINARY) + " attach s0", 600);
  auto screen = [&] { return paneScreen(p); };
  ASSERT_TRUE(waitUntil([&] { return screen().find("#") != std::string::npos; }, std::chrono::seconds(30)))
      << screen();
  // Something printed at that width is saved with its size; detached, the
  // window size stays the wide terminal's.
  ASSERT_EQ(std::system(("tmux -L " + p + " send-keys 'echo WIDE-$((6*7))' Enter").c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return screen().find("WIDE-42") != std::string::npos; }, std::chrono::seconds(30)));
  ASSERT_EQ(std::system(("tmux -L " + p + " send-keys 'C-\\'").c_str()), 0);
  // The attach has ended: the pane's shell runs the sleep after it (its one
  // child, in /proc). One screen read then meets the wide screen.
  std::string pane_pid = test::run({"/usr/bin/tmux", "-L", p, "display-message", "-p", "#{pane_pid}"}).out;
  while (!pane_pid.empty() && pane_pid.back() == '\n') pane_pid.pop_back();
  ASSERT_FALSE(pane_pid.empty());
  ASSERT_TRUE(waitUntil([&] {
    const std::string child = readFile("/proc/" + pane_pid + "/task/" + pane_pid + "/children");
    return !child.empty() && readFile("/proc/" + child.substr(0, child.find(' ')) + "/comm") == "sleep\n";
  }, std::chrono::seconds(30))) << screen();
  const std::string err = kel({"history", "s0", "--screen"}).err;
  EXPECT_NE(err.find("kel: ScreenLimit: the screen of 's0.g1' is 600x30, larger than the 400x200 a screen read "
                     "takes; an attach from a terminal (kel attach s0) resizes it to that terminal"),
            std::string::npos)
      << err;
}

// Whether a connection to the client-metadata endpoint `path`, made as
// `uid` (this process's own when it is the current one), gets any byte back
// for an Info request before the endpoint closes it.
bool endpointAnswers(const std::string& path, uid_t uid, gid_t gid) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  const char info[8] = {6, 0, 0, 0, 0, 0, 0, 0};
  int pipefd[2];
  if (::pipe(pipefd) != 0) return false;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipefd[0]);
    if (uid != ::geteuid() && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    char verdict = 'n';
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      [[maybe_unused]] auto w0 = ::send(fd, info, sizeof info, MSG_NOSIGNAL);
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char byte;
      if (::read(fd, &byte, 1) == 1) verdict = 'y';
    }
    [[maybe_unused]] auto w = ::write(pipefd[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char verdict = 0;
  bool read_one = ::read(pipefd[0], &verdict, 1) == 1;
  ::close(pipefd[0]);
  int st;
  ::waitpid(child, &st, 0);
  return read_one && verdict == 'y';
}

// With every mode loosened, the shell's client-metadata endpoint still
// answers only its own account.
TEST_F(HomeResilience, MetadataEndpointDropsAnotherAccount) {
  passwd* pw = ::getpwnam("kel-test");
  if (::geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and the kel-test account";
  ASSERT_FALSE(created().empty());
  std::string endpoint;
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& e : fs::directory_iterator(path("c"))) {
      if (e.path().filename().string().size() == 16 && e.is_socket()) endpoint = e.path();
    }
    return !endpoint.empty();
  }));
  EXPECT_TRUE(endpointAnswers(endpoint, ::geteuid(), ::getegid()));
  ASSERT_EQ(::chmod(home_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path("c").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(endpoint.c_str(), 0666), 0);
  EXPECT_FALSE(endpointAnswers(endpoint, pw->pw_uid, pw->pw_gid));
  EXPECT_TRUE(endpointAnswers(endpoint, ::geteuid(), ::getegid()));
  ::chmod(endpoint.c_str(), 0600);
  ::chmod(path("c").c_str(), 0700);
  ::chmod(home_.path().c_str(), 0700);
}

}  // namespace kel::home_resilience_test
