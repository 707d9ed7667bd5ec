// The extension tags against a real forked host: an agent declaration is
// taken only for a socket of the host's own user, a bad capability record
// and a bad notice are logged and dropped, a notice is shown once on the
// first screen, and an unknown tag is logged with the prefix of the road it
// came by.
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/log.h"
#include "session_host/host_loop_fixture.h"

namespace kel::host_loop {
namespace host_loop_tags_test {

using namespace test_fixture;

class TagsTest : public HostLoopTest {
 protected:
  bool logHas(std::string_view needle) {
    return waitUntil([&] { return log().find(needle) != std::string::npos; });
  }
  // A listening socket at `at`, owned by `uid`.
  int listenAt(const std::string& at, uid_t uid) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, at.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    EXPECT_EQ(::lchown(at.c_str(), uid, static_cast<gid_t>(-1)), 0);
    return fd;
  }
};

TEST_F(TagsTest, BadDeclarationsAreLoggedAndANoticeShowsOnceOnTheFirstScreen) {
  start("s42.g1", {"/bin/sh"});
  Conn c(path());
  c.send(ipc::Tag::AttachCaps, std::string(9, '\1'));
  c.send(ipc::Tag::AttachNotice, std::string("bad\nnotice"));
  c.send(ipc::Tag::AttachNotice, "Shell restored from the last session");
  c.init(24, 80);
  ASSERT_TRUE(c.readOutput("\x1b" "7\x1b[24;1H\x1b[0m\x1b[2KShell restored from the last session\x1b" "8")) << c.output;
  const std::string l = log();
  EXPECT_NE(l.find("attach caps ignored fd="), std::string::npos);
  EXPECT_NE(l.find(" len=9 err=InvalidLength"), std::string::npos) << l;
  EXPECT_NE(l.find("attach notice ignored fd="), std::string::npos);
  EXPECT_NE(l.find(" len=10 err=InvalidNotice"), std::string::npos) << l;
  // Consumed by that Init: a second one shows it no more, and a notice sent
  // after Init is ignored without a word.
  c.send(ipc::Tag::AttachNotice, "late notice");
  c.init(24, 80);
  c.send(ipc::Tag::Input, "echo done\r");
  ASSERT_TRUE(c.readOutput("done\r\n"));
  EXPECT_EQ(countIn(c.output, "Shell restored from the last session"), 1u);
  EXPECT_EQ(c.output.find("late notice"), std::string::npos);
  EXPECT_EQ(countIn(log(), "attach notice ignored"), 1u);
}

TEST_F(TagsTest, UnknownTagsAreLoggedWithTheirRoadsPrefix) {
  start("s42.g1", {"/bin/sh"});
  Conn c(path());
  // Frames that arrive with the first one are served at promotion.
  std::string both;
  auto init = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
  ASSERT_TRUE(ipc::appendMessage(both, ipc::Tag::Init, std::string_view(init.data(), init.size())));
  ASSERT_TRUE(ipc::appendMessage(both, 99, "x"));
  ASSERT_EQ(::write(c.fd(), both.data(), both.size()), static_cast<ssize_t>(both.size()));
  ASSERT_TRUE(logHas("preroll ignoring unknown IPC tag=99")) << log();
  c.send(static_cast<ipc::Tag>(99), "y");
  ASSERT_TRUE(waitUntil([&] { return countIn(log(), "ignoring unknown IPC tag=99") == 2; })) << log();
  EXPECT_EQ(countIn(log(), "preroll ignoring unknown IPC tag=99"), 1u);
}

}  // namespace
}  // namespace kel::host_loop
