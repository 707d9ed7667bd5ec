// Files of the wrong kind at the names of a used home of this machine, each
// met by the verbs of its running shells through the real kel: what lies at
// a name one of them uses is told at once, naming the file, with a remedy
// that works when typed; what lies at a name a verb does not use stops no
// verb; a leftover temporary of the wrong kind is removed without following
// it; a kill whose death could not be journaled says so; a start met by
// another account's socket says its one sentence. The rows share one
// home in turn, each with a shell of its own, and each puts back what it
// planted.
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/account_home.h"
#include "support/child_processes.h"
#include "support/listed_shells.h"
#include "support/stale_socket.h"
#include "support/temp_home.h"

namespace kel {
namespace local_rows_test {

using test::RunResult;

bool has(const RunResult& r, const std::string& text) {
  return (r.out + r.err).find(text) != std::string::npos;
}

// The first backticked command after `from` in `text`, or empty.
std::string backticked(const std::string& text, const std::string& from) {
  const auto at = text.find(from);
  if (at == std::string::npos) return {};
  const auto open = text.find('`', at);
  const auto close = open == std::string::npos ? open : text.find('`', open + 1);
  if (close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

class LocalRows : public test::AccountHomeTest {
 protected:
  // A new shell's backing ("s3.g4").
  std::string start() {
    auto made = within({"new", "--no-attach"});
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    return made.out.substr(0, made.out.find('\n'));
  }
  static std::string handleOf(const std::string& backing) { return backing.substr(0, backing.find('.')); }
  bool listed(const std::string& backing) {
    auto ls = within({"ls"});
    return ls.status == 0 && test::listedByBacking(ls.out, backing);
  }
};

TEST_F(LocalRows, EachWrongKindIsToldWhereAVerbUsesItAndStopsNoVerbElsewhere) {
  test::TempDir outside;
  const std::string target = outside.file("link-target");
  test::writeFile(target, "untouched\n");

  // A file at the logs' or the zsh start files' directory: the verbs of a
  // running shell write neither, so none of them refuses.
  for (const std::string name : {"dod/logs", "zdot"}) {
    SCOPED_TRACE(name);
    const std::string b = start();
    ASSERT_FALSE(b.empty());
    const std::string path = home_.file(name);
    ::rename(path.c_str(), (path + ".kept").c_str());
    test::writeFile(path, "not a directory\n");
    auto ls = within({"ls"});
    EXPECT_EQ(ls.status, 0) << ls.out << ls.err;
    EXPECT_TRUE(test::listedByBacking(ls.out, b)) << ls.out << ls.err;
    auto sent = within({"send", b, "true"});
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    auto screen = within({"history", handleOf(b), "--screen"});
    EXPECT_EQ(screen.status, 0) << screen.out << screen.err;
    auto killed = within({"kill", handleOf(b)});
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
    EXPECT_EQ(test::readFile(path), "not a directory\n");
    ::unlink(path.c_str());
    ::rename((path + ".kept").c_str(), path.c_str());
  }

  // A link or a pipe at the name of a relay record being written is a
  // leftover: the send records its relay, and the link's target is left.
  {
    const std::string b = start();
    const std::string records = home_.file("relay-v1/records");
    auto first = within({"send", b, "true"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    for (bool link : {true, false}) {
      SCOPED_TRACE(link ? "link" : "pipe");
      const std::string tmp = records + "/.kel-tmp-00000000000000ab";
      ASSERT_EQ(link ? ::symlink(target.c_str(), tmp.c_str()) : ::mkfifo(tmp.c_str(), 0644), 0);
      for (int i = 0; i < 2; ++i) {
        auto sent = within({"send", b, "true"});
        EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
      }
      struct stat st{};
      EXPECT_NE(::lstat(tmp.c_str(), &st), 0) << "the leftover stayed";
      ::unlink(tmp.c_str());
    }
    EXPECT_EQ(test::readFile(target), "untouched\n");
    ASSERT_EQ(within({"kill", handleOf(b)}).status, 0);
  }

  // A pipe at the deaths journal: the kill ends the shell and says its
  // end was journaled nowhere, naming the file.
  {
    const std::string b = start();
    const std::string journal = home_.file("dod/watch/deaths.jsonl");
    ASSERT_EQ(::rename(journal.c_str(), (journal + ".kept").c_str()), 0);
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    auto killed = within({"kill", handleOf(b)});
    EXPECT_EQ(killed.status, 0) << killed.out << killed.err;
    EXPECT_TRUE(has(killed, "note: kel could not journal the end of shell '" + handleOf(b) + "'")) << killed.out;
    EXPECT_TRUE(has(killed, journal + " is not a regular file of this account that kel may use (")) << killed.out;
    ::unlink(journal.c_str());
    ASSERT_EQ(::rename((journal + ".kept").c_str(), journal.c_str()), 0);
  }

  // A pipe or a link at kel.sock while the daemon runs: every verb names
  // the file at once and the remedy, which typed makes the home answer.
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "link at kel.sock" : "pipe at kel.sock");
    const std::string b = start();
    const std::string sock = home_.file("kel.sock");
    ASSERT_EQ(::rename(sock.c_str(), (sock + ".real").c_str()), 0);
    ASSERT_EQ(link ? ::symlink((sock + ".real").c_str(), sock.c_str()) : ::mkfifo(sock.c_str(), 0600), 0);
    const std::string said = sock + " is not a socket of this account that kel may replace (";
    auto ls = within({"ls"});
    EXPECT_TRUE(has(ls, said)) << ls.out << ls.err;
    auto sent = within({"send", b, "true"});
    EXPECT_NE(sent.status, 0);
    EXPECT_TRUE(has(sent, said)) << sent.err;
    auto screen = within({"history", handleOf(b), "--screen"});
    EXPECT_NE(screen.status, 0);
    EXPECT_TRUE(has(screen, said)) << screen.err;
    const std::string move = backticked(ls.out + ls.err, said);
    const std::string stop = backticked(ls.out + ls.err, "stop it too");
    ASSERT_EQ(move.rfind("mv ", 0), 0u) << ls.out;
    ASSERT_EQ(stop.rfind("kill ", 0), 0u) << ls.out;
    ASSERT_EQ(test::run({"/bin/sh", "-c", move + " && " + stop}).status, 0);
    // The stopped daemon's registration is gone once it has ended.
    const std::string pid = stop.substr(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(std::stoi(pid), 0) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(listed(b)) << "after `" << move << "` and `" << stop << "`";
    ::unlink((sock + ".real").c_str());
    ASSERT_EQ(within({"kill", handleOf(b)}).status, 0);
  }

  // A directory at a running shell's agent socket: the doctor says what
  // lies there and that the shell's programs cannot reach its agent.
  {
    const std::string b = start();
    const std::string agent = home_.file("agent/" + handleOf(b) + ".sock");
    ASSERT_EQ(::unlink(agent.c_str()), 0);
    ASSERT_EQ(::mkdir(agent.c_str(), 0700), 0);
    auto doctor = within({"doctor"});
    EXPECT_TRUE(has(doctor, "agent_socket_replaced: " + b + " \u2014 " + agent + " holds a directory (IsDir)"))
        << doctor.out << doctor.err;
    ASSERT_EQ(within({"kill", handleOf(b)}).status, 0);
    ::rmdir(agent.c_str());
  }

  // Another account's socket at the next shell's agent socket: the start
  // says the one sentence naming it, and no log line before it.
  if (const passwd* other = ::getpwnam("kel-test"); other != nullptr && ::geteuid() == 0) {
    const std::string b = start();
    const std::string next = "s" + std::to_string(std::stoi(handleOf(b).substr(1)) + 1);
    const std::string agent = home_.file("agent/" + next + ".sock");
    ASSERT_TRUE(test::bindStale(agent));
    ASSERT_EQ(::lchown(agent.c_str(), other->pw_uid, other->pw_gid), 0);
    auto made = within({"new", "--no-attach"});
    EXPECT_NE(made.status, 0);
    EXPECT_TRUE(has(made, agent + " is not a socket of this account that kel may replace (PrivateFileNotPrivate)"))
        << made.err;
    EXPECT_FALSE(has(made, "error (")) << made.err;
    ::unlink(agent.c_str());
    ASSERT_EQ(within({"kill", handleOf(b)}).status, 0);
  }

  // A pipe at a running shell's socket: the kill says what lies there and
  // that its host still runs; the commands it names end the shell.
  {
    const std::string b = start();
    const std::string sock = home_.file("dod/" + b);
    ASSERT_EQ(::rename(sock.c_str(), (sock + ".real").c_str()), 0);
    ASSERT_EQ(::mkfifo(sock.c_str(), 0600), 0);
    auto killed = within({"kill", handleOf(b)});
    EXPECT_NE(killed.status, 0);
    EXPECT_TRUE(has(killed, "its socket's name " + sock + " holds something other than a socket (PrivateFileNotRegular)"))
        << killed.err;
    EXPECT_FALSE(has(killed, "ended in this boot")) << killed.err;
    const std::string stop = backticked(killed.err, "its session host (`");
    ASSERT_EQ(stop.rfind("kill ", 0), 0u) << killed.err;
    const int host = std::stoi(stop.substr(5));
    // The programs running in the shell are the host's children. Once they
    // have ended the host ends with its shell and journals its end; the kill
    // the sentence names is for a host that still runs then. Sent while the
    // host handles its shell's exit, it would stop the host as a shutdown
    // that keeps the shell's state, and the row would stay.
    ASSERT_EQ(test::run({"/bin/sh", "-c", "pkill -KILL -P " + std::to_string(host)}).status, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::runs(host) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(test::runs(host)) << "the session host outlived its shell";
    if (test::runs(host)) {
      ASSERT_EQ(test::run({"/bin/sh", "-c", stop}).status, 0);
    }
    // The host journals its end, and the listing then drops the shell.
    const std::string deaths = home_.file("dod/watch/deaths.jsonl");
    const std::string died = "\"shell_died\",\"name\":\"" + b + "\"";
    const auto journaled = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (test::readFile(deaths).find(died) == std::string::npos && std::chrono::steady_clock::now() < journaled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(test::readFile(deaths).find(died), std::string::npos) << test::readFile(deaths);
    EXPECT_FALSE(listed(b));
    ::unlink(sock.c_str());
    ::unlink((sock + ".real").c_str());
  }
}

}  // namespace local_rows_test
}  // namespace kel
