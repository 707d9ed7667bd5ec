// Something other than a socket of this account at the name of a socket kel
// binds in its home: the daemon's, the watch hub's, the ssh owner's, a new
// shell's host socket and its agent socket, and the socket of the start
// that prepares this machine's kel. The real kel in a temporary
// home: `kel new` refuses naming the path, what lies there and a command
// that, typed, clears the way; the entry and a link's target are left as
// they were; the typed command makes the next start work. A stale socket
// of this account is kel's own and is replaced without a word.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/account_home.h"
#include "support/build_paths.h"
#include "support/env_guard.h"
#include "support/stale_socket.h"
#include "support/temp_home.h"

namespace kel {
namespace socket_names_test {

// The shell the next start makes, from the last one it made ("s3.g7"): the
// handles of a home that kills none run on, and so does the generation.
struct Next {
  std::string handle;
  std::string backing;
};

Next nextAfter(const std::string& printed) {
  const std::string backing = printed.substr(0, printed.find('\n'));
  const auto dot = backing.find(".g");
  if (backing.size() < 4 || backing[0] != 's' || dot == std::string::npos) return {};
  const int handle = std::stoi(backing.substr(1, dot - 1)) + 1;
  const int generation = std::stoi(backing.substr(dot + 2)) + 1;
  return {"s" + std::to_string(handle), "s" + std::to_string(handle) + ".g" + std::to_string(generation)};
}

struct Socket {
  const char* label;
  // The name, relative to the home, for the next start.
  std::string (*name)(const Next&);
  // The daemon binds it when it starts: the start comes cold.
  bool cold;
  // A cold listing meets it too, and names it in its row.
  bool listed;
};

const Socket kSockets[] = {
    {"Daemon", [](const Next&) { return std::string("kel.sock"); }, true, true},
    {"WatchHub", [](const Next&) { return std::string("dod/watch/hub.sock"); }, true, false},
    {"SshOwner", [](const Next&) { return std::string("ssh-owner.sock"); }, true, true},
    {"ShellHost", [](const Next& n) { return "dod/" + n.backing; }, false, false},
    {"ShellAgent", [](const Next& n) { return "agent/" + n.handle + ".sock"; }, false, false},
    {"LocalPreparation", [](const Next&) { return std::string(".p.sock"); }, false, false},
};

void PrintTo(const Socket& s, std::ostream* os) { *os << s.label; }

enum class Kind { directory, fifo, symlink, foreign_file, foreign_socket, stale_socket };

struct KindRow {
  Kind kind;
  const char* label;
  const char* error;  // what the refusal says lies there; none for a stale socket
};

const KindRow kKinds[] = {
    {Kind::directory, "a directory", "IsDir"},
    {Kind::fifo, "a named pipe", "PrivateFileNotRegular"},
    {Kind::symlink, "a symbolic link", "SymLinkLoop"},
    {Kind::foreign_file, "another account's file", "PrivateFileNotPrivate"},
    {Kind::foreign_socket, "another account's socket", "PrivateFileNotPrivate"},
    {Kind::stale_socket, "a stale socket of this account", nullptr},
};

class SocketNames : public test::AccountHomeTest, public ::testing::WithParamInterface<Socket> {};

TEST_P(SocketNames, AnythingButAStaleSocketOfThisAccountIsNamedWithACommandThatClearsIt) {
  const Socket& socket = GetParam();
  const passwd* other = ::getpwnam("kel-test");
  const bool foreign_ok = ::geteuid() == 0 && other != nullptr;
  test::TempDir outside;
  const std::string target = outside.file("link-target");
  test::writeFile(target, "untouched\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  auto made = within({"new", "--no-attach"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  Next next = nextAfter(made.out);
  ASSERT_FALSE(next.backing.empty()) << made.out;

  for (const KindRow& row : kKinds) {
    if ((row.kind == Kind::foreign_file || row.kind == Kind::foreign_socket) && !foreign_ok) continue;
    SCOPED_TRACE(row.label);
    if (socket.cold) {
      auto stopped = within({"daemon", "--stop"});
      ASSERT_EQ(stopped.status, 0) << stopped.err;
    }
    const std::string path = home_.file(socket.name(next));
    SCOPED_TRACE(path);
    ::unlink(path.c_str());
    bool planted = false;
    switch (row.kind) {
      case Kind::directory: planted = ::mkdir(path.c_str(), 0700) == 0; break;
      case Kind::fifo: planted = ::mkfifo(path.c_str(), 0600) == 0; break;
      case Kind::symlink: planted = ::symlink(target.c_str(), path.c_str()) == 0; break;
      case Kind::foreign_file:
        test::writeFile(path, "another account's\n");
        planted = ::chown(path.c_str(), other->pw_uid, other->pw_gid) == 0;
        break;
      case Kind::foreign_socket: planted = test::bindStale(path) && ::lchown(path.c_str(), other->pw_uid, other->pw_gid) == 0; break;
      case Kind::stale_socket: planted = test::bindStale(path); break;
    }
    ASSERT_TRUE(planted);
    struct stat before{};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    if (socket.listed && row.error != nullptr) {
      auto listed = within({"ls"});
      ASSERT_NE(listed.status, 137) << "ls did not answer within its deadline";
      EXPECT_NE((listed.out + listed.err).find(path + " is not a socket of this account that kel may replace (" +
                                               row.error + "): "),
                std::string::npos)
          << listed.out << listed.err;
    }
    auto start = within({"new", "--no-attach"});
    ASSERT_NE(start.status, 137) << "new did not answer within its deadline";
    if (row.error == nullptr) {
      ASSERT_EQ(start.status, 0) << start.out << start.err;
      next = nextAfter(start.out);
      continue;
    }
    EXPECT_NE(start.status, 0) << start.out;
    const std::string said = path + " is not a socket of this account that kel may replace (" + row.error + "): ";
    EXPECT_NE(start.err.find(said), std::string::npos) << start.err;
    EXPECT_EQ(start.out.find(next.backing), std::string::npos) << "a shell reported started: " << start.out;

    // What lay there is left as it was, and nothing was written through it.
    struct stat after{};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(test::readFile(target), "untouched\n");
    struct stat t{};
    ASSERT_EQ(::stat(target.c_str(), &t), 0);
    EXPECT_EQ(t.st_mode & 07777, 0644u);

    // The command the refusal gives, typed, clears the way.
    const auto open = start.err.find("(`mv ");
    const auto close = start.err.find("`)", open);
    ASSERT_NE(open, std::string::npos) << start.err;
    ASSERT_NE(close, std::string::npos) << start.err;
    const std::string typed = start.err.substr(open + 2, close - open - 2);
    auto moved = test::run({"/bin/sh", "-c", typed});
    ASSERT_EQ(moved.status, 0) << typed << ": " << moved.err;
    auto again = within({"new", "--no-attach"});
    ASSERT_EQ(again.status, 0) << "after `" << typed << "`: " << again.out << again.err;
    next = nextAfter(again.out);
    ASSERT_FALSE(next.backing.empty()) << again.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Home, SocketNames, ::testing::ValuesIn(kSockets),
                         [](const ::testing::TestParamInfo<Socket>& info) { return std::string(info.param.label); });

}  // namespace socket_names_test
}  // namespace kel
