// A bound socket's tenure judged from its path: a file whose change time
// alone moved (chmod, chown to its owner, touch) is still ours when this
// process answers on it; a removed or replaced socket, or one another
// process listens on, is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "daemon/socket_tenure.h"
#include "support/temp_home.h"

namespace kel::test {
namespace socket_tenure_test {

using socket_tenure::Tenure;

int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A change time that has moved for certain, whatever the file system's
// timestamp granularity: set it from a time well in the past first.
void touchPast(const std::string& path) {
  timespec past[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
}

struct Case {
  const char* name;
  std::function<void(const std::string& path, int& listener)> change;
  Tenure expected;
};

TEST(SocketTenure, AChangedFileIsProvenByItsListener) {
  const Case cases[] = {
      {"untouched", [](const std::string&, int&) {}, Tenure::held},
      {"chmod to its own mode", [](const std::string& p, int&) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); },
       Tenure::held},
      {"chown to its owner",
       [](const std::string& p, int&) { ASSERT_EQ(::chown(p.c_str(), ::geteuid(), ::getegid()), 0); },
       Tenure::held},
      {"touch", [](const std::string& p, int&) { touchPast(p); }, Tenure::held},
      {"removed", [](const std::string& p, int&) { ASSERT_EQ(::unlink(p.c_str()), 0); }, Tenure::displaced},
      {"replaced by a file",
       [](const std::string& p, int&) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         writeFile(p, "x");
       },
       Tenure::displaced},
      {"listener closed, file changed",
       [](const std::string& p, int& listener) {
         ::close(listener);
         listener = -1;
         ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
       },
       Tenure::displaced},
  };
  for (const auto& c : cases) {
    TempHome home;
    std::string path = home.file("s.sock");
    int listener = listenAt(path);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    auto bound = socket_tenure::record(path);
    ASSERT_TRUE(bound) << c.name;
    c.change(path, listener);
    EXPECT_EQ(socket_tenure::judge(path, bound), c.expected) << c.name;
    // A proven change is recorded: the next look agrees without asking.
    if (c.expected == Tenure::held) {
      EXPECT_EQ(socket_tenure::judge(path, bound), Tenure::held) << c.name;
      EXPECT_EQ(*bound, *socket_tenure::record(path)) << c.name;
    }
    if (listener >= 0) ::close(listener);
  }
}

// A child process listens at the path; the parent only looks. Its
// replacement of our own socket (where the file system may hand the new file
// the old inode number) and its own socket whose file was touched are not
// ours.
pid_t listenInChild(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    int fd = listenAt(path);
    char b = fd >= 0 ? 'y' : 'n';
    (void)!::write(ready[1], &b, 1);
    ::pause();
    ::_exit(0);
  }
  char b = 0;
  const bool up = ::read(ready[0], &b, 1) == 1 && b == 'y';
  ::close(ready[0]);
  ::close(ready[1]);
  if (!up) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

TEST(SocketTenure, ASocketAnotherProcessListensOnIsNotOurs) {
  TempHome home;
  std::string path = home.file("s.sock");
  {
    int own = listenAt(path);
    ASSERT_GE(own, 0);
    auto bound = socket_tenure::record(path);
    ASSERT_TRUE(bound);
    ::close(own);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    pid_t child = listenInChild(path);
    ASSERT_GT(child, 0);
    touchPast(path);
    EXPECT_EQ(socket_tenure::judge(path, bound), Tenure::displaced) << "replaced";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  pid_t child = listenInChild(path);
  ASSERT_GT(child, 0);
  auto bound = socket_tenure::record(path);
  ASSERT_TRUE(bound);
  EXPECT_EQ(socket_tenure::judge(path, bound), Tenure::held) << "by its identity alone";
  touchPast(path);
  EXPECT_EQ(socket_tenure::judge(path, bound), Tenure::displaced) << "touched";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(SocketTenure, NoRecordIsUndecided) {
  TempHome home;
  std::optional<socket_tenure::BoundSocket> none;
  EXPECT_EQ(socket_tenure::judge(home.file("s.sock"), none), Tenure::undecided);
}

}  // namespace socket_tenure_test
}  // namespace kel::test
