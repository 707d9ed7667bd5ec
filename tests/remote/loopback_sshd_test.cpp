// The loopback sshd fixture outlives no test process: a process killed
// before its fixture's destructor ran (a deadline's SIGKILL) leaves neither
// the server nor its ssh-agent running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/loopback_sshd.h"
#include "support/temp_home.h"

namespace loopback_sshd_test {

// Whether `pid` is gone or only a zombie waiting for its new parent.
bool ended(pid_t pid) {
  const std::string stat = kel::test::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Whether something listens on the Unix socket at `path`.
bool accepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(LoopbackSshdFixture, ItsServerAndAgentEndWithAKilledTestProcess) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    // A test process that dies with its fixture alive.
    ::close(report[0]);
    auto* sshd = new kel::test::LoopbackSshd;
    const std::string line = (sshd->ready() ? std::to_string(sshd->pid()) + " " + sshd->dir() : std::string("-")) + "\n";
    (void)!::write(report[1], line.data(), line.size());
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ::close(report[1]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const auto space = line.find(' ');
  ASSERT_NE(space, std::string::npos) << "the fixture's sshd did not start";
  const pid_t server = std::stoi(line.substr(0, space));
  const std::string dir = line.substr(space + 1);
  EXPECT_TRUE(kel::test::waitUntil([&] { return ended(server); }, std::chrono::seconds(30)));
  EXPECT_TRUE(kel::test::waitUntil([&] { return !accepts(dir + "/agent.sock"); }, std::chrono::seconds(30)));
  if (!ended(server)) ::kill(server, SIGTERM);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace loopback_sshd_test
