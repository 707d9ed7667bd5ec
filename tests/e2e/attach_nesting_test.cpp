// An attach typed inside the very shell it names, through the built kel in
// a temporary home and a real tmux pane: the pane attaches a shell, and in
// that shell every spelling of an attach of the same shell (its handle, its
// backing id exactly, an expected backing, a no-create attach, the handle
// qualified by this machine's name) is refused at once with one line and
// exit status 1, and the shell answers the next line typed as before. The
// environment alone proves nothing: a terminal outside the shell that
// carries the shell's name in its environment still attaches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/child_processes.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "support/tmux_pane.h"

namespace kel::test {
namespace attach_nesting_test {

constexpr const char* kRefusal = "attach refused: this terminal is inside shell '";

class AttachNesting : public ::testing::Test {
 protected:
  void SetUp() override { paneShellEnvironment(env_, account_.path()); }
  void TearDown() override {
    outside_.end();
    pane_.end();
    (void)kel({"daemon", "--stop"});
    killHomeProcesses(home_.path());
  }
  RunResult kel(std::vector<std::string> args) {
    args.insert(args.begin(), KEL_BINARY);
    return run(args);
  }
  std::string prefix() const {
    return "env KEL_HOME=" + home_.path() + " HOME=" + account_.path() + " SHELL=/bin/sh ";
  }
  std::string hostLog(const std::string& backing) { return readFile(home_.file("dod/logs/" + backing + ".log")); }
  static std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  EnvGuard env_;
  TempHome home_;
  TempDir account_;
  const TmuxPane pane_{"kel-nest-" + std::to_string(::getpid())};
  const TmuxPane outside_{"kel-nest-out-" + std::to_string(::getpid())};
};

TEST_F(AttachNesting, AnAttachOfTheShellItRunsInIsRefusedAndTheShellGoesOn) {
  ASSERT_EQ(kel({"daemon", "--ensure"}).status, 0);
  ASSERT_EQ(pane_.start(prefix() + KEL_BINARY + " new"), 0);
  ASSERT_TRUE(pane_.shellAnswers()) << pane_.screen();
  pane_.type("echo ID=$DOD_SESSION=");
  ASSERT_TRUE(pane_.shows("ID=s0.g")) << pane_.screen();
  const std::string screen = pane_.screen();
  const std::size_t at = screen.find("\nID=s0.g");
  ASSERT_NE(at, std::string::npos) << screen;
  const std::string backing = screen.substr(at + 4, screen.find('=', at + 4) - at - 4);
  ASSERT_TRUE(waitUntil([&] { return count(hostLog(backing), "attach.client_open") == 1; })) << hostLog(backing);

  const std::string forms[] = {
      "s0",
      backing + " --exact-backing",
      "s0 --expect-backing " + backing,
      "s0 --no-create",
      "localhost/s0",
  };
  int n = 0;
  for (const std::string& form : forms) {
    ++n;
    SCOPED_TRACE(form);
    const std::string mark = "rc-" + std::to_string(n) + "=";
    pane_.type(std::string(KEL_BINARY) + " attach " + form + "; echo " + mark + "$?");
    ASSERT_TRUE(pane_.shows(mark + "1")) << pane_.screen();
    const std::string shown = pane_.screen();
    EXPECT_NE(shown.find(std::string("kel: ") + kRefusal + "s0' (" + backing + ") itself"), std::string::npos)
        << shown;
    // The shell answers the next line, and its host never took the refused
    // attach as a client.
    pane_.type("echo ok-" + std::to_string(n) + "-$((40+2))");
    ASSERT_TRUE(pane_.shows("ok-" + std::to_string(n) + "-42")) << pane_.screen();
    EXPECT_EQ(count(hostLog(backing), "attach.client_open"), 1u) << hostLog(backing);
  }

  // A terminal outside the shell that carries its name is no nesting: it
  // attaches, and what it types reaches the shell.
  ASSERT_EQ(outside_.start("env DOD_SESSION=" + backing + " " + prefix() + KEL_BINARY + " attach s0"), 0);
  ASSERT_TRUE(waitUntil([&] { return count(hostLog(backing), "attach.client_open") == 2; })) << outside_.screen();
  outside_.type("echo outside-$((40+2))");
  EXPECT_TRUE(outside_.shows("outside-42")) << outside_.screen();
  EXPECT_TRUE(pane_.shows("outside-42")) << pane_.screen();
}

}  // namespace attach_nesting_test
}  // namespace kel::test
